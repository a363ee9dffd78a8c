// Serves a backing folder as a FUSE mount; FUSE_USE_VERSION has to be set before fuse.h, which
// picks its interface by it. phone_fs_serve keeps one fs_state for the mount and gives it to
// libfuse, and the callbacks get it back through state(). A callback that takes a path makes it
// relative to the backing folder and branches on in_sys: outside sys/ the system call is passed
// on, inside it the sysfs rules apply. An attribute's read goes from read_value through
// living_show into the handle's snapshot; its write goes through living_check, store_value and
// living_store, then record. Phone and clock are used under hold_phone's lock.
#define FUSE_USE_VERSION 314
#include "living/phone_fs.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fuse.h>

#include "base/files.h"
#include "phone/write_log.h"

namespace {

// Lives on phone_fs_serve's stack until the mount is gone. The phone and clock are borrowed from
// the caller; the two descriptors are closed by phone_fs_serve.
struct fs_state {
    phone_fs_options options;
    std::mutex own_lock; // when the options give none
    int backing = -1; // the backing folder, O_PATH
    int log_fd = -1;
    // The number of the last logged write, so the first gets 1. It is raised without a lock, which
    // holds only because fuse_loop runs one callback at a time.
    uint64_t seq = 0;
    unsigned long temp_serial = 0;
    living_phone* phone = nullptr;
    phone_clock* clock = nullptr;
};

// One open file: an attribute (its value shown at the first read from the
// start) or an ordinary file of the backing folder.
struct fs_handle {
    // When true, fd stays -1 and each read or write opens the backing file anew by its relative
    // path. A descriptor kept open would go on showing the old file once store_value has renamed a
    // new one over it.
    bool attribute = false;
    living_attr attr = living_attr::none;
    std::string relative;
    // Whether snapshot may still be continued by reads past the start; a successful write through
    // this handle clears it.
    bool shown = false;
    std::string snapshot;
    int fd = -1;
    bool append = false;
};

// Valid only inside a callback, where libfuse's context belongs to the request being served.
fs_state& state()
{
    return *static_cast<fs_state*>(fuse_get_context()->private_data);
}

// The lock on the phone and its clock.
std::unique_lock<std::mutex> hold_phone()
{
    // The mutex is not recursive: a caller that holds it must let go before calling record(),
    // which takes it again.
    fs_state& s = state();
    return std::unique_lock<std::mutex>(s.options.lock != nullptr ? *s.options.lock : s.own_lock);
}

// Undoes the cast made in fs_open and fs_create. It is null when the request names a path and no
// open file.
fs_handle* handle_of(const fuse_file_info* fi)
{
    return fi != nullptr ? reinterpret_cast<fs_handle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// The path below the backing folder: "" for the root.
std::string relative_of(const char* path)
{
    // "/sys/a" becomes "sys/a". The slash has to go because RESOLVE_BENEATH refuses absolute
    // paths.
    while (*path == '/')
        ++path;
    return path;
}

// The system calls refuse an empty path, so the root is opened as ".". The pointer is good only as
// long as relative lives.
const char* at_path(const std::string& relative)
{
    return relative.empty() ? "." : relative.c_str();
}

// Matches the whole first component: "sys" and "sys/a" are in, "system/a" is not.
bool in_sys(const std::string& relative)
{
    return relative == "sys" || relative.rfind("sys/", 0) == 0;
}

// A hidden name under sys/ (a stored value's temporary among them) is not
// served: sysfs has none.
bool hidden(const std::string& relative)
{
    // Looks at the first character of each component. In "sys/a/.b" these are at 0, 4 and 6, and
    // the dot at 6 hides the path; "sys/a.b" is not hidden.
    for (std::size_t at = 0; at < relative.size();) {
        std::size_t slash = relative.find('/', at);
        if (relative[at] == '.')
            return true;
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return false;
}

std::string parent_of(const std::string& relative)
{
    std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::string name_of(const std::string& relative)
{
    std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Opens a path of the backing folder without leaving it; under sys/ no link
// is followed at all.
int open_backing(const std::string& relative, int flags, mode_t mode = 0)
{
    // Starts zeroed, as openat2 wants for what is not used. Unlike open, it fails with EINVAL on a
    // mode given without O_CREAT or with bits outside 07777.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? (mode & 07777) : 0; // FUSE hands the type bits too
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (in_sys(relative) ? RESOLVE_NO_SYMLINKS : 0);
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename elsewhere races with the
    // walk; the same call is then simply made again.
    for (;;) {
        long fd = syscall(SYS_openat2, state().backing, at_path(relative), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            return static_cast<int>(fd);
    }
}

// Describes a final link itself. With O_PATH and O_NOFOLLOW together, openat2 returns such a link
// even under RESOLVE_NO_SYMLINKS, so callers serving sys/ must still test for S_ISLNK. A link
// earlier in a sys/ path fails the open.
int stat_backing(const std::string& relative, struct stat* st)
{
    int fd = open_backing(relative, O_PATH | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    int r = fstat(fd, st) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

// Runs f(dir_fd, name) on the path's folder and name.
template <typename F>
int in_parent(const std::string& relative, F f)
{
    // Only the folder is resolved here, so f must use calls that do not follow a link in the name.
    // f returns 0, or anything else with errno set; errno is saved before close can change it.
    int dir = open_backing(parent_of(relative), O_PATH | O_DIRECTORY);
    if (dir < 0)
        return -errno;
    int r = f(dir, name_of(relative).c_str());
    int e = errno;
    close(dir);
    return r == 0 ? 0 : -e;
}

// Either the attribute's kind or its file's mode can forbid writing: 0444 has no write bit and is
// read-only, 0644 keeps 0200 and is writable.
bool attribute_read_only(living_attr attr, mode_t mode)
{
    return living_attr_read_only(attr) || (mode & 0222) == 0;
}

int64_t wall_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Logs refused and failed writes too, with their errno in error and 0 for success. The caller must
// not hold the phone's lock.
void record(const std::string& relative, const char* buf, std::size_t size, int error)
{
    fs_state& s = state();
    if (s.log_fd < 0)
        return;
    logged_write w;
    w.seq = ++s.seq;
    w.wall_ns = wall_ns();
    {
        // The lock covers only the clock's reading, so an owner waiting to move the clock is not
        // held up by the log file.
        std::unique_lock<std::mutex> hold = hold_phone();
        w.phone_us = phone_clock_now_us(*s.clock);
    }
    w.tid = static_cast<long>(fuse_get_context()->pid);
    w.error = error;
    w.path = "/" + relative;
    w.bytes.assign(buf, size);
    std::string line = write_log_line(w);
    // One write per line: a reader never sees a part of one.
    (void)file_write_all(s.log_fd, line);
}

// The value file_bytes of an attribute, as its file in the backing folder
// holds it (at most a page, as a sysfs read shows).
int read_value(const std::string& relative, std::string* bytes)
{
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO, which would stall
    // every other request as well.
    int fd = open_backing(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    bytes->clear();
    char buf[PHONE_FS_WRITE_MAX];
    // Short reads are added up until the end of the file or a full page: after 4000 bytes the next
    // read asks for at most 96.
    while (bytes->size() < sizeof buf) {
        ssize_t n = read(fd, buf, sizeof buf - bytes->size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return -e;
        }
        if (n == 0)
            break;
        bytes->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}

// Replaces the attribute's file in the backing folder with bytes: a
// temporary beside it, renamed over it.
int store_value(const std::string& relative, const char* buf, std::size_t size)
{
    fs_state& s = state();
    // The old file's mode is looked up first, since the new file must carry it on. Anything but a
    // regular file is refused, so a link or folder is never replaced.
    return in_parent(relative, [&](int dir, const char* name) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (!S_ISREG(st.st_mode)) {
            errno = EACCES;
            return -1;
        }
        char temp[NAME_MAX + 1];
        int fd = -1;
        // A name already taken leads to another try with the next serial, eight in all; any other
        // error ends it at once.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            // The leading dot makes hidden() keep the temporary out of the mount: for "a", process
            // 12 and serial 1 it is ".a.gb-12-1". Cutting the name at 200 bytes leaves room for
            // the numbers within NAME_MAX.
            std::snprintf(temp, sizeof temp, ".%.200s.gb-%ld-%lu", name, static_cast<long>(getpid()), ++s.temp_serial);
            fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                return -1;
        }
        if (fd < 0)
            return -1;
        // The mode and all bytes are in place before the rename, so the name leads to the whole
        // old value or the whole new one. e keeps the first failure, and a failing close counts,
        // as it can report a lost write.
        bool ok = fchmod(fd, st.st_mode & 07777) == 0 && file_write_all(fd, std::string(buf, size));
        int e = errno;
        if (close(fd) != 0 && ok) {
            ok = false;
            e = errno;
        }
        if (ok && renameat(dir, temp, dir, name) != 0) {
            ok = false;
            e = errno;
        }
        // On failure the old value stands and the temporary goes. errno is put back last because
        // unlinkat may change it.
        if (!ok) {
            unlinkat(dir, temp, 0);
            errno = e;
            return -1;
        }
        return 0;
    });
}

// ---- Operations ----

void* fs_init(fuse_conn_info* conn, fuse_config* cfg)
{
    // Nothing is cached in the kernel: every look and every read asks the
    // phone, whose values change with time and behind the kernel's back.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // libfuse gives out its own inode numbers. The backing file's would change with every store,
    // which puts a new file under the name.
    cfg->use_ino = 0;
    // Without this libfuse would rename a removed file that is still open to a hidden name in the
    // backing folder.
    cfg->hard_remove = 1;
    cfg->kernel_cache = 0;
    // Reads go to fs_read whatever size was reported; an attribute says 4096 bytes though its
    // value is mostly shorter.
    cfg->direct_io = 1;
    // The writeback cache could merge or delay writes, while a store needs each call's bytes as
    // they were given.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // What is returned here becomes the private data of later requests, so it has to stay the
    // fs_state that state() casts to.
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    std::string rel = relative_of(path);
    if (in_sys(rel) && hidden(rel))
        return -ENOENT;
    // An open ordinary file is the one its descriptor holds, removed or not.
    fs_handle* h = handle_of(fi);
    if (h != nullptr && h->fd >= 0)
        return fstat(h->fd, st) == 0 ? 0 : -errno;
    int r = stat_backing(rel, st);
    if (r != 0)
        return r;
    if (in_sys(rel)) {
        if (S_ISLNK(st->st_mode))
            return -ENOENT;
        if (S_ISREG(st->st_mode)) {
            // As sysfs shows every attribute: a page, whatever it holds.
            st->st_size = static_cast<off_t>(PHONE_FS_WRITE_MAX);
            st->st_blocks = 0;
            // Write bits left in the backing file's mode are masked, so the kernel's own
            // permission check refuses writers. Root passes that check, which is why fs_open tests
            // again.
            if (attribute_read_only(living_attr_find(rel), st->st_mode))
                st->st_mode &= ~static_cast<mode_t>(0222);
        }
    }
    return 0;
}

int fs_readlink(const char* path, char* buf, size_t size)
{
    std::string rel = relative_of(path);
    if (in_sys(rel) || size == 0)
        return -ENOENT;
    return in_parent(rel, [&](int dir, const char* name) {
        // readlinkat adds no terminator, so one byte is kept for it and a longer target is cut.
        // FUSE wants 0 here, not the length.
        ssize_t n = readlinkat(dir, name, buf, size - 1);
        if (n < 0)
            return -1;
        buf[n] = '\0';
        return 0;
    });
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags)
{
    std::string rel = relative_of(path);
    if (in_sys(rel) && hidden(rel))
        return -ENOENT;
    int fd = open_backing(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    // From here the descriptor belongs to dir and closedir closes it; only when fdopendir fails
    // must it be closed by hand.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        close(fd);
        return -e;
    }
    bool sys = in_sys(rel);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (sys && name != "." && name != "..") {
            if (name[0] == '.')
                continue;
            struct stat st;
            // Leaves out links, which fs_getattr would answer with ENOENT, and entries that
            // vanished since readdir saw them.
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
                continue;
        }
        // Offset 0 tells libfuse to collect the whole listing in this one call, so no position has
        // to be kept between calls.
        if (filler(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    closedir(dir);
    return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t rdev)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    return in_parent(rel, [&](int dir, const char* name) { return mknodat(dir, name, mode, rdev); });
}

int fs_mkdir(const char* path, mode_t mode)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    return in_parent(rel, [&](int dir, const char* name) { return mkdirat(dir, name, mode); });
}

int fs_unlink(const char* path)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    return in_parent(rel, [&](int dir, const char* name) { return unlinkat(dir, name, 0); });
}

int fs_rmdir(const char* path)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    return in_parent(rel, [&](int dir, const char* name) { return unlinkat(dir, name, AT_REMOVEDIR); });
}

int fs_symlink(const char* target, const char* path)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    // The target is the link's text and is stored as given, not made relative. Where it may lead
    // is limited when open_backing later resolves it.
    return in_parent(rel, [&](int dir, const char* name) { return symlinkat(target, dir, name); });
}

// Runs f(dir_a, name_a, dir_b, name_b) on two paths' folders and names.
template <typename F>
int in_parents(const std::string& a, const std::string& b, F f)
{
    // Keeps in_parent's contract for f. Both folders stay open across the call, so the two names
    // are used in the folders that were resolved.
    int dir_a = open_backing(parent_of(a), O_PATH | O_DIRECTORY);
    if (dir_a < 0)
        return -errno;
    int dir_b = open_backing(parent_of(b), O_PATH | O_DIRECTORY);
    if (dir_b < 0) {
        int e = errno;
        close(dir_a);
        return -e;
    }
    int r = f(dir_a, name_of(a).c_str(), dir_b, name_of(b).c_str());
    int e = errno;
    close(dir_a);
    close(dir_b);
    return r == 0 ? 0 : -e;
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    std::string a = relative_of(from);
    std::string b = relative_of(to);
    // One side under sys/ is enough to refuse, so a rename can neither bring a file in nor take an
    // attribute out.
    if (in_sys(a) || in_sys(b))
        return -EPERM;
    return in_parents(a, b, [&](int dir_a, const char* name_a, int dir_b, const char* name_b) {
        return static_cast<int>(syscall(SYS_renameat2, dir_a, name_a, dir_b, name_b, flags));
    });
}

int fs_link(const char* from, const char* to)
{
    std::string a = relative_of(from);
    std::string b = relative_of(to);
    if (in_sys(a) || in_sys(b))
        return -EPERM;
    return in_parents(a, b, [&](int dir_a, const char* name_a, int dir_b, const char* name_b) {
        return linkat(dir_a, name_a, dir_b, name_b, 0);
    });
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    int fd = open_backing(rel, O_PATH | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    // fchmod refuses an O_PATH descriptor, so the mode is set through its entry in /proc, which
    // leads to the very file that was opened.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int r = chmod(proc, mode) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return -EPERM;
    return in_parent(rel, [&](int dir, const char* name) { return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW); });
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    std::string rel = relative_of(path);
    // Success is needed for a shell's >, which truncates before it writes; the value stays until
    // the write replaces it.
    if (in_sys(rel))
        return 0; // an attribute has no length to cut
    fs_handle* h = handle_of(fi);
    if (h != nullptr && h->fd >= 0)
        return ftruncate(h->fd, size) == 0 ? 0 : -errno;
    int fd = open_backing(rel, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    int r = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info*)
{
    std::string rel = relative_of(path);
    if (in_sys(rel))
        return 0;
    return in_parent(rel, [&](int dir, const char* name) { return utimensat(dir, name, tv, AT_SYMLINK_NOFOLLOW); });
}

int fs_open(const char* path, fuse_file_info* fi)
{
    std::string rel = relative_of(path);
    auto h = std::make_unique<fs_handle>();
    h->relative = rel;
    bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (in_sys(rel)) {
        if (hidden(rel))
            return -ENOENT;
        struct stat st;
        int r = stat_backing(rel, &st);
        if (r != 0)
            return r;
        if (S_ISLNK(st.st_mode))
            return -ENOENT;
        if (!S_ISREG(st.st_mode))
            return -EACCES;
        h->attribute = true;
        h->attr = living_attr_find(rel);
        // As sysfs: a file without a store cannot be opened for writing.
        if (writing && attribute_read_only(h->attr, st.st_mode))
            return -EACCES;
    } else {
        // The file exists by now, so the creation flags are dropped; the others, O_TRUNC and
        // O_APPEND among them, reach the backing file.
        h->fd = open_backing(rel, fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY));
        if (h->fd < 0)
            return -errno;
        h->append = (fi->flags & O_APPEND) != 0;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // The handle now belongs to the open file and fs_release deletes it. Every earlier return
    // frees it through the unique_ptr.
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h.release()));
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    std::string rel = relative_of(path);
    // As sysfs: a name the driver lacks cannot be created.
    if (in_sys(rel))
        return -EACCES;
    auto h = std::make_unique<fs_handle>();
    h->relative = rel;
    h->fd = open_backing(rel, fi->flags | O_CREAT, mode);
    if (h->fd < 0)
        return -errno;
    h->append = (fi->flags & O_APPEND) != 0;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h.release()));
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    fs_handle* h = handle_of(fi);
    if (h == nullptr)
        return -EBADF;
    if (!h->attribute) {
        ssize_t n = pread(h->fd, buf, size, off);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    // A read from the start shows the value anew, as sysfs calls the
    // attribute's show then; a read further on continues that showing.
    if (off == 0 || !h->shown) {
        // A first read that starts further on also comes here, as there is no snapshot yet to
        // continue. If reading or showing fails, the earlier snapshot is left as it was.
        std::string bytes;
        int r = read_value(h->relative, &bytes);
        if (r != 0)
            return r;
        fs_state& s = state();
        std::unique_lock<std::mutex> hold = hold_phone();
        living_shown shown = living_show(*s.phone, h->attr, bytes, phone_clock_now_us(*s.clock));
        hold.unlock();
        if (shown.error != 0)
            return -shown.error;
        h->snapshot = shown.bytes.substr(0, PHONE_FS_WRITE_MAX);
        h->shown = true;
    }
    // With the snapshot "1200\n", a read of 10 bytes at 3 gives 2, and one at 5 gives 0, the end
    // of the file. Continuing from the snapshot keeps a value read in pieces from mixing two
    // moments.
    if (off < 0 || static_cast<std::size_t>(off) >= h->snapshot.size())
        return 0;
    std::size_t n = h->snapshot.size() - static_cast<std::size_t>(off);
    if (n > size)
        n = size;
    std::memcpy(buf, h->snapshot.data() + off, n);
    return static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    fs_handle* h = handle_of(fi);
    if (h == nullptr)
        return -EBADF;
    if (!h->attribute) {
        ssize_t n = h->append ? write(h->fd, buf, size) : pwrite(h->fd, buf, size, off);
        // Saved at once, since record makes calls of its own that can change errno.
        int e = n < 0 ? errno : 0;
        record(h->relative, buf, size, e);
        return n < 0 ? -e : static_cast<int>(n);
    }
    // An attribute's store takes the whole call's bytes, wherever the file
    // offset stands, and at most a page of them.
    int e = 0;
    if (size > PHONE_FS_WRITE_MAX) {
        e = E2BIG;
    } else if (size != 0) {
        fs_state& s = state();
        // Held over the check, the file and the phone's update, so all use one now and no owner
        // moves the clock in between. It ends with this block, before record takes it again.
        std::unique_lock<std::mutex> hold = hold_phone();
        int64_t now = phone_clock_now_us(*s.clock);
        living_advance(*s.phone, now);
        e = living_check(*s.phone, h->attr, buf, size);
        if (e == 0) {
            // The file comes before the phone: if it cannot be replaced, living_store is not
            // called and the phone does not take up a value its folder lacks.
            int r = store_value(h->relative, buf, size);
            if (r != 0)
                e = -r;
            else
                living_store(*s.phone, h->attr, buf, size, now);
        }
    }
    record(h->relative, buf, size, e);
    if (e != 0)
        return -e;
    // The next read through this handle shows the value anew even past the start. A failed write
    // returns before this and keeps the snapshot.
    h->shown = false;
    return static_cast<int>(size);
}

int fs_statfs(const char*, struct statvfs* st)
{
    return fstatvfs(state().backing, st) == 0 ? 0 : -errno;
}

int fs_release(const char*, fuse_file_info* fi)
{
    fs_handle* h = handle_of(fi);
    if (h != nullptr && h->fd >= 0)
        close(h->fd);
    delete h;
    return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi)
{
    fs_handle* h = handle_of(fi);
    // An attribute has no descriptor to sync, so the call succeeds without doing anything.
    if (h == nullptr || h->fd < 0)
        return 0;
    return (datasync != 0 ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : -errno;
}

fuse_operations operations()
{
    // Callbacks not set here stay null and libfuse answers for them itself, so a new one has no
    // effect until it is added to this list.
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.mknod = fs_mknod;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    return ops;
}

// A value inside a -o option list: commas and backslashes escaped.
std::string option_value(const std::string& v)
{
    // "a,b" becomes "a\,b"; unescaped, the part after the comma would be taken for another mount
    // option.
    std::string out;
    for (char c : v) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::string phone_fs_unavailable()
{
    return "";
}

int phone_fs_serve(const phone_fs_options& options, living_phone& phone, phone_clock& clock,
                   const std::function<void(const std::string& error)>& ready)
{
    // Declared here because libfuse keeps a pointer to it: it must outlive fuse_destroy. Each path
    // below calls ready exactly once.
    fs_state s;
    s.options = options;
    s.phone = &phone;
    s.clock = &clock;
    s.backing = open(options.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.backing < 0) {
        ready("cannot open the backing folder " + options.backing + ": " + std::strerror(errno));
        return 1;
    }
    // O_APPEND keeps what an earlier mount logged and adds after it.
    s.log_fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (s.log_fd < 0) {
        ready("cannot open the write log " + options.log_file + ": " + std::strerror(errno));
        close(s.backing);
        return 1;
    }

    // The callbacks act with this process's rights, so default_permissions is what makes the
    // kernel check callers against the modes fs_getattr reports.
    std::string opts = "fsname=" + option_value(options.fsname) +
                       ",subtype=glintbeacon,default_permissions,auto_unmount";
    // Other users reach a root's phone too, as they reach a device's sysfs.
    if (geteuid() == 0)
        opts += ",allow_other";
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    // libfuse takes the first argument as the program's name and reads options from the second on.
    fuse_opt_add_arg(&args, "glintbeacon");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, opts.c_str());
    fuse_operations ops = operations();
    fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
    fuse_opt_free_args(&args);
    int status = 1;
    if (f == nullptr) {
        ready("libfuse refused the filesystem's options");
    } else if (fuse_mount(f, options.mount_point.c_str()) != 0) {
        ready("cannot mount on " + options.mount_point + " (libfuse's reason is above)");
        fuse_destroy(f);
        f = nullptr;
    } else {
        fuse_session* se = fuse_get_session(f);
        fuse_set_signal_handlers(se);
        // Requests are answered only once fuse_loop runs, so ready must not itself use the mount
        // on this thread: it would wait for a loop that has not begun.
        ready("");
        // 0 once unmounted, a signal's number when one ended it, else -errno.
        status = fuse_loop(f) < 0 ? 1 : 0;
        fuse_remove_signal_handlers(se);
        fuse_unmount(f);
        fuse_destroy(f);
    }
    // Closed only after the filesystem is destroyed, since until then a callback may still use
    // them.
    close(s.log_fd);
    close(s.backing);
    return status;
}
