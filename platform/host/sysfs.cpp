// Sysfs attribute behaviour for the driver files of a simulated phone, and a
// record of the writes made to them. The process's open, write and close
// calls come here first; the next definitions (the C library's, or a
// sanitizer's) are found with dlsym(RTLD_NEXT).
//
// A followed file is a regular file opened for writing under $ROOT/sys/.
// Each write() to it builds the new value in a hidden file beside it and
// renames that over it, so a reader opens the old value or the new one and
// never a part of either; the descriptor itself keeps the file it opened,
// which after the first write is no longer in the directory.

// open() and open64() are defined here, so the C library's headers must not
// turn them into fortified inline wrappers or large-file redirections.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <glintbeacon_host_sysfs.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "system_interfaces/device_root.h"

#define GB_HOST_EXPORT __attribute__((visibility("default")))

namespace {

// ---- The next definitions of the interposed calls ----

enum next_call {
    NEXT_OPEN,
    NEXT_OPEN64,
    NEXT_OPENAT,
    NEXT_OPENAT64,
    NEXT_OPEN_2,
    NEXT_OPEN64_2,
    NEXT_OPENAT_2,
    NEXT_OPENAT64_2,
    NEXT_CREAT,
    NEXT_CREAT64,
    NEXT_WRITE,
    NEXT_CLOSE,
    NEXT_COUNT
};

const char* const NEXT_NAMES[NEXT_COUNT] = {
    "open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
    "creat", "creat64", "write", "close",
};

std::atomic<void*> next_functions[NEXT_COUNT];

// The definition after this library's, looked up on first use; nullptr
// when there is none (then the system call is made directly).
void* next_function(next_call call)
{
    void* fn = next_functions[call].load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, NEXT_NAMES[call]);
        next_functions[call].store(fn, std::memory_order_release);
    }
    return fn;
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using creat_fn = int (*)(const char*, mode_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);

int next_open(next_call call, int dirfd, const char* path, int flags, mode_t mode)
{
    void* fn = next_function(call);
    if (fn == nullptr)
        return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
    switch (call) {
    case NEXT_OPEN:
    case NEXT_OPEN64:
        return reinterpret_cast<open_fn>(fn)(path, flags, mode);
    case NEXT_OPENAT:
    case NEXT_OPENAT64:
        return reinterpret_cast<openat_fn>(fn)(dirfd, path, flags, mode);
    case NEXT_OPEN_2:
    case NEXT_OPEN64_2:
        return reinterpret_cast<open2_fn>(fn)(path, flags);
    case NEXT_OPENAT_2:
    case NEXT_OPENAT64_2:
        return reinterpret_cast<openat2_fn>(fn)(dirfd, path, flags);
    case NEXT_CREAT:
    case NEXT_CREAT64:
        return reinterpret_cast<creat_fn>(fn)(path, mode);
    default:
        errno = ENOSYS;
        return -1;
    }
}

// This library's own file work goes straight to the next definitions, so
// that it is never followed or recorded itself.
int plain_open(const char* path, int flags, mode_t mode)
{
    return next_open(NEXT_OPEN, AT_FDCWD, path, flags, mode);
}

ssize_t plain_write(int fd, const void* buf, size_t count)
{
    void* fn = next_function(NEXT_WRITE);
    if (fn == nullptr)
        return syscall(SYS_write, fd, buf, count);
    return reinterpret_cast<write_fn>(fn)(fd, buf, count);
}

int plain_close(int fd)
{
    void* fn = next_function(NEXT_CLOSE);
    if (fn == nullptr)
        return static_cast<int>(syscall(SYS_close, fd));
    return reinterpret_cast<close_fn>(fn)(fd);
}

// ---- Paths ----

// Appends the components of path to out (len bytes, "" or "/a/b"),
// dropping empty and "." components and taking ".." back one component,
// without looking at the file system. false when the result does not fit.
bool append_components(char (&out)[PATH_MAX], std::size_t& len, const char* path)
{
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        std::size_t n = static_cast<std::size_t>(p - start);
        if (n == 0 || (n == 1 && start[0] == '.'))
            continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            while (len > 0 && out[len - 1] != '/')
                --len;
            if (len > 0)
                --len;
            continue;
        }
        if (len + 1 + n >= sizeof out)
            return false;
        out[len++] = '/';
        std::memcpy(out + len, start, n);
        len += n;
    }
    out[len] = '\0';
    return true;
}

