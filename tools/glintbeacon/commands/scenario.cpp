/*
 * Reads a scenario, a text of timed words and commands, into steps, and runs them in virtual time
 * against a simulated phone. scenario_read_text checks the lines up to an exit or quit and reports
 * problems by line number. scenario_run attaches the living phone to the sysfs layer, carries out
 * the steps and gathers events, LED changes and a sampled trace until the steps end or the phone
 * shuts down. The phone, clock and lock in run_state are shared with that layer, so the code here
 * moves time under the lock. The outcome goes to JSON and back through two functions that must
 * agree on the layout.
 */
#include "commands/scenario.h"

#include <algorithm>
#include <mutex>

#include <glintbeacon_constants.h>

#include "commands/shell.h"
#include "phone/chip_model.h"
#include "phone/phone.h"
#include "phone/plain_sysfs.h"

namespace {

// --- Reading ---------------------------------------------------------------------

// Options that look at the phone apart from the living phone: a scratch
// copy of its folder, or a battery model of their own.
const char* const APART_OPTIONS[] = {"--explain", "--battery", "--svg"};

const char SCENARIO_WORDS[] = "wait MS, load MA|camera, charger MA|off, ambient C, strobe MS";

// A decimal number of at most three decimals ("1500", "0.25", "-5.5"),
// scaled by 1000 into *thousandths; no exponent, no blanks.
bool parse_thousandths(const std::string& text, bool signed_ok, int64_t max, int64_t* thousandths, std::string* why)
{
    // max is in thousandths and bounds the magnitude alone, so a caller that takes a sign checks
    // the lower end itself. Without signed_ok a leading sign falls through to the digit test and
    // is refused.
    std::size_t i = 0;
    bool negative = false;
    if (signed_ok && i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t whole = 0;
    std::size_t digits = 0, decimals = 0;
    int64_t fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // A second point fails the digit test below. Both ".5" and "5." pass, as one digit on
        // either side is enough; a lone point does not.
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') {
            *why = "'" + text + "' is not a decimal number";
            return false;
        }
        if (point) {
            if (++decimals > 3) {
                *why = "'" + text + "' has more than three decimals";
                return false;
            }
            fraction = fraction * 10 + (c - '0');
        } else {
            // Keeps whole from growing without end: it stays at or below max + 19. Values over max
            // can still get through, and the two tests after the loop catch them.
            if (whole > max / 10 + 1) {
                *why = "'" + text + "' is out of range";
                return false;
            }
            whole = whole * 10 + (c - '0');
        }
        ++digits;
    }
    if (digits == 0) {
        *why = text.empty() ? "a number is missing" : "'" + text + "' is not a decimal number";
        return false;
    }
    // Fills up to three decimals so that fraction counts thousandths: "0.25" gives 25 after two
    // decimals, then 250.
    for (; decimals < 3; ++decimals)
        fraction *= 10;
    // Comes before the multiplication by 1000, to keep that from overflowing. With max 10000, "12"
    // is over 11 and stops here, while "11" goes on to 11000 and fails the exact test after it.
    if (whole > max / 1000 + 1) {
        *why = "'" + text + "' is out of range";
        return false;
    }
    int64_t v = whole * 1000 + fraction;
    if (v > max) {
        *why = "'" + text + "' is out of range";
        return false;
    }
    *thousandths = negative ? -v : v;
    return true;
}

std::string range_text(double lo, double hi)
{
    return fixed_text(lo, 0) + " to " + fixed_text(hi, 0);
}

