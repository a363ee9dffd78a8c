// The simulated phone: a folder laid out as the phone's file system, which
// the library reaches through GLINTBEACON_ROOT. Every file is written
// atomically (a temporary file, then a rename), never through a link that
// already stands in the folder.
#ifndef GLINTBEACON_TOOL_PHONE_H
#define GLINTBEACON_TOOL_PHONE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The battery and fault state a phone can be given.
struct phone_state {
    std::optional<int64_t> voltage_uv;
    std::optional<int64_t> current_ua; // negative: out of the battery
    std::optional<int64_t> temp_tenths;
    std::optional<std::string> status;
    std::optional<std::string> technology;
    std::optional<int64_t> fault;
    bool empty() const
    {
        return !voltage_uv && !current_ua && !temp_tenths && !status && !technology && !fault;
    }
};

// The built-in profiles, "default" first.
std::vector<std::string> phone_profiles();

// "" when root holds a simulated phone; otherwise what it lacks, or the
// folders on the way to its files (sys, system, data and below) that are
// links out of it, each named with where it leads.
std::string phone_check(const std::string& root);
// "" unless a file the library opens, or a folder on the way to one, is a
// link out of the phone (the library would reach files that are not the
// phone's): then each such link, named with where it leads.
std::string phone_check_links(const std::string& root);
// Lays out a phone in dir from a profile, in a new or empty folder. A
// folder that is not empty is refused unless it is a simulated phone and
// force is given: then the phone's own parts are removed first (other files
// in the folder are left alone), and replaced lists the calibration and
// factory file it held where the profile's differ. Anything else is never
// removed, force or not. "" on success, else the reason.
std::string phone_create(const std::string& dir, const std::string& profile, bool force, const phone_state& state,
                         std::vector<std::string>* replaced = nullptr);
// Writes the given parts of the state; "" on success, else the reason.
std::string phone_apply(const std::string& root, const phone_state& state);

// A file of the phone by device path ("/sys/.../mode"), written atomically.
std::string phone_write(const std::string& root, const std::string& device_path, const std::string& content);
// Writes the file at a device path again with text after its content.
std::string phone_append(const std::string& root, const std::string& device_path, const std::string& text);
// Whether the phone has a regular file at a device path (no link on the way).
bool phone_has_file(const std::string& root, const std::string& device_path);
// Its content; nothing and the reason when it cannot be read.
std::optional<std::string> phone_read(const std::string& root, const std::string& device_path, std::string* why);
// Copies every file of one phone, of any size, into a new phone at to (for
// a scratch copy).
std::string phone_copy(const std::string& from, const std::string& to);

#endif
