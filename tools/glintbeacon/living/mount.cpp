/*
 * Mounts a living phone on an empty folder through FUSE and takes it down again. Starting checks
 * the request, makes a state folder, builds the phone and its battery from the backing files, and
 * then serves either in the calling process or in a detached daemon that reports back through a
 * pipe. The state folder ties the two halves together: its locked pid file is how unmounting tells
 * a live daemon from a dead one. Functions that return a string give an empty one for success and
 * the reason otherwise, and the state folder is removed on each failure after it was made.
 */
#include "living/mount.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glintbeacon_constants.h>

#include "base/files.h"
#include "model/battery_model.h"
#include "living/battery.h"
#include "phone/living_phone.h"
#include "phone/phone.h"
#include "living/phone_fs.h"
#include "phone/scratch.h"

namespace {

// How long sim unmount waits for the daemon to end.
constexpr int UNMOUNT_WAIT_MS = 10000;

std::string why(int e)
{
    return std::strerror(e);
}

std::string write_state(const std::string& dir, const char* name, const std::string& text)
{
    return file_write(dir + "/" + name, text + "\n");
}

std::string scratch_base()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

bool empty_folder(const std::string& dir, std::string* first)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool empty = true;
    // From here the DIR owns fd and closedir closes it, so close is called only when fdopendir
    // fails.
    if (DIR* d = fdopendir(fd)) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                *first = e->d_name;
                empty = false;
                break;
            }
        }
        closedir(d);
    } else {
        close(fd);
    }
    return empty;
}

bool on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', start);
        std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty parts of PATH are skipped and not read as the current folder: /usr/bin::/bin tries
        // just the two named folders.
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            return false;
        start = colon + 1;
    }
}

// Removes a folder and everything in it, links removed and not followed.
void remove_tree(const std::string& dir)
{
    // O_NOFOLLOW makes the open fail on a link, so a link's target is never listed or emptied.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* d = fdopendir(fd)) {
            // The names are gathered before anything is removed, since deleting entries while
            // readdir walks the folder can upset the walk.
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            for (const std::string& n : names) {
                // Without AT_REMOVEDIR this removes files and links but fails on a folder, and
                // that failure leads to the recursion.
                if (unlinkat(dirfd(d), n.c_str(), 0) != 0)
                    remove_tree(dir + "/" + n);
            }
            closedir(d);
        } else {
            close(fd);
        }
    }
    rmdir(dir.c_str());
}

