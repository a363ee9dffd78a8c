// Small files given to the tool, read whole, and the files it writes,
// written whole. A file to read is opened without waiting for a writer (a
// FIFO) and without becoming a terminal's controlling process, and only a
// regular file within its limit is read: a folder, a device, a pipe or a
// socket is refused before reading, and so is a file already larger than
// the limit; one that grows beyond it while it is read is refused then.
// What went wrong comes back as a kind and the system's own details, so
// that each command says it in its own words.
#ifndef GLINTBEACON_TOOL_FILES_H
#define GLINTBEACON_TOOL_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

enum class file_problem {
    none,
    cannot_open, // error is open's errno
    link,        // a link, where links are refused
    cannot_stat, // error is fstat's errno
    folder,
    not_regular, // a device, a FIFO or a socket: mode tells which
    too_large,   // size is the file's size, or what was read when it grew
    cannot_read, // error is read's errno
};

struct file_read_result {
    file_problem problem = file_problem::none;
    int error = 0;
    mode_t mode = 0;   // the file's type, once fstat has told it
    uint64_t size = 0;
    bool grew = false; // too large only while it was read
    std::string bytes; // the whole file, when problem is none
};

// The file at path, of at most max_bytes.
file_read_result file_read(const std::string& path, std::size_t max_bytes);
// The file name in the open folder dir; with no_links, a link is refused.
file_read_result file_read_at(int dir, const std::string& name, std::size_t max_bytes, bool no_links);
// What a refused file is, for people: "a FIFO", "a character device", ...
const char* file_kind(mode_t mode);

// Writes all of content to fd, again after an interruption. false with
// errno set (EIO for a write that wrote nothing) when it cannot.
bool file_write_all(int fd, const std::string& content);
// Writes a whole file at path: into a new hidden file in the same folder,
// renamed over path only once every byte is written and the file closed, so
// path holds its old content or the new, never a part of either (a full
// disk leaves the old file). A link at path is replaced, never what it
// points to; the file keeps the permissions of the regular file it
// replaces, or gets 0666 less the umask. A device or FIFO at path (or
// where a link there points: /dev/stdout) is written into as it stands.
// "" or the system's reason.
std::string file_write(const std::string& path, const std::string& content);

// Whether a and b name one existing file (links followed).
bool file_same(const std::string& a, const std::string& b);

// Whether a file could be written at path without writing it: its folder
// exists and may be written, and path is not a folder. "" or the reason.
std::string file_writable(const std::string& path);

#endif
