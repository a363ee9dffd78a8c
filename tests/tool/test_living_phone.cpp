// The living phone's core in virtual time, without a mount: the flash
// block's model (when the LEDs draw what current, the flash timer, the
// torch, the sensor's strobe, refused values) and the battery model behind
// it (the under-voltage flag, the phone's shutdown).
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/battery_model.h"
#include "phone/chip_model.h"
#include "living/battery.h"
#include "phone/living_phone.h"

namespace {

constexpr int64_t MS = 1000; // microseconds

void store(living_phone& p, living_attr attr, const std::string& bytes, int64_t t_us)
{
    ASSERT_EQ(living_check(p, attr, bytes.data(), bytes.size()), 0) << bytes;
    living_store(p, attr, bytes.data(), bytes.size(), t_us);
}

int64_t led_at(living_phone& p, int64_t t_us)
{
    living_advance(p, t_us);
    return living_led_ua(p);
}

// The library's flash trigger: currents, software strobe, flash mode.
void fire(living_phone& p, const std::string& c1, const std::string& c2, const std::string& timer, int64_t t_us)
{
    store(p, living_attr::flash_timer, timer, t_us);
    store(p, living_attr::current1, c1, t_us);
    store(p, living_attr::current2, c2, t_us);
    store(p, living_attr::strobe, "0", t_us);
    store(p, living_attr::mode, "1", t_us);
}

living_phone phone_on(const battery_model& model, const living_battery_start& start)
{
    living_phone p;
    living_battery b;
    std::string error;
    EXPECT_TRUE(living_battery_make(model, start, &b, &error)) << error;
    p.battery = std::move(b);
    return p;
}

} // namespace

TEST(ChipModel, AFlashEndsAtItsTimerAndATorchStaysLit)
{
    living_phone p;
    // 200 ms at codes 40 and 39: (40 + 39 + 2) x 12.5 mA.
    fire(p, "40", "39", "19", 1000 * MS);
    EXPECT_EQ(led_at(p, 1000 * MS), 1012500);
    EXPECT_EQ(led_at(p, 1200 * MS - 1), 1012500);
    EXPECT_EQ(led_at(p, 1200 * MS), 0) << "the hardware cuts the flash at its timer";
    EXPECT_EQ(p.chip.mode, 1) << "the mode register keeps what was written";
    // Mode 1 again fires a new flash, of the timer as it stands now.
    store(p, living_attr::flash_timer, "0", 1300 * MS);
    store(p, living_attr::mode, "1", 1300 * MS);
    EXPECT_EQ(led_at(p, 1309 * MS), 1012500);
    EXPECT_EQ(led_at(p, 1310 * MS), 0);

    // The torch: each code counts at most 15, and it stays lit until mode
    // is written again, however long.
    store(p, living_attr::current1, "79", 2000 * MS);
    store(p, living_attr::current2, "3", 2000 * MS);
    store(p, living_attr::mode, "2", 2000 * MS);
    EXPECT_EQ(led_at(p, 2000 * MS), (15 + 3 + 2) * 12500);
    EXPECT_EQ(led_at(p, 2000 * MS + 600000 * MS), (15 + 3 + 2) * 12500);
    // Currents written while lit wait for the next mode write.
    store(p, living_attr::current1, "0", 603000 * MS);
    EXPECT_EQ(led_at(p, 603001 * MS), (15 + 3 + 2) * 12500);
    store(p, living_attr::mode, "2", 603002 * MS);
    EXPECT_EQ(led_at(p, 603002 * MS), (0 + 3 + 2) * 12500);
    store(p, living_attr::mode, "0", 603003 * MS);
    EXPECT_EQ(led_at(p, 603003 * MS), 0);
    EXPECT_EQ(p.chip.lights, 4u);
}

