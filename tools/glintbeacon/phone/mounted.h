// A living phone's mount, found from its mount point: the state its daemon
// keeps in a folder of its own (under $TMPDIR or /tmp, named
// glintbeacon-mount-XXXXXX), which the mount's source names in
// /proc/self/mountinfo ("glintbeacon:" and the folder, file system type
// fuse.glintbeacon), so any process finds it from the mount point alone:
//   pid         the daemon's process id (locked by the daemon while it runs)
//   backing     the backing folder's path (phone/ here, or a --from phone)
//   battery     "static", or the battery model's name and where it started
//   writes.log  the write log (phone/write_log.h)
//   daemon.log  what the daemon reported after it started
//   phone/      the backing folder of a phone mounted from a profile
// The daemon removes the folder when it ends (a --from phone stays where it
// is). A daemon killed outright leaves it behind; its mount goes all the same.
// Mounting and the daemon are living/mount.h's.
#ifndef GLINTBEACON_TOOL_MOUNTED_H
#define GLINTBEACON_TOOL_MOUNTED_H

#include <optional>
#include <string>

constexpr const char LIVING_MOUNT_FSTYPE[] = "fuse.glintbeacon";
constexpr const char LIVING_MOUNT_SOURCE_PREFIX[] = "glintbeacon:";

struct living_mount {
    std::string mount_point; // as the mount table shows it
    std::string state_dir;
    std::string backing;
    std::string log_file;
    std::string battery;     // "static", or the battery model's name and where it started
    long pid = 0;            // 0 when unknown
    // Known to the mount's own start only:
    std::string model_name;  // the battery model's; empty when static
    double soc_percent = 0, temp_c = 0, ambient_c = 0, phone_ma = 0, charger_ma = 0;
};

// The living phone mounted at dir (in any spelling of it), if one is; also
// a dead one whose daemon is gone.
std::optional<living_mount> living_mount_at(const std::string& dir);

// A path made absolute against the working directory and cleared of ".",
// ".." and repeated slashes, without looking at the file system (a dead
// mount point cannot be looked at).
std::string living_mount_absolute(const std::string& path);

// A small file of the state folder, without its closing newlines ("" when
// it cannot be read).
std::string living_mount_state(const std::string& state_dir, const char* name);

#endif
