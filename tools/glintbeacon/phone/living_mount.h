// Mounting, finding and unmounting a living phone (phone/phone_fs.h) and
// the daemon that serves it.
//
// A mount keeps its state in a folder of its own (under $TMPDIR or /tmp,
// named glintbeacon-mount-XXXXXX), which the mount's source names in
// /proc/self/mountinfo ("glintbeacon:" and the folder), so any process finds
// it from the mount point alone:
//   pid         the daemon's process id (locked by the daemon while it runs)
//   backing     the backing folder's path (phone/ here, or a --from phone)
//   battery     "static", or the battery model's name
//   writes.log  the write log (phone/write_log.h)
//   daemon.log  what the daemon reported after it started
//   phone/      the backing folder of a phone mounted from a profile
// The daemon removes the folder when it ends (a --from phone stays where it
// is). A daemon killed outright leaves it behind; its mount goes all the same.
#ifndef GLINTBEACON_TOOL_LIVING_MOUNT_H
#define GLINTBEACON_TOOL_LIVING_MOUNT_H

#include <functional>
#include <optional>
#include <string>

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

// "" when this process can mount a filesystem with FUSE; otherwise why not.
std::string living_fuse_unusable();

struct mount_request {
    std::string dir;
    std::string profile = "default";
    std::string from;         // a plain phone to serve in place of a profile's
    std::string battery_file; // a battery model's file; empty: the default battery
    bool static_battery = false; // no battery model: the battery's files are served as they stand
    // Where the battery starts, when not where the phone's files say.
    std::optional<double> soc_percent;
    std::optional<double> temp_c;
    std::optional<double> ambient_c;
    bool foreground = false;
};

struct mount_started {
    living_mount mount;
    bool foreground_ended = false; // -f: the phone was served and is unmounted again
};

// Mounts a living phone as asked. In the background it returns once the
// mount is in place, the daemon serving it; in the foreground it calls
// mounted() once the mount is in place and returns when it has ended. ""
// on success, else why not.
std::string living_mount_start(const mount_request& request, mount_started* started,
                               const std::function<void(const living_mount&)>& mounted);

// Ends the living phone's daemon at dir and waits until the mount is gone;
// a mount whose daemon is dead is taken down too. "" or why not.
std::string living_unmount(const std::string& dir, living_mount* ended);

#endif
