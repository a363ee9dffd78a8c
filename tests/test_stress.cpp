// Many threads driving the library at once: no crash, no data race (the
// ThreadSanitizer build runs this too), only specified results, and every
// driver file left holding a value that some call wrote; and calibration
// reloads beside requests, each reader taking one whole calibration.
#include <atomic>
#include <cstdio>
#include <cstring>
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

namespace {

// The record's fields as the key table places them, compared byte for byte.
bool same_field(const struct flashledcalc_params& a, const struct flashledcalc_params& b, const calcparam_key& k)
{
    const char* pa = reinterpret_cast<const char*>(&a) + k.offset;
    const char* pb = reinterpret_cast<const char*>(&b) + k.offset;
    return std::memcmp(pa, pb, k.bits / 8) == 0;
}

bool same_record(const struct flashledcalc_params& a, const struct flashledcalc_params& b)
{
    for (const calcparam_key& k : CALCPARAM_KEYS)
        if (k.offset != CALCPARAM_KEY_OUTSIDE_RECORD && !same_field(a, b, k))
            return false;
    return true;
}

// The default calibration with every value moved by about 2 %, at least by
// 1; debug_log stays 0, and vf_factory is the factory file's in both.
std::string moved_calibration()
{
    std::string text;
    for (const auto& [k, v] : Phone().calibration) {
        long long n = std::stoll(v);
        long long step = (n < 0 ? -n : n) / 50;
        text += k + " = " + (k == "debug_log" ? v : std::to_string(n + (step != 0 ? step : 1))) + "\n";
    }
    return text;
}

std::string calibration_text(const Phone& phone)
{
    std::string text;
    for (const auto& [k, v] : phone.calibration)
        text += k + " = " + v + "\n";
    return text;
}

} // namespace

// calcparam_init() called again while requests run: each request, and each
// copy of the record, sees the first calibration or the second whole, and
// never a mix of the two (every field but two differs between them, so a
// record rewritten in place while it is copied shows).
TEST(Stress, ReloadsBesideRequests)
{
    constexpr int READERS = 6;
    constexpr int RELOADERS = 2;
    constexpr int RELOADS = 200;
    Phone phone;
    const std::string texts[2] = {calibration_text(phone), moved_calibration()};
    run_loaded(phone, [&](const Lib& lib) {
        // Each calibration's record and answers, taken one at a time.
        struct answers {
            struct flashledcalc_params record;
            uint64_t indicator;
            uint64_t flash;
            uint64_t torch;
        } expected[2] = {};
        for (int i = 1; i >= 0; --i) {
            phone.write(CONFIG, texts[i]);
            lib.calcparam_init();
            answers& a = expected[i];
            ASSERT_EQ(lib.flashledcalc_get_params(&a.record), 0);
            ASSERT_EQ(lib.flashledcalc_get_indicator_level(&a.indicator), 0);
            uint16_t used = 0;
            ASSERT_EQ(lib.glintbeacon_flash_get_availablecurrent_time(95, 0, &a.flash, &used), 0);
            ASSERT_EQ(lib.glintbeacon_torch_get_availablecurrent_time(3000, &a.torch, &used), 0);
        }
        for (const calcparam_key& k : CALCPARAM_KEYS) {
            SCOPED_TRACE(k.name);
            bool kept = std::strcmp(k.name, "vf_factory") == 0 || std::strcmp(k.name, "debug_log") == 0;
            if (k.offset != CALCPARAM_KEY_OUTSIDE_RECORD) {
                ASSERT_EQ(same_field(expected[0].record, expected[1].record, k), kept);
            }
        }
        ASSERT_NE(expected[0].indicator, expected[1].indicator);
        ASSERT_NE(expected[0].flash, expected[1].flash);
        ASSERT_NE(expected[0].torch, expected[1].torch);

        std::atomic<int> started{0};
        std::atomic<bool> reloading{true};
        std::atomic<int> mixed{0};
        std::atomic<int> failed{0};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int id = 0; id < READERS; ++id) {
            readers.emplace_back([&, id] {
                ++started;
                long n = 0;
                while (reloading.load()) {
                    ++n;
                    uint64_t value = 0;
                    uint16_t used = 0;
                    switch ((id + n) % 4) {
                    case 0: {
                        struct flashledcalc_params p = {};
                        if (lib.flashledcalc_get_params(&p) != 0)
                            ++failed;
                        else if (!same_record(p, expected[0].record) && !same_record(p, expected[1].record))
                            ++mixed;
                        break;
                    }
                    case 1:
                        if (lib.glintbeacon_flash_get_availablecurrent_time(95, 0, &value, &used) != 0)
                            ++failed;
                        else if (value != expected[0].flash && value != expected[1].flash)
                            ++mixed;
                        break;
                    case 2:
                        if (lib.glintbeacon_torch_get_availablecurrent_time(3000, &value, &used) != 0)
                            ++failed;
                        else if (value != expected[0].torch && value != expected[1].torch)
                            ++mixed;
                        break;
                    case 3:
                        if (lib.flashledcalc_get_indicator_level(&value) != 0 || lib.isdebug() != 0)
                            ++failed;
                        else if (value != expected[0].indicator && value != expected[1].indicator)
                            ++mixed;
                        break;
                    }
                }
                reads += n;
            });
        }
        std::vector<std::thread> reloaders;
        for (int id = 0; id < RELOADERS; ++id) {
            reloaders.emplace_back([&, id] {
                while (started.load() < READERS)
                    std::this_thread::yield();
                // Each load reads one whole file: a new one is renamed into
                // place, from outside the phone as the fixture changes files.
                const std::string work = phone.stored(CONFIG) + ".new" + std::to_string(id);
                for (int i = 0; i < RELOADS; ++i) {
                    const std::string& text = texts[(id + i) % 2];
                    FILE* f = std::fopen(work.c_str(), "w");
                    ASSERT_NE(f, nullptr);
                    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
                    ASSERT_EQ(std::fclose(f), 0);
                    ASSERT_EQ(std::rename(work.c_str(), phone.stored(CONFIG).c_str()), 0);
                    lib.calcparam_init();
                }
            });
        }
        for (std::thread& t : reloaders)
            t.join();
        reloading = false;
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(mixed.load(), 0);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_GT(reads.load(), 0);
        struct flashledcalc_params last = {};
        ASSERT_EQ(lib.flashledcalc_get_params(&last), 0);
        EXPECT_TRUE(same_record(last, expected[0].record) || same_record(last, expected[1].record));
    });
}