TEST(ChipModel, AnArmedFlashLightsForEachStrobePulseWithinItsTimer)
{
    living_phone p;
    store(p, living_attr::flash_timer, "9", 0); // 100 ms
    store(p, living_attr::current1, "10", 0);
    store(p, living_attr::current2, "10", 0);
    store(p, living_attr::strobe, "1", 0);
    store(p, living_attr::mode, "1", 0);
    EXPECT_EQ(led_at(p, 50 * MS), 0) << "armed: dark until the sensor strobes";
    chip_model_strobe_pulse(p.chip, 100 * MS, 30 * MS);
    EXPECT_EQ(led_at(p, 129 * MS), 22 * 12500);
    EXPECT_EQ(led_at(p, 130 * MS), 0) << "a short pulse ends the flash";
    chip_model_strobe_pulse(p.chip, 200 * MS, 500 * MS);
    EXPECT_EQ(led_at(p, 299 * MS), 22 * 12500);
    EXPECT_EQ(led_at(p, 300 * MS), 0) << "a long pulse is cut at the timer";
    EXPECT_EQ(p.chip.output, chip_output::armed) << "it waits for the next pulse";
    store(p, living_attr::mode, "0", 400 * MS);
    chip_model_strobe_pulse(p.chip, 500 * MS, 30 * MS);
    EXPECT_EQ(led_at(p, 510 * MS), 0) << "off: a pulse lights nothing";
}

TEST(ChipModel, ValuesThatAreNotTheRegistersAreRefused)
{
    struct value {
        living_attr attr;
        const char* bytes;
        int error;
    };
    const value values[] = {
        {living_attr::mode, "0", 0},          {living_attr::mode, "2\n", 0},      {living_attr::mode, "+1", 0},
        {living_attr::mode, "3", EINVAL},     {living_attr::mode, "-1", EINVAL}, {living_attr::mode, " 1", EINVAL},
        {living_attr::mode, "1\n\n", EINVAL}, {living_attr::mode, "", EINVAL},   {living_attr::mode, "0x1", EINVAL},
        {living_attr::current1, "79", 0},     {living_attr::current1, "80", EINVAL},
        {living_attr::current2, "99999999999", EINVAL},
        {living_attr::flash_timer, "127", 0}, {living_attr::flash_timer, "128", EINVAL},
        {living_attr::strobe, "1", 0},        {living_attr::strobe, "2", EINVAL},
        {living_attr::fault_status, "0", EACCES}, {living_attr::voltage_now, "1", EACCES},
        {living_attr::none, "anything", 0},
    };
    living_phone p;
    for (const value& v : values) {
        SCOPED_TRACE(v.bytes);
        chip_model before = p.chip;
        int e = living_check(p, v.attr, v.bytes, std::string(v.bytes).size());
        EXPECT_EQ(e, v.error);
        EXPECT_EQ(p.chip.mode, before.mode) << "a check changes nothing";
    }
}

// A flash whose load takes the battery's terminal below the flash block's
// threshold latches the under-voltage flag and is cut there; the read of
// the fault register that reports the flag clears it.
TEST(LivingPhone, ADipBelowTheChipsThresholdLatchesTheFlagAndCutsTheLight)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 10;
    start.temp_c = start.ambient_c = 0;
    start.phone_ma = 300;
    const uint64_t led = chip_model_codes_ua(39, 39); // 1 A
    // The premise, from the model itself: at the flash's start the terminal
    // is above the threshold, and under the flash it falls below it (the
    // RC branches charging) before the timer's 1280 ms are over, without
    // reaching the phone's cutoff first.
    battery_state probe;
    std::string why;
    battery_load camera;
    camera.phone_ma = start.phone_ma;
    ASSERT_TRUE(battery_start(model, start.soc_percent, start.temp_c, start.ambient_c, camera, &probe, &why)) << why;
    battery_load lit = camera;
    lit.led_ua = led;
    battery_set_load(model, &probe, lit);
    double at_start = battery_read(model, probe).v_term_mv;
    battery_advance_options watch;
    watch.watch_mv = CHIP_MODEL_UNDER_VOLTAGE_MV;
    battery_advance_result under = battery_advance(model, &probe, 1280, watch);
    ASSERT_GT(at_start, CHIP_MODEL_UNDER_VOLTAGE_MV);
    ASSERT_GT(under.watch_ms, 0) << "the flash must dip below the threshold";
    ASSERT_FALSE(under.shutdown && under.shutdown_ms <= under.watch_ms);

    // Fired as the phone starts, from the probe's very state.
    living_phone p = phone_on(model, start);
    const int64_t t0 = 0;
    fire(p, "39", "39", "127", t0);
    EXPECT_EQ(led_at(p, t0 + 1), static_cast<int64_t>(led));
    // The light is cut when the terminal crosses the threshold, as the
    // model's own watch finds it, to within the microsecond.
    const int64_t cut = t0 + static_cast<int64_t>(std::llround(under.watch_ms * 1000));
    // Looked at just before and just after: advanced in pieces, the phone
    // finds the same moment.
    EXPECT_EQ(led_at(p, cut - 2), static_cast<int64_t>(led));
    EXPECT_EQ(led_at(p, cut + 2), 0);
    EXPECT_EQ(p.chip.cuts, 1u);
    EXPECT_FALSE(p.off);
    // The register shows the flag with its own bits; the read clears it.
    living_shown first = living_show(p, living_attr::fault_status, "16", cut + 10 * MS);
    EXPECT_EQ(first.bytes, std::to_string(16 | CHIP_MODEL_FAULT_UNDER_VOLTAGE) + "\n");
    EXPECT_EQ(living_show(p, living_attr::fault_status, "16", cut + 11 * MS).bytes, "16");
    EXPECT_EQ(living_show(p, living_attr::fault_status, "0", cut + 12 * MS).bytes, "0");

    // A torch at 100 mA keeps the battery above the threshold: no flag.
    store(p, living_attr::current1, "3", cut + 20 * MS);
    store(p, living_attr::current2, "3", cut + 20 * MS);
    store(p, living_attr::mode, "2", cut + 20 * MS);
    EXPECT_EQ(led_at(p, cut + 10000 * MS), 100000);
    EXPECT_EQ(living_show(p, living_attr::fault_status, "0", cut + 10001 * MS).bytes, "0");
}

