#include "phone/phone.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glintbeacon_constants.h>

#include "base/files.h"
#include "phone/mounted.h"
#include "phone/profiles.h"

namespace fs = std::filesystem;

namespace {

// The folders every phone has, and so every phone is checked for.
const char* const PHONE_FOLDERS[] = {"properties", "sys/class/misc/pmi8994-flash/device", "sys/class/power_supply/battery",
                                     "system/etc"};
// The top-level parts of a phone, removed by a forced re-creation.
const char* const PHONE_PARTS[] = {"properties", "sys", "system", "data"};
// The files the library reads and writes under a phone's root.
const char* const PHONE_FILES[] = {CHIP_PATH_CURRENT1, CHIP_PATH_CURRENT2, CHIP_PATH_MODE, CHIP_PATH_FLASH_TIMER,
                                   CHIP_PATH_STROBE, CHIP_PATH_FAULT_STATUS, FLASHLEDCALC_BATTERY_VOLTAGE_PATH,
                                   FLASHLEDCALC_BATTERY_CURRENT_PATH, FLASHLEDCALC_BATTERY_TEMP_PATH,
                                   FLASHLEDCALC_BATTERY_STATUS_PATH, FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH,
                                   CALCPARAM_CONFIG_PATH, CALCPARAM_FACTORY_PATH};
// The driver files, as a fresh phone holds them: output off, no fault.
const char* const DRIVER_FILES[] = {CHIP_PATH_CURRENT1, CHIP_PATH_CURRENT2, CHIP_PATH_MODE,
                                    CHIP_PATH_FLASH_TIMER, CHIP_PATH_STROBE, CHIP_PATH_FAULT_STATUS};
// A phone's files are small; anything larger is not one of them.
constexpr std::size_t PHONE_FILE_MAX = 1 << 20;

std::string why_errno(int e)
{
    return std::strerror(e);
}

// The components of a device path: "/sys/a//b" is sys, a, b.
std::vector<std::string> components(const std::string& device_path)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : device_path) {
        if (c == '/') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens the folder that holds a device path's file, each step below the
// root refusing a link; with create, missing folders are made.
int open_parent(const std::string& root, const std::vector<std::string>& parts, bool create, std::string* why)
{
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = root + ": " + why_errno(errno);
        return -1;
    }
    std::string walked = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += "/" + parts[i];
        if (create && mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            *why = walked + ": " + why_errno(errno);
            close(dir);
            return -1;
        }
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dir);
        if (next < 0) {
            *why = walked + (e == ELOOP || e == ENOTDIR ? ": is a link or not a folder" : ": " + why_errno(e));
            return -1;
        }
        dir = next;
    }
    return dir;
}

std::string temporary_name(const std::string& name)
{
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return "." + name + "." + suffix;
}

std::string profile_missing(const std::string& profile)
{
    std::string list;
    for (const std::string& p : phone_profiles())
        list += (list.empty() ? "" : ", ") + p;
    return "unknown profile '" + profile + "' (profiles: " + list + ")";
}

bool is_empty_folder(const std::string& dir, std::string* first)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        *first = e.path().filename().string();
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> phone_profiles()
{
    std::vector<std::string> names{"default"};
    for (std::size_t i = 0; i < PROFILE_FILE_COUNT; ++i)
        if (std::find(names.begin(), names.end(), PROFILE_FILES[i].profile) == names.end())
            names.push_back(PROFILE_FILES[i].profile);
    return names;
}

namespace {

// "" when the folder root has every folder of a phone, else what it lacks:
// "it has no sys/..., system/etc/".
std::string phone_lacks(const std::string& root)
{
    std::string missing;
    for (const char* f : PHONE_FOLDERS) {
        struct stat s;
        bool link = lstat((root + "/" + f).c_str(), &s) == 0 && S_ISLNK(s.st_mode);
        if (link || lstat((root + "/" + f).c_str(), &s) != 0 || !S_ISDIR(s.st_mode))
            missing += (missing.empty() ? "" : ", ") + std::string(f) + "/" + (link ? " (a link there)" : "");
    }
    return missing.empty() ? "" : "it has no " + missing;
}

std::string links_refused(const std::string& root, bool files);

} // namespace

