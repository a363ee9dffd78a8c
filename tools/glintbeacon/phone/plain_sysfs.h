// The library's own driver writes on a plain-folder phone, given the
// semantics of a sysfs attribute, and recorded.
//
// A plain folder holds plain files: the library opens a driver file without
// truncating it and writes the digits alone, so on a plain file "127" then
// "0" would leave "027". This tool therefore binds the library's open(),
// write() and close() calls (its calls, and no one else's: a call is taken
// only when it comes from the library's own code, loaded in this process)
// to a writer that gives each write the whole value:
// - The driver file is found from the phone's root, component by component,
//   without following any link and before anything is opened for writing; a
//   link anywhere below the root (planted in the phone) refuses the open
//   with EACCES, so nothing outside the phone is opened, truncated or
//   created. A missing file is ENOENT (O_CREAT: EACCES, as sysfs refuses a
//   name the driver lacks), a folder EISDIR, a file without write permission
//   bits EACCES; a FIFO, a socket or a device node is opened as it is.
// - The descriptor handed back is an O_PATH descriptor of the file: nothing
//   but the bound write() can write through it (pwrite, writev, sendfile, a
//   dup'd copy fail with EBADF), and it is moved to the new file after each
//   write; a bound open of /proc/self/fd/N opens the same file again.
// - Each write() builds the value in a hidden file beside the driver file
//   (.NAME.gb-PID-N, the file's permission bits) and renames it over the
//   driver file within the folder found at the open (a link planted at the
//   name since is refused with EACCES, a folder with EISDIR), so a concurrent reader
//   sees the old value or the new one and never an empty or mixed one, and a
//   process killed in the middle leaves the old value. A write of more than
//   a page fails with E2BIG, one of nothing changes nothing, and the buffer
//   is read only by the kernel (a bad buffer fails with EFAULT).
// Everything else (reads, and the files outside sys/) passes through. On a
// living phone's mount the filesystem gives these semantics to every program
// itself and nothing is bound; without a root (a device) the library's
// writes under /sys/ pass through and are only recorded.
#ifndef GLINTBEACON_TOOL_PLAIN_SYSFS_H
#define GLINTBEACON_TOOL_PLAIN_SYSFS_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "phone/living_phone.h"

enum class plain_sysfs_mode {
    off,    // nothing bound (before the library is loaded)
    plain,  // a plain-folder phone: the writes replace values, and are recorded
    record, // a device's own /sys: the writes pass, and are recorded
    pass,   // a living phone's mount: nothing is bound
    living, // a plain folder with a living phone behind it, in this process
};

// Binds the calls of the library loaded in this process, whose code holds
// library_code (any of its functions), for the root it was loaded with (as
// GLINTBEACON_ROOT gave it, made absolute as the library makes it).
void plain_sysfs_attach(plain_sysfs_mode mode, const std::string& root, const void* library_code);

// A living phone behind a plain folder, without a mount: the library's
// writes of its attributes go to the phone at the clock's time (and into
// the folder, as in plain mode), and its reads of them open what the phone
// shows at that time (a snapshot, taken at the open; a read of fault_status
// clears the flags it shows). With a virtual clock, which only its owner
// moves, every run gives the same answers: this is how a scenario drives the
// library on the living phone without FUSE. The lock is held around every
// use of the phone and the clock; its owner takes it to move them.
struct plain_sysfs_living {
    living_phone* phone = nullptr;
    phone_clock* clock = nullptr;
    std::mutex* lock = nullptr;
};
void plain_sysfs_attach_living(const std::string& root, const void* library_code, const plain_sysfs_living& living);

struct plain_sysfs_write {
    std::string device_path; // as the library opened it, the root taken off
    std::string bytes;       // exactly the call's bytes (none after EFAULT)
    int error = 0;           // errno of a refused write, else 0
};

// Discards what was held, and records every bound write from now on.
void plain_sysfs_record_start();
// Stops recording and hands over the writes recorded, in order; *dropped
// receives how many did not fit (PLAIN_SYSFS_RECORD_MAX are held).
std::vector<plain_sysfs_write> plain_sysfs_record_take(std::size_t* dropped);

constexpr std::size_t PLAIN_SYSFS_RECORD_MAX = 4096;
constexpr std::size_t PLAIN_SYSFS_WRITE_MAX = 4096;

#endif
