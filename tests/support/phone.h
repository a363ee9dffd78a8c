// A simulated phone: a directory laid out as the device's file system, used
// by the library through GLINTBEACON_ROOT. Built from the default profile,
// each piece overridable; removed when it goes out of scope.
//
// In a suite built with GB_PHONE_MOUNT_TOOL naming the glintbeacon tool
// (glintbeacon_mounted_tests), every phone is a living phone mounted on a
// folder of its own (sim mount -f --from, a child of the test's process,
// ended with it) over the folder the phone is laid out in: the library and
// path() reach it through the mount, and the fixture's own changes (write,
// remove, make_fifo, ...) are made in the backing folder, as a test would
// change a device's files from outside the program under test.
#ifndef GLINTBEACON_TEST_PHONE_H
#define GLINTBEACON_TEST_PHONE_H

#include <string>
#include <utility>

#include <sys/types.h>
#include <vector>

namespace gbtest {

constexpr const char CONFIG[] = "/system/etc/flashled_calc_parameters.cfg";
constexpr const char FACTORY[] = "/data/etc/flashled_vf_factory";
constexpr const char CURRENT1[] = "/sys/class/misc/pmi8994-flash/device//current1";
constexpr const char CURRENT2[] = "/sys/class/misc/pmi8994-flash/device//current2";
constexpr const char MODE[] = "/sys/class/misc/pmi8994-flash/device//mode";
constexpr const char FLASH_TIMER[] = "/sys/class/misc/pmi8994-flash/device//flash_timer";
constexpr const char STROBE[] = "/sys/class/misc/pmi8994-flash/device//strobe";
constexpr const char FAULT_STATUS[] = "/sys/class/misc/pmi8994-flash/device//fault_status";
constexpr const char VOLTAGE[] = "/sys/class/power_supply/battery/voltage_now";
constexpr const char CURRENT[] = "/sys/class/power_supply/battery/current_now";
constexpr const char TEMP[] = "/sys/class/power_supply/battery/temp";
constexpr const char STATUS[] = "/sys/class/power_supply/battery/status";
constexpr const char TECHNOLOGY[] = "/sys/class/power_supply/battery/technology";
constexpr const char FORCE_OFF[] = "/properties/libglintbeacon.force_off";

// The driver files a light sequence may write, in the order of the table.
extern const char* const WRITTEN_DRIVER_FILES[5];

struct Phone {
    Phone();
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // Calibration: the default profile's keys in order; set() replaces a
    // value or appends the key, drop() removes it.
    Phone& set(const std::string& key, const std::string& value);
    Phone& drop(const std::string& key);
    // The whole calibration file as written, instead of the key list.
    Phone& calibration_text(const std::string& text);
    // No calibration file at all, or a directory or a FIFO in its place.
    Phone& no_calibration();
    Phone& calibration_directory();
    Phone& calibration_fifo();
    // Writes the calibration file (the runner does it before each load).
    void write_calibration() const;

    // Files under the root, by device path.
    void write(const std::string& device_path, const std::string& content) const;
    std::string read(const std::string& device_path) const;
    bool exists(const std::string& device_path) const;
    void remove(const std::string& device_path) const;
    // A directory in place of a file: opening it for writing fails.
    void make_dir(const std::string& device_path) const;
    // A FIFO (no writer, no reader), a listening socket or a device
    // (/dev/zero, through a symbolic link) in place of a file.
    void make_fifo(const std::string& device_path) const;
    void make_socket(const std::string& device_path) const;
    void make_device(const std::string& device_path) const;
    // Empties the driver files that light sequences write, so that each
    // afterwards holds exactly what was written to it.
    void clear_driver_files() const;

    std::string path(const std::string& device_path) const { return root + device_path; }
    // The file behind a device path, where the fixture changes it: the
    // backing folder of a mounted phone, else path().
    std::string stored(const std::string& device_path) const { return backing + device_path; }

    std::string root;
    std::string backing; // the folder the phone is laid out in; root itself unless mounted
    bool mounted = false;
    pid_t daemon = -1;   // the mount's daemon, a child of this process
    int daemon_out = -1; // its standard output
    // What GLINTBEACON_ROOT is set to for the load, when not the root itself,
    // and the working directory the library is loaded in, when not the
    // test's own.
    std::string root_env;
    std::string load_dir;
    std::vector<std::pair<std::string, std::string>> calibration;
    enum class Calibration { keys, raw, missing, directory, fifo } calibration_kind = Calibration::keys;
    std::string raw_text;
};

// The default profile's calibration value of a key.
std::string default_value(const std::string& key);

} // namespace gbtest

#endif
