/*
 * Gathers the writes made between a begin and an end call from one of two sources: a living
 * phone's log file, read from a byte offset, or the in-process recorder. The attach call picks the
 * source and has to come first; begin then marks the start and end collects. The chosen mount and
 * the offset are plain file-level state without a lock.
 */
#include "phone/recording.h"

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "phone/mounted.h"
#include "phone/living_phone.h"
#include "phone/plain_sysfs.h"
#include "phone/write_log.h"

namespace {

std::optional<living_mount> mounted; // the library's root is a living phone's mount
uint64_t log_offset = 0;

uint64_t log_size()
{
    struct stat st;
    // A log that cannot be examined counts as empty, so reading then starts at offset 0.
    return stat(mounted->log_file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

void recording_attach(const std::string& root, const void* library_code)
{
    mounted = root.empty() ? std::nullopt : living_mount_at(root);
    plain_sysfs_mode mode = root.empty() ? plain_sysfs_mode::record
                            : mounted    ? plain_sysfs_mode::pass
                                         : plain_sysfs_mode::plain;
    plain_sysfs_attach(mode, root, library_code);
}

void recording_begin()
{
    if (mounted)
        log_offset = log_size();
    else
        plain_sysfs_record_start();
}

std::vector<write_record> recording_end()
{
    std::vector<write_record> writes;
    if (mounted) {
        // The log holds every process's writes: this thread's are its own.
        long tid = static_cast<long>(gettid());
        uint64_t end = 0;
        for (const logged_write& w : write_log_read(mounted->log_file, log_offset, &end)) {
            if (w.tid != tid || w.path.rfind("/sys/", 0) != 0)
                continue;
            // Known attributes are reported by device path, as the plain recorder does; other
            // /sys/ paths stay as logged.
            living_attr attr = living_attr_find(w.path);
            writes.push_back({attr != living_attr::none ? living_attr_device_path(attr) : w.path, w.bytes, w.error});
        }
        // Moves past the lines just read, so another end without a begin returns only newer ones.
        log_offset = end;
        return writes;
    }
    std::size_t dropped = 0;
    for (plain_sysfs_write& w : plain_sysfs_record_take(&dropped))
        writes.push_back({std::move(w.device_path), std::move(w.bytes), w.error});
    // Lost writes become one last record with the count in its path, so a gap shows up in the
    // result.
    if (dropped != 0)
        writes.push_back({"(" + std::to_string(dropped) + " writes not recorded)", "", 0});
    return writes;
}