// A scenario word's line: its step, or why not.
std::string read_word(const std::vector<std::string>& words, scenario_step* step)
{
    const std::string& w = words[0];
    auto one_argument = [&](const char* usage) -> std::string {
        return words.size() == 2 ? "" : w + " takes one value: " + usage;
    };
    std::string why;
    int64_t v = 0;
    if (w == "wait" || w == "strobe") {
        step->word = w == "wait" ? scenario_word::wait : scenario_word::strobe;
        if (std::string e = one_argument(w == "wait" ? "wait MS (milliseconds, decimal)" : "strobe MS (the sensor's "
                                                                                            "exposure, milliseconds)");
            !e.empty())
            return e;
        if (!parse_thousandths(words[1], false, SCENARIO_LENGTH_MAX_US, &v, &why))
            return w + ": " + why + ": milliseconds from 0 to " + std::to_string(SCENARIO_LENGTH_MAX_US / 1000) +
                   ", to the microsecond, are expected";
        if (step->word == scenario_word::strobe && v == 0)
            return "strobe: a pulse of 0 ms lights nothing";
        step->us = v;
        return "";
    }
    if (w == "load" || w == "charger") {
        bool load = w == "load";
        step->word = load ? scenario_word::load : scenario_word::charger;
        if (std::string e = one_argument(load ? "load MA (the phone's own current) or load camera"
                                              : "charger MA (its current limit) or charger off");
            !e.empty())
            return e;
        if (load && words[1] == "camera") {
            step->camera = true;
            return "";
        }
        if (!load && words[1] == "off")
            return "";
        const int64_t max = static_cast<int64_t>(SCENARIO_CURRENT_MAX_MA) * 1000;
        // A charger of 0 parses well and leaves why empty, which is how the message tells it from
        // a parse error.
        if (!parse_thousandths(words[1], false, max, &v, &why) || (!load && v == 0))
            return w + ": " + (why.empty() ? "a charger of 0 mA" : why) + ": mA from " + (load ? "0" : "above 0") +
                   " to " + fixed_text(SCENARIO_CURRENT_MAX_MA, 0) + (load ? ", or camera," : ", or off,") +
                   " are expected";
        step->value = static_cast<double>(v) / 1000;
        return "";
    }
    if (w == "ambient") {
        step->word = scenario_word::ambient;
        if (std::string e = one_argument("ambient C (the air's temperature)"); !e.empty())
            return e;
        const int64_t max = static_cast<int64_t>(SCENARIO_AMBIENT_MAX_C) * 1000;
        // max bounds the size on both sides of 0, so the coldest value is compared here; why is
        // empty when that comparison is what fails.
        if (!parse_thousandths(words[1], true, max, &v, &why) ||
            static_cast<double>(v) / 1000 < SCENARIO_AMBIENT_MIN_C)
            return "ambient: " + (why.empty() ? "'" + words[1] + "' is out of range" : why) + ": C from " +
                   range_text(SCENARIO_AMBIENT_MIN_C, SCENARIO_AMBIENT_MAX_C) + " are expected";
        step->value = static_cast<double>(v) / 1000;
        return "";
    }
    step->word = scenario_word::end;
    return words.size() == 1 ? "" : w + " takes nothing";
}

bool is_word(const std::string& w)
{
    // These words are taken before the command parser sees the line, so a command of the same name
    // could not be reached from a scenario. A word added here needs its branch in read_word, which
    // treats whatever it does not know as the end.
    return w == "wait" || w == "strobe" || w == "load" || w == "charger" || w == "ambient" || w == "exit" ||
           w == "quit";
}

// A command's line: its step, or why not.
std::string read_command(const std::vector<std::string>& words, const command_parser& parse, scenario_step* step)
{
    parsed_command c = parse(words);
    if (!c.error.empty()) {
        // rfind from position 0 is a prefix test. Only an unknown name gets the list of what a
        // scenario takes; other errors are passed on as they are.
        if (c.command.empty() && c.error.rfind("unknown command", 0) == 0)
            return c.error + ": a scenario takes the phone's commands, as a shell's phone session runs them, and " +
                   SCENARIO_WORDS;
        return c.error;
    }
    if (!c.on_phone && c.command != "avail")
        return c.command + " is not one of a scenario's commands: a scenario drives the phone's library (status, "
                           "avail, torch, video-torch, flash fire, flash stop, shot, force-off, fault), and takes " +
               std::string(SCENARIO_WORDS);
    for (const auto& [name, value] : c.options)
        for (const char* apart : APART_OPTIONS)
            if (name == apart)
                return c.command + " " + name +
                       " looks at the phone apart from the living phone (a copy of its folder, a battery model of "
                       "its own): leave it out of a scenario, whose battery is the living phone's";
    step->word = scenario_word::command;
    step->command = std::move(c);
    return "";
}

