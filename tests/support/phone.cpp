/*
 * Lays out a throwaway device tree by copying the default profile into a fresh temporary folder,
 * then lets a test change it before the library is loaded. Calibration is held in memory, as a key
 * list or a replacement kind, and reaches the tree when write_calibration() runs; the other
 * changes are made at once. The file helpers go through stored() and so through backing, while
 * root is where the library looks by default. The two differ once a daemon has mounted the tree,
 * and the destructor then has to end the daemon before it deletes the folders.
 */
#include "phone.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace gbtest {

const char* const WRITTEN_DRIVER_FILES[5] = {CURRENT1, CURRENT2, STROBE, MODE, FLASH_TIMER};

namespace {

// A missing or unreadable file gives an empty string, not an error.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "key = value" lines of the default profile's calibration file.
std::vector<std::pair<std::string, std::string>> default_calibration()
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(slurp(fs::path(GB_PROFILES_DIR) / "default/system/etc/flashled_calc_parameters.cfg"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first " = ", which each data line must contain: in "eff_h = 80" it is at
        // 5, so the key is characters 0 to 4 and the value starts at 8.
        auto eq = line.find(" = ");
        entries.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return entries;
}

// The living phone's daemon in the foreground (sim mount -f), a child of
// this process that gets SIGTERM when the test's thread ends, however it
// ends: its mount then goes with it. -1 when it could not mount.
pid_t start_daemon(const std::string& tool, const std::string& at, const std::string& backing, int* out_fd)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended between fork() and prctl(), and then no death signal would
        // come; a changed parent id shows it.
        if (getppid() != parent)
            _exit(1);
        dup2(out[1], STDOUT_FILENO);
        execl(tool.c_str(), tool.c_str(), "sim", "mount", "-f", at.c_str(), "--from", backing.c_str(),
              "--static-battery", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this copy of the write end closed, the read below sees end of file when the daemon
    // exits, instead of waiting out the poll.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    // Its first line says the phone is mounted; an end without it, that it
    // is not.
    std::string line;
    char c;
    // Reads single bytes so that nothing after the first newline is consumed. The 60 s limit
    // applies to each byte, not to the whole line.
    while (line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0 || read(out[0], &c, 1) != 1)
            break;
        line += c;
    }
    if (line.rfind("mounted living phone", 0) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(out[0]);
        return -1;
    }
    *out_fd = out[0];
    return pid;
}

const char* mount_tool()
{
#ifdef GB_PHONE_MOUNT_TOOL
    return GB_PHONE_MOUNT_TOOL;
#else
    return nullptr;
#endif
}

} // namespace

std::string default_value(const std::string& key)
{
    for (const auto& [k, v] : default_calibration())
        if (k == key)
            return v;
    throw std::runtime_error("no such key in the default profile: " + key);
}

Phone::Phone()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/glintbeacon-phone-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    backing = root;
    fs::copy(fs::path(GB_PROFILES_DIR) / "default", root, fs::copy_options::recursive);
    fs::create_directories(path("/properties"));
    fs::create_directories(path("/sys/class/misc/pmi8994-flash/device"));
    for (const char* f : WRITTEN_DRIVER_FILES)
        write(f, "");
    // The loop above has just emptied this file as well, so the "0" must come after it.
    write(FLASH_TIMER, "0");
    write(FAULT_STATUS, "0");
    calibration = default_calibration();
    if (const char* tool = mount_tool()) {
        // A sibling of the backing folder, so the mount does not lie inside the tree it serves.
        std::string at = backing + "-mount";
        fs::create_directory(at);
        daemon = start_daemon(tool, at, backing, &daemon_out);
        if (daemon < 0) {
            // A constructor that throws gets no destructor call, so both folders are removed here.
            fs::remove_all(backing);
            fs::remove(at);
            throw std::runtime_error("sim mount " + at + " --from " + backing + " failed");
        }
        root = at;
        mounted = true;
    }
}

