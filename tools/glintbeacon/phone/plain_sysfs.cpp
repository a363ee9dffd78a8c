// open() and open64() are defined here, so the C library's headers must not
// turn them into fortified inline wrappers or large-file redirections.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include "phone/plain_sysfs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Keeps the marked functions in the dynamic symbol table even if the rest is built hidden, so a
// loaded library's calls can resolve to them.
#define GB_TOOL_EXPORT __attribute__((visibility("default")))

namespace {

// ---- The next definitions (the C library's, or a sanitizer's) ----

using open_fn = int (*)(const char*, int, ...);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);

// Filled at first use. Two threads may look the same name up at once; both then store the same
// pointer, so no lock is needed.
std::atomic<void*> next_open_p{nullptr};
std::atomic<void*> next_open64_p{nullptr};
std::atomic<void*> next_write_p{nullptr};
std::atomic<void*> next_close_p{nullptr};

void* next(std::atomic<void*>& slot, const char* name)
{
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        // RTLD_NEXT searches only the objects after this one, so the wrappers below do not find
        // themselves and recurse. A failed lookup stays null in the slot and is tried again at the
        // next call.
        fn = dlsym(RTLD_NEXT, name);
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

int next_open(bool is64, const char* path, int flags, mode_t mode)
{
    void* fn = is64 ? next(next_open64_p, "open64") : next(next_open_p, "open");
    // Without a next definition the system call is made directly; syscall() also returns -1 and
    // sets errno, so callers handle both ways alike.
    if (fn == nullptr)
        return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    return reinterpret_cast<open_fn>(fn)(path, flags, mode);
}

ssize_t next_write(int fd, const void* buf, size_t n)
{
    void* fn = next(next_write_p, "write");
    if (fn == nullptr)
        return syscall(SYS_write, fd, buf, n);
    return reinterpret_cast<write_fn>(fn)(fd, buf, n);
}

int next_close(int fd)
{
    void* fn = next(next_close_p, "close");
    if (fn == nullptr)
        return static_cast<int>(syscall(SYS_close, fd));
    return reinterpret_cast<close_fn>(fn)(fd);
}

// ---- What is bound ----

constexpr int CODE_RANGES_MAX = 8;

// Half open: from belongs to the range, to is the first address after it.
struct code_range {
    uintptr_t from;
    uintptr_t to;
};

// Published with release and read with acquire, so a thread that sees a mode other than off also
// sees the ranges, root and phone stored before it.
std::atomic<int> bound_mode{static_cast<int>(plain_sysfs_mode::off)};
code_range code[CODE_RANGES_MAX]; // written before bound_mode is set
int code_count = 0;
char root_text[PATH_MAX]; // the library's root, as it joins device paths to it
std::size_t root_len = 0;
int root_fd = -1;

// Handed through dl_iterate_phdr: address goes in, found comes out.
struct range_search {
    uintptr_t address; // an address in the object's code
    bool found;
};

// The executable segments of the loaded object whose mapping holds the
// address.
int find_ranges(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<range_search*>(data);
    bool holds = false;
    // Looks at every loaded segment, not only the executable ones, to decide whether this is the
    // object. With a load address of 0x7000, a segment at p_vaddr 0x1000 of size 0x500 covers
    // 0x8000 up to, but not including, 0x8500.
    for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        uintptr_t from = info->dlpi_addr + p.p_vaddr;
        holds = p.p_type == PT_LOAD && search->address >= from && search->address < from + p.p_memsz;
    }
    // Zero lets dl_iterate_phdr go on to the next object; the 1 at the end stops it once the
    // ranges are stored.
    if (!holds)
        return 0;
    search->found = true;
    for (int i = 0; i < info->dlpi_phnum && code_count < CODE_RANGES_MAX; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_LOAD && (p.p_flags & PF_X) != 0)
            code[code_count++] = {info->dlpi_addr + p.p_vaddr, info->dlpi_addr + p.p_vaddr + p.p_memsz};
    }
    return 1;
}

