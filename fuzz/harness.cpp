#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <android/log.h>

namespace fs = std::filesystem;

namespace {

// A plain array: it must hold its value before any C++ object of this file
// is constructed.
char root[64];

void silent(const struct __android_logger_data*, const char*) {}

// Runs before the library's own constructor, so that its first use of
// GLINTBEACON_ROOT (the calibration load) already sees the phone.
__attribute__((constructor(101))) void make_phone()
{
    std::snprintf(root, sizeof root, "/tmp/glintbeacon-fuzz-XXXXXX");
    if (mkdtemp(root) == nullptr)
        std::abort();
    fs::create_directories(std::string(root) + "/properties");
    setenv("GLINTBEACON_ROOT", root, 1);
    __android_log_set_logger(silent);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE); // format every line
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
}

} // namespace

namespace fuzz {

void write(const char* device_path, const uint8_t* data, std::size_t size)
{
    fs::path p = std::string(root) + device_path;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void write(const char* device_path, const std::string& text)
{
    write(device_path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void remove(const char* device_path)
{
    std::error_code ignored;
    fs::remove_all(std::string(root) + device_path, ignored);
}

} // namespace fuzz
