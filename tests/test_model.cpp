// The LED current limit model: resistance, allowed drop, forward voltage,
// driver current and the two halving searches.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loaded.h"

using namespace gbtest;

namespace {

constexpr const char C[] = "flashled_calc.cpp flashledcalc_if_led_max: ";

// The record of the worked example: a flat 3000 mV forward voltage, 80 %
// efficiency, no duration term, the whole drop allowed.
struct flashledcalc_params worked_example()
{
    struct flashledcalc_params p = {};
    p.v_batt_min = 3400;
    p.ratio_vdrop_normal = 100;
    p.ratio_vdrop_torch = 100;
    p.ratio_vdrop_high = 100;
    p.c_vf[2] = 3000000;
    p.vf_factory = 3000;
    p.vf_ref = 3000;
    p.t_ref = 25;
    p.eff_h = 80;
    p.eff_l = 80;
    p.max_if_flash = 1500000;
    p.max_if_torch_3a = 300000;
    p.i_batt_max_high = UINT64_MAX / 2;
    p.i_batt_max_torch = UINT64_MAX / 2;
    return p;
}

// The model's result at the worked example's battery state.
uint64_t led_max(const Lib& lib, const struct flashledcalc_params& p, uint8_t mode, int16_t t_batt = 25,
                 uint64_t i_batt = 0)
{
    return lib.flashledcalc_if_led_max(t_batt, 3800, i_batt, 300, 100, mode, &p);
}

void run_model(const std::function<void(const Lib&)>& body, const char* debug_log = "0")
{
    Phone phone;
    phone.set("debug_log", debug_log);
    run_loaded(phone, body, Build::testable);
}

} // namespace

TEST(Model, WorkedExampleTrialByTrial)
{
    run_model(
        [](const Lib& lib) {
            const struct flashledcalc_params p = worked_example();
            EXPECT_EQ(lib.flashledcalc_rtotal(300, 25, &p), 300);
            EXPECT_EQ(lib.flashledcalc_vdrop_max(3800, 100, p.c_vdrop, p.v_batt_min), 400);
            struct Trial {
                uint64_t candidate;
                uint64_t i_drv;
                uint16_t vdrop_est;
            };
            const Trial trials[] = {
                {1500000, 1654387, 496}, // the starting maximum
                {750000, 827175, 248},   {1125000, 1240800, 372}, {1312500, 1447575, 434},
                {1218750, 1344187, 403}, {1171875, 1292475, 387}, {1195312, 1318350, 395},
                {1207030, 1331250, 399}, {1212889, 1337737, 401},
            };
            // The model's own vdrop_est of a candidate: a torch starting from
            // it, with all of the allowed drop to spare (drop limit 1020) and
            // no battery limit, keeps it and shows its values on the debug line.
            struct flashledcalc_params one = p;
            one.ratio_vdrop_torch = 255;
            for (const Trial& t : trials) {
                SCOPED_TRACE(t.candidate);
                EXPECT_EQ(lib.flashledcalc_vf(25, t.candidate, p.c_vf, p.c_vf_t, p.t_ref, p.vf_ref, p.vf_factory), 3000);
                EXPECT_EQ(lib.flashledcalc_i_drv(25, 3800, t.candidate, 100, &p), t.i_drv);
                one.max_if_torch_3a = t.candidate;
                log_clear();
                EXPECT_EQ(led_max(lib, one, FLASHLEDCALC_MODE_TORCH), t.candidate);
                ASSERT_FALSE(log_lines().empty());
                EXPECT_EQ(log_lines().front(), D(std::string(C) + "rtotal = 300, vdrop_max = 400, i_drv = " +
                                                 std::to_string(t.i_drv) + ", vdrop_est = " +
                                                 std::to_string(t.vdrop_est)));
            }
            log_clear();
            EXPECT_EQ(led_max(lib, p, FLASHLEDCALC_MODE_FLASH), 1207030u);
            // The debug line shows the last trial's values, not the result's.
            EXPECT_EQ(log_lines(), (std::vector<LogLine>{
                                       D(std::string(C) + "rtotal = 300, vdrop_max = 400, i_drv = 1337737, vdrop_est = 401"),
                                       D(std::string(C) + "if_led_max = 1207030"),
                                   }));
        },
        "1");
}

