/*
 * Finds a living phone's mount by comparing a folder with the entries of the process's mount
 * table, then fills in the details from small files in the state folder that the entry's source
 * names. The folder is compared in two spellings, one worked out from the text alone and one with
 * links resolved. Nothing is cached, so each lookup reads the table and the state files again.
 */
#include "phone/mounted.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "base/files.h"

namespace {

constexpr std::size_t STATE_FILE_MAX = 4096;

// The octal escapes of the mount table (\040 for a space) undone.
std::string unescape_mount(const std::string& text)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            // The three digits are base 8: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            // Skips the three digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct mount_line {
    std::string mount_point;
    std::string fstype;
    std::string source;
};

std::vector<mount_line> mount_table()
{
    std::vector<mount_line> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Spaces inside a path are still escaped here, so splitting at whitespace keeps each field
        // whole. Unescaping has to wait until after the split.
        std::istringstream words(line);
        std::vector<std::string> f;
        std::string w;
        while (words >> w)
            f.push_back(w);
        // Six fixed fields come first, then a varying number of optional ones up to a lone "-".
        // With one optional field the dash is at 7, the type at 8 and the source at 9.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        // Without a dash the search stops at f.size(), so this also drops such lines before f is
        // indexed.
        if (f.size() < 5 || dash + 2 >= f.size())
            continue;
        out.push_back({unescape_mount(f[4]), f[dash + 1], unescape_mount(f[dash + 2])});
    }
    return out;
}

} // namespace

std::string living_mount_absolute(const std::string& path)
{
    std::string joined = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return path;
        joined = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        // At the root ".." has nothing to drop and is ignored. "/a/./b//../c" becomes "/a/c".
        if (cur == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (char c : joined) {
        if (c == '/')
            flush();
        else
            cur += c;
    }
    // The last part has no slash behind it, so the loop leaves it in cur.
    flush();
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string living_mount_state(const std::string& dir, const char* name)
{
    file_read_result r = file_read(dir + "/" + name, STATE_FILE_MAX);
    // A file that cannot be read looks the same to the caller as an empty one.
    std::string s = r.problem == file_problem::none ? r.bytes : "";
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::optional<living_mount> living_mount_at(const std::string& dir)
{
    std::string wanted = living_mount_absolute(dir);
    char real[PATH_MAX];
    // realpath fails on a dead mount; the textual path then stands in, so the mount can still be
    // matched.
    std::string resolved = realpath(dir.c_str(), real) != nullptr ? std::string(real) : wanted;
    std::optional<living_mount> found;
    for (const mount_line& l : mount_table()) {
        if (l.fstype != LIVING_MOUNT_FSTYPE || l.source.rfind(LIVING_MOUNT_SOURCE_PREFIX, 0) != 0)
            continue;
        if (l.mount_point != wanted && l.mount_point != resolved)
            continue;
        living_mount m;
        m.mount_point = l.mount_point;
        // sizeof counts the closing null, hence the - 1: the 12 characters of "glintbeacon:" are
        // cut off.
        m.state_dir = l.source.substr(sizeof LIVING_MOUNT_SOURCE_PREFIX - 1);
        m.backing = living_mount_state(m.state_dir, "backing");
        m.battery = living_mount_state(m.state_dir, "battery");
        m.log_file = m.state_dir + "/writes.log";
        // atol turns empty text into 0, the value for an unknown pid.
        m.pid = std::atol(living_mount_state(m.state_dir, "pid").c_str());
        // The last mount over the folder is the one its path reaches.
        found = m;
    }
    return found;
}

