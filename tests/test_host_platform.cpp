// The host platform layer: the file-backed property store, the rooting of
// device paths under GLINTBEACON_ROOT, and the library's exported symbols.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cutils/properties.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"
#include "system_interfaces/device_root.h"

using namespace gbtest;

namespace {

// The store reads GLINTBEACON_ROOT once, at its first call: each case runs
// in a child process of its own (the library loaded beside it) so that its
// phone is the one the store sees.
void run_store(const Phone& phone, const std::function<void()>& body)
{
    run_loaded(phone, [&](const Lib&) { body(); });
}

std::string get(const char* name, const char* fallback, int* result)
{
    char value[PROPERTY_VALUE_MAX];
    std::memset(value, 'x', sizeof value);
    *result = property_get(name, value, fallback);
    return value;
}

} // namespace

TEST(PropertyStore, SetStoresTheValueAsTheWholeFileReadableByEveryone)
{
    Phone phone;
    run_store(phone, [&] {
        // Whatever the creating process's umask, other users can read it.
        umask(077);
        EXPECT_EQ(property_set("a.b", "1"), 0);
        EXPECT_EQ(phone.read("/properties/a.b"), "1");
        EXPECT_EQ(property_set("a.b", " two\n"), 0);
        EXPECT_EQ(phone.read("/properties/a.b"), " two\n");
        auto perms = std::filesystem::status(phone.path("/properties/a.b")).permissions();
        EXPECT_EQ(perms, std::filesystem::perms(0644));
        // Nothing but the property's own file is left behind.
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(phone.path("/properties"))) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, 1);
    });
}

TEST(PropertyStore, SetRefusalsAndClearing)
{
    Phone phone;
    run_store(phone, [&] {
        int result = 0;
        EXPECT_EQ(property_set("v", std::string(91, 'v').c_str()), 0);
        EXPECT_EQ(property_set("v", std::string(92, 'v').c_str()), -1);
        EXPECT_EQ(phone.read("/properties/v"), std::string(91, 'v'));
        EXPECT_EQ(property_set("", "1"), -1);
        EXPECT_EQ(property_set(nullptr, "1"), -1);
        EXPECT_EQ(property_set("a/b", "1"), -1);
        // No value clears the property: a fetch gives the default again.
        EXPECT_EQ(property_set("v", nullptr), 0);
        EXPECT_EQ(get("v", "dflt", &result), "dflt");
        EXPECT_EQ(result, 4);
        EXPECT_EQ(property_set("never.set", nullptr), 0);
        EXPECT_EQ(get("never.set", "0", &result), "0");
        phone.remove("/properties");
        EXPECT_EQ(property_set("v", "1"), -1);
        EXPECT_EQ(property_set("v", nullptr), -1);
        phone.write("/properties", "a file, not a directory");
        EXPECT_EQ(property_set("v", "1"), -1);
    });
}

// libcutils answers any key it cannot find with the default: so does the
// store for a key it refuses, which set() refuses too.
TEST(PropertyStore, RefusedKeysGiveTheDefault)
{
    const std::string longest(GLINTBEACON_HOST_PROPERTY_KEY_MAX, 'k');
    const std::string too_long = longest + "k";
    const std::string far_too_long(5000, 'k');
    Phone phone;
    phone.write("/p", "beside the store, not in it");
    run_store(phone, [&] {
        for (const char* key : {static_cast<const char*>(nullptr), "", ".", "..", ".hidden", "/", "a/b", "../p",
                                too_long.c_str(), far_too_long.c_str()}) {
            SCOPED_TRACE(key == nullptr ? "(null)" : std::string(key).substr(0, 40));
            int result = 0;
            EXPECT_EQ(get(key, "dflt", &result), "dflt");
            EXPECT_EQ(result, 4);
            EXPECT_EQ(get(key, nullptr, &result), "");
            EXPECT_EQ(result, 0);
            EXPECT_EQ(property_set(key, "1"), -1);
        }
        // The longest key is an ordinary one.
        int result = 0;
        EXPECT_EQ(property_set(longest.c_str(), "v"), 0);
        EXPECT_EQ(get(longest.c_str(), "0", &result), "v");
        EXPECT_EQ(result, 1);
    });
}

