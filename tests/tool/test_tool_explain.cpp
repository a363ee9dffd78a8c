// avail --explain: the limit it names is the one that bound the library's
// own answer, its steps are the library's numbers, and the phone it
// explains is left as it was.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <glintbeacon_constants.h>

#include "runner.h"

namespace fs = std::filesystem;
using namespace tooltest;

namespace {

// The phone's calibration with one line replaced.
void set_key(const phone& p, const std::string& key, const std::string& value)
{
    // The leading newline ties the match to the start of a line, so a key that ends like another
    // one (a longer name with the same tail) is not hit by mistake. It also means that a key on
    // the very first line is not found. ASSERT_NE needs a function returning void, and on failure
    // it leaves this helper but not the test that called it, which then goes on with the old
    // calibration.
    std::string text = p.file(CALCPARAM_CONFIG_PATH);
    std::size_t at = text.find("\n" + key + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    // The search starts one past the match, since the match itself begins with a newline. On a
    // last line without a newline, end is npos and the replace below runs to the end of the text.
    std::size_t end = text.find('\n', at + 1);
    // The newlines on both sides stay, so the neighbouring lines are untouched, but everything
    // after the key on its own line goes, a trailing comment included.
    text.replace(at + 1, end - at - 1, key + " = " + value);
    p.write(CALCPARAM_CONFIG_PATH, text);
}

// The arguments are taken by value because the caller passes a row's list twice, and the insertion
// must not change that row. The root goes in front of the command word.
std::vector<std::string> with_root(const phone& p, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--root", p.root()});
    return args;
}

} // namespace

// One case of each kind of limit, each against the plain answer on the
// same phone, with the counterfactual answers that decided it.
TEST(ToolExplain, NamesTheLimitThatBoundTheLibrarysAnswer)
{
    struct row {
        const char* name;
        const char* profile;
        // Runs before the calibration is saved for comparison, so its own edits count as part of
        // the phone's state and not as damage done by the explanation.
        std::function<void(const phone&)> prepare;
        // The request without --root and --explain. The loop adds the first to both runs and the
        // second to one of them.
        std::vector<std::string> ask;
        const char* bound;
        // The two arguments differ in depth: e is already the explain object inside values, while
        // plain is the whole reply of the ordinary request, hence plain["values"] in the checks.
        std::function<void(const json& e, const json& plain)> check;
    };
    const row rows[] = {
        {"voltage drop", "default", [](const phone&) {}, {"avail", "flash", "--duration", "100"}, "voltage_drop",
         [](const json& e, const json&) {
             // Currents are in uA and resistances in mOhm, so their product is in nV, and the
             // division by 1000000 further down gives mV: 1500000 uA through 200 mOhm would be 300
             // mV.
             const json& m = e["model"];
             EXPECT_EQ(m["bound_by"], json::array({"voltage_drop"}));
             // Each entry of lifted is the answer with that one limit taken away and the other
             // kept. A value that differs from result_ua shows a limit that binds by itself.
             EXPECT_NE(m["lifted"]["voltage_drop_ua"], m["result_ua"]) << "lifting it changes the answer";
             EXPECT_EQ(m["lifted"]["battery_current_ua"], m["result_ua"]) << "a flash has no battery-current check";
             EXPECT_EQ(m["lifted"]["voltage_drop_ua"], m["maximum_ua"]) << "without it the search keeps its maximum";
             EXPECT_EQ(m["share_key"], "ratio_vdrop_normal");
             EXPECT_EQ(m["maximum_key"], "max_if_flash");
             // The last trial's estimated drop is the supply resistance times
             // the driver current, as the library logged both.
             EXPECT_EQ(m["last_trial"]["vdrop_est_mv"].get<uint64_t>(),
                       m["last_trial"]["i_drv_ua"].get<uint64_t>() * m["rtotal_mohm"].get<uint64_t>() / 1000000);
             // It was rejected: one last step (the maximum / 256) above the
             // answer, its drop not below the limit the answer's is below.
             const json& lt = m["last_trial"];
             EXPECT_EQ(lt["accepted"], false);
             EXPECT_EQ(lt["rejected_by"], "voltage_drop");
             // Integer division as in the search: with a maximum of 1000000 uA the last step would
             // be 3906 uA, the remainder dropped.
             EXPECT_EQ(lt["led_current_ua"].get<uint64_t>(),
                       m["result_ua"].get<uint64_t>() + m["maximum_ua"].get<uint64_t>() / 256);
             // This check and the one on the answer's trial fix the edge: a drop equal to the
             // limit is rejected, and one must be strictly below it to be accepted.
             EXPECT_GE(lt["vdrop_est_mv"], m["drop_limit_mv"]);
             EXPECT_EQ(m["answer_trial"]["led_current_ua"], m["result_ua"]);
             EXPECT_LT(m["answer_trial"]["vdrop_est_mv"], m["drop_limit_mv"]);
             // The product comes before the division, so just one remainder is lost: 781 mV at 45
             // percent would give 35145 / 100 = 351 mV.
             EXPECT_EQ(m["drop_limit_mv"].get<int64_t>(),
                       m["vdrop_max_mv"].get<int64_t>() * m["share_percent"].get<int64_t>() / 100);
         }},
        {"battery current", "default", [](const phone& p) { p.write(FLASHLEDCALC_BATTERY_CURRENT_PATH, "-1300000\n"); },
         {"avail", "torch", "--duration", "1000"}, "battery_current",
         [](const json& e, const json& plain) {
             const json& m = e["model"];
             EXPECT_EQ(m["bound_by"], json::array({"battery_current"}));
             EXPECT_EQ(m["battery_limit_key"], "i_batt_max_torch");
             EXPECT_EQ(m["lifted"]["voltage_drop_ua"], m["result_ua"]);
             EXPECT_EQ(m["lifted"]["battery_current_ua"], m["maximum_ua"]);
             // Being above the fallback matters, as a request that fell back would also report a
             // lowered current.
             EXPECT_GT(plain["values"]["current_ua"].get<uint64_t>(), plain["values"]["fallback_ua"].get<uint64_t>())
                 << "the computed current, not the fallback";
             // The next row asks the same with a reading changed by 1000 and has its last trial
             // rejected, so the two rows cover both ways the search can end.
             EXPECT_EQ(m["last_trial"]["accepted"], true) << "the search's ninth trial was its answer";
             EXPECT_EQ(m["last_trial"]["led_current_ua"], m["result_ua"]);
         }},
        {"battery current, its last trial rejected", "default",
         [](const phone& p) { p.write(FLASHLEDCALC_BATTERY_CURRENT_PATH, "-1301000\n"); },
         {"avail", "torch", "--duration", "1000"}, "battery_current",
         [](const json& e, const json&) {
             const json& lt = e["model"]["last_trial"];
             EXPECT_EQ(lt["accepted"], false);
             EXPECT_EQ(lt["rejected_by"], "battery_current");
             // One last step of the battery-current search (the maximum / 512) above the answer.
             EXPECT_EQ(lt["led_current_ua"].get<uint64_t>(),
                       e["model"]["result_ua"].get<uint64_t>() + e["model"]["maximum_ua"].get<uint64_t>() / 512);
         }},
        // Both limits bind: the battery-current search lowers the maximum,
        // then the voltage drop lowers it further; lifting either raises it.
        {"battery current and voltage drop jointly", "default",
         [](const phone& p) {
             p.write(FLASHLEDCALC_BATTERY_CURRENT_PATH, "-1300000\n");
             // The same battery reading alone binds just the battery current, as an earlier row
             // shows. The larger rtotal_min raises the estimated drop until that limit binds as
             // well.
             set_key(p, "rtotal_min", "1200");
         },
         {"avail", "torch", "--duration", "1000"}, "battery_current_and_voltage_drop",
         [](const json& e, const json&) {
             const json& m = e["model"];
             EXPECT_EQ(m["bound_by"], json::array({"battery_current", "voltage_drop"}));
             EXPECT_NE(m["lifted"]["battery_current_ua"], m["result_ua"]);
             EXPECT_NE(m["lifted"]["voltage_drop_ua"], m["result_ua"]);
             // Lifting the voltage drop raises the answer but does not restore the maximum, which
             // tells this row from one bound by the voltage drop alone.
             EXPECT_LT(m["lifted"]["voltage_drop_ua"].get<uint64_t>(), m["maximum_ua"].get<uint64_t>())
                 << "the battery-current limit alone lowers it";
             EXPECT_TRUE(has(e["bound_text"].get<std::string>(),
                             "the battery-current limit and the voltage drop: lifting either changes it"))
                 << e["bound_text"];
             // The voltage-drop search runs second, so the last trial is one of its own.
             EXPECT_EQ(m["last_trial"]["rejected_by"], "voltage_drop");
         }},
        // Both limits bind together: each alone gives the answer the two
        // give (the battery-current search and the voltage-drop search end
        // on the same current), so lifting either alone leaves it.
        {"battery current and voltage drop together", "default",
         [](const phone& p) {
             p.write(FLASHLEDCALC_BATTERY_CURRENT_PATH, "-1265728\n");
             // The reading and the resistance are matched so that both searches stop at one
             // current. Changing either value, or a step size in the searches, can turn this row
             // into the joint case above or into a single limit.
             set_key(p, "rtotal_min", "1000");
         },
         {"avail", "torch", "--duration", "1000"}, "battery_current_and_voltage_drop",
         [](const json& e, const json&) {
             const json& m = e["model"];
             EXPECT_EQ(m["bound_by"], json::array({"battery_current", "voltage_drop"}));
             EXPECT_EQ(m["lifted"]["battery_current_ua"], m["result_ua"]);
             EXPECT_EQ(m["lifted"]["voltage_drop_ua"], m["result_ua"]);
             // Needed because the lifted answers alone cannot tell this case from the maximum: in
             // both, lifting either limit changes nothing, but there the result equals the
             // maximum.
             EXPECT_LT(m["result_ua"].get<uint64_t>(), m["maximum_ua"].get<uint64_t>());
             EXPECT_TRUE(has(e["bound_text"].get<std::string>(),
                             "the battery-current limit and the voltage drop together: lifting either alone leaves it"))
                 << e["bound_text"];
         }},
        {"maximum", "default", [](const phone&) {}, {"avail", "torch", "--duration", "1000"}, "maximum",
         [](const json& e, const json& plain) {
             EXPECT_EQ(e["model"]["maximum_key"], "max_if_torch_3a");
             EXPECT_EQ(e["model"]["result_ua"], e["model"]["maximum_ua"]);
             EXPECT_EQ(plain["values"]["current_ua"], e["model"]["maximum_ua"]);
         }},
        {"maximum of a hot flash", "hot", [](const phone&) {}, {"avail", "flash", "--duration", "100"}, "maximum",
         [](const json& e, const json&) {
             // Heat changes which keys apply: the flash of the first row uses ratio_vdrop_normal
             // and has no battery-current check, while this one uses ratio_vdrop_high and
             // i_batt_max_high.
             EXPECT_EQ(e["model"]["sized_as"], "hot flash");
             EXPECT_EQ(e["model"]["share_key"], "ratio_vdrop_high");
             EXPECT_EQ(e["model"]["battery_limit_key"], "i_batt_max_high");
         }},
        {"fallback: fault", "fault", [](const phone&) {}, {"avail", "flash", "--duration", "100"}, "fallback",
         [](const json& e, const json&) {
             EXPECT_EQ(e["fallback"]["why"], "fault");
             EXPECT_EQ(e["fallback"]["fault_status"], 16);
             EXPECT_TRUE(e["model"].is_null()) << "the calculation does not run";
         }},
        {"fallback: no allowed drop", "default",
         [](const phone& p) { p.write(FLASHLEDCALC_BATTERY_VOLTAGE_PATH, "3390000\n"); },
         {"avail", "flash", "--duration", "100"}, "fallback",
         [](const json& e, const json&) {
             // The reading is 3390 mV, 10 mV under v_batt_min, which leaves no drop to spend. The
             // outer bound says that the fallback was used, and bound_by says why the calculation
             // gave no current.
             EXPECT_EQ(e["fallback"]["why"], "no_current");
             EXPECT_EQ(e["model"]["bound_by"], json::array({"allowed_drop"}));
             EXPECT_TRUE(has(e["bound_text"].get<std::string>(), "v_batt_min (3400 mV)")) << e["bound_text"];
         }},
        {"fallback: not above it", "nearly-empty", [](const phone&) {}, {"avail", "flash", "--duration", "100"},
         "fallback",
         [](const json& e, const json&) {
             EXPECT_EQ(e["fallback"]["why"], "not_above");
             // An equal current counts as not above, so the comparison allows equality. Unlike the
             // row before, the calculation itself found a current here.
             EXPECT_LE(e["quantising"]["to_ua"].get<uint64_t>(), e["fallback"]["ua"].get<uint64_t>());
             EXPECT_EQ(e["model"]["bound_by"], json::array({"voltage_drop"})) << "what bound the calculation itself";
         }},
        {"long-flash limit", "default", [](const phone&) {}, {"avail", "flash", "--duration", "700"}, "long_flash",
         [](const json& e, const json& plain) {
             EXPECT_TRUE(e["long_flash"]["applies"]);
             // The plain reply keeps the current from before this limit in calculated_ua, while
             // current_ua holds the capped one.
             EXPECT_EQ(e["long_flash"]["from_ua"], plain["values"]["calculated_ua"]);
             EXPECT_EQ(plain["values"]["current_ua"], CHIP_LONG_FLASH_MAX_UA);
         }},
        {"ceiling", "default", [](const phone& p) { set_key(p, "c_redeye", "200"); },
         {"avail", "flash", "--duration", "100", "--redeye"}, "ceiling",
         [](const json& e, const json& plain) {
             // A c_redeye of 200 percent doubles the model's result instead of lowering it, for
             // example 600000 uA to 1200000 uA, and so carries the derated current over the
             // ceiling.
             EXPECT_TRUE(e["quantising"]["calibration_ceiling_cut"]);
             EXPECT_GT(e["quantising"]["from_ua"].get<uint64_t>(), e["quantising"]["ceiling_ua"].get<uint64_t>());
             EXPECT_EQ(plain["values"]["current_ua"], e["quantising"]["ceiling_ua"]);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new phone for each row keeps one row's edits from reaching the next.
        phone p(r.profile);
        r.prepare(p);
        std::string calibration = p.file(CALCPARAM_CONFIG_PATH);
        int status = -1;
        json plain = run_json(with_root(p, r.ask), &status);
        // A failure here ends the whole test, later rows included, since the checks below would
        // read values that a failed reply need not have.
        ASSERT_EQ(status, 0) << plain.dump();
        std::vector<std::string> ask = r.ask;
        ask.push_back("--explain");
        json explained = run_json(with_root(p, ask), &status);
        ASSERT_EQ(status, 0) << explained.dump();
        const json& e = explained["values"]["explain"];
        // The bound is the one label for the final answer and can differ from the model's
        // bound_by: a fallback can follow a calculation that the voltage drop bound.
        EXPECT_EQ(e["bound"], r.bound) << e["bound_text"];
        // The same answer as the phone's own request.
        for (const char* key : {"current_ua", "duration_ms", "fallback_ua", "source"})
            EXPECT_EQ(explained["values"][key], plain["values"][key]) << key;
        r.check(e, plain);
        // The phone itself keeps its calibration: debug_log went only into
        // the scratch copies.
        EXPECT_EQ(p.file(CALCPARAM_CONFIG_PATH), calibration);
    }
}

// The derating, step by step, with the factors the library holds, and the
// quantising of the library's own function.
TEST(ToolExplain, ShowsEachDeratingStepAndTheQuantising)
{
    // The profile, the battery technology and --redeye each bring in one step, so that all three
    // apply in a single request.
    phone p("charging");
    p.write(FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH, "Unknown\n");
    json j = run_json({"--root", p.root(), "avail", "flash", "--duration", "100", "--redeye", "--explain"});
    ASSERT_TRUE(j["ok"]) << j.dump();
    const json& e = j["values"]["explain"];
    EXPECT_TRUE(e["battery_read"]["charging"]);
    EXPECT_TRUE(e["battery_read"]["unknown_battery"]);
    const json& steps = e["derating"];
    ASSERT_EQ(steps.size(), 3u);
    // Carries the expected current from step to step, starting from the model's result before any
    // derating.
    uint64_t current = e["model"]["result_ua"].get<uint64_t>();
    // The order changes the result, because each step drops its remainder: 103 at 50 and then 90
    // percent gives 51 and 45, but at 90 and then 50 percent gives 92 and 46.
    const char* names[] = {"redeye", "charging", "unknown_battery"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(steps[i]["step"], names[i]);
        EXPECT_TRUE(steps[i]["applies"]);
        EXPECT_EQ(steps[i]["from_ua"].get<uint64_t>(), current) << "each step starts where the last ended";
        // Each factor is a percentage, the remainder discarded, in this order.
        current = current * steps[i]["percent"].get<uint64_t>() / 100;
        EXPECT_EQ(steps[i]["to_ua"].get<uint64_t>(), current);
    }
    EXPECT_EQ(e["quantising"]["from_ua"].get<uint64_t>(), current);
    uint64_t q = e["quantising"]["to_ua"].get<uint64_t>();
    // The three checks together say that q is the largest multiple of the step not above the
    // derated current. With a step of 1000, 1234 would have to give 1000.
    EXPECT_EQ(q % static_cast<uint64_t>(CHIP_CURRENT_STEP_UA), 0u);
    EXPECT_LE(q, current);
    EXPECT_GT(q + static_cast<uint64_t>(CHIP_CURRENT_STEP_UA), current);
    EXPECT_EQ(j["values"]["current_ua"].get<uint64_t>(), q);

    // The same phone with a known battery and no red-eye: no step applies.
    p.write(FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH, "Li-ion\n");
    // The phone still has its charging state from the first half, so this must be cleared too.
    // Steps that do not apply stay in the list and pass the current through unchanged.
    p.write(FLASHLEDCALC_BATTERY_STATUS_PATH, "Discharging\n");
    j = run_json({"--root", p.root(), "avail", "flash", "--duration", "100", "--explain"});
    for (const json& s : j["values"]["explain"]["derating"]) {
        EXPECT_FALSE(s["applies"]) << s.dump();
        EXPECT_EQ(s["from_ua"], s["to_ua"]);
    }
    // The text names the steps.
    p.write(FLASHLEDCALC_BATTERY_STATUS_PATH, "Charging\n");
    run_result text = run({"--root", p.root(), "avail", "flash", "--duration", "100", "--explain"});
    EXPECT_TRUE(has(text.out, "charging 90 % (c_charging)")) << text.out;
    EXPECT_TRUE(has(text.out, "bound by          the voltage drop")) << text.out;
}

// The library reads a calibration of any length: so does the explanation,
// here one grown past a mebibyte by comments.
TEST(ToolExplain, ExplainsEveryCalibrationTheLibraryLoads)
{
    phone p;
    std::string text = p.file(CALCPARAM_CONFIG_PATH);
    // The limit is 1048576 bytes and the loop stops at the first size above it. The added lines
    // are comments, so the values and the expected answer stay the same.
    for (int i = 0; text.size() <= (std::size_t{1} << 20); ++i)
        text += "# line " + std::to_string(i) + ": a comment that makes the file larger than a mebibyte\n";
    p.write(CALCPARAM_CONFIG_PATH, text);
    int status = -1;
    json plain = run_json({"--root", p.root(), "avail", "flash", "--duration", "100"}, &status);
    ASSERT_EQ(status, 0) << plain.dump();
    json explained = run_json({"--root", p.root(), "avail", "flash", "--duration", "100", "--explain"}, &status);
    EXPECT_EQ(status, 0) << explained["error"];
    EXPECT_EQ(explained["values"]["current_ua"], plain["values"]["current_ua"]);
    EXPECT_EQ(explained["values"]["explain"]["bound"], "voltage_drop");
    EXPECT_EQ(p.file(CALCPARAM_CONFIG_PATH), text);
}

// The text says what became of the last trial and shows the answer's own
// drop; a battery-current limit is named only for a light that has one.
TEST(ToolExplain, LabelsTheLastTrialAndNamesOnlyLimitsThatApply)
{
    phone p;
    run_result flash = run({"--root", p.root(), "avail", "flash", "--duration", "100", "--explain"});
    ASSERT_EQ(flash.status, 0) << flash.err;
    EXPECT_TRUE(has(flash.out, "last trial        rejected: LED current ")) << flash.out;
    // The same 351 mV limit appears twice on purpose: the rejected trial is not below it, and the
    // answer, one step lower, is within it.
    EXPECT_TRUE(has(flash.out, "not below the 351 mV the flash may use")) << flash.out;
    EXPECT_TRUE(has(flash.out, "answer's drop     at the answer's ")) << flash.out;
    EXPECT_TRUE(has(flash.out, "within the 351 mV the flash may use")) << flash.out;
    // Two spellings are looked for because the text has two places for this limit: the hyphenated
    // form in sentences and the form with a colon in the line of lifted limits.
    EXPECT_FALSE(has(flash.out, "battery-current")) << "a flash below 60 C has no such limit: " << flash.out;
    EXPECT_FALSE(has(flash.out, "battery current:")) << flash.out;

    run_result torch = run({"--root", p.root(), "avail", "torch", "--duration", "100", "--explain"});
    ASSERT_EQ(torch.status, 0) << torch.err;
    EXPECT_TRUE(has(torch.out, "last trial        accepted, the answer itself: LED current 300000 uA")) << torch.out;
    // A separate line for the answer's drop is printed when the last trial was rejected, as for
    // the flash above. Here it would repeat the trial.
    EXPECT_FALSE(has(torch.out, "answer's drop")) << "the last trial is the answer: " << torch.out;
    EXPECT_TRUE(has(torch.out, "neither the battery-current limit nor the voltage drop lowered it")) << torch.out;
    EXPECT_TRUE(has(torch.out, "limits lifted     battery current: ")) << torch.out;
}

TEST(ToolExplain, RefusalsAndFailuresSayWhy)
{
    run_result r = run({"avail", "flash", "--duration", "100", "--explain"}, {"", {"GLINTBEACON_ROOT="}, ""});
    // Status 2 marks a command line that cannot be run. The two cases below have a valid command
    // line and fail on the phone's data, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "--explain needs --root")) << r.err;

    phone broken;
    fs::remove(broken.root() + FLASHLEDCALC_BATTERY_VOLTAGE_PATH);
    int status = 0;
    json j = run_json({"--root", broken.root(), "avail", "flash", "--duration", "100", "--explain"}, &status);
    EXPECT_EQ(status, 1);
    // A failed request still carries an explain object, with a bound of its own, next to the error
    // that names the reading.
    EXPECT_EQ(j["values"]["explain"]["bound"], "failed");
    EXPECT_TRUE(has(j["error"].get<std::string>(), "[v_batt]")) << j["error"];

    phone invalid;
    std::string text = invalid.file(CALCPARAM_CONFIG_PATH);
    // Erases the newline before the key and leaves the one after it, so the lines around it stay
    // apart. The length counts on a value of two characters: a longer one would leave its tail on
    // the line before.
    text.erase(text.find("\nc_alien = "), std::string("\nc_alien = 50").size());
    invalid.write(CALCPARAM_CONFIG_PATH, text);
    j = run_json({"--root", invalid.root(), "avail", "flash", "--duration", "100", "--explain"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(has(j["error"].get<std::string>(), "c_alien is missing")) << j["error"];
}

// In a shell the explanation runs in the tool's own process: the shell's
// phone session is not disturbed, and the scratch copies are gone after.
TEST(ToolExplain, RunsInAShellAndLeavesNothingBehind)
{
    phone p;
    // TMPDIR points the tool at this folder, so whatever it fails to remove shows up in the check
    // at the end.
    folder tmp;
    std::string before = p.file(CALCPARAM_CONFIG_PATH);
    run_result r = run({"--json", "--root", p.root(), "shell"},
                       {"torch on --current 100000\navail flash --duration 100 --explain\navail flash --duration 100\n"
                        "torch off\n",
                        {"TMPDIR=" + tmp.path},
                        ""});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> objects;
    std::size_t at = 0;
    // In JSON mode the shell answers each command with one line. Each pass parses the text up to
    // the next newline and moves past it: for "{}\n{}\n" the pieces start at 0 and 3.
    for (std::size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        objects.push_back(json::parse(r.out.substr(at, nl - at)));
    // One object for each command, in order: torch on, the explained flash, the plain flash, torch
    // off. The count must hold before the indexes below are used.
    ASSERT_EQ(objects.size(), 4u) << r.out;
    EXPECT_TRUE(objects[1]["values"].contains("explain"));
    // The torch is lit during both requests, so they are answered under the same conditions.
    EXPECT_EQ(objects[1]["values"]["current_ua"], objects[2]["values"]["current_ua"]);
    EXPECT_TRUE(objects[3]["ok"]) << "the shell's torch is still its own: " << objects[3].dump();
    EXPECT_EQ(p.file(CALCPARAM_CONFIG_PATH), before);
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the scratch copies are removed";
}
