/*
 * Builds a throwaway phone directory from the default profile, adds the device and property files,
 * and points GLINTBEACON_ROOT at it. An early constructor does all of this and fills the two
 * variables that the accessors later report. An exit handler deletes the tree.
 */
#include "phone.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <android/log.h>
#include <sys/vfs.h>

namespace fs = std::filesystem;

namespace {

// Plain storage: no constructor of its own can run after make_phone and wipe the path.
char root[128];
bool tmpfs;

void silent(const struct __android_logger_data*, const char*) {}

void put(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs before the library's constructor, which reads GLINTBEACON_ROOT.
__attribute__((constructor(101))) void make_phone()
{
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::snprintf(root, sizeof root, "%s/glintbeacon-bench-XXXXXX", base);
    if (mkdtemp(root) == nullptr)
        std::abort();
    struct statfs st;
    tmpfs = statfs(root, &st) == 0 && st.f_type == 0x01021994; // TMPFS_MAGIC
    fs::copy(fs::path(GB_PROFILES_DIR) / "default", root, fs::copy_options::recursive);
    std::string dev = std::string(root) + "/sys/class/misc/pmi8994-flash/device/";
    // Created up front because the floor benchmarks open these files without creating them.
    for (const char* f : {"current1", "current2", "mode", "strobe", "flash_timer", "fault_status"})
        put(dev + f, "0");
    put(std::string(root) + "/properties/libglintbeacon.force_off", "0");
    setenv("GLINTBEACON_ROOT", root, 1);
    __android_log_set_logger(silent);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
}

} // namespace

namespace bench {
const std::string& phone_root()
{
    // Built on the first call, from the path make_phone left.
    static const std::string r = root;
    return r;
}
bool phone_on_tmpfs() { return tmpfs; }
} // namespace bench