// The address is where the call returns to, so it lies in the caller's code. With no ranges stored
// it matches nothing, and every open passes through.
bool from_library(const void* return_address)
{
    auto a = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < code_count; ++i)
        if (a >= code[i].from && a < code[i].to)
            return true;
    return false;
}

// Borrowed pointers. write() uses them for a followed attribute without asking for the mode, so
// the phone, clock and lock must outlive such descriptors, not just the living mode.
plain_sysfs_living living; // set before bound_mode is living

plain_sysfs_mode mode_now()
{
    return static_cast<plain_sysfs_mode>(bound_mode.load(std::memory_order_acquire));
}

// ---- Followed descriptors ----

struct followed {
    int fd = -1;
    bool replace = false; // a plain phone's file; false: recorded only
    living_attr attr = living_attr::none; // in living mode, the attribute it is
    // Owned by the table entry and closed by unfollow(); it stays -1 for an entry that is only
    // recorded.
    int dir = -1;         // the file's folder (replace)
    char name[NAME_MAX + 1] = "";
    // The path given in the records, without the root in plain and living mode.
    char device[PATH_MAX] = "";
};

// When all slots are taken, a plain or living open fails with EMFILE, while a recorded open still
// succeeds but its writes are not recorded.
constexpr int FOLLOWED_MAX = 64;
std::mutex table_lock;
followed table[FOLLOWED_MAX];          // under table_lock
// Zero marks a free slot, which is why one is added: descriptor 0 is stored as 1 and descriptor 7
// as 8.
std::atomic<int> followed_fds[FOLLOWED_MAX]; // the descriptor plus one, readable without the lock

// Lets write() and close() test a descriptor without taking the mutex; write() then confirms a
// match with find() under the lock.
bool maybe_followed(int fd)
{
    for (const auto& f : followed_fds)
        if (f.load(std::memory_order_acquire) == fd + 1)
            return true;
    return false;
}

// On true the table owns entry.dir. On false the caller still owns both descriptors and must close
// them.
bool follow(const followed& entry)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < FOLLOWED_MAX; ++i) {
        if (followed_fds[i].load(std::memory_order_relaxed) == 0) {
            table[i] = entry;
            // Stored after the entry itself, so a number seen here already has its data in place.
            followed_fds[i].store(entry.fd + 1, std::memory_order_release);
            return true;
        }
    }
    return false;
}

// Hands out a copy, so the caller can work without holding table_lock. The copy's dir still
// belongs to the table and must not be closed by the caller.
bool find(int fd, followed* out)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (int i = 0; i < FOLLOWED_MAX; ++i) {
        if (followed_fds[i].load(std::memory_order_relaxed) == fd + 1) {
            *out = table[i];
            return true;
        }
    }
    return false;
}

// Must run before the descriptor itself is closed: once closed, its number can be given to another
// thread's file, whose new entry would then be dropped instead.
void unfollow(int fd)
{
    int dir = -1;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        for (int i = 0; i < FOLLOWED_MAX; ++i) {
            if (followed_fds[i].load(std::memory_order_relaxed) == fd + 1) {
                dir = table[i].dir;
                followed_fds[i].store(0, std::memory_order_release);
                break;
            }
        }
    }
    if (dir >= 0)
        next_close(dir);
}

// ---- Records ----

std::mutex record_lock;
bool recording = false;                      // under record_lock
std::vector<plain_sysfs_write> records;      // under record_lock
std::size_t dropped_records = 0;             // under record_lock

// Takes record_lock itself, so it must not be called with that lock held. A null buf gives a
// record without bytes.
void record(const char* device, const void* buf, std::size_t n, int error)
{
    std::lock_guard<std::mutex> hold(record_lock);
    if (!recording)
        return;
    if (records.size() >= PLAIN_SYSFS_RECORD_MAX) {
        // The earliest records are kept and the later ones only counted, so what is held stays an
        // unbroken start of the sequence.
        ++dropped_records;
        return;
    }
    plain_sysfs_write w;
    w.device_path = device;
    if (buf != nullptr)
        w.bytes.assign(static_cast<const char*>(buf), n);
    w.error = error;
    records.push_back(std::move(w));
}