// The absolute, normalised form of path ("/" or "/a/b"), taken relative to
// the absolute directory base when path is relative.
bool normal_path(const char* base, const char* path, char (&out)[PATH_MAX], std::size_t& len)
{
    len = 0;
    out[0] = '\0';
    if (path[0] != '/' && !append_components(out, len, base))
        return false;
    if (!append_components(out, len, path))
        return false;
    if (len == 0) {
        out[0] = '/';
        out[1] = '\0';
        len = 1;
    }
    return true;
}

// The part of a normalised path after dir (normalised, dir_len 0 for the
// file system's root) when the path lies under dir/sys/; nullptr otherwise.
const char* under_sys(const char* normal, const char* dir, std::size_t dir_len)
{
    if (std::strncmp(normal, dir, dir_len) != 0)
        return nullptr;
    const char* rest = normal + dir_len;
    if (std::strncmp(rest, "/sys/", 5) != 0 || rest[5] == '\0')
        return nullptr;
    return rest;
}

// The directory a relative path is opened in.
bool base_directory(int dirfd, char (&out)[PATH_MAX])
{
    if (dirfd == AT_FDCWD)
        return getcwd(out, sizeof out) != nullptr;
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, out, sizeof out - 1);
    if (n <= 0 || out[0] != '/')
        return false;
    out[n] = '\0';
    return true;
}

// ---- The simulated phone's root ----

struct sim_root {
    bool present;
    char given[PATH_MAX]; // GLINTBEACON_ROOT as set
    std::size_t given_len;
    char joined[PATH_MAX]; // the working directory, a slash and the given root, when that is relative
    std::size_t joined_len;
    char normal[PATH_MAX]; // absolute and normalised, never "/"
    std::size_t normal_len;
};

pthread_mutex_t root_lock = PTHREAD_MUTEX_INITIALIZER;
sim_root the_root;                     // written once, under root_lock, before root_fixed
std::atomic<bool> root_fixed{false};

// The root as the library roots its paths (system_interfaces/device_root.h),
// kept in the forms a program's paths are matched against.
void set_root(sim_root& r, const char* env, const device_root& root)
{
    // An unusable root leaves every rooted open failing; there is nothing
    // to follow then.
    std::size_t len = std::strlen(env);
    if (root.kind != device_root_kind::dir || len >= sizeof r.given)
        return;
    std::memcpy(r.given, env, len + 1);
    r.given_len = len;
    std::memcpy(r.joined, root.dir, root.len + 1);
    r.joined_len = root.len;
    if (!normal_path("", r.joined, r.normal, r.normal_len))
        return;
    // "/" is the host's own root, whose sys/ is the real one.
    r.present = r.normal_len > 1;
}

// The root, fixed the first time GLINTBEACON_ROOT is found set (this
// library is loaded before a program sets it); nullptr while none is in
// effect.
const sim_root* current_root()
{
    if (!root_fixed.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&root_lock);
        if (!root_fixed.load(std::memory_order_relaxed)) {
            const char* env = std::getenv("GLINTBEACON_ROOT");
            device_root root = device_root_of(env);
            if (root.kind != device_root_kind::none) {
                set_root(the_root, env, root);
                root_fixed.store(true, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&root_lock);
        if (!root_fixed.load(std::memory_order_acquire))
            return nullptr;
    }
    return the_root.present ? &the_root : nullptr;
}

// The device path of a path opened under the root: the path with the root
// taken off as the program wrote it, else the normalised rest.
const char* rooted_device_path(const sim_root& r, int dirfd, const char* path, const char* rest)
{
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        if (std::strncmp(path, r.given, r.given_len) == 0 && path[r.given_len] == '/')
            return path + r.given_len;
        if (std::strncmp(path, r.joined, r.joined_len) == 0 && path[r.joined_len] == '/')
            return path + r.joined_len;
    }
    return rest;
}

// ---- Followed descriptors ----

using stat_dev = decltype(static_cast<struct stat64*>(nullptr)->st_dev);
using stat_ino = decltype(static_cast<struct stat64*>(nullptr)->st_ino);

struct followed {
    bool replace; // under the simulated phone's sys/; false: a device's /sys/, recorded only
    stat_dev dev; // the file the descriptor opened
    stat_ino ino;
    char device[GLINTBEACON_HOST_RECORD_PATH_MAX];
    int device_cut;
    char target[PATH_MAX]; // the file's own path, symbolic links resolved
};