std::string phone_check(const std::string& root)
{
    struct stat st;
    if (stat(root.c_str(), &st) != 0)
        return "no simulated phone at " + root + ": " + why_errno(errno) +
               " (create one with: glintbeacon sim create " + root + ")";
    if (!S_ISDIR(st.st_mode))
        return "no simulated phone at " + root + ": it is not a folder";
    std::string lacks = phone_lacks(root);
    if (!lacks.empty()) {
        std::string first;
        bool empty_or_none = stat(root.c_str(), &st) != 0 || is_empty_folder(root, &first);
        return "no simulated phone at " + root + ": " + lacks +
               (empty_or_none ? " (create one with: glintbeacon sim create " + root + ")"
                              : " (make one in a new folder with: glintbeacon sim create DIR)");
    }
    // A folder of the phone that leads out of it is refused before anything
    // is read; a file that is a link is handled where it is read or written.
    return links_refused(root, false);
}

namespace {

// Where a link leads, for people.
std::string link_target(const std::string& path)
{
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "?";
    target[n] = '\0';
    return target;
}

// The links on the way from root down a device path that lead out of the
// phone (inside is real_root + "/"), the path's last part only when
// file_too: each as "sys (to /elsewhere)", added to out once.
void links_out(const std::string& root, const std::string& inside, const std::string& device_path, bool file_too,
               std::vector<std::string>* out)
{
    std::string walked = root;
    std::string shown;
    std::vector<std::string> parts = components(device_path);
    for (std::size_t i = 0; i < parts.size() && (file_too || i + 1 < parts.size()); ++i) {
        walked += "/" + parts[i];
        shown += (shown.empty() ? "" : "/") + parts[i];
        struct stat s;
        if (lstat(walked.c_str(), &s) != 0)
            return;
        if (!S_ISLNK(s.st_mode))
            continue;
        char real[PATH_MAX];
        bool stays = realpath(walked.c_str(), real) != nullptr && (std::string(real) + "/").rfind(inside, 0) == 0;
        if (stays)
            continue;
        std::string named = shown + " (to " + link_target(walked) + ")";
        if (std::find(out->begin(), out->end(), named) == out->end())
            out->push_back(named);
        return;
    }
}

// "" unless links lead out of the phone at root: the folders on the way to
// the library's files and, with files, those files themselves.
std::string links_refused(const std::string& root, bool files)
{
    char real_root[PATH_MAX];
    if (realpath(root.c_str(), real_root) == nullptr)
        return "";
    std::string inside = std::string(real_root) + "/";
    std::vector<std::string> linked;
    for (const char* f : PHONE_FILES)
        links_out(root, inside, f, files, &linked);
    for (const char* f : PHONE_FOLDERS)
        links_out(root, inside, std::string("/") + f, true, &linked);
    if (linked.empty())
        return "";
    std::string list;
    for (const std::string& l : linked)
        list += (list.empty() ? "" : ", ") + l;
    return "refused: in the simulated phone at " + root + ", " + list +
           (linked.size() == 1 ? " is a link" : " are links") +
           " out of the phone; the library would reach files that are not the phone's";
}

} // namespace

std::string phone_check_links(const std::string& root)
{
    // A phone holds its own files: a driver or battery file that is a link
    // out of the phone, or a folder on the way to one, would have the
    // library read or write elsewhere.
    return links_refused(root, true);
}

namespace {

// Replaces a file of the phone by device path with what fill writes into a
// new hidden file beside it (false with errno set when it cannot); the
// rename replaces whatever stands at the name, a link included, without
// following it. "" or the reason.
std::string replace_file(const std::string& root, const std::string& device_path,
                         const std::function<bool(int fd)>& fill)
{
    std::vector<std::string> parts = components(device_path);
    if (parts.empty())
        return "no file named in '" + device_path + "'";
    std::string why;
    fd_guard dir{open_parent(root, parts, true, &why)};
    if (dir.fd < 0)
        return "cannot write " + root + device_path + ": " + why;
    const std::string& name = parts.back();
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temporary_name(name);
        fd = openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return "cannot write " + root + device_path + ": " + why_errno(errno);
    bool ok = fill(fd);
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlinkat(dir.fd, temp.c_str(), 0);
        return "cannot write " + root + device_path + ": " + why_errno(e);
    }
    return "";
}

// Opens a regular file of the phone to read it, each step below the root
// refusing a link; -1 and why when it cannot.
int open_file(const std::string& root, const std::string& device_path, std::string* why)
{
    std::vector<std::string> parts = components(device_path);
    if (parts.empty()) {
        *why = "no file named";
        return -1;
    }
    fd_guard dir{open_parent(root, parts, false, why)};
    if (dir.fd < 0)
        return -1;
    int fd = openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP ? "is a link" : why_errno(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// Copies what is left to read of from into to, whatever its size.
bool copy_bytes(int from, int to)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!file_write_all(to, std::string(buf, static_cast<std::size_t>(n))))
            return false;
    }
}

} // namespace