// The battery's files are the model's at the moment of the read: the
// voltage under the present load, the current negative out of the battery.
TEST(LivingPhone, BatteryFilesAreTheModelsAtTheReadsMoment)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 50;
    start.phone_ma = 200;
    living_phone p = phone_on(model, start);
    auto number = [&](living_attr a, int64_t t) {
        return std::stoll(living_show(p, a, "ignored", t).bytes);
    };
    int64_t rest_uv = number(living_attr::voltage_now, 1000 * MS);
    EXPECT_EQ(number(living_attr::current_now, 1000 * MS), -200000);
    EXPECT_EQ(number(living_attr::temp, 1000 * MS), 250);
    store(p, living_attr::current1, "15", 2000 * MS);
    store(p, living_attr::current2, "15", 2000 * MS);
    store(p, living_attr::mode, "2", 2000 * MS);
    int64_t lit_uv = number(living_attr::voltage_now, 2000 * MS);
    int64_t later_uv = number(living_attr::voltage_now, 62000 * MS);
    EXPECT_LT(lit_uv, rest_uv) << "the torch's load steps the voltage down";
    EXPECT_LT(later_uv, lit_uv) << "and the RC branches and the charge drawn take it further";
    EXPECT_LT(number(living_attr::current_now, 62000 * MS), -200000 - 300000) << "the driver draws more than the LED";
    EXPECT_EQ(living_show(p, living_attr::status, "Discharging\n", 62000 * MS).bytes, "Discharging\n")
        << "status and technology are the files'";
}

// Below the cutoff the phone shuts down at the moment the model says, and
// its files answer no more. With the chip's threshold above the cutoff, a
// voltage that falls gradually is cut by the flash block first: the phone
// resets when a light's own step lands below the cutoff.
TEST(LivingPhone, ThePhoneShutsDownAtItsCutoff)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 20;
    start.temp_c = start.ambient_c = -10;
    start.phone_ma = 300;
    // The model alone: the 2 A flash's load takes the cold cell below the
    // cutoff at once.
    battery_state probe;
    std::string why;
    battery_load camera;
    camera.phone_ma = start.phone_ma;
    ASSERT_TRUE(battery_start(model, start.soc_percent, start.temp_c, start.ambient_c, camera, &probe, &why)) << why;
    battery_load lit = camera;
    lit.led_ua = chip_model_codes_ua(79, 79);
    ASSERT_FALSE(battery_set_load(model, &probe, lit));
    ASSERT_TRUE(probe.off);

    living_phone p = phone_on(model, start);
    const int64_t t0 = 2500 * MS;
    fire(p, "79", "79", "127", t0);
    living_advance(p, t0 + 3000 * MS);
    ASSERT_TRUE(p.off);
    EXPECT_EQ(p.off_us, t0) << "it shut down as the flash came on";
    EXPECT_NEAR(static_cast<double>(p.off_us) / 1000, t0 / 1000 + probe.off_ms, 0.001);
    EXPECT_EQ(living_led_ua(p), 0);
    EXPECT_EQ(living_show(p, living_attr::voltage_now, "", t0 + 3001 * MS).error, ENODEV);
    EXPECT_EQ(living_show(p, living_attr::mode, "1", t0 + 3001 * MS).error, ENODEV);
    EXPECT_EQ(living_check(p, living_attr::mode, "2", 1), ENODEV);
}