std::string file_text(const std::string& backing, const char* device_path)
{
    std::string ignored;
    // A file that cannot be read becomes an empty text, which holds no number, so the battery's
    // start keeps its default for it.
    return phone_read(backing, device_path, &ignored).value_or("");
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The battery model behind the phone, started where its files (or the
// request) say. "" or why not; *m learns what it is.
std::string make_battery(const mount_request& request, const std::string& backing, living_battery* battery,
                         living_mount* m)
{
    // The default model stands unless the request names a file; of that file's errors only the
    // first is reported.
    battery_model model = battery_default_model();
    if (!request.battery_file.empty()) {
        std::vector<battery_error> errors;
        if (!battery_load_file(request.battery_file, &model, &errors))
            return "--battery: " + (errors.empty() ? std::string("cannot be read") : battery_error_text(errors[0]));
    }
    std::string notes;
    living_battery_start start = living_battery_start_from_files(
        model, file_text(backing, FLASHLEDCALC_BATTERY_VOLTAGE_PATH), file_text(backing, FLASHLEDCALC_BATTERY_CURRENT_PATH),
        file_text(backing, FLASHLEDCALC_BATTERY_TEMP_PATH), file_text(backing, FLASHLEDCALC_BATTERY_STATUS_PATH), &notes);
    // Applied after the files are read, so what the request gives wins over what the phone's files
    // say.
    living_battery_start_given(&start, request.soc_percent, request.temp_c, request.ambient_c);
    std::string error;
    if (!living_battery_make(model, start, battery, &error))
        return "the battery model cannot start there: " + error;
    m->model_name = battery->name;
    m->soc_percent = start.soc_percent;
    m->temp_c = start.temp_c;
    m->ambient_c = start.ambient_c;
    m->phone_ma = start.phone_ma;
    m->charger_ma = start.charger_ma;
    m->battery = battery->name + ", from " + fixed(start.soc_percent, 1) + " % charge at " + fixed(start.temp_c, 1) +
                 " C in " + fixed(start.ambient_c, 1) + " C air, the phone drawing " + fixed(start.phone_ma, 0) +
                 " mA" + (start.charger_ma > 0 ? ", a charger giving up to " + fixed(start.charger_ma, 0) + " mA" : "");
    return "";
}

// The living phone behind a backing folder: the chip's registers as its
// files hold them, the output off.
void load_phone(living_phone& phone, const std::string& backing)
{
    const std::pair<chip_register, const char*> registers[] = {
        {chip_register::current1, CHIP_PATH_CURRENT1}, {chip_register::current2, CHIP_PATH_CURRENT2},
        {chip_register::mode, CHIP_PATH_MODE},         {chip_register::flash_timer, CHIP_PATH_FLASH_TIMER},
        {chip_register::strobe, CHIP_PATH_STROBE},
    };
    for (const auto& [reg, path] : registers) {
        std::string ignored;
        std::optional<std::string> bytes = phone_read(backing, path, &ignored);
        // A register whose file cannot be read keeps the value the chip model began with.
        if (bytes)
            chip_model_load(phone.chip, reg, bytes->data(), bytes->size());
    }
    // The output is off when the phone starts, whatever mode last held.
}

// Serves the phone in this process until it is unmounted.
int serve(const mount_request& request, const living_mount& m, living_phone& phone,
          const std::function<void(const std::string&)>& ready)
{
    // The daemon's lock on its pid file tells sim unmount that it lives.
    int lock = open((m.state_dir + "/pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // LOCK_NB fails at once instead of waiting for another holder. The pid is written only once
    // the lock is held, so a live daemon's pid is not overwritten.
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ready("cannot lock " + m.state_dir + "/pid: " + why(errno));
        return 1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    // The open does not truncate, so an older, longer pid is cut away here before the new one is
    // written.
    if (ftruncate(lock, 0) != 0 || !file_write_all(lock, pid)) {
        ready("cannot write " + m.state_dir + "/pid: " + why(errno));
        return 1;
    }
    phone_clock clock = phone_clock_wall();
    // What the phone does on its own goes to the daemon's log.
    phone.on_event = [](int64_t t_us, const std::string& what) {
        std::fprintf(stderr, "%.3f s: %s\n", static_cast<double>(t_us) / 1e6, what.c_str());
        std::fflush(stderr);
    };
    phone_fs_options o;
    o.mount_point = request.dir;
    o.backing = m.backing;
    o.log_file = m.log_file;
    // The mount's source name carries the state folder's path.
    o.fsname = LIVING_MOUNT_SOURCE_PREFIX + m.state_dir;
    // Blocks until the phone is unmounted. The lock must stay held all that time, so it is closed
    // only afterwards.
    int status = phone_fs_serve(o, phone, clock, ready);
    close(lock);
    return status;
}

} // namespace

std::string living_fuse_unusable()
{
    if (std::string e = phone_fs_unavailable(); !e.empty())
        return e;
    // Opening the device tests both that it exists and that this user may use it; a mere existence
    // check would miss the second.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT)
            return "this machine has no /dev/fuse (the fuse kernel module is not loaded, or a container was "
                   "started without the device)";
        return "/dev/fuse cannot be opened: " + why(e) + " (FUSE needs the device and the right to use it)";
    }
    close(fd);
    if (!on_path("fusermount3"))
        return "fusermount3 is not installed (Debian's fuse3 package); it takes the phone's mount down when its "
               "daemon ends, even when the daemon is killed";
    return "";
}

std::string living_mount_start(const mount_request& request, mount_started* started,
                               const std::function<void(const living_mount&)>& mounted)
{
    if (std::string e = living_fuse_unusable(); !e.empty())
        return "FUSE cannot be used here: " + e +
               ". The plain-folder phone works without it: glintbeacon sim create DIR, then --root DIR";
    // The checks from here to the backing folder come before anything is created, so their early
    // returns have nothing to clean up.
    std::string dir = living_mount_absolute(request.dir);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "cannot mount on " + request.dir + ": " + why(errno) + " (make an empty folder for it first)";
    if (!S_ISDIR(st.st_mode))
        return "cannot mount on " + request.dir + ": it is not a folder";
    if (living_mount_at(dir))
        return "a living phone is mounted on " + request.dir + " already (end it with: glintbeacon sim unmount " +
               request.dir + ")";
    std::string first;
    if (!empty_folder(dir, &first))
        return "cannot mount on " + request.dir + ": it is not empty (it holds " + first +
               "); a mount would hide what it holds";
    if (request.static_battery && (!request.battery_file.empty() || request.soc_percent || request.temp_c ||
                                   request.ambient_c))
        return "--static-battery serves the battery's files as they stand: --battery, --soc, --temp and --ambient "
               "start a battery model";

    std::string backing;
    if (!request.from.empty()) {
        if (std::string e = phone_check(request.from); !e.empty())
            return e;
        char real[PATH_MAX];
        if (realpath(request.from.c_str(), real) == nullptr)
            return "cannot use " + request.from + ": " + why(errno);
        backing = real;
        // The slash keeps a neighbour with a longer name out of the test: /tmp/phone2 is not
        // inside /tmp/phone. A backing folder inside the mount point would be hidden by the mount.
        if (backing == dir || backing.rfind(dir + "/", 0) == 0)
            return "--from " + request.from + ": the phone lies in the mount point itself";
        if (living_mount_at(backing))
            return "--from " + request.from + ": it is a living phone's mount; serve its backing folder instead";
    }

    std::string templ = scratch_base() + "/glintbeacon-mount-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable array that ends in a null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "cannot make the mount's state folder under " + scratch_base() + ": " + why(errno);
    living_mount m;
    m.mount_point = dir;
    m.state_dir = buf.data();
    m.log_file = m.state_dir + "/writes.log";
    m.battery = "static";
    // A phone made here lives in the state folder and vanishes with it, while one given by --from
    // stays where it is.
    if (backing.empty()) {
        backing = m.state_dir + "/phone";
        if (std::string e = phone_create(backing, request.profile, false, phone_state{}); !e.empty()) {
            remove_tree(m.state_dir);
            return e;
        }
    }
    m.backing = backing;
    // The phone and its battery are built before any fork, so their errors go straight back to the
    // caller and the daemon inherits them ready made.
    living_phone phone;
    load_phone(phone, m.backing);
    if (!request.static_battery) {
        living_battery battery;
        if (std::string e = make_battery(request, m.backing, &battery, &m); !e.empty()) {
            remove_tree(m.state_dir);
            return e;
        }
        phone.battery = std::move(battery);
    }
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"backing", m.backing}, {"battery", m.battery}}) {
        if (std::string e = write_state(m.state_dir, name, text); !e.empty()) {
            remove_tree(m.state_dir);
            return "cannot write the mount's state: " + e;
        }
    }

    if (request.foreground) {
        std::string failure;
        // An empty error means the mount is up. mounted is called then, while serve is still
        // running, because this branch returns only after the phone has been unmounted.
        int status = serve(request, m, phone, [&](const std::string& error) {
            failure = error;
            if (error.empty()) {
                m.pid = getpid();
                mounted(m);
            }
        });
        remove_tree(m.state_dir);
        if (!failure.empty())
            return failure;
        if (status != 0)
            return "the living phone's filesystem ended with an error";
        started->mount = m;
        started->foreground_ended = true;
        return "";
    }

    int ready_pipe[2];
    // The daemon's answer comes through this pipe: ok once mounted, otherwise the reason, with the
    // end of the file marking that it is complete.
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
        remove_tree(m.state_dir);
        return "cannot make a pipe: " + why(errno);
    }
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(ready_pipe[0]);
        close(ready_pipe[1]);
        remove_tree(m.state_dir);
        return "cannot start the daemon: " + why(e);
    }
    if (child == 0) {
        // The daemon: a grandchild in a session of its own, so that it is
        // nobody's child to wait for and no terminal's signals reach it.
        close(ready_pipe[0]);
        setsid();
        // The middle process leaves at once, so the caller's waitpid returns without waiting for
        // the daemon's whole life.
        if (fork() != 0)
            _exit(0);
        scratch_disown();
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // Messages on stderr go to this log from here on; if the mount fails, the caller adds the
        // log's text to its answer.
        int log = open((m.state_dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        if (log >= 0)
            dup2(log, STDERR_FILENO);
        int out = ready_pipe[1];
        int status = serve(request, m, phone, [&](const std::string& error) {
            (void)file_write_all(out, error.empty() ? std::string("ok") : error);
            // Closing lets the caller's read loop end while the daemon goes on serving. Setting
            // out to -1 keeps the close after serve from closing the descriptor a second time.
            close(out);
            out = -1;
        });
        if (out >= 0)
            close(out);
        remove_tree(m.state_dir);
        // _exit skips the exit handlers and buffered output that the fork copied from the calling
        // process.
        _exit(status);
    }
    // The caller must drop its own write end, or its read would never see the end of the pipe even
    // after the daemon closed its end.
    close(ready_pipe[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string answer;
    char b[512];
    for (;;) {
        ssize_t n = read(ready_pipe[0], b, sizeof b);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(b, static_cast<std::size_t>(n));
    }
    close(ready_pipe[0]);
    if (answer != "ok") {
        std::string log = living_mount_state(m.state_dir, "daemon.log");
        // The pipe ended with nothing written, so the daemon died before it could report either
        // outcome.
        if (answer.empty())
            answer = "the daemon ended before the phone was mounted";
        if (!log.empty())
            answer += ": " + log;
        // The daemon may have removed the folder already; remove_tree then finds nothing to open
        // and its failed rmdir is ignored.
        remove_tree(m.state_dir);
        return answer;
    }
    // fork gave only the middle process's number, so the daemon's own is read from the pid file it
    // wrote before mounting.
    m.pid = std::atol(living_mount_state(m.state_dir, "pid").c_str());
    started->mount = m;
    return "";
}

std::string living_unmount(const std::string& dir, living_mount* ended)
{
    std::optional<living_mount> found = living_mount_at(dir);
    if (!found)
        return "no living phone is mounted at " + dir;
    living_mount m = *found;
    *ended = m;
    // The daemon holds the lock on its pid file while it lives: a pid file
    // without the lock names a process that is gone, or another one now.
    bool alive = false;
    int lock = open((m.state_dir + "/pid").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock >= 0) {
        // A shared lock is refused with EWOULDBLOCK while the daemon holds its exclusive one. If
        // it is granted, the daemon is gone, and close gives it back.
        alive = flock(lock, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(lock);
    }
    if (alive && m.pid > 0) {
        // A pidfd stays tied to one process, so the wait cannot slip to another that later gets
        // the same number. Where the call fails, the mount is taken down directly below.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(m.pid), 0));
        if (pidfd >= 0) {
            if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
                pollfd p{pidfd, POLLIN, 0};
                int r;
                // A pidfd becomes readable when its process ends. A signal that interrupts the
                // wait starts the full 10 s again.
                while ((r = poll(&p, 1, UNMOUNT_WAIT_MS)) < 0 && errno == EINTR) {
                }
                // Zero means the time ran out. The mount and the state folder are then left as
                // they are for the daemon that still runs.
                if (r == 0) {
                    close(pidfd);
                    return "the daemon of " + dir + " (pid " + std::to_string(m.pid) + ") did not end within " +
                           std::to_string(UNMOUNT_WAIT_MS / 1000) + " s";
                }
            }
            close(pidfd);
        }
    }
    // A mount whose daemon is gone (or did not take it down) goes now.
    if (living_mount_at(m.mount_point)) {
        // MNT_DETACH takes the mount out of the tree even while files in it are open. It needs
        // privileges an ordinary user may lack, hence the try with fusermount3.
        if (umount2(m.mount_point.c_str(), MNT_DETACH) != 0) {
            // Saved before fork and waitpid can change errno, so the message gives the reason
            // umount2 failed.
            int e = errno;
            pid_t p = fork();
            if (p == 0) {
                execlp("fusermount3", "fusermount3", "-u", "-z", "-q", m.mount_point.c_str(), static_cast<char*>(nullptr));
                // Reached only when fusermount3 could not be run; 127 is not zero, so the parent
                // counts it as a failure.
                _exit(127);
            }
            int status = 0;
            if (p > 0)
                while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
                }
            if (p < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "cannot take down the mount at " + dir + ": " + why(e);
        }
        // The daemon removes this folder when it ends normally; here the mount outlived it, so the
        // cleaning up falls to this call.
        remove_tree(m.state_dir);
    }
    return "";
}