std::string phone_write(const std::string& given_root, const std::string& device_path, const std::string& content)
{
    // A living phone's files are changed where its daemon keeps them.
    std::optional<living_mount> mount = living_mount_at(given_root);
    const std::string& root = mount ? mount->backing : given_root;
    return replace_file(root, device_path, [&](int fd) { return file_write_all(fd, content); });
}

std::string phone_append(const std::string& given_root, const std::string& device_path, const std::string& text)
{
    std::optional<living_mount> mount = living_mount_at(given_root);
    const std::string& root = mount ? mount->backing : given_root;
    std::string why;
    fd_guard old{open_file(root, device_path, &why)};
    if (old.fd < 0)
        return "cannot read " + root + device_path + ": " + why;
    return replace_file(root, device_path, [&](int fd) { return copy_bytes(old.fd, fd) && file_write_all(fd, text); });
}

bool phone_has_file(const std::string& root, const std::string& device_path)
{
    std::string why;
    fd_guard f{open_file(root, device_path, &why)};
    return f.fd >= 0;
}

std::optional<std::string> phone_read(const std::string& root, const std::string& device_path, std::string* why)
{
    std::vector<std::string> parts = components(device_path);
    if (parts.empty()) {
        *why = "no file named";
        return std::nullopt;
    }
    fd_guard dir{open_parent(root, parts, false, why)};
    if (dir.fd < 0)
        return std::nullopt;
    file_read_result f = file_read_at(dir.fd, parts.back(), PHONE_FILE_MAX, true);
    switch (f.problem) {
    case file_problem::none: return std::move(f.bytes);
    case file_problem::link: *why = "is a link"; break;
    case file_problem::cannot_open:
    case file_problem::cannot_stat:
    case file_problem::cannot_read: *why = why_errno(f.error); break;
    case file_problem::folder: *why = "is a folder"; break;
    case file_problem::not_regular: *why = "is not a regular file"; break;
    case file_problem::too_large: *why = "is larger than a phone's file can be"; break;
    }
    return std::nullopt;
}

std::string phone_apply(const std::string& root, const phone_state& s)
{
    std::optional<living_mount> mount = living_mount_at(root);
    if (mount && mount->battery != "static" && (s.voltage_uv || s.current_ua || s.temp_tenths))
        return "the living phone at " + root + " computes its battery's voltage, current and temperature from its "
               "battery model (" + mount->battery + "): they cannot be set";
    struct item {
        bool given;
        const char* path;
        std::string content;
    };
    auto number = [](const std::optional<int64_t>& v, bool newline) {
        return v ? std::to_string(*v) + (newline ? "\n" : "") : std::string();
    };
    // The battery files end in a newline as the kernel writes them; the
    // driver's fault register holds bare digits, like the library's writes.
    const item items[] = {
        {s.voltage_uv.has_value(), FLASHLEDCALC_BATTERY_VOLTAGE_PATH, number(s.voltage_uv, true)},
        {s.current_ua.has_value(), FLASHLEDCALC_BATTERY_CURRENT_PATH, number(s.current_ua, true)},
        {s.temp_tenths.has_value(), FLASHLEDCALC_BATTERY_TEMP_PATH, number(s.temp_tenths, true)},
        {s.status.has_value(), FLASHLEDCALC_BATTERY_STATUS_PATH, s.status.value_or("") + "\n"},
        {s.technology.has_value(), FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH, s.technology.value_or("") + "\n"},
        {s.fault.has_value(), CHIP_PATH_FAULT_STATUS, number(s.fault, false)},
    };
    for (const item& i : items) {
        if (!i.given)
            continue;
        std::string e = phone_write(root, i.path, i.content);
        if (!e.empty())
            return e;
    }
    return "";
}