// Without a battery model the battery's files are the backing folder's and
// the chip sees no dip, however long it is lit.
TEST(LivingPhone, WithoutABatteryModelNothingIsComputed)
{
    living_phone p;
    fire(p, "79", "79", "127", 0);
    living_advance(p, 100000 * MS);
    EXPECT_EQ(living_show(p, living_attr::voltage_now, "3000000\n", 100000 * MS).bytes, "3000000\n");
    EXPECT_EQ(living_show(p, living_attr::fault_status, "0", 100000 * MS).bytes, "0");
    EXPECT_EQ(p.chip.cuts, 0u);
}

// The start a phone's files describe: the charge whose settled cell reads
// voltage_now under the phone's load, the temperature of temp.
TEST(LivingPhone, TheBatteryStartsWhereThePhonesFilesSay)
{
    battery_model model = battery_default_model();
    std::string notes;
    living_battery_start s = living_battery_start_from_files(model, "3800000\n", "-150000\n", "-100\n", "Discharging\n",
                                                             &notes);
    EXPECT_EQ(notes, "");
    EXPECT_DOUBLE_EQ(s.temp_c, -10);
    EXPECT_DOUBLE_EQ(s.phone_ma, 150);
    living_phone p = phone_on(model, s);
    int64_t uv = std::stoll(living_show(p, living_attr::voltage_now, "", 0).bytes);
    EXPECT_NEAR(uv, 3800000, 1000) << "the living phone reads what the folder phone read";
    living_battery_start charging =
        living_battery_start_from_files(model, "4000000\n", "1000000\n", "250\n", "Charging\n", &notes);
    EXPECT_DOUBLE_EQ(charging.charger_ma, 1000 + model.system_load_ma);
    living_battery_start none = living_battery_start_from_files(model, "", "", "", "", &notes);
    EXPECT_DOUBLE_EQ(none.soc_percent, 80);
    EXPECT_NE(notes.find("assumed"), std::string::npos);
}

// The phone's own load, a charger and the air change at their moment; a
// load the battery cannot hold shuts the phone down there.
TEST(LivingPhone, ConditionsChangeTheBatterysLoadAtTheirMoment)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 50;
    start.phone_ma = 200;
    living_phone p = phone_on(model, start);
    auto number = [&](living_attr a, int64_t t) { return std::stoll(living_show(p, a, "", t).bytes); };
    living_conditions c = p.battery->conditions();
    EXPECT_DOUBLE_EQ(c.phone_ma, 200);
    EXPECT_DOUBLE_EQ(c.ambient_c, 25);
    int64_t before_uv = number(living_attr::voltage_now, 1000 * MS);
    c.phone_ma = 900; // the camera preview on
    living_set_conditions(p, c, 1000 * MS);
    EXPECT_EQ(number(living_attr::current_now, 1000 * MS), -900000);
    EXPECT_LT(number(living_attr::voltage_now, 1000 * MS), before_uv - 50000) << "the ohmic step, at once";
    c.charger_ma = 2000;
    living_set_conditions(p, c, 2000 * MS);
    EXPECT_EQ(number(living_attr::current_now, 2000 * MS), 2000000 - 900000) << "the charger feeds the load first";
    c.charger_ma = 0;
    c.ambient_c = -5;
    living_set_conditions(p, c, 3000 * MS);
    living_advance(p, 3603000 * MS);
    EXPECT_LT(p.battery->gauge(0).temp_c, 0) << "an hour in the cold air cools the cell";
    EXPECT_EQ(p.battery->conditions().ambient_c, -5);

    // 15 A takes the terminal far below the cutoff: the phone shuts down as
    // it comes on.
    c.phone_ma = 15000;
    living_set_conditions(p, c, 3700000 * MS);
    EXPECT_TRUE(p.off);
    EXPECT_EQ(p.off_us, 3700000 * MS);
    living_battery_gauge last = p.battery->at_shutdown();
    EXPECT_LT(last.voltage_mv, model.cutoff_mv) << "what the load that reset it would have left";
    EXPECT_GT(last.voltage_mv, 0);
    EXPECT_NEAR(last.current_ma, 15000, 1) << "under that load";
}

