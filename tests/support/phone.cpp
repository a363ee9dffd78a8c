#include "phone.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace gbtest {

const char* const WRITTEN_DRIVER_FILES[5] = {CURRENT1, CURRENT2, STROBE, MODE, FLASH_TIMER};

namespace {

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
        auto eq = line.find(" = ");
        entries.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return entries;
}

// Runs the glintbeacon tool with these arguments; its exit status.
int run_tool(const std::string& tool, const std::vector<std::string>& args)
{
    std::vector<std::string> words{tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int e = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    write(FLASH_TIMER, "0");
    write(FAULT_STATUS, "0");
    calibration = default_calibration();
    if (const char* tool = mount_tool()) {
        std::string at = backing + "-mount";
        fs::create_directory(at);
        if (run_tool(tool, {"sim", "mount", at, "--from", backing, "--static-battery"}) != 0) {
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
        run_tool(mount_tool(), {"sim", "unmount", root});
        fs::remove(root, ignored);
    }
    fs::remove_all(backing, ignored);
}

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
    fs::create_symlink("/dev/zero", stored(device_path));
}

void Phone::clear_driver_files() const
{
    // Only plain files: a directory, a FIFO or a device stays as it is.
    for (const char* f : WRITTEN_DRIVER_FILES)
        if (!fs::exists(fs::symlink_status(stored(f))) || fs::is_regular_file(fs::symlink_status(stored(f))))
            write(f, "");
}

} // namespace gbtest
