// Shared by the fuzz targets: a simulated phone in a temporary directory,
// set up before the library's constructor runs, and a silent log.
#ifndef GLINTBEACON_FUZZ_HARNESS_H
#define GLINTBEACON_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Replaces the file at a device path of the phone with these bytes.
void write(const char* device_path, const uint8_t* data, std::size_t size);
void write(const char* device_path, const std::string& text);
void remove(const char* device_path);

constexpr const char CONFIG[] = "/system/etc/flashled_calc_parameters.cfg";
constexpr const char FACTORY[] = "/data/etc/flashled_vf_factory";
constexpr const char FAULT_STATUS[] = "/sys/class/misc/pmi8994-flash/device//fault_status";
constexpr const char BATTERY[] = "/sys/class/power_supply/battery/";

} // namespace fuzz

#endif
