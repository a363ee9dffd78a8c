// The living phone as a filesystem (FUSE, libfuse3): the tree the library
// reads, served from a backing folder that is itself a plain phone, with the
// driver's and the battery's files behaving as sysfs attributes, for every
// program and every system call.
//
// Under sys/:
// - Every regular file is an attribute. A write() replaces its whole value
//   with the call's bytes, whatever the file offset, as an attribute's store
//   does: bash's > and >>, dd, cp, pwrite, writev, a dup'd descriptor and
//   /proc/self/fd/N alike. A write of more than a page (4096 bytes) fails
//   with E2BIG; a write of nothing changes nothing; truncation (O_TRUNC,
//   truncate()) is accepted and changes nothing. A read shows the value as it
//   is at the read's moment: the stored bytes, or what the living phone
//   computes (fault_status with its latched flags, the battery's voltage,
//   current and temperature under a battery model).
// - fault_status and the battery's files are read-only (mode 0444): an open
//   for writing fails with EACCES, as sysfs refuses it, even for root.
// - Driver registers refuse values that are not theirs with EINVAL (see
//   chip_model.h) and keep their value.
// - Nothing can be created (EACCES), removed, renamed, linked or made
//   (EPERM); the backing folder's links and hidden files under sys/ are not
//   served. A stored value goes into the backing folder by a temporary file
//   renamed over the old one, so the backing folder stays a plain phone that
//   never holds a part of a value; the mount never shows the temporary.
// Everything outside sys/ (the calibration and factory files, properties/,
// anything else) is an ordinary file, directory, link or special file of the
// backing folder, passed through.
//
// Every write() that reaches the filesystem is appended to the write log
// (phone/write_log.h) before it returns.
#ifndef GLINTBEACON_TOOL_PHONE_FS_H
#define GLINTBEACON_TOOL_PHONE_FS_H

#include <functional>
#include <mutex>
#include <string>

#include "phone/living_phone.h"

// A sysfs attribute takes at most one page per write.
constexpr std::size_t PHONE_FS_WRITE_MAX = 4096;

struct phone_fs_options {
    std::string mount_point; // absolute, an empty folder
    std::string backing;     // the backing folder: a plain phone
    std::string log_file;    // the write log
    std::string fsname;      // the mount's source, as /proc/self/mountinfo shows it
    // Held while a request uses the phone or its clock: an owner that moves
    // a virtual clock on another thread (a scenario) takes it to do so.
    std::mutex* lock = nullptr;
};

// "" when this build serves the filesystem; otherwise why not.
std::string phone_fs_unavailable();

// Mounts the filesystem and serves it until it is unmounted or the process
// gets SIGTERM, SIGINT or SIGHUP; then unmounts. ready is called once: with
// "" as soon as the mount is in place, or with the reason it cannot be made.
// The mount is made with libfuse's auto_unmount, so that it goes with the
// process even when the process is killed outright. Returns 0 after a clean
// end, 1 when it could not mount.
int phone_fs_serve(const phone_fs_options& options, living_phone& phone, phone_clock& clock,
                   const std::function<void(const std::string& error)>& ready);

#endif
