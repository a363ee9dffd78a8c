// Many threads driving the library at once: no crash, no data race (the
// ThreadSanitizer build runs this too), only specified results, and every
// driver file left holding a value that some call wrote.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

TEST(Stress, ConcurrentRequestsSequencesAndSwitches)
{
    constexpr int THREADS = 8;
    constexpr int ITERATIONS = 150;
    Phone phone;
    // Currents whose codes all have two digits, so that one write always
    // replaces another whole in a plain file.
    run_loaded(phone, [&](const Lib& lib) {
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        for (int id = 0; id < THREADS; ++id) {
            threads.emplace_back([&, id] {
                for (int i = 0; i < ITERATIONS; ++i) {
                    uint64_t current = 0;
                    uint16_t used = 0;
                    int32_t r = 0;
                    switch ((id + i) % 6) {
                    case 0:
                        r = lib.glintbeacon_flash_get_availablecurrent_time(static_cast<uint16_t>(i * 7), i & 1, &current, &used);
                        if (r == 0 && current < 250000)
                            ++unexpected;
                        break;
                    case 1:
                        r = lib.glintbeacon_torch_get_availablecurrent_time(static_cast<uint16_t>(i * 31), &current, &used);
                        if (r == 0 && current < 100000)
                            ++unexpected;
                        break;
                    case 2:
                        r = lib.glintbeacon_torch_set_current(i & 1 ? 412500 : 400000) | lib.glintbeacon_torch_turnon();
                        if (r == 2)
                            r = 0; // refused while forced off
                        break;
                    case 3:
                        r = lib.glintbeacon_flash_set_current(i & 1 ? 1012500 : 1000000) |
                            lib.glintbeacon_flash_trigger() | lib.glintbeacon_flash_stop();
                        break;
                    case 4:
                        r = lib.glintbeacon_force_turning_off_torch(i & 1);
                        break;
                    case 5:
                        r = lib.glintbeacon_flash_enable_synchronization() | lib.glintbeacon_vr_torch_turnoff();
                        break;
                    }
                    if (r != 0)
                        ++unexpected;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_TRUE(std::set<std::string>({"15", "40", "39"}).count(phone.read(CURRENT1)) == 1) << phone.read(CURRENT1);
        EXPECT_TRUE(std::set<std::string>({"15", "39"}).count(phone.read(CURRENT2)) == 1) << phone.read(CURRENT2);
        EXPECT_TRUE(std::set<std::string>({"0", "1", "2"}).count(phone.read(MODE)) == 1) << phone.read(MODE);
        EXPECT_TRUE(std::set<std::string>({"0", "1"}).count(phone.read(STROBE)) == 1) << phone.read(STROBE);
        EXPECT_TRUE(std::set<std::string>({"0", "1"}).count(phone.read(FORCE_OFF)) == 1) << phone.read(FORCE_OFF);
    });
}