constexpr std::size_t FOLLOWED_MAX = 128;

// The numbers are changed only under table_lock but read without it first,
// so that write() and close() of a descriptor that is not followed (most
// of them, and the ones a signal handler uses) never wait for the lock.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> followed_fd1[FOLLOWED_MAX]; // the descriptor plus one; 0: the slot is free
followed followed_files[FOLLOWED_MAX];       // under table_lock
std::atomic<int> followed_count{0};

bool maybe_followed(int fd)
{
    if (followed_count.load(std::memory_order_acquire) == 0)
        return false;
    for (const auto& slot : followed_fd1)
        if (slot.load(std::memory_order_acquire) == fd + 1)
            return true;
    return false;
}

// Follows fd; a slot left by a number closed behind this library's back
// (dup2, close_range) is taken over. false when every slot is in use.
bool follow(int fd, const followed& entry)
{
    pthread_mutex_lock(&table_lock);
    std::size_t slot = FOLLOWED_MAX;
    for (std::size_t i = 0; i < FOLLOWED_MAX; ++i) {
        int fd1 = followed_fd1[i].load(std::memory_order_relaxed);
        if (fd1 == fd + 1) {
            slot = i;
            break;
        }
        if (fd1 == 0 && slot == FOLLOWED_MAX)
            slot = i;
    }
    bool ok = slot != FOLLOWED_MAX;
    if (ok) {
        followed_files[slot] = entry;
        if (followed_fd1[slot].exchange(fd + 1, std::memory_order_acq_rel) == 0)
            followed_count.fetch_add(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&table_lock);
    return ok;
}

bool find_followed(int fd, followed& out)
{
    if (!maybe_followed(fd))
        return false;
    bool found = false;
    pthread_mutex_lock(&table_lock);
    for (std::size_t i = 0; i < FOLLOWED_MAX; ++i) {
        if (followed_fd1[i].load(std::memory_order_relaxed) == fd + 1) {
            out = followed_files[i];
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return found;
}

// Stops following fd; with a file given, only while fd still follows that file.
void unfollow(int fd, const followed* only)
{
    if (!maybe_followed(fd))
        return;
    pthread_mutex_lock(&table_lock);
    for (std::size_t i = 0; i < FOLLOWED_MAX; ++i) {
        if (followed_fd1[i].load(std::memory_order_relaxed) != fd + 1)
            continue;
        if (only == nullptr || (followed_files[i].dev == only->dev && followed_files[i].ino == only->ino)) {
            followed_fd1[i].store(0, std::memory_order_release);
            followed_count.fetch_sub(1, std::memory_order_release);
        }
        break;
    }
    pthread_mutex_unlock(&table_lock);
}

// ---- Records and the write log ----

struct record_ring {
    glintbeacon_host_write items[GLINTBEACON_HOST_RECORD_MAX];
    std::size_t head;
    std::size_t held;
    std::size_t dropped;
    bool on;
};

pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
record_ring ring;       // under record_lock
int log_fd = -1;        // under record_lock
bool log_unusable = false; // under record_lock

void note_dropped()
{
    pthread_mutex_lock(&record_lock);
    if (ring.on)
        ++ring.dropped;
    pthread_mutex_unlock(&record_lock);
}

std::size_t append_text(char* line, std::size_t len, std::size_t size, const char* text)
{
    std::size_t n = std::strlen(text);
    if (len + n >= size)
        n = size - 1 - len;
    std::memcpy(line + len, text, n);
    return len + n;
}

void log_write_locked(const glintbeacon_host_write& w)
{
    if (log_fd < 0) {
        if (log_unusable)
            return;
        const char* name = std::getenv("GLINTBEACON_WRITE_LOG");
        if (name == nullptr || name[0] == '\0')
            return;
        log_fd = plain_open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (log_fd < 0) {
            log_unusable = true;
            char message[PATH_MAX + 128];
            int n = std::snprintf(message, sizeof message,
                                  "libglintbeacon_host_sysfs: cannot open GLINTBEACON_WRITE_LOG %s: %s\n", name,
                                  std::strerror(errno));
            if (n > 0)
                plain_write(STDERR_FILENO, message,
                            static_cast<std::size_t>(n) < sizeof message ? static_cast<std::size_t>(n)
                                                                         : sizeof message - 1);
            return;
        }
    }
    // A path of at most 255 bytes, a tab, 64 bytes of four characters each,
    // and the two notes: the line always fits.
    char line[1024];
    std::size_t len = append_text(line, 0, sizeof line, w.path);
    line[len++] = '\t';
    static const char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < w.length; ++i) {
        unsigned char c = w.bytes[i];
        if (c >= ' ' && c <= '~' && c != '\\') {
            line[len++] = static_cast<char>(c);
        } else {
            line[len++] = '\\';
            line[len++] = 'x';
            line[len++] = HEX[c >> 4];
            line[len++] = HEX[c & 0xf];
        }
    }
    char note[64];
    if (w.count > w.length) {
        std::snprintf(note, sizeof note, "\tcut %zu", w.count);
        len = append_text(line, len, sizeof line, note);
    }
    if (w.result < 0) {
        const char* name = strerrorname_np(w.error);
        if (name != nullptr)
            std::snprintf(note, sizeof note, "\tfailed %s", name);
        else
            std::snprintf(note, sizeof note, "\tfailed %d", w.error);
        len = append_text(line, len, sizeof line, note);
    }
    line[len++] = '\n';
    // One write per line: appends from several processes stay whole.
    (void)plain_write(log_fd, line, len);
}

// Records one write to a followed file; the caller holds record_lock.
void record_locked(const followed& file, const void* buf, std::size_t count, ssize_t result, int error)
{
    glintbeacon_host_write w;
    std::memcpy(w.path, file.device, sizeof w.path);
    w.path_cut = file.device_cut;
    // The buffer is not read when the call found it unreadable.
    w.length = error == EFAULT ? 0 : count < sizeof w.bytes ? count : sizeof w.bytes;
    std::memcpy(w.bytes, buf, w.length);
    w.count = count;
    w.result = result;
    w.error = result < 0 ? error : 0;
    if (ring.on) {
        if (ring.held == GLINTBEACON_HOST_RECORD_MAX)
            ++ring.dropped;
        else
            ring.items[(ring.head + ring.held++) % GLINTBEACON_HOST_RECORD_MAX] = w;
    }
    log_write_locked(w);
}

// ---- Opening ----

// An unnamed O_TMPFILE file has no path a value could replace.
bool opens_for_writing(int flags)
{
    int access = flags & O_ACCMODE;
    return (flags & O_PATH) == 0 && (flags & O_TMPFILE) != O_TMPFILE && (access == O_WRONLY || access == O_RDWR);
}

// The file's own path: the path with its symbolic links resolved. Another
// writer may have replaced the file since it was opened, so the path, not
// the opened file, is what a value replaces.
bool resolve_target(const char* base, const char* path, char (&target)[PATH_MAX])
{
    char joined[PATH_MAX];
    const char* full = path;
    if (path[0] != '/') {
        int n = std::snprintf(joined, sizeof joined, "%s/%s", base, path);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof joined)
            return false;
        full = joined;
    }
    return realpath(full, target) != nullptr;
}

// Whether a resolved path lies in the simulated phone, its root's own links
// resolved too (the root may be reached through a link of its own).
bool inside_root(const sim_root& r, const char* target)
{
    char real[PATH_MAX];
    if (realpath(r.normal, real) == nullptr)
        return false;
    std::size_t len = std::strlen(real);
    return std::strncmp(target, real, len) == 0 && (target[len] == '/' || (len == 1 && real[0] == '/'));
}

void copy_device_path(followed& entry, const char* device)
{
    std::size_t len = std::strlen(device);
    entry.device_cut = len >= sizeof entry.device;
    if (entry.device_cut)
        len = sizeof entry.device - 1;
    std::memcpy(entry.device, device, len);
    entry.device[len] = '\0';
}

// Follows the descriptor of a successful open for writing when it is a
// regular file under sys/. Returns fd, or -1 (EMFILE, the descriptor
// closed) when a file under the simulated phone cannot be followed.
int follow_opened(int fd, int dirfd, const char* path)
{
    const sim_root* root = current_root();
    char base[PATH_MAX] = "";
    char normal[PATH_MAX];
    std::size_t normal_len;
    if (path[0] != '/' && !base_directory(dirfd, base))
        return fd;
    if (!normal_path(base, path, normal, normal_len))
        return fd;

    followed entry{};
    const char* device;
    if (root != nullptr) {
        const char* rest = under_sys(normal, root->normal, root->normal_len);
        if (rest == nullptr)
            return fd;
        device = rooted_device_path(*root, dirfd, path, rest);
        entry.replace = true;
    } else {
        if (under_sys(normal, "", 0) == nullptr)
            return fd;
        device = path[0] == '/' ? path : normal;
    }

    struct stat64 st;
    if (fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fd;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    copy_device_path(entry, device);
    if (entry.replace && !resolve_target(base, path, entry.target))
        return fd;
    if (entry.replace && !inside_root(*root, entry.target)) {
        // A link planted in the phone leads out of it: the value would
        // replace a file that is not the phone's.
        plain_close(fd);
        errno = EACCES;
        return -1;
    }

    if (follow(fd, entry))
        return fd;
    if (!entry.replace) {
        // A device's writes still pass; they only go unrecorded.
        note_dropped();
        return fd;
    }
    plain_close(fd);
    errno = EMFILE;
    return -1;
}

int after_open(int fd, int dirfd, const char* path, int flags)
{
    if (fd < 0 || !opens_for_writing(flags))
        return fd;
    int saved = errno;
    int result = follow_opened(fd, dirfd, path);
    if (result >= 0)
        errno = saved;
    return result;
}

mode_t mode_argument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(args, unsigned int));
    return 0;
}

