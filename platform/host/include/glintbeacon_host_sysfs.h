/*
 * libglintbeacon_host_sysfs: makes the driver files of a simulated phone
 * behave like sysfs attributes, and records the writes made to them.
 *
 * The library interposes open(), open64(), openat(), openat64(), creat(),
 * creat64(), the fortified __open_2() family, write() and close() for the
 * whole process, whether the program links it or it is loaded with
 * LD_PRELOAD. On a simulated phone (GLINTBEACON_ROOT names its directory)
 * each write() to a regular file opened for writing under
 * $GLINTBEACON_ROOT/sys/ replaces the file's whole value with exactly that
 * call's bytes, atomically, as the kernel does for an attribute. Without a
 * root nothing is changed, and writes to files under /sys/ can only be
 * recorded.
 *
 * The root is fixed the first time an open for writing finds
 * GLINTBEACON_ROOT set and not empty; a relative root is then made absolute
 * against the working directory of that moment. Until then every open for
 * writing looks again, so a program (or a test's forked child) that sets the
 * variable before it loads libglintbeacon gets it.
 *
 * When GLINTBEACON_WRITE_LOG names a file, every recorded write also appends
 * one line to it (see the end of this header), recording started or not.
 *
 * Every function here is safe to call from any thread.
 *
 * This header is plain C and compiles as C and as C++.
 */
#ifndef GLINTBEACON_HOST_SYSFS_H
#define GLINTBEACON_HOST_SYSFS_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most writes held between two takes; later ones are counted as dropped. */
#define GLINTBEACON_HOST_RECORD_MAX 256
/* Room for a recorded device path, terminator included. */
#define GLINTBEACON_HOST_RECORD_PATH_MAX 256
/* The most bytes of one write kept in its record. */
#define GLINTBEACON_HOST_RECORD_BYTES_MAX 64

/* One write() to a driver file, as the program made it. */
struct glintbeacon_host_write {
    /* The device path: the path given to open() with the simulated phone's
     * root taken off its front, exactly as written ("/sys/a//b" stays so).
     * A path given relative to a directory is recorded in its absolute,
     * normalised form. Always terminated. */
    char path[GLINTBEACON_HOST_RECORD_PATH_MAX];
    /* 1 when the path was longer than path[] holds and is cut; else 0. */
    int path_cut;
    /* The first length bytes of the call's buffer. */
    unsigned char bytes[GLINTBEACON_HOST_RECORD_BYTES_MAX];
    size_t length;
    /* The byte count the call was given; more than length when cut. */
    size_t count;
    /* What write() returned: the byte count, or -1. */
    ssize_t result;
    /* The errno write() left when result is -1; 0 otherwise. */
    int error;
};

/*
 * Discards every held record and the dropped count, then records every
 * write to a followed driver file from now on, in the order the writes
 * took effect.
 */
void glintbeacon_host_record_start(void);

/* Stops recording; held records stay until taken. */
void glintbeacon_host_record_stop(void);

/*
 * Moves the oldest held records, at most max of them, into out (which may
 * be NULL when max is 0) and returns how many it moved; the rest stay for
 * the next call. When dropped is not NULL it receives how many writes were
 * not recorded since the previous take because GLINTBEACON_HOST_RECORD_MAX
 * records were already held (or because a descriptor under /sys/ could not
 * be followed, when 128 were already open), and that count starts again
 * at 0.
 */
size_t glintbeacon_host_record_take(struct glintbeacon_host_write *out, size_t max, size_t *dropped);

/*
 * The simulated phone's root in effect: absolute, as fixed at its first
 * use, without a trailing slash. NULL while no root is in effect, when
 * writes pass through unchanged (a device, or the host's real /sys).
 */
const char *glintbeacon_host_sysfs_root(void);

/*
 * The write log. When GLINTBEACON_WRITE_LOG names a file (opened the first
 * time a recorded write finds it set, O_WRONLY|O_CREAT|O_APPEND|O_CLOEXEC,
 * mode 0666 before the umask), each write a record would hold appends one
 * line to it with a single write(), so lines from concurrent processes never
 * interleave:
 *
 *   DEVICE-PATH TAB BYTES [TAB "cut" SPACE COUNT] [TAB "failed" SPACE ERRNO-NAME] LF
 *
 * BYTES are the kept bytes (as in a record); each byte outside ' '..'~', and
 * each backslash, is written as \xNN in lower-case hex. "cut COUNT" follows
 * when the call gave more bytes than are kept; "failed ENOSPC" (for example)
 * when write() returned -1.
 */

#ifdef __cplusplus
}
#endif

#endif /* GLINTBEACON_HOST_SYSFS_H */
