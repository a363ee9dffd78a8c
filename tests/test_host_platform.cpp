// The host platform layer: the file-backed property store, the rooting of
// device paths under GLINTBEACON_ROOT, and the library's exported symbols.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <cutils/properties.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

namespace {

// The property store reads GLINTBEACON_ROOT on every call.
struct PropertyStore : ::testing::Test {
    Phone phone;
    void SetUp() override { setenv("GLINTBEACON_ROOT", phone.root.c_str(), 1); }
    void TearDown() override { unsetenv("GLINTBEACON_ROOT"); }
    std::string get(const char* name, const char* fallback, int* result)
    {
        char value[PROPERTY_VALUE_MAX];
        std::memset(value, 'x', sizeof value);
        *result = property_get(name, value, fallback);
        return value;
    }
};

} // namespace

TEST_F(PropertyStore, SetStoresTheValueAsTheWholeFile)
{
    EXPECT_EQ(property_set("a.b", "1"), 0);
    EXPECT_EQ(phone.read("/properties/a.b"), "1");
    EXPECT_EQ(property_set("a.b", " two\n"), 0);
    EXPECT_EQ(phone.read("/properties/a.b"), " two\n");
    // Nothing but the property's own file is left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(phone.path("/properties"))) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(PropertyStore, SetRefusals)
{
    EXPECT_EQ(property_set("v", std::string(91, 'v').c_str()), 0);
    EXPECT_EQ(property_set("v", std::string(92, 'v').c_str()), -1);
    EXPECT_EQ(phone.read("/properties/v"), std::string(91, 'v'));
    EXPECT_EQ(property_set("", "1"), -1);
    EXPECT_EQ(property_set("a/b", "1"), -1);
    phone.remove("/properties");
    EXPECT_EQ(property_set("v", "1"), -1);
    phone.write("/properties", "a file, not a directory");
    EXPECT_EQ(property_set("v", "1"), -1);
}

TEST_F(PropertyStore, GetCases)
{
    int result = 0;
    EXPECT_EQ(get("unset", "0", &result), "0");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(get("unset", "", &result), "");
    EXPECT_EQ(result, 0);
    phone.write("/properties/empty", "");
    EXPECT_EQ(get("empty", "dflt", &result), "dflt");
    EXPECT_EQ(result, 4);
    phone.write("/properties/p", "1\n");
    EXPECT_EQ(get("p", "0", &result), "1\n"); // nothing stripped
    EXPECT_EQ(result, 2);
    phone.write("/properties/long", std::string(200, 'l'));
    EXPECT_EQ(get("long", "0", &result), std::string(91, 'l'));
    EXPECT_EQ(result, 91);
    phone.make_dir("/properties/dir");
    EXPECT_EQ(get("dir", "0", &result), "");
    EXPECT_EQ(result, -1);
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

extern "C" int glintbeacon_header_is_c(void);

TEST(Exports, HeaderCompilesAsC)
{
    EXPECT_EQ(glintbeacon_header_is_c(), 3);
}
