// Mounting and unmounting a living phone (living/phone_fs.h) and the daemon
// that serves it; its state folder and how a mount is found are
// phone/mounted.h's.
#ifndef GLINTBEACON_TOOL_LIVING_MOUNT_H
#define GLINTBEACON_TOOL_LIVING_MOUNT_H

#include <functional>
#include <optional>
#include <string>

#include "phone/mounted.h"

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
