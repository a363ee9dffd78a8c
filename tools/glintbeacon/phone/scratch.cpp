#include "phone/scratch.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixed tables, so that the signal handler touches no heap.
constexpr int FOLDERS_MAX = 16;
constexpr int CHILDREN_MAX = 256;

char folders[FOLDERS_MAX][PATH_MAX];
std::atomic<bool> folder_used[FOLDERS_MAX];
std::atomic<pid_t> children[CHILDREN_MAX];
std::atomic<pid_t> owner{0};

// Removes everything below an open directory, with system calls only (the
// signal handler uses it). Depth is bounded: a scratch phone is shallow.
void empty_dir(int dir, int depth)
{
    if (depth > 32)
        return;
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            return;
        bool removed = false;
        for (long off = 0; off < n;) {
            struct entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const entry* e = reinterpret_cast<const entry*>(buf + off);
            off += e->reclen;
            const char* name = e->name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (unlinkat(dir, name, 0) == 0) {
                removed = true;
                continue;
            }
            int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                empty_dir(sub, depth + 1);
                close(sub);
            }
            if (unlinkat(dir, name, AT_REMOVEDIR) == 0)
                removed = true;
        }
        // A listing holds "." and ".." to the end: a pass that removed
        // nothing found nothing left that can be removed.
        if (!removed)
            return;
        // Entries were removed while reading: start the listing over.
        lseek(dir, 0, SEEK_SET);
    }
}

void remove_tree(const char* path)
{
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        empty_dir(dir, 0);
        close(dir);
    }
    rmdir(path);
}

// A folder stays listed until it is gone, so that a signal that comes
// while it is being removed removes the rest.
void clean_up()
{
    if (owner.load() != getpid())
        return;
    for (int i = 0; i < FOLDERS_MAX; ++i) {
        if (folder_used[i].load()) {
            remove_tree(folders[i]);
            folder_used[i] = false;
        }
    }
}

constexpr int CLEANING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The signals that clean up, held back while a folder is made and listed,
// or removed and forgotten: none is left half made or unlisted.
struct signals_held {
    sigset_t before;
    signals_held()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : CLEANING_SIGNALS)
            sigaddset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &before);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

std::atomic<bool> interactive{false};
std::atomic<bool> interrupted{false};

void on_signal(int sig)
{
    // The interrupted code may be about to read errno.
    const int saved_errno = errno;
    if (owner.load() == getpid()) {
        for (auto& c : children) {
            pid_t pid = c.load();
            if (pid > 0)
                kill(pid, SIGKILL);
        }
        // A killed child may still finish the system call it is in (a file
        // made in a scratch folder): the folders go only once it has ended.
        for (auto& c : children) {
            pid_t pid = c.load();
            if (pid > 0)
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
        clean_up();
        // At a terminal, Ctrl-C ends the command, not the shell.
        if (sig == SIGINT && interactive.load()) {
            interrupted = true;
            errno = saved_errno;
            return;
        }
    }
    // Ends the way the signal would have ended the process (where the
    // signal is delivered after the handler returns, as under a sanitizer,
    // the code it interrupted must not see errno changed meanwhile).
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

void install_once()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    owner = getpid();
    std::atexit(clean_up);
    for (int sig : CLEANING_SIGNALS) {
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

std::string scratch_folder(const std::string& purpose, std::string* error)
{
    install_once();
    const char* tmp = std::getenv("TMPDIR");
    bool from_env = tmp != nullptr && tmp[0] != '\0';
    std::string base = from_env ? tmp : "/tmp";
    // Where it comes from, named in every refusal.
    std::string named = from_env ? "TMPDIR=" + base : base;
    std::string templ = base + "/glintbeacon-" + purpose + "-XXXXXX";
    if (templ.size() >= PATH_MAX) {
        *error = "the scratch folder's path is too long under " + named;
        return "";
    }
    int slot = -1;
    for (int i = 0; i < FOLDERS_MAX && slot < 0; ++i)
        if (!folder_used[i].load())
            slot = i;
    if (slot < 0) {
        *error = "too many scratch folders at once";
        return "";
    }
    signals_held held;
    std::strcpy(folders[slot], templ.c_str());
    if (mkdtemp(folders[slot]) == nullptr) {
        int e = errno;
        *error = "cannot make a scratch folder under " + named + ": " + std::strerror(e);
        folders[slot][0] = '\0';
        return "";
    }
    folder_used[slot] = true;
    return folders[slot];
}

void scratch_remove(const std::string& dir)
{
    for (int i = 0; i < FOLDERS_MAX; ++i) {
        if (folder_used[i].load() && dir == folders[i]) {
            signals_held held;
            remove_tree(folders[i]);
            folder_used[i] = false;
            folders[i][0] = '\0';
            return;
        }
    }
}

void scratch_track_child(pid_t pid)
{
    install_once();
    for (auto& c : children) {
        pid_t expected = 0;
        if (c.compare_exchange_strong(expected, pid))
            return;
    }
}

void scratch_forget_child(pid_t pid)
{
    for (auto& c : children) {
        pid_t expected = pid;
        if (c.compare_exchange_strong(expected, 0))
            return;
    }
}

void scratch_interactive(bool on)
{
    install_once();
    interactive = on;
}

bool scratch_take_interrupt()
{
    return interrupted.exchange(false);
}

bool scratch_wait_input(int fd)
{
    // SIGINT is held back until ppoll lets it in, so that one that comes
    // between the check and the wait still ends the wait.
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    bool readable = false;
    while (!interrupted.exchange(false)) {
        sigset_t during = before;
        sigdelset(&during, SIGINT);
        pollfd p{fd, POLLIN, 0};
        int n = ppoll(&p, 1, nullptr, &during);
        if (n > 0 || (n < 0 && errno != EINTR)) {
            // Readable, at its end, or not to be waited for: the read says which.
            readable = true;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return readable;
}

void scratch_disown()
{
    for (int i = 0; i < FOLDERS_MAX; ++i)
        folder_used[i] = false;
    for (auto& c : children)
        c = 0;
    owner = getpid();
}