TEST(PropertyStore, GetCases)
{
    struct Case {
        const char* name;
        std::function<void(const Phone&)> setup; // of the property "p"
        const char* fallback;
        std::string value;
        int result;
    };
    const Case cases[] = {
        {"unset", [](const Phone&) {}, "0", "0", 1},
        {"unset, empty default", [](const Phone&) {}, "", "", 0},
        {"unset, no default", [](const Phone&) {}, nullptr, "", 0},
        {"empty", [](const Phone& p) { p.write("/properties/p", ""); }, "dflt", "dflt", 4},
        {"nothing stripped", [](const Phone& p) { p.write("/properties/p", "1\n"); }, "0", "1\n", 2},
        {"cut to its maximum", [](const Phone& p) { p.write("/properties/p", std::string(200, 'l')); }, "0",
         std::string(91, 'l'), 91},
        // Present but unreadable; a FIFO does not block.
        {"directory", [](const Phone& p) { p.make_dir("/properties/p"); }, "0", "", -1},
        {"FIFO", [](const Phone& p) { p.make_fifo("/properties/p"); }, "0", "", -1},
        // Its writer stays open until the case's process ends.
        {"FIFO holding a value",
         [](const Phone& p) {
             p.make_fifo("/properties/p");
             int writer = open(p.path("/properties/p").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_EQ(write(writer, "1", 1), 1);
         },
         "0", "", -1},
        {"device", [](const Phone& p) { p.make_device("/properties/p"); }, "0", "", -1},
        {"socket", [](const Phone& p) { p.make_socket("/properties/p"); }, "0", "", -1},
    };
    Phone phone;
    run_store(phone, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            phone.remove("/properties/p");
            c.setup(phone);
            int result = 0;
            EXPECT_EQ(get("p", c.fallback, &result), c.value);
            EXPECT_EQ(result, c.result);
        }
    });
}

// The one rule by which the library, the property stand-in and the host
// sysfs interposer find the simulated phone.
TEST(Rooting, TheRule)
{
    const std::string deep_cwd = "/" + std::string(3998, 'c'); // 3999 bytes
    const std::string longest_abs = "/" + std::string(PATH_MAX - 2, 'a'); // with its end, PATH_MAX bytes
    const std::string past_abs = longest_abs + "a";
    const std::string longest_rel(PATH_MAX - 4001, 'r'); // joined to deep_cwd: PATH_MAX bytes with the end
    const std::string past_rel = longest_rel + "r";
    struct Case {
        const char* name;
        const char* value;
        const char* cwd; // nullptr: cannot be named, for the reason cwd_error
        int cwd_error;
        device_root_kind kind;
        std::string dir; // dir: the root; unusable: "" and error
        int error;
    };
    const Case cases[] = {
        {"unset", nullptr, "/w", 0, device_root_kind::none, "", 0},
        {"empty", "", "/w", 0, device_root_kind::none, "", 0},
        {"empty, working directory unknown", "", nullptr, ENOENT, device_root_kind::none, "", 0},
        {"absolute, as written", "/phone", "/w", 0, device_root_kind::dir, "/phone", 0},
        {"absolute, trailing slash kept", "/phone/", "/w", 0, device_root_kind::dir, "/phone/", 0},
        {"absolute needs no working directory", "/phone", nullptr, ENOENT, device_root_kind::dir, "/phone", 0},
        {"relative, joined", "phone", "/w", 0, device_root_kind::dir, "/w/phone", 0},
        {"relative, in /", "phone", "/", 0, device_root_kind::dir, "/phone", 0},
        {"relative, dots kept as written", "./a/../phone", "/w", 0, device_root_kind::dir, "/w/./a/../phone", 0},
        {"relative, working directory removed", "phone", nullptr, ENOENT, device_root_kind::unusable, "", ENOENT},
        {"relative, working directory too long to name", "phone", nullptr, ERANGE, device_root_kind::unusable, "",
         ENAMETOOLONG},
        {"absolute, longest that fits", longest_abs.c_str(), "/w", 0, device_root_kind::dir, longest_abs, 0},
        {"absolute, one past it", past_abs.c_str(), "/w", 0, device_root_kind::unusable, "", ENAMETOOLONG},
        {"relative, joined to the longest that fits", longest_rel.c_str(), deep_cwd.c_str(), 0, device_root_kind::dir,
         deep_cwd + "/" + longest_rel, 0},
        {"relative, joined one past it", past_rel.c_str(), deep_cwd.c_str(), 0,
         device_root_kind::unusable, "", ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_root root = device_root_rule(c.value, c.cwd, c.cwd_error);
        EXPECT_EQ(static_cast<int>(root.kind), static_cast<int>(c.kind));
        EXPECT_EQ(root.dir, c.dir);
        EXPECT_EQ(root.len, c.dir.size());
        if (c.kind == device_root_kind::unusable) {
            EXPECT_EQ(root.error, c.error);
        }
    }
}

TEST(Rooting, JoinAndItsFailures)
{
    char buf[16];
    device_root none = device_root_rule(nullptr, "/w", 0);
    const char* path = "/sys/x";
    EXPECT_EQ(device_root_join(none, path, buf, sizeof buf), path); // the path itself, not a copy

    device_root dir = device_root_rule("/phone", "/w", 0);
    ASSERT_STREQ(device_root_join(dir, "/a//b", buf, sizeof buf), "/phone/a//b");
    EXPECT_STREQ(device_root_join(dir, "/12345678", buf, sizeof buf), "/phone/12345678"); // 15 bytes and the end
    errno = 0;
    EXPECT_EQ(device_root_join(dir, "/123456789", buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    device_root unusable = device_root_rule("phone", nullptr, ENOENT);
    errno = 0;
    EXPECT_EQ(device_root_join(unusable, path, buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Rooting, DevicePathsAreJoinedToTheRootAndLoggedAsGiven)
{
    Phone phone;
    phone.write("/some/value", "42\n");
    run_loaded(phone, [&](const Lib& lib) {
        int64_t v = 0;
        EXPECT_EQ(lib.sysfs_read_value("/some/value", &v), 0);
        EXPECT_EQ(v, 42);
        // The double slash of the driver's paths is kept as written.
        EXPECT_EQ(lib.sysfs_write_value("/some//written", 5), -1);
        phone.write("/some/written", "");
        EXPECT_EQ(lib.sysfs_write_value("/some//written", 5), 0);
        EXPECT_EQ(phone.read("/some/written"), "5");
        log_clear();
        EXPECT_EQ(lib.sysfs_read_value("/not/there", &v), -1);
        EXPECT_EQ(log_lines(), std::vector<LogLine>{E("sysfs_interface.cpp sysfs_read_value:unable open file /not/there\n")});
    });
}

TEST(Rooting, JoinedPathThatDoesNotFitIsAnOpenFailure)
{
    Phone phone;
    // A valid directory name so long that no device path fits after it.
    phone.root_env = phone.root + std::string(4096 - phone.root.size() - 8, '/');
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_THAT(load_lines().front().text, ::testing::HasSubstr("Failed to open config file"));
        log_clear();
        EXPECT_EQ(lib.sysfs_write_value("/sys/x", 1), -1);
        EXPECT_EQ(log_lines(), std::vector<LogLine>{E("sysfs_interface.cpp sysfs_write_value:unable open file /sys/x\n")});
        char buf[8];
        EXPECT_EQ(lib.sysfs_read_string("/x", buf, sizeof buf), -1);
    });
}

// A relative root is fixed at its first use, in the library and in the
// property store alike: a later chdir moves neither the driver files nor
// the force-off switch.
TEST(Rooting, RelativeRootIsTakenFromTheWorkingDirectoryOfItsFirstUse)
{
    Phone phone;
    // Loaded beside the phone, which it names by its bare directory name.
    phone.load_dir = std::filesystem::path(phone.root).parent_path().string();
    phone.root_env = std::filesystem::path(phone.root).filename().string();
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 0); // the store's first use
        ASSERT_EQ(chdir("/"), 0);
        phone.clear_driver_files();
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 0);
        EXPECT_EQ(phone.read(MODE), "2");
        int64_t v = 0;
        EXPECT_EQ(lib.sysfs_read_value(FAULT_STATUS, &v), 0);
        EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(1), 0);
        EXPECT_EQ(phone.read(FORCE_OFF), "1");
        EXPECT_EQ(phone.read(MODE), "0");
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 2);
    });
}