TEST(Model, ShareMaximumAndBatteryLimitByModeAndTemperature)
{
    run_model([](const Lib& lib) {
        // With no driver current every check passes, so the result shows
        // the starting maximum, or 0 when the battery check has no allowance.
        struct flashledcalc_params flat = worked_example();
        flat.eff_h = 0;
        flat.eff_l = 0;
        flat.i_batt_max_high = 2500000;
        flat.i_batt_max_torch = 1500000;
        struct Case {
            uint8_t mode;
            int16_t t_batt;
            uint64_t i_batt;
            uint64_t expected;
        };
        const Case cases[] = {
            {FLASHLEDCALC_MODE_FLASH, 59, UINT64_MAX, 1500000},        // no battery check below 60 C
            {FLASHLEDCALC_MODE_FLASH_REDEYE, 59, UINT64_MAX, 1500000},
            {FLASHLEDCALC_MODE_FLASH, -40, UINT64_MAX, 1500000},
            {FLASHLEDCALC_MODE_FLASH, 60, 2499999, 300000},            // max_if_torch_3a, i_batt_max_high
            {FLASHLEDCALC_MODE_FLASH_REDEYE, 60, 2499999, 300000},
            {FLASHLEDCALC_MODE_FLASH, 60, 2500000, 0},                 // at its limit: no allowance
            {FLASHLEDCALC_MODE_FLASH, 60, UINT64_MAX, 0},
            {FLASHLEDCALC_MODE_TORCH, -20, 1499999, 300000},           // i_batt_max_torch at any temperature
            {FLASHLEDCALC_MODE_TORCH, 80, 1500000, 0},
            {FLASHLEDCALC_MODE_TORCH, 25, 2000000, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " t " << c.t_batt << " i " << c.i_batt);
            EXPECT_EQ(led_max(lib, flat, c.mode, c.t_batt, c.i_batt), c.expected);
        }
        // The share: ratio_vdrop_high from 60 C, ratio_vdrop_normal below.
        struct flashledcalc_params hot = worked_example();
        hot.max_if_torch_3a = 1500000;
        hot.ratio_vdrop_high = 50;
        EXPECT_EQ(led_max(lib, hot, FLASHLEDCALC_MODE_FLASH, 60), 603514u);
        EXPECT_EQ(led_max(lib, hot, FLASHLEDCALC_MODE_FLASH, 59), 1207030u);
    });
}

TEST(Model, EqualityBoundaries)
{
    run_model([](const Lib& lib) {
        struct flashledcalc_params p = worked_example();
        // vdrop_est equal to the drop limit at the maximum keeps the maximum...
        p.max_if_flash = 1209000;
        EXPECT_EQ(led_max(lib, p, FLASHLEDCALC_MODE_FLASH), 1209000u);
        // ...but the same candidate inside the search fails.
        p.max_if_flash = 2418000;
        EXPECT_EQ(led_max(lib, p, FLASHLEDCALC_MODE_FLASH), 1199553u);

        // i_drv at the maximum equal to the headroom does not pass.
        struct flashledcalc_params t = worked_example();
        t.i_batt_max_torch = 330862 + 1000; // i_drv at 300 000 uA is 330 862
        EXPECT_EQ(led_max(lib, t, FLASHLEDCALC_MODE_TORCH, 25, 999), 300000u);
        EXPECT_EQ(led_max(lib, t, FLASHLEDCALC_MODE_TORCH, 25, 1000), 299411u);
    });
}

TEST(Model, VoltageCheckUsesTheNinthCandidatesDriverCurrent)
{
    run_model(
        [](const Lib& lib) {
            struct flashledcalc_params t = worked_example();
            t.max_if_torch_3a = 1500000;
            t.i_batt_max_torch = 1002000;
            t.ratio_vdrop_torch = 75; // drop limit 300
            // The battery search accepts 908 202 (vdrop_est 300), but its ninth
            // candidate, 911 131, failed with vdrop_est 301: the voltage check
            // is made with that one, so the voltage search runs.
            log_clear();
            EXPECT_EQ(led_max(lib, t, FLASHLEDCALC_MODE_TORCH), 904651u);
            EXPECT_EQ(log_lines().front(),
                      D(std::string(C) + "rtotal = 300, vdrop_max = 400, i_drv = 997762, vdrop_est = 299"));
        },
        "1");
}

TEST(Model, NothingToAfford)
{
    run_model(
        [](const Lib& lib) {
            struct flashledcalc_params p = worked_example();
            // Below v_batt_min, or at it without a duration term: no allowed drop, no debug line.
            EXPECT_EQ(lib.flashledcalc_if_led_max(25, 3399, 0, 300, 100, FLASHLEDCALC_MODE_FLASH, &p), 0u);
            EXPECT_EQ(lib.flashledcalc_if_led_max(25, 3400, 0, 300, 100, FLASHLEDCALC_MODE_FLASH, &p), 0u);
            EXPECT_THAT(log_lines(), ::testing::IsEmpty());
            // A zero starting maximum.
            p.max_if_flash = 0;
            EXPECT_EQ(led_max(lib, p, FLASHLEDCALC_MODE_FLASH), 0u);
            // Zero efficiencies: no driver current, the maximum stands.
            p = worked_example();
            p.eff_h = 0;
            p.eff_l = 0;
            EXPECT_EQ(lib.flashledcalc_i_drv(25, 3800, 1500000, 100, &p), 0u);
            EXPECT_EQ(led_max(lib, p, FLASHLEDCALC_MODE_FLASH), 1500000u);
            // A zero load voltage (the whole battery voltage allowed to drop)
            // gives no driver current either.
            p = worked_example();
            p.v_batt_min = 0;
            EXPECT_EQ(lib.flashledcalc_i_drv(25, 3800, 1500000, 100, &p), 0u);
        },
        "1");
}

