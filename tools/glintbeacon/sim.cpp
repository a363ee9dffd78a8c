/*
 * Lays out a directory as the device's files and watches what a library call writes there. create
 * fills it in layers and ends with apply, which can also change a phone that exists already. A
 * recorder is set up on a phone that has been created; begin must come before each recorded call
 * and end after it, because begin empties the driver files and end puts back the values of those
 * still empty.
 */
#include "sim.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "profiles.h"

namespace fs = std::filesystem;

namespace sim {

namespace {
// The driver files a light sequence writes.
const char* const WRITABLE[] = {"current1", "current2", "mode", "strobe", "flash_timer"};
} // namespace

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string& path, const std::string& content)
{
    std::error_code ec;
    // An error here is not reported by itself: without the directory the open below fails, and
    // that makes the result false.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::vector<std::string> profile_names()
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < PROFILE_FILE_COUNT; ++i)
        if (std::find(names.begin(), names.end(), PROFILE_FILES[i].profile) == names.end())
            names.push_back(PROFILE_FILES[i].profile);
    return names;
}

std::string apply(const std::string& dir, const overrides& o)
{
    const std::string battery = dir + BATTERY_DIR;
    // The &= below does not stop at the first failure, so each override given is tried; one that
    // is not set leaves its file as it is.
    bool ok = true;
    if (o.voltage_uv)
        ok &= write_file(battery + "/voltage_now", std::to_string(*o.voltage_uv) + "\n");
    if (o.current_ua)
        ok &= write_file(battery + "/current_now", std::to_string(*o.current_ua) + "\n");
    if (o.temp_tenths)
        ok &= write_file(battery + "/temp", std::to_string(*o.temp_tenths) + "\n");
    if (o.status)
        ok &= write_file(battery + "/status", *o.status + "\n");
    if (o.technology)
        ok &= write_file(battery + "/technology", *o.technology + "\n");
    if (o.fault)
        ok &= write_file(dir + DRIVER_DIR + "/fault_status", std::to_string(*o.fault));
    return ok ? "" : "cannot write the simulated phone's files in " + dir;
}

std::string create(const std::string& dir, const std::string& profile, const overrides& o)
{
    auto names = profile_names();
    if (std::find(names.begin(), names.end(), profile) == names.end())
        return "unknown profile '" + profile + "'";
    std::error_code ec;
    fs::create_directories(dir + "/properties", ec);
    if (ec)
        return "cannot create " + dir + ": " + ec.message();
    // Later writes replace earlier ones: these zeros, the default's files, the profile's, then the
    // overrides.
    for (const char* f : WRITABLE)
        write_file(dir + DRIVER_DIR + "/" + f, "0");
    write_file(dir + DRIVER_DIR + "/fault_status", "0");
    // The default first, then the profile's own files over it.
    for (const char* layer : {"default", profile.c_str()}) {
        for (std::size_t i = 0; i < PROFILE_FILE_COUNT; ++i) {
            const profile_file& f = PROFILE_FILES[i];
            if (std::string(f.profile) == layer && !write_file(dir + f.path, std::string(f.data, f.size)))
                return "cannot write " + dir + f.path;
        }
    }
    return apply(dir, o);
}

recorder::recorder(std::string r) : root(std::move(r))
{
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is on the directory, not on each file, so the directory must exist by now.
    if (fd >= 0)
        inotify_add_watch(fd, (root + DRIVER_DIR).c_str(), IN_CLOSE_WRITE);
}

recorder::~recorder()
{
    if (fd >= 0)
        close(fd);
}

void recorder::begin()
{
    before.clear();
    for (const char* f : WRITABLE) {
        std::string p = root + DRIVER_DIR + "/" + f;
        before.emplace_back(f, read_file(p));
        // Emptying the file keeps a shorter write from leaving the tail of an older value: 0
        // written over 120 without truncation would read 020.
        truncate(p.c_str(), 0);
    }
    alignas(inotify_event) char buf[4096];
    // Drops events left over from before the call. The descriptor is non-blocking, so read fails
    // once the queue is empty and the loop ends.
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

std::vector<std::pair<std::string, std::string>> recorder::end()
{
    std::vector<std::string> order;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Events vary in size: len counts the name with its padding, and is 0 where there is
            // no name.
            if (e->len != 0)
                order.emplace_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& name : order) {
        if (std::find(std::begin(WRITABLE), std::end(WRITABLE), name) == std::end(WRITABLE))
            continue;
        writes.emplace_back(name, read_file(root + DRIVER_DIR + "/" + name));
    }
    // A file nobody wrote keeps its value.
    for (const auto& [name, value] : before) {
        std::string p = root + DRIVER_DIR + "/" + name;
        if (read_file(p).empty())
            write_file(p, value);
    }
    // Putting values back raises events of its own, which must not count as writes of the next
    // call.
    if (fd >= 0)
        while (read(fd, buf, sizeof buf) > 0) {
        }
    return writes;
}

} // namespace sim
