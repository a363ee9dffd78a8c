// --json: every outcome is one object of the documented schema.
#include <gtest/gtest.h>

#include "runner.h"

using namespace tooltest;

TEST(ToolJson, UsageErrorsAreObjectsToo)
{
    int status = 0;
    json j = run_json({"avail", "flash", "--duration", "0x20"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["status"], 2);
    EXPECT_EQ(j["command"], "avail");
    EXPECT_TRUE(j["error"].is_string());
    j = run_json({"nonsense"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(j["command"].is_null());
}