// ---- Opening a plain phone's driver file ----

// The folder that holds the device path's file, reached from the root one
// component at a time without following a link; its name in *name.
// -1 with errno when it cannot be.
int open_folder(const char* device, char (&name)[NAME_MAX + 1])
{
    // Opening "." gives a descriptor of its own for the root, so the walk can close each folder it
    // leaves without closing root_fd. The direct system call keeps these opens out of the bound
    // open().
    int dir = static_cast<int>(syscall(SYS_openat, root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (dir < 0)
        return -1;
    const char* p = device;
    // For "/sys/class/a/mode" the walk enters sys, class and a in turn, then returns the folder a
    // with "mode" in name. Repeated slashes count as one, and slashes at the end are ignored.
    for (;;) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        std::size_t n = static_cast<std::size_t>(p - start);
        const char* rest = p;
        while (*rest == '/')
            ++rest;
        // Checked before the copy, since name has room for NAME_MAX characters and the terminator.
        // ".." is refused because it could climb above the root; a path of slashes alone has no
        // name and is refused as well.
        if (n == 0 || n > NAME_MAX || (n == 2 && start[0] == '.' && start[1] == '.')) {
            next_close(dir);
            errno = n > NAME_MAX ? ENAMETOOLONG : EACCES;
            return -1;
        }
        std::memcpy(name, start, n);
        name[n] = '\0';
        if (*rest == '\0')
            return dir; // the last component: the file's name
        if (n == 1 && start[0] == '.')
            continue;
        struct stat st;
        // Looked at first so that a link and an ordinary file in a folder's place can give
        // different errors.
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            next_close(dir);
            errno = e;
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            next_close(dir);
            errno = S_ISLNK(st.st_mode) ? EACCES : ENOTDIR;
            return -1;
        }
        // O_NOFOLLOW is still needed: the folder may have been exchanged for a link since the
        // check above.
        int sub = static_cast<int>(syscall(SYS_openat, dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        // Saved because closing the parent may change errno.
        int e = errno;
        next_close(dir);
        if (sub < 0) {
            errno = e == ELOOP ? EACCES : e;
            return -1;
        }
        dir = sub;
    }
}

int open_plain(const char* path, int flags, mode_t mode, bool is64)
{
    const char* device = path + root_len;
    // The prefix comparison comes first, so device is read only when path is at least as long as
    // the root. With root "/tmp/p", "/tmp/p/sys/x" gives "/sys/x", while "/tmp/p2/sys/x" gives
    // "2/sys/x" and passes through.
    if (std::strncmp(path, root_text, root_len) != 0 || device[0] != '/' || std::strncmp(device, "/sys/", 5) != 0)
        return next_open(is64, path, flags, mode);
    followed entry;
    entry.replace = true;
    std::snprintf(entry.device, sizeof entry.device, "%s", device);
    entry.dir = open_folder(device, entry.name);
    if (entry.dir < 0)
        return -1;
    // Takes the error by value, so closing the folder cannot change it. Usable as long as follow()
    // has not taken the entry over.
    auto fail = [&](int e) {
        next_close(entry.dir);
        errno = e;
        return -1;
    };
    struct stat st;
    if (fstatat(entry.dir, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno == ENOENT && (flags & O_CREAT) != 0 ? EACCES : errno);
    if (S_ISLNK(st.st_mode))
        return fail(EACCES);
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        // A FIFO, a socket or a device node in the file's place is opened as
        // it is, without creating or truncating anything.
        int fd = static_cast<int>(
            syscall(SYS_openat, entry.dir, entry.name, (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW, 0));
        int e = errno;
        next_close(entry.dir);
        errno = e;
        return fd;
    }
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0)
        return fail(EEXIST);
    // In plain mode attr stays none, and write() then replaces the file without consulting a
    // phone.
    if (mode_now() == plain_sysfs_mode::living) {
        entry.attr = living_attr_find(device);
        if (living_attr_read_only(entry.attr))
            return fail(EACCES);
    }
    // As sysfs: a file that nobody may write has no store.
    if ((st.st_mode & 0222) == 0)
        return fail(EACCES);
    // Of the caller's flags only O_CLOEXEC is kept, so an O_TRUNC does not empty the file: the old
    // value stands until the first write.
    entry.fd = static_cast<int>(
        syscall(SYS_openat, entry.dir, entry.name, O_PATH | O_NOFOLLOW | (flags & O_CLOEXEC), 0));
    if (entry.fd < 0)
        return fail(errno);
    if (!follow(entry)) {
        next_close(entry.fd);
        return fail(EMFILE);
    }
    return entry.fd;
}

// A bound open of /proc/self/fd/N, N a followed plain file's descriptor:
// the same file again, followed as a new descriptor. -2 when path is not one.
int open_again(const char* path, int flags)
{
    constexpr char PREFIX[] = "/proc/self/fd/";
    if (std::strncmp(path, PREFIX, sizeof PREFIX - 1) != 0)
        return -2;
    char* end = nullptr;
    long n = std::strtol(path + sizeof PREFIX - 1, &end, 10);
    followed f;
    // The number must be the whole rest of the path: "/proc/self/fd/12" gives 12, while "12/x" or
    // nothing after the slash is refused. A descriptor that is only recorded also gives -2.
    if (end == path + sizeof PREFIX - 1 || *end != '\0' || n < 0 || n > INT_MAX || !find(static_cast<int>(n), &f) ||
        !f.replace)
        return -2;
    // Each entry closes its own folder, so the copy gets a duplicate; sharing one would leave it
    // with a closed folder once the first descriptor is closed.
    f.dir = fcntl(f.dir, F_DUPFD_CLOEXEC, 0);
    if (f.dir < 0)
        return -1;
    f.fd = static_cast<int>(syscall(SYS_openat, f.dir, f.name, O_PATH | O_NOFOLLOW | (flags & O_CLOEXEC), 0));
    int e = errno;
    if (f.fd < 0 || !follow(f)) {
        if (f.fd >= 0)
            next_close(f.fd);
        next_close(f.dir);
        errno = f.fd < 0 ? e : EMFILE;
        return -1;
    }
    return f.fd;
}

// A living phone's attribute opened for reading: what the phone shows now,
// in a file of its own. -2 when path is no attribute of a regular file.
int open_shown(const char* path, int flags)
{
    const char* device = path + root_len;
    if (std::strncmp(path, root_text, root_len) != 0 || device[0] != '/')
        return -2;
    living_attr attr = living_attr_find(device);
    if (attr == living_attr::none)
        return -2;
    char name[NAME_MAX + 1];
    int dir = open_folder(device, name);
    // Errors up to here give -2 instead of failing, so the ordinary open reports its own result
    // for the path.
    if (dir < 0)
        return -2;
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open before fstat can tell what
    // it is.
    int file = static_cast<int>(syscall(SYS_openat, dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    next_close(dir);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a value (missing, a link, a FIFO, ...): opened as it is.
        if (file >= 0)
            next_close(file);
        return -2;
    }
    std::string bytes;
    char buf[PLAIN_SYSFS_WRITE_MAX];
    // Takes at most PLAIN_SYSFS_WRITE_MAX bytes. The size is tested before read(), so a full
    // buffer ends the loop without a read of length zero.
    for (ssize_t n; bytes.size() < sizeof buf && (n = read(file, buf, sizeof buf - bytes.size())) > 0;)
        bytes.append(buf, static_cast<std::size_t>(n));
    next_close(file);
    living_shown shown;
    {
        // One lock covers both the clock and the phone, so the time used cannot move before the
        // phone answers.
        std::lock_guard<std::mutex> hold(*living.lock);
        shown = living_show(*living.phone, attr, bytes, phone_clock_now_us(*living.clock));
    }
    if (shown.error != 0) {
        errno = shown.error;
        return -1;
    }
    // The snapshot lives in memory, so the phone's folder gains no file, and later changes of the
    // phone do not alter what this reader sees.
    int fd = memfd_create("glintbeacon-attribute", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    const char* p = shown.bytes.data();
    std::size_t left = shown.bytes.size();
    while (left != 0) {
        ssize_t w = next_write(fd, p, left);
        if (w <= 0) {
            next_close(fd);
            errno = EIO;
            return -1;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // The writes left the offset at the end, where a reader would find nothing.
    lseek(fd, 0, SEEK_SET);
    if ((flags & O_NONBLOCK) != 0)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

int bound_open(const void* caller, bool is64, const char* path, int flags, mode_t mode)
{
    plain_sysfs_mode m = mode_now();
    // O_PATH is excluded by name because O_RDONLY is zero: an O_PATH open would otherwise look
    // like one for reading.
    if (m == plain_sysfs_mode::living && path != nullptr && (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0 &&
        from_library(caller)) {
        int shown = open_shown(path, flags);
        if (shown != -2)
            return shown;
    }
    int access = flags & O_ACCMODE;
    bool writing = (flags & O_PATH) == 0 && (access == O_WRONLY || access == O_RDWR);
    // The mode is tested before from_library(), so a call that finds off does not read the ranges
    // while an attach rewrites them.
    if (m == plain_sysfs_mode::off || m == plain_sysfs_mode::pass || !writing || path == nullptr ||
        !from_library(caller))
        return next_open(is64, path, flags, mode);
    if (m == plain_sysfs_mode::plain || m == plain_sysfs_mode::living) {
        int again = open_again(path, flags);
        return again != -2 ? again : open_plain(path, flags, mode, is64);
    }
    // A device's /sys: the write passes as it is, and is recorded.
    int fd = next_open(is64, path, flags, mode);
    if (fd >= 0 && std::strncmp(path, "/sys/", 5) == 0) {
        int saved = errno;
        followed entry;
        entry.fd = fd;
        // replace stays false and dir -1, so write() passes the bytes to this descriptor and
        // close() has no folder to release.
        std::snprintf(entry.device, sizeof entry.device, "%s", path);
        (void)follow(entry);
        errno = saved;
    }
    return fd;
}

mode_t mode_argument(int flags, va_list args)
{
    // Reading an argument the caller did not pass is undefined, and a mode comes only with these
    // flags. O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared; a plain
    // O_DIRECTORY open must not match.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(args, unsigned int));
    return 0;
}

// ---- Writing ----

std::atomic<unsigned long> temp_serial{0};

// Replaces the followed file's value with the call's bytes. The call's
// result, errno set when it is -1.
ssize_t replace_value(const followed& f, const void* buf, std::size_t n)
{
    // Refused before the buffer is touched, and recorded without bytes.
    if (n > PLAIN_SYSFS_WRITE_MAX) {
        record(f.device, nullptr, 0, E2BIG);
        errno = E2BIG;
        return -1;
    }
    if (n == 0)
        return 0;
    // Looked at again at each write, both to catch a change since the open and to get the
    // permission bits for the new file.
    struct stat st;
    int e = 0;
    if (fstatat(f.dir, f.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EACCES; // replaced since the open
    char temp[NAME_MAX + 1];
    int fd = -1;
    // A name already in use moves on to the next serial, up to eight times; any other error ends
    // the loop at once.
    for (int attempt = 0; e == 0 && attempt < 8 && fd < 0; ++attempt) {
        // For "mode", process 123 and serial 0 this gives ".mode.gb-123-0". Cutting the name at
        // 200 characters leaves room for the rest: 1 + 200 + 4 + 20 + 1 + 20 is 246 at most,
        // within NAME_MAX.
        std::snprintf(temp, sizeof temp, ".%.200s.gb-%ld-%lu", f.name, static_cast<long>(getpid()),
                      temp_serial.fetch_add(1, std::memory_order_relaxed));
        fd = static_cast<int>(syscall(SYS_openat, f.dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      0600));
        if (fd < 0 && errno != EEXIST)
            e = errno;
    }
    if (e == 0 && fd < 0)
        e = EEXIST;
    bool made = fd >= 0;
    if (made) {
        // The file was created with 0600, further limited by the umask; the bits are set before
        // the rename, so the driver file does not appear with others.
        if (fchmod(fd, st.st_mode & 07777) != 0)
            e = errno;
        // The kernel reads the caller's buffer: a bad one fails with EFAULT.
        const char* p = static_cast<const char*>(buf);
        std::size_t left = n;
        // A write may take only part of the bytes, so the loop goes on until none are left: the
        // rename must not publish a shortened value.
        while (e == 0 && left != 0) {
            ssize_t w = next_write(fd, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                e = errno;
            else if (w == 0)
                e = EIO;
            else {
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        // A file system may report a failed write only at close, so an error here also stops the
        // rename.
        if (next_close(fd) != 0 && e == 0)
            e = errno;
    }
    // Renamed and recorded under one lock: a file's records come in the
    // order its values were replaced.
    std::lock_guard<std::mutex> hold(record_lock);
    // Both names are in the same folder, so the rename is atomic and goes through the descriptor,
    // not through a path that may have changed.
    if (e == 0 && renameat(f.dir, temp, f.dir, f.name) != 0)
        e = errno;
    if (e != 0 && made)
        unlinkat(f.dir, temp, 0);
    // Done in place because record() would lock record_lock a second time.
    if (recording) {
        if (records.size() >= PLAIN_SYSFS_RECORD_MAX) {
            ++dropped_records;
        } else {
            plain_sysfs_write w;
            w.device_path = f.device;
            // After EFAULT the buffer is known to be unreadable, and copying it here would crash
            // the process.
            if (e != EFAULT)
                w.bytes.assign(static_cast<const char*>(buf), n);
            w.error = e;
            records.push_back(std::move(w));
        }
    }
    if (e != 0) {
        errno = e;
        return -1;
    }
    // The descriptor now names the new file, as the path does.
    int now = static_cast<int>(syscall(SYS_openat, f.dir, f.name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    // If this fails the write still counts as done: later writes find the file by folder and name,
    // not through the descriptor.
    if (now >= 0) {
        // dup3 sets the close-on-exec flag anew, so the present one is read first and passed on.
        // The descriptor's number stays the same for the caller and the table.
        int cloexec = fcntl(f.fd, F_GETFD) & FD_CLOEXEC;
        dup3(now, f.fd, cloexec != 0 ? O_CLOEXEC : 0);
        next_close(now);
    }
    return static_cast<ssize_t>(n);
}

// Holding both locks over the fork keeps the child from inheriting a mutex locked by a thread it
// does not have.
void before_fork()
{
    table_lock.lock();
    record_lock.lock();
}

// Runs in the parent and in the child, as each has its own copy of the locks to release.
void after_fork()
{
    record_lock.unlock();
    table_lock.unlock();
}

__attribute__((constructor)) void install_fork_handlers()
{
    pthread_atfork(before_fork, after_fork, after_fork);
}

} // namespace

void plain_sysfs_attach(plain_sysfs_mode mode, const std::string& root, const void* library_code)
{
    // Off comes first, so opens starting from here pass through while the ranges and root change.
    // An early return below leaves it off.
    bound_mode.store(static_cast<int>(plain_sysfs_mode::off), std::memory_order_release);
    code_count = 0;
    if (library_code != nullptr) {
        range_search search{reinterpret_cast<uintptr_t>(library_code), false};
        dl_iterate_phdr(find_ranges, &search);
    }
    if (root_fd >= 0) {
        next_close(root_fd);
        root_fd = -1;
    }
    root_len = 0;
    if (mode == plain_sysfs_mode::living)
        mode = plain_sysfs_mode::plain; // plain_sysfs_attach_living gives the phone
    if (mode == plain_sysfs_mode::plain) {
        std::string joined = root;
        // A root "phone" in "/work" becomes "/work/phone", and in "/" it becomes "/phone". An
        // empty root stays empty, cannot be opened below, and so binds nothing.
        if (!root.empty() && root[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) != nullptr) {
                std::string c = cwd;
                joined = c + (c.back() == '/' ? "" : "/") + root;
            }
        }
        if (joined.size() >= sizeof root_text)
            return; // the library's every open fails: nothing to bind
        std::memcpy(root_text, joined.c_str(), joined.size() + 1);
        root_len = joined.size();
        // Links in the root's own path are followed; they are refused only below it.
        root_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, root_text, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (root_fd < 0)
            return;
    }
    // Last, so the mode becomes visible only with everything it relies on.
    bound_mode.store(static_cast<int>(mode), std::memory_order_release);
}

void plain_sysfs_attach_living(const std::string& root, const void* library_code, const plain_sysfs_living& phone)
{
    // Plain mode is set up first, since living mode uses the same root and ranges. If that fails
    // the mode stays off; if a pointer is missing it stays plain.
    plain_sysfs_attach(plain_sysfs_mode::plain, root, library_code);
    if (mode_now() != plain_sysfs_mode::plain || phone.phone == nullptr || phone.clock == nullptr ||
        phone.lock == nullptr)
        return;
    living = phone;
    bound_mode.store(static_cast<int>(plain_sysfs_mode::living), std::memory_order_release);
}

void plain_sysfs_record_start()
{
    std::lock_guard<std::mutex> hold(record_lock);
    records.clear();
    dropped_records = 0;
    recording = true;
}

std::vector<plain_sysfs_write> plain_sysfs_record_take(std::size_t* dropped)
{
    std::lock_guard<std::mutex> hold(record_lock);
    recording = false;
    std::vector<plain_sysfs_write> out;
    // The swap hands the records over without copying and leaves the list empty for the next
    // start.
    out.swap(records);
    if (dropped != nullptr)
        *dropped = dropped_records;
    dropped_records = 0;
    return out;
}

extern "C" {

GB_TOOL_EXPORT int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    // The return address has to be taken here, in the function the library calls; one level deeper
    // it would name this file's code.
    return bound_open(__builtin_return_address(0), false, path, flags, mode);
}

GB_TOOL_EXPORT int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    // Differs from open() only in passing true, so that a call passed on reaches the next
    // open64().
    return bound_open(__builtin_return_address(0), true, path, flags, mode);
}

GB_TOOL_EXPORT ssize_t write(int fd, const void* buf, size_t n)
{
    if (!maybe_followed(fd))
        return next_write(fd, buf, n);
    followed f;
    if (!find(fd, &f))
        return next_write(fd, buf, n);
    // Kept so that a successful write leaves errno as the caller had it, whatever the steps in
    // between set.
    int saved = errno;
    // Empty and oversized writes go to the branch below, where replace_value() settles them
    // without asking the phone.
    if (f.replace && f.attr != living_attr::none && n != 0 && n <= PLAIN_SYSFS_WRITE_MAX) {
        // The living phone takes the value at the clock's time, or refuses it.
        std::lock_guard<std::mutex> hold(*living.lock);
        // Check, replace, store, under one lock: the phone takes a value only after the file has
        // it, so a failed replacement leaves the phone unchanged, and both see concurrent writes
        // in the same order.
        int e = living_check(*living.phone, f.attr, static_cast<const char*>(buf), n);
        if (e != 0) {
            record(f.device, buf, n, e);
            errno = e;
            return -1;
        }
        ssize_t r = replace_value(f, buf, n);
        if (r < 0)
            return r;
        living_store(*living.phone, f.attr, static_cast<const char*>(buf), n, phone_clock_now_us(*living.clock));
        errno = saved;
        return r;
    }
    if (f.replace) {
        ssize_t r = replace_value(f, buf, n);
        if (r >= 0)
            errno = saved;
        return r;
    }
    ssize_t r = next_write(fd, buf, n);
    int e = r < 0 ? errno : 0;
    // Only the bytes taken are recorded: if 4 of 10 were written, the record holds those 4, and
    // the caller's next write adds its own.
    record(f.device, r < 0 ? nullptr : buf, r < 0 ? 0 : static_cast<std::size_t>(r), e);
    errno = r < 0 ? e : saved;
    return r;
}

GB_TOOL_EXPORT int close(int fd)
{
    // Forgotten before the real close, while the number still belongs to this file.
    if (maybe_followed(fd))
        unfollow(fd);
    return next_close(fd);
}

} // extern "C"