namespace {

// Writes a fresh phone's files into dir from a profile.
std::string lay_out(const std::string& dir, const std::string& profile)
{
    if (mkdir((dir + "/properties").c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create " + dir + "/properties: " + why_errno(errno);
    for (const char* f : DRIVER_FILES) {
        std::string e = phone_write(dir, f, "0");
        if (!e.empty())
            return e;
    }
    // The default profile's files first, then the profile's own over them.
    std::vector<std::string> layers{"default"};
    if (profile != "default")
        layers.push_back(profile);
    for (const std::string& layer : layers) {
        for (std::size_t i = 0; i < PROFILE_FILE_COUNT; ++i) {
            const profile_file& f = PROFILE_FILES[i];
            if (layer != f.profile)
                continue;
            std::string e = phone_write(dir, f.path, std::string(f.data, f.size));
            if (!e.empty())
                return e;
        }
    }
    return "";
}

// The files a forced re-creation names when the profile's differ from them.
struct kept_file {
    const char* what;
    const char* path;
};
const kept_file NAMED_WHEN_REPLACED[] = {{"the calibration", CALCPARAM_CONFIG_PATH},
                                         {"the factory file", CALCPARAM_FACTORY_PATH}};

// May a phone be laid out in the folder dir that exists? "" when it is
// empty, or is a simulated phone and force is given; else why not. Only a
// folder recognisably a phone is ever offered --force: anything else may
// hold the user's own files.
std::string may_lay_out(const std::string& dir, bool force)
{
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir, ec)))
        return dir + " exists and is not a folder";
    std::string first;
    if (is_empty_folder(dir, &first))
        return "";
    std::string lacks = phone_lacks(dir);
    if (!lacks.empty())
        return dir + " is not empty (it holds " + first + ") and is not a simulated phone (" + lacks +
               "): sim create lays a phone out only in a new or empty folder";
    if (!force)
        return dir + " is not empty (it holds " + first +
               ", a simulated phone): use --force to start a simulated phone there afresh";
    return "";
}

// What the phone at dir holds of the files named when replaced.
std::vector<std::optional<std::string>> named_files(const std::string& dir)
{
    std::vector<std::optional<std::string>> out;
    for (const kept_file& f : NAMED_WHEN_REPLACED) {
        std::string why;
        out.push_back(phone_read(dir, f.path, &why));
    }
    return out;
}

} // namespace

std::string phone_create(const std::string& dir, const std::string& profile, bool force, const phone_state& state,
                         std::vector<std::string>* replaced)
{
    std::vector<std::string> profiles = phone_profiles();
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end())
        return profile_missing(profile);
    if (living_mount_at(dir))
        return dir + " is a living phone's mount: end it first (glintbeacon sim unmount " + dir + ")";
    std::error_code ec;
    fs::file_status st = fs::symlink_status(dir, ec);
    std::vector<std::optional<std::string>> before;
    if (fs::exists(st)) {
        if (std::string e = may_lay_out(dir, force); !e.empty())
            return e;
        std::string first;
        if (!is_empty_folder(dir, &first)) {
            before = named_files(dir);
            // Only the phone's own parts go; remove_all removes links, never
            // what they point to.
            for (const char* part : PHONE_PARTS) {
                fs::remove_all(fs::path(dir) / part, ec);
                if (ec)
                    return "cannot remove " + (fs::path(dir) / part).string() + ": " + ec.message();
            }
        }
    } else {
        fs::create_directories(dir, ec);
        if (ec)
            return "cannot create " + dir + ": " + ec.message();
    }
    if (std::string e = lay_out(dir, profile); !e.empty())
        return e;
    if (std::string e = phone_apply(dir, state); !e.empty())
        return e;
    // The files the user may have made their own, where the profile's differ.
    std::vector<std::optional<std::string>> after = named_files(dir);
    for (std::size_t i = 0; i < before.size() && replaced != nullptr; ++i)
        if (before[i] && before[i] != after[i])
            replaced->push_back(std::string(NAMED_WHEN_REPLACED[i].what) + " " + dir + NAMED_WHEN_REPLACED[i].path);
    return "";
}

std::string phone_copy(const std::string& from, const std::string& to)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
    if (ec)
        return "cannot read " + from + ": " + ec.message();
    for (; it != end; it.increment(ec)) {
        if (ec)
            return "cannot read " + from + ": " + ec.message();
        const fs::directory_entry& e = *it;
        std::string rel = e.path().string().substr(from.size());
        if (e.is_symlink(ec))
            continue;
        if (e.is_directory(ec)) {
            fs::create_directories(to + rel, ec);
            continue;
        }
        if (!e.is_regular_file(ec) || e.path().filename().string().rfind(".", 0) == 0)
            continue;
        // Streamed: a file of any size the library would read is copied.
        std::string why;
        fd_guard source{open_file(from, rel, &why)};
        if (source.fd < 0)
            return "cannot copy " + e.path().string() + ": " + why;
        std::string w = replace_file(to, rel, [&](int fd) { return copy_bytes(source.fd, fd); });
        if (!w.empty())
            return w;
    }
    return "";
}