// Every change of the LEDs' current is told with its moment (a flash on and
// its timer's end, a torch on and off, a cut), and the meter keeps the
// lowest voltage and the energy the battery gave, as the model finds them.
TEST(LivingPhone, TheLedsChangesAndTheBatterysTotalsAreKept)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 10;
    start.temp_c = start.ambient_c = 0;
    start.phone_ma = 300;
    living_phone p = phone_on(model, start);
    std::vector<std::pair<int64_t, int64_t>> told;
    p.on_led = [&](int64_t t, int64_t ua) { told.emplace_back(t, ua); };
    fire(p, "15", "15", "9", 500 * MS); // 400 mA for 100 ms
    store(p, living_attr::mode, "2", 1000 * MS);
    store(p, living_attr::mode, "0", 3000 * MS);
    living_advance(p, 4000 * MS);
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {500 * MS, 400000}, {600 * MS, 0}, {1000 * MS, 400000}, {3000 * MS, 0}};
    EXPECT_EQ(told, expected);

    // The same loads on the model alone.
    battery_state s;
    std::string why;
    battery_load base;
    base.phone_ma = start.phone_ma;
    ASSERT_TRUE(battery_start(model, start.soc_percent, start.temp_c, start.ambient_c, base, &s, &why)) << why;
    battery_load lit = base;
    lit.led_ua = 400000;
    double energy = 0, v_min = 1e9;
    auto run = [&](const battery_load& load, double ms) {
        battery_set_load(model, &s, load);
        battery_advance_result r = battery_advance(model, &s, ms);
        energy += r.energy_out_mwh;
        v_min = std::min(v_min, r.v_min_mv);
    };
    run(base, 500);
    run(lit, 100);
    run(base, 400);
    run(lit, 2000);
    run(base, 1000);
    EXPECT_NEAR(p.meter.energy_mwh, energy, 1e-6);
    EXPECT_NEAR(p.meter.v_min_mv, v_min, 1e-6);
    EXPECT_GE(p.meter.v_min_us, 1000 * MS);
    EXPECT_LE(p.meter.v_min_us, 3000 * MS) << "the torch's end is the lowest";
}

// A light whose own step lands below the flash block's threshold (and
// above the cutoff) is cut the moment it comes on: the battery takes the
// new load at the write, not at the next look.
TEST(LivingPhone, ALightWhoseStepLandsBelowTheThresholdIsCutAsItComesOn)
{
    battery_model model = battery_default_model();
    living_battery_start start;
    start.soc_percent = 5;
    start.temp_c = start.ambient_c = 0;
    start.phone_ma = 300;
    // The premise: 1.25 A lands between the cutoff and the threshold.
    battery_state probe;
    std::string why;
    battery_load camera;
    camera.phone_ma = start.phone_ma;
    ASSERT_TRUE(battery_start(model, start.soc_percent, start.temp_c, start.ambient_c, camera, &probe, &why)) << why;
    battery_load lit = camera;
    lit.led_ua = chip_model_codes_ua(49, 49);
    ASSERT_TRUE(battery_set_load(model, &probe, lit));
    double step_mv = battery_read(model, probe).v_term_mv;
    ASSERT_LT(step_mv, CHIP_MODEL_UNDER_VOLTAGE_MV);
    ASSERT_GT(step_mv, model.cutoff_mv);

    living_phone p = phone_on(model, start);
    std::vector<std::pair<int64_t, int64_t>> told;
    p.on_led = [&](int64_t t, int64_t ua) { told.emplace_back(t, ua); };
    fire(p, "49", "49", "127", 0); // as the phone starts, from the probe's state
    EXPECT_EQ(p.chip.cuts, 1u) << "cut at the write itself";
    EXPECT_EQ(living_led_ua(p), 0);
    EXPECT_EQ(p.chip.latched, CHIP_MODEL_FAULT_UNDER_VOLTAGE);
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 1250000}, {0, 0}};
    EXPECT_EQ(told, expected);
    EXPECT_NEAR(p.meter.v_min_mv, step_mv, 1e-6) << "the light's step is the lowest the battery went";
    EXPECT_FALSE(p.off);
}