// ---- Writing ----

// An attribute takes at most one page per write() and refuses more.
constexpr std::size_t ATTRIBUTE_WRITE_MAX = 4096;

std::atomic<unsigned long> temp_serial{0};

// Writes the new value into a hidden file beside target, created with mode.
// 0 with its name in temp, or the errno of the failure (nothing left behind).
int write_temp(const char* target, mode_t mode, const void* buf, std::size_t count, char (&temp)[PATH_MAX])
{
    const char* slash = std::strrchr(target, '/');
    int dir_len = static_cast<int>(slash - target);
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        unsigned long serial = temp_serial.fetch_add(1, std::memory_order_relaxed);
        int n = std::snprintf(temp, sizeof temp, "%.*s/.%s.gb-%ld-%lu", dir_len, target, slash + 1,
                              static_cast<long>(getpid()), serial);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp)
            return ENAMETOOLONG;
        fd = plain_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;

    int error = 0;
    // The creation mode went through the umask; the value keeps the file's.
    if (fchmod(fd, mode) != 0)
        error = errno;
    const char* p = static_cast<const char*>(buf);
    std::size_t left = count;
    while (error == 0 && left != 0) {
        ssize_t n = plain_write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR)
                error = errno;
        } else if (n == 0) {
            error = EIO;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (plain_close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        unlink(temp);
    return error;
}

ssize_t replace_value(const followed& file, mode_t mode, const void* buf, std::size_t count, int saved_errno)
{
    // As for an attribute: an empty write changes nothing, one of more than
    // a page is refused.
    int error = 0;
    bool have_temp = false;
    char temp[PATH_MAX];
    if (count > ATTRIBUTE_WRITE_MAX) {
        error = E2BIG;
    } else if (count != 0) {
        error = write_temp(file.target, mode, buf, count, temp);
        have_temp = error == 0;
    }
    // Renamed and recorded under one lock: the records of a file come in
    // the order its values were replaced.
    pthread_mutex_lock(&record_lock);
    if (have_temp && rename(temp, file.target) != 0) {
        error = errno;
        unlink(temp);
    }
    ssize_t result = error == 0 ? static_cast<ssize_t>(count) : -1;
    record_locked(file, buf, count, result, error);
    pthread_mutex_unlock(&record_lock);
    errno = error != 0 ? error : saved_errno;
    return result;
}

// ---- Fork ----

// A child starts with every lock free even when another thread held one
// at the fork.
void before_fork()
{
    pthread_mutex_lock(&root_lock);
    pthread_mutex_lock(&table_lock);
    pthread_mutex_lock(&record_lock);
}

void after_fork()
{
    pthread_mutex_unlock(&record_lock);
    pthread_mutex_unlock(&table_lock);
    pthread_mutex_unlock(&root_lock);
}

__attribute__((constructor)) void install_fork_handlers()
{
    pthread_atfork(before_fork, after_fork, after_fork);
}

} // namespace