TEST(Model, ResistanceAllowedDropAndForwardVoltage)
{
    run_model([](const Lib& lib) {
        struct flashledcalc_params p = {};
        p.t_rtotal_threshold = 10;
        p.rtotal_offset = -20;
        p.c_rtotal[0] = 200;
        p.c_rtotal[1] = -10000;
        p.c_rtotal[2] = 360000;
        EXPECT_EQ(lib.flashledcalc_rtotal(250, 10, &p), 230);  // at the threshold: r_batt + offset
        EXPECT_EQ(lib.flashledcalc_rtotal(250, 9, &p), 286);   // (16200 - 90000 + 360000) / 1000
        EXPECT_EQ(lib.flashledcalc_rtotal(250, -20, &p), 640);
        p.c_rtotal[0] = -1000;
        p.c_rtotal[1] = 0;
        p.c_rtotal[2] = 0;
        EXPECT_EQ(lib.flashledcalc_rtotal(250, -40, &p), 63936); // -1600 taken to 16 bits
        p.rtotal_offset = 1000;
        EXPECT_EQ(lib.flashledcalc_rtotal(65000, 30, &p), 464);  // 66 000 taken to 16 bits

        const int64_t vdrop[3] = {-500000, -100000, 2500};
        // 400 + ((-500000*1000)/1000*1000)/1e6 + (-100000*1000)/1e6 + 2 = 400 - 500 - 100 + 2 < 0
        EXPECT_EQ(lib.flashledcalc_vdrop_max(3800, 1000, vdrop, 3400), 0);
        EXPECT_EQ(lib.flashledcalc_vdrop_max(3800, 100, vdrop, 3400), 400 - 5 - 10 + 2);
        EXPECT_EQ(lib.flashledcalc_vdrop_max(3800, 0, vdrop, 3400), 402);
        const int64_t big[3] = {0, 0, 70000000};
        EXPECT_EQ(lib.flashledcalc_vdrop_max(3800, 0, big, 3400), (400 + 70000) % 65536);

        // The square coefficient is cut to thousands first; temperature against t_ref.
        const int64_t vf[3] = {-100999, 800000, 2800000};
        EXPECT_EQ(lib.flashledcalc_vf(25, 1000000, vf, 0, 25, 3100, 3100), 3500); // 2800 + 800 - 100
        EXPECT_EQ(lib.flashledcalc_vf(35, 1000000, vf, -2000, 25, 3100, 3132), 3500 + 32 - 20);
        EXPECT_EQ(lib.flashledcalc_vf(-10, 999, vf, -2000, 25, 3100, 3100), 2800 + 70);
        // A unit far below its reference wraps below zero to 16 bits.
        EXPECT_EQ(lib.flashledcalc_vf(25, 0, vf, 0, 25, 3100, 0), 65536 + 2800 - 3100);
    });
}

TEST(Model, ExtremeCalibrationsStayDefined)
{
    run_model([](const Lib& lib) {
        struct flashledcalc_params p = {};
        for (int64_t& c : p.c_rtotal)
            c = INT64_MIN;
        for (int64_t& c : p.c_vdrop)
            c = INT64_MAX;
        for (int64_t& c : p.c_vf)
            c = INT64_MIN;
        p.c_vf_t = INT64_MAX;
        p.t_rtotal_threshold = INT16_MAX;
        p.eff_h = p.eff_l = 1;
        p.ratio_vdrop_normal = p.ratio_vdrop_torch = p.ratio_vdrop_high = 255;
        p.max_if_flash = 1500000;
        p.max_if_torch_3a = 300000;
        p.i_batt_max_high = p.i_batt_max_torch = UINT64_MAX;
        p.drv_eff_threshold = UINT64_MAX;
        // Every product wraps without undefined behaviour, and the result
        // never exceeds the maximum the search starts from.
        for (uint8_t mode : {0, 1, 2}) {
            for (int t : {-32768, -1, 0, 59, 60, 32767}) {
                SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " t " << t);
                uint64_t start = mode != FLASHLEDCALC_MODE_TORCH && t < 60 ? p.max_if_flash : p.max_if_torch_3a;
                for (int v : {0, 3800, 65535})
                    EXPECT_LE(lib.flashledcalc_if_led_max(int16_t(t), uint16_t(v), 0, UINT16_MAX, UINT16_MAX, mode, &p), start);
            }
        }
    });
}