// The flash's time a shot takes: its duration asked, as the flash timer
// makes it (whole 10 ms steps, 10 to 1280 ms).
int64_t shot_flash_us(const scenario_step& step)
{
    int64_t ms = 100;
    // The last --duration wins. Its text is converted with no check here and relies on the
    // parser's, since stoll throws on text that does not start with a number.
    for (const auto& [name, value] : step.command.options)
        if (name == "--duration")
            ms = std::stoll(value);
    // Clamped first, then rounded up to a whole step: with 10 ms steps, 25 becomes (25 + 9) / 10 *
    // 10 = 30 ms, or 30000 us, and 0 becomes 1 and then 10 ms.
    ms = std::min<int64_t>(std::max<int64_t>(ms, 1), CHIP_TIMER_MAX_MS);
    return (ms + CHIP_TIMER_STEP_MS - 1) / CHIP_TIMER_STEP_MS * CHIP_TIMER_STEP_MS * 1000;
}

std::string trimmed(const std::string& line)
{
    std::size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    std::size_t to = line.find_last_not_of(" \t\r");
    return line.substr(from, to - from + 1);
}

} // namespace

bool scenario_parse_ms(const std::string& text, int64_t max_us, int64_t* us, std::string* why)
{
    return parse_thousandths(text, false, max_us, us, why);
}

bool scenario_read_text(const std::string& text, const std::string& file, const command_parser& parse,
                        scenario* out, std::vector<std::string>* errors)
{
    // out starts afresh, while errors is only appended to. After a false return, out holds just
    // the steps that could be read.
    out->file = file;
    out->steps.clear();
    out->planned_us = 0;
    std::size_t found = 0;
    // Every problem is counted but only the first SCENARIO_ERRORS_MAX are written out; the count
    // decides the result and the closing line.
    auto problem = [&](long line, const std::string& why) {
        if (++found <= SCENARIO_ERRORS_MAX)
            errors->push_back(file + ":" + std::to_string(line) + ": " + why);
    };
    long number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++number;
        if (line.find('\0') != std::string::npos) {
            problem(number, "a NUL byte: a scenario is text");
            continue;
        }
        std::vector<std::string> words;
        std::string why;
        if (!shell_split_words(line, &words, &why)) {
            problem(number, why);
            continue;
        }
        // Blank lines and comments are skipped after they have been counted, so step.line is the
        // line's place in the file.
        if (words.empty() || words[0][0] == '#')
            continue;
        scenario_step step;
        step.line = number;
        step.text = trimmed(line);
        why = is_word(words[0]) ? read_word(words, &step) : read_command(words, parse, &step);
        if (!why.empty()) {
            problem(number, why);
            continue;
        }
        // The plan counts waits, strobes and the flash of a shot; the other commands and words add
        // nothing to it.
        if (step.word == scenario_word::wait || step.word == scenario_word::strobe)
            out->planned_us += step.us;
        if (step.word == scenario_word::command && step.command.command == "shot")
            out->planned_us += shot_flash_us(step);
        if (out->planned_us > SCENARIO_LENGTH_MAX_US) {
            problem(number, "the scenario runs beyond a week of virtual time: " +
                                std::to_string(SCENARIO_LENGTH_MAX_US / 1000) + " ms at most");
            // Starting the sum again keeps the lines that follow from each repeating this problem.
            out->planned_us = 0;
        }
        // Taken before the step is moved from. Lines after an exit are not read, so mistakes there
        // go unreported.
        bool end = step.word == scenario_word::end;
        out->steps.push_back(std::move(step));
        if (end)
            break;
    }
    if (found > SCENARIO_ERRORS_MAX)
        errors->push_back(file + ": " + std::to_string(found - SCENARIO_ERRORS_MAX) + " more problems");
    return found == 0;
}

// --- The run ---------------------------------------------------------------------