// Both read GLINTBEACON_ROOT once: changing it afterwards sends neither the
// lights nor the switch to another phone.
TEST(Rooting, RootChangedAfterItsFirstUseChangesNothing)
{
    Phone phone;
    Phone other;
    run_loaded(phone, [&](const Lib& lib) {
        EXPECT_EQ(lib.glintbeacon_is_force_turning_off_torch(), 0);
        setenv("GLINTBEACON_ROOT", other.root.c_str(), 1);
        EXPECT_EQ(lib.glintbeacon_force_turning_off_torch(1), 0);
        EXPECT_EQ(phone.read(FORCE_OFF), "1");
        EXPECT_EQ(phone.read(MODE), "0");
        EXPECT_FALSE(other.exists(FORCE_OFF));
        EXPECT_EQ(other.read(MODE), "");
        EXPECT_EQ(lib.glintbeacon_torch_turnon(), 2);
    });
}

TEST(Exports, ExactlyTheListedFunctionsAreExported)
{
    std::string command = std::string(GB_NM) + " -D --defined-only " + GB_LIBRARY_PATH;
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char type = 0;
        char name[400];
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2)
            exported.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    std::vector<std::string> names = exported_function_names();
    EXPECT_EQ(exported, std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(exported.size(), 65u);
}

extern "C" std::size_t glintbeacon_c_params_size(void);
extern "C" const struct calcparam_key* glintbeacon_c_keys(void);
extern "C" int glintbeacon_c_exported_function_count(void);

// A C caller sees the record and the constants exactly as C++ does.
TEST(Exports, HeadersCompileAsCToTheSameLayoutAndTables)
{
    EXPECT_EQ(glintbeacon_c_params_size(), sizeof(struct flashledcalc_params));
    EXPECT_EQ(glintbeacon_c_exported_function_count(), GLINTBEACON_EXPORTED_FUNCTION_COUNT);
    const struct calcparam_key* c = glintbeacon_c_keys();
    for (int i = 0; i < CALCPARAM_KEY_COUNT; ++i) {
        const calcparam_key& k = CALCPARAM_KEYS[i];
        SCOPED_TRACE(k.name);
        EXPECT_STREQ(c[i].name, k.name);
        EXPECT_EQ(c[i].offset, k.offset);
        EXPECT_EQ(c[i].bits, k.bits);
        EXPECT_EQ(c[i].parse_signed, k.parse_signed);
        EXPECT_EQ(c[i].held_signed, k.held_signed);
        EXPECT_EQ(c[i].flag, k.flag);
    }
}
