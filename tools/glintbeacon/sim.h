// The simulated phone: a directory laid out as the device's file system.
#ifndef GLINTBEACON_TOOL_SIM_H
#define GLINTBEACON_TOOL_SIM_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr const char DRIVER_DIR[] = "/sys/class/misc/pmi8994-flash/device";
constexpr const char BATTERY_DIR[] = "/sys/class/power_supply/battery";

// The battery and fault state a simulated phone can be given.
struct overrides {
    std::optional<long long> voltage_uv;
    std::optional<long long> current_ua;
    std::optional<long long> temp_tenths;
    std::optional<std::string> status;
    std::optional<std::string> technology;
    std::optional<long long> fault;
};

std::vector<std::string> profile_names();
// Lays out a new simulated phone in dir; an error text, or "" on success.
std::string create(const std::string& dir, const std::string& profile, const overrides& o);
std::string apply(const std::string& dir, const overrides& o);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);

// Gives the driver files the behaviour of sysfs attributes around one
// library call: each write replaces the value. Records the writes in order.
struct recorder {
    explicit recorder(std::string root);
    ~recorder();
    void begin();
    std::vector<std::pair<std::string, std::string>> end(); // file name, value written
    std::string root;
    int fd = -1;
    std::vector<std::pair<std::string, std::string>> before;
};

} // namespace sim

#endif