namespace {

// The phone, its clock and what the run keeps, as the steps go.
struct run_state {
    // The phone's callbacks, the session and the sysfs layer point into this object, so it must
    // stay in place for the whole run.
    const scenario_setup& setup;
    scenario_outcome& out;
    living_phone phone;
    phone_clock clock = phone_clock_virtual(0);
    // Not recursive: pass and change_conditions take it themselves and must be called without it,
    // while pass_to expects it held.
    std::mutex lock;
    // The next point of the trace's grid, kept between steps so that samples stay at multiples of
    // step_us whatever the steps' lengths.
    int64_t next_sample_us = 0;
    // The chip's count of cuts at the last LED change; a different count when the light next goes
    // dark marks an under-voltage cut.
    uint64_t cuts_seen = 0;
    int64_t led_ua = 0;        // the LEDs' current as last told
    int64_t led_at_off_ua = 0; // as the phone shut down
};

scenario_sample sample_of(run_state& st, int64_t t_us)
{
    scenario_sample s;
    s.t_us = t_us;
    s.led_ua = living_led_ua(st.phone);
    living_battery_gauge g = st.phone.battery->gauge(s.led_ua);
    s.voltage_mv = g.voltage_mv;
    s.battery_ma = g.current_ma;
    s.soc_percent = g.soc_percent;
    s.temp_c = g.temp_c;
    s.fault = st.phone.chip.latched;
    return s;
}

// The time passes to t_us, the trace sampled on its grid on the way; it
// stops where the phone shuts down. Under the lock.
void pass_to(run_state& st, int64_t t_us)
{
    // With step_us 1000, passing from 0 to 2500 samples 0, 1000 and 2000 and leaves the next point
    // at 3000. A point equal to t_us is taken at once, so a change made afterwards at that same
    // moment shows from the next point on. step_us must be above 0, or the loop would not end.
    while (!st.phone.off && st.next_sample_us <= t_us) {
        living_advance(st.phone, st.next_sample_us);
        // The advance itself can switch the phone off; no grid sample is taken then, as
        // scenario_run adds one for the shutdown.
        if (st.phone.off)
            break;
        st.out.trace.push_back(sample_of(st, st.next_sample_us));
        st.next_sample_us += st.setup.step_us;
    }
    if (!st.phone.off)
        living_advance(st.phone, t_us);
    // The clock stops at the shutdown and not at the time asked for, so the step's end and the
    // run's end both give the moment the phone went off.
    phone_clock_set(st.clock, st.phone.off ? st.phone.off_us : t_us);
}

void pass(run_state& st, int64_t us)
{
    std::lock_guard<std::mutex> hold(st.lock);
    pass_to(st, phone_clock_now_us(st.clock) + us);
}

void watch(run_state& st)
{
    living_phone& p = st.phone;
    p.on_led = [&st](int64_t t_us, int64_t led_ua) {
        living_phone& phone = st.phone;
        st.out.leds.emplace_back(t_us, led_ua);
        scenario_event e;
        e.t_us = t_us;
        if (led_ua > 0) {
            e.event = "light_on";
            e.led_ua = led_ua;
            e.light = phone.chip.output == chip_output::torch ? "torch" : "flash";
        } else {
            e.event = "light_off";
            // The first test that holds names the cause: a shutdown outranks a cut, a cut outranks
            // the mode, and the timer is what remains.
            e.cause = phone.off                          ? "shutdown"
                      : phone.chip.cuts != st.cuts_seen ? "under_voltage"
                      : phone.chip.mode == 0            ? "switched_off"
                      : phone.chip.output == chip_output::armed ? "strobe_end"
                                                                : "timer";
        }
        st.cuts_seen = phone.chip.cuts;
        // Must come before led_ua is overwritten, as it still holds the current told before this
        // change. A light of 150000 uA that goes dark in the shutdown leaves led_at_off_ua at
        // 150000 and led_ua at 0.
        if (phone.off)
            st.led_at_off_ua = st.led_ua;
        st.led_ua = led_ua;
        st.out.events.push_back(e);
    };
    p.on_event = [&st](int64_t t_us, const std::string& what) {
        // The shutdown is known by the start of its text alone, so this wording must match what
        // the living phone sends; other messages are dropped.
        if (what.rfind("the phone shut down", 0) != 0)
            return;
        scenario_event e;
        e.t_us = t_us;
        e.event = "shutdown";
        st.out.events.push_back(e);
    };
}

// The chip's registers as the phone's files hold them; the output off.
void load_registers(chip_model& chip, const std::string& root)
{
    const std::pair<chip_register, const char*> registers[] = {
        {chip_register::current1, CHIP_PATH_CURRENT1}, {chip_register::current2, CHIP_PATH_CURRENT2},
        {chip_register::mode, CHIP_PATH_MODE},         {chip_register::flash_timer, CHIP_PATH_FLASH_TIMER},
        {chip_register::strobe, CHIP_PATH_STROBE},
    };
    for (const auto& [reg, path] : registers) {
        std::string ignored;
        // A file that cannot be read is passed over, and its register keeps the value the chip
        // model began with.
        if (std::optional<std::string> bytes = phone_read(root, path, &ignored))
            chip_model_load(chip, reg, bytes->data(), bytes->size());
    }
}

// A scenario word's change of the phone's surroundings.
void change_conditions(run_state& st, const scenario_step& step)
{
    std::lock_guard<std::mutex> hold(st.lock);
    // Starts from the conditions in force and changes one of them, so a charger step leaves the
    // load and the air as they were.
    living_conditions c = st.phone.battery->conditions();
    if (step.word == scenario_word::load)
        c.phone_ma = step.camera ? st.setup.model.system_load_ma : step.value;
    else if (step.word == scenario_word::charger)
        c.charger_ma = step.value;
    else
        c.ambient_c = step.value;
    living_set_conditions(st.phone, c, phone_clock_now_us(st.clock));
    // The power-supply class says whether a charger is plugged in.
    if (step.word == scenario_word::charger)
        phone_write(st.setup.root, FLASHLEDCALC_BATTERY_STATUS_PATH, step.value > 0 ? "Charging\n" : "Discharging\n");
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that itself holds from is not
    // replaced again. from must not be empty: an empty string is found everywhere and the loop
    // would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The scratch phone's folder, which changes from run to run, by its name.
void name_the_phone(json& j, const std::string& root)
{
    if (j.is_string()) {
        std::string text = j.get<std::string>();
        replace_all(text, root, SCENARIO_PHONE_NAME);
        j = text;
    } else if (j.is_structured()) {
        for (json& child : j)
            name_the_phone(child, root);
    }
}

void run_command(run_state& st, const scenario_step& step, const session& s, scenario_ran& ran)
{
    report r;
    r.command = step.command.command;
    r.as_json = true;
    try {
        // Runs without the lock held, since a shot comes back through the session's expose, which
        // takes it.
        step.command.run(r, s);
    } catch (const std::exception& e) {
        // A command that throws becomes a failed report instead of ending the whole run.
        mark_failed(r, e.what());
    }
    output_options o;
    o.input_line = step.line;
    o.verbose = st.setup.verbose;
    ran.report = report_json(r, o);
    ran.text = report_text(r, o);
    if (!r.error.empty())
        ran.text += "  error: " + r.error + "\n";
    // Done last, so that a path inside the error text is replaced as well.
    name_the_phone(ran.report, st.setup.root);
    replace_all(ran.text, st.setup.root, SCENARIO_PHONE_NAME);
}

} // namespace

scenario_outcome scenario_run(const library& lib, const scenario& sc, const scenario_setup& setup)
{
    scenario_outcome out;
    out.load_log = library_log_take();
    run_state st{setup, out, {}, phone_clock_virtual(0), {}, 0, 0, 0, 0};
    load_registers(st.phone.chip, setup.root);
    living_battery battery;
    // Fails before anything is attached, so the early return has nothing to undo.
    if (!living_battery_make(setup.model, setup.start, &battery, &out.error)) {
        out.error = "the battery model cannot start there: " + out.error;
        return out;
    }
    st.phone.battery = std::move(battery);
    // The callbacks are set before the sysfs layer gets the phone, so the run's first LED change
    // is already recorded.
    watch(st);
    const void* code = reinterpret_cast<const void*>(lib.glintbeacon_torch_turnon);
    // Hands over pointers into st, which ends with this function; the attach at the bottom
    // replaces this binding before that.
    plain_sysfs_attach_living(setup.root, code, {&st.phone, &st.clock, &st.lock});

    session s;
    s.root = setup.root;
    // A shot's picture takes its flash's time: an armed flash is given the
    // sensor's strobe pulse for it.
    s.expose = [&st](uint16_t flash_ms, bool sync) {
        int64_t us = int64_t{flash_ms} * 1000;
        // The pulse is started first and then passed over. Its guard must be gone by then, because
        // pass takes the same lock; the strobe word below follows the same order.
        if (sync) {
            std::lock_guard<std::mutex> hold(st.lock);
            living_strobe(st.phone, phone_clock_now_us(st.clock), us);
        }
        pass(st, us);
    };
    {
        std::lock_guard<std::mutex> hold(st.lock);
        out.first = st.phone.battery->gauge(0);
        pass_to(st, 0);
    }
    // Steps after a shutdown are not run, so out.ran can be shorter than sc.steps; ran.step is the
    // index into the latter.
    for (std::size_t i = 0; i < sc.steps.size() && !st.phone.off; ++i) {
        const scenario_step& step = sc.steps[i];
        scenario_ran ran;
        ran.step = i;
        ran.start_us = phone_clock_now_us(st.clock);
        switch (step.word) {
        case scenario_word::wait: pass(st, step.us); break;
        case scenario_word::strobe:
            {
                std::lock_guard<std::mutex> hold(st.lock);
                living_strobe(st.phone, ran.start_us, step.us);
            }
            pass(st, step.us);
            break;
        case scenario_word::load:
        case scenario_word::charger:
        case scenario_word::ambient: change_conditions(st, step); break;
        case scenario_word::command: run_command(st, step, s, ran); break;
        case scenario_word::end: break;
        }
        ran.end_us = phone_clock_now_us(st.clock);
        // The end of this step's share of out.events, which begins at the previous step's
        // events_end: with 2 and then 5, the second step owns events 2, 3 and 4.
        ran.events_end = out.events.size();
        out.ran.push_back(std::move(ran));
        if (step.word == scenario_word::end)
            break;
    }

    std::lock_guard<std::mutex> hold(st.lock);
    out.end_us = phone_clock_now_us(st.clock);
    out.off = st.phone.off;
    out.off_us = st.phone.off_us;
    out.lights = st.phone.chip.lights;
    out.cuts = st.phone.chip.cuts;
    out.meter = st.phone.meter;
    if (st.phone.off) {
        // The trace ends with the moment the phone went off, under the load
        // that took it there.
        living_battery_gauge g = st.phone.battery->at_shutdown();
        scenario_sample s_off;
        s_off.t_us = st.phone.off_us;
        s_off.voltage_mv = g.voltage_mv;
        s_off.battery_ma = g.current_ma;
        s_off.soc_percent = g.soc_percent;
        s_off.temp_c = g.temp_c;
        s_off.fault = st.phone.chip.latched;
        // The current saved in watch, from before the shutdown put the light out.
        s_off.led_ua = st.led_at_off_ua;
        out.trace.push_back(s_off);
        out.last = g;
    } else {
        // Adds the end when the grid did not hit it: with step_us 1000, a run of 2500 us gets a
        // sample at 2500, while one of 2000 us already has its last.
        if (out.trace.empty() || out.trace.back().t_us < out.end_us)
            out.trace.push_back(sample_of(st, out.end_us));
        // Asked anew and not copied from the trace, so it can show a change the last step made at
        // the very moment of the last sample.
        out.last = st.phone.battery->gauge(living_led_ua(st.phone));
    }
    // Nothing of this run is bound any more.
    plain_sysfs_attach(plain_sysfs_mode::plain, setup.root, code);
    return out;
}

// --- Passed back from the child ----------------------------------------------------

namespace {

json gauge_json(const living_battery_gauge& g)
{
    return {{"voltage_mv", g.voltage_mv}, {"current_ma", g.current_ma}, {"soc_percent", g.soc_percent},
            {"temp_c", g.temp_c},         {"off", g.off}};
}

living_battery_gauge gauge_of(const json& j)
{
    living_battery_gauge g;
    g.voltage_mv = j.at("voltage_mv").get<double>();
    g.current_ma = j.at("current_ma").get<double>();
    g.soc_percent = j.at("soc_percent").get<double>();
    g.temp_c = j.at("temp_c").get<double>();
    g.off = j.at("off").get<bool>();
    return g;
}

} // namespace

json scenario_outcome_json(const scenario_outcome& o)
{
    json j;
    j["error"] = o.error;
    // Created even when there is nothing to put in: scenario_outcome_of asks for each key with at,
    // which throws if it is missing.
    j["load_log"] = json::array();
    for (const log_line& l : o.load_log)
        j["load_log"].push_back({l.priority, l.text});
    j["ran"] = json::array();
    for (const scenario_ran& r : o.ran)
        j["ran"].push_back({{"step", r.step},
                            {"start_us", r.start_us},
                            {"end_us", r.end_us},
                            {"events_end", r.events_end},
                            {"report", r.report},
                            {"text", r.text}});
    j["events"] = json::array();
    // Written by position, without names: the order here and the indexes in scenario_outcome_of
    // must change together, and so for the log, the trace and the meter.
    for (const scenario_event& e : o.events)
        j["events"].push_back({e.t_us, e.event, e.led_ua, e.light, e.cause});
    j["leds"] = o.leds;
    j["trace"] = json::array();
    for (const scenario_sample& s : o.trace)
        j["trace"].push_back({s.t_us, s.voltage_mv, s.battery_ma, s.led_ua, s.soc_percent, s.temp_c, s.fault});
    j["meter"] = {o.meter.v_min_mv, o.meter.v_min_us, o.meter.energy_mwh, o.meter.charge_mah};
    j["end_us"] = o.end_us;
    j["off"] = o.off;
    j["off_us"] = o.off_us;
    j["lights"] = o.lights;
    j["cuts"] = o.cuts;
    j["first"] = gauge_json(o.first);
    j["last"] = gauge_json(o.last);
    return j;
}

scenario_outcome scenario_outcome_of(const json& j)
{
    scenario_outcome o;
    o.error = j.at("error").get<std::string>();
    for (const json& l : j.at("load_log"))
        o.load_log.push_back({l[0].get<int>(), l[1].get<std::string>()});
    for (const json& r : j.at("ran"))
        o.ran.push_back({r.at("step").get<std::size_t>(), r.at("start_us").get<int64_t>(),
                         r.at("end_us").get<int64_t>(), r.at("events_end").get<std::size_t>(), r.at("report"),
                         r.at("text").get<std::string>()});
    for (const json& e : j.at("events"))
        o.events.push_back({e[0].get<int64_t>(), e[1].get<std::string>(), e[2].get<int64_t>(),
                            e[3].get<std::string>(), e[4].get<std::string>()});
    // The pairs were written as arrays of two, time and then current, and the library turns them
    // back into pairs.
    o.leds = j.at("leds").get<std::vector<std::pair<int64_t, int64_t>>>();
    for (const json& s : j.at("trace"))
        o.trace.push_back({s[0].get<int64_t>(), s[1].get<double>(), s[2].get<double>(), s[3].get<int64_t>(),
                           s[4].get<double>(), s[5].get<double>(), s[6].get<uint32_t>()});
    // By position: v_min_mv, v_min_us, energy_mwh and charge_mah, of which only the second is an
    // integer.
    const json& m = j.at("meter");
    o.meter = {m[0].get<double>(), m[1].get<int64_t>(), m[2].get<double>(), m[3].get<double>()};
    o.end_us = j.at("end_us").get<int64_t>();
    o.off = j.at("off").get<bool>();
    o.off_us = j.at("off_us").get<int64_t>();
    o.lights = j.at("lights").get<uint64_t>();
    o.cuts = j.at("cuts").get<uint64_t>();
    o.first = gauge_of(j.at("first"));
    o.last = gauge_of(j.at("last"));
    return o;
}
