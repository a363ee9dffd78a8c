// The record of every write a mounted living phone received: one line per
// write() that reached it, from any process, appended by its daemon before
// the write returns, so that a program that wrote finds its own line there
// as soon as its call is back.
//
// A line holds, separated by tabs: a sequence number from 1, the wall clock
// (CLOCK_REALTIME) in nanoseconds, the phone's clock in microseconds, the
// writing thread's id (a process's own id for its main thread), "ok" or the
// refusal's errno name (E2BIG, EINVAL, ...), the file's path in the mount
// ("/sys/class/misc/pmi8994-flash/device/mode"), and the bytes the call
// wrote, exactly, escaped as the tool escapes bytes everywhere (a backslash
// doubled, \t \r \n, other control and non-ASCII bytes as \xNN).
#ifndef GLINTBEACON_TOOL_WRITE_LOG_H
#define GLINTBEACON_TOOL_WRITE_LOG_H

#include <cstdint>
#include <string>
#include <vector>

struct logged_write {
    uint64_t seq = 0;
    int64_t wall_ns = 0;
    int64_t phone_us = 0;
    long tid = 0;
    int error = 0; // 0: taken; otherwise the errno the write returned
    std::string path;
    std::string bytes;
};

std::string write_log_line(const logged_write& w);
// One line without its newline; false when it is not a record.
bool write_log_parse(const std::string& line, logged_write* out);
// The records of the log file from byte offset on, whole lines only; *end
// receives the offset after the last whole line read.
std::vector<logged_write> write_log_read(const std::string& file, uint64_t offset, uint64_t* end);
// The errno a name stands for ("E2BIG"), or 0.
int write_log_errno(const std::string& name);

#endif