extern "C" {

GB_HOST_EXPORT int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return after_open(next_open(NEXT_OPEN, AT_FDCWD, path, flags, mode), AT_FDCWD, path, flags);
}

GB_HOST_EXPORT int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return after_open(next_open(NEXT_OPEN64, AT_FDCWD, path, flags, mode), AT_FDCWD, path, flags);
}

GB_HOST_EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return after_open(next_open(NEXT_OPENAT, dirfd, path, flags, mode), dirfd, path, flags);
}

GB_HOST_EXPORT int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return after_open(next_open(NEXT_OPENAT64, dirfd, path, flags, mode), dirfd, path, flags);
}

// What a fortified build calls when the flags are not known at compile time.
GB_HOST_EXPORT int __open_2(const char* path, int flags)
{
    return after_open(next_open(NEXT_OPEN_2, AT_FDCWD, path, flags, 0), AT_FDCWD, path, flags);
}

GB_HOST_EXPORT int __open64_2(const char* path, int flags)
{
    return after_open(next_open(NEXT_OPEN64_2, AT_FDCWD, path, flags, 0), AT_FDCWD, path, flags);
}

GB_HOST_EXPORT int __openat_2(int dirfd, const char* path, int flags)
{
    return after_open(next_open(NEXT_OPENAT_2, dirfd, path, flags, 0), dirfd, path, flags);
}