Phone::~Phone()
{
    std::error_code ignored;
    if (mounted) {
        // SIGTERM: the daemon unmounts and ends.
        kill(daemon, SIGTERM);
        while (waitpid(daemon, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(daemon_out);
        // Not recursive: if the folder were still mounted this would fail rather than delete files
        // through the mount. Hence the wait for the daemon first.
        fs::remove(root, ignored);
    }
    fs::remove_all(backing, ignored);
}

// A replaced key keeps its place in the file and a new one goes last. The list is ignored once a
// raw text or another calibration kind is chosen.
Phone& Phone::set(const std::string& key, const std::string& value)
{
    for (auto& [k, v] : calibration) {
        if (k == key) {
            v = value;
            return *this;
        }
    }
    calibration.emplace_back(key, value);
    return *this;
}

Phone& Phone::drop(const std::string& key)
{
    for (auto it = calibration.begin(); it != calibration.end(); ++it) {
        if (it->first == key) {
            calibration.erase(it);
            break;
        }
    }
    return *this;
}

Phone& Phone::calibration_text(const std::string& text)
{
    calibration_kind = Calibration::raw;
    raw_text = text;
    return *this;
}

Phone& Phone::no_calibration()
{
    calibration_kind = Calibration::missing;
    return *this;
}

Phone& Phone::calibration_directory()
{
    calibration_kind = Calibration::directory;
    return *this;
}

Phone& Phone::calibration_fifo()
{
    calibration_kind = Calibration::fifo;
    return *this;
}

void Phone::write_calibration() const
{
    switch (calibration_kind) {
    case Calibration::raw:
        write(CONFIG, raw_text);
        return;
    case Calibration::missing:
        remove(CONFIG);
        return;
    case Calibration::directory:
        make_dir(CONFIG);
        return;
    case Calibration::fifo:
        make_fifo(CONFIG);
        return;
    case Calibration::keys:
        break;
    }
    std::string text;
    for (const auto& [k, v] : calibration)
        text += k + " = " + v + "\n";
    write(CONFIG, text);
}

void Phone::write(const std::string& device_path, const std::string& content) const
{
    fs::path p = stored(device_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string Phone::read(const std::string& device_path) const
{
    return slurp(stored(device_path));
}

bool Phone::exists(const std::string& device_path) const
{
    return fs::exists(stored(device_path));
}

// An absent path is no error, and a symbolic link is removed without touching its target, so a
// link to /dev/zero can be replaced.
void Phone::remove(const std::string& device_path) const
{
    fs::remove_all(stored(device_path));
}

void Phone::make_dir(const std::string& device_path) const
{
    remove(device_path);
    fs::create_directories(stored(device_path));
}

void Phone::make_fifo(const std::string& device_path) const
{
    remove(device_path);
    fs::create_directories(fs::path(stored(device_path)).parent_path());
    if (mkfifo(stored(device_path).c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed: " + stored(device_path));
}

void Phone::make_socket(const std::string& device_path) const
{
    remove(device_path);
    fs::create_directories(fs::path(stored(device_path)).parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string p = stored(device_path);
    // sun_path must also hold the NUL: on Linux it has 108 bytes, so 107 characters fit, and a
    // long TMPDIR can exceed that.
    if (p.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + p);
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    // The socket itself may close: its file stays, and open() refuses it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    if (!bound)
        throw std::runtime_error("cannot bind a socket at " + p);
}

void Phone::make_device(const std::string& device_path) const
{
    remove(device_path);
    fs::create_directories(fs::path(stored(device_path)).parent_path());
    // Opening follows the link and reaches a real character device; making a device node itself
    // would need privileges.
    fs::create_symlink("/dev/zero", stored(device_path));
}

// symlink_status() looks at the entry itself, so a link left by make_device() is not followed. A
// missing file is created. FLASH_TIMER ends up empty here, not "0" as after construction.
void Phone::clear_driver_files() const
{
    // Only plain files: a directory, a FIFO or a device stays as it is.
    for (const char* f : WRITTEN_DRIVER_FILES)
        if (!fs::exists(fs::symlink_status(stored(f))) || fs::is_regular_file(fs::symlink_status(stored(f))))
            write(f, "");
}

} // namespace gbtest