GB_HOST_EXPORT int __openat64_2(int dirfd, const char* path, int flags)
{
    return after_open(next_open(NEXT_OPENAT64_2, dirfd, path, flags, 0), dirfd, path, flags);
}

GB_HOST_EXPORT int creat(const char* path, mode_t mode)
{
    return after_open(next_open(NEXT_CREAT, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode), AT_FDCWD, path,
                      O_WRONLY);
}

GB_HOST_EXPORT int creat64(const char* path, mode_t mode)
{
    return after_open(next_open(NEXT_CREAT64, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode), AT_FDCWD, path,
                      O_WRONLY);
}

GB_HOST_EXPORT ssize_t write(int fd, const void* buf, size_t count)
{
    if (!maybe_followed(fd))
        return plain_write(fd, buf, count);
    followed file;
    if (!find_followed(fd, file))
        return plain_write(fd, buf, count);

    int saved = errno;
    struct stat64 st;
    if (fstat64(fd, &st) != 0 || st.st_dev != file.dev || st.st_ino != file.ino) {
        // The number now names another file, opened where this library does
        // not see it.
        unfollow(fd, &file);
        errno = saved;
        return plain_write(fd, buf, count);
    }
    if (file.replace)
        return replace_value(file, st.st_mode & 07777, buf, count, saved);

    errno = saved;
    ssize_t n = plain_write(fd, buf, count);
    int error = n < 0 ? errno : 0;
    pthread_mutex_lock(&record_lock);
    record_locked(file, buf, count, n, error);
    pthread_mutex_unlock(&record_lock);
    errno = n < 0 ? error : saved;
    return n;
}

GB_HOST_EXPORT int close(int fd)
{
    unfollow(fd, nullptr);
    return plain_close(fd);
}

GB_HOST_EXPORT void glintbeacon_host_record_start(void)
{
    pthread_mutex_lock(&record_lock);
    ring.head = 0;
    ring.held = 0;
    ring.dropped = 0;
    ring.on = true;
    pthread_mutex_unlock(&record_lock);
}

GB_HOST_EXPORT void glintbeacon_host_record_stop(void)
{
    pthread_mutex_lock(&record_lock);
    ring.on = false;
    pthread_mutex_unlock(&record_lock);
}

GB_HOST_EXPORT size_t glintbeacon_host_record_take(struct glintbeacon_host_write* out, size_t max, size_t* dropped)
{
    pthread_mutex_lock(&record_lock);
    std::size_t n = max < ring.held ? max : ring.held;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ring.items[(ring.head + i) % GLINTBEACON_HOST_RECORD_MAX];
    ring.head = (ring.head + n) % GLINTBEACON_HOST_RECORD_MAX;
    ring.held -= n;
    if (dropped != nullptr)
        *dropped = ring.dropped;
    ring.dropped = 0;
    pthread_mutex_unlock(&record_lock);
    return n;
}

GB_HOST_EXPORT const char* glintbeacon_host_sysfs_root(void)
{
    const sim_root* root = current_root();
    return root != nullptr ? root->normal : nullptr;
}

} // extern "C"
