// sim create, sim set, sim show: lay out a simulated phone and change or
// show its battery and fault state.
#include <memory>

#include <glintbeacon_constants.h>

#include "cli/command.h"
#include "cli/numbers.h"
#include "phone/phone.h"

namespace {

// The library reads at most 15 characters of a number: these fit whole.
constexpr int64_t FILE_NUMBER_MIN = -99999999999999;
constexpr int64_t FILE_NUMBER_MAX = 999999999999999;
// The library compares the first line of a battery word, up to 63 bytes.
constexpr std::size_t WORD_MAX = 63;

struct state_options {
    phone_state state;
};

void check_word(const std::string& option, const std::string& word)
{
    if (word.empty() || word.size() > WORD_MAX)
        throw CLI::ValidationError(option, "a word of 1 to 63 characters is expected");
    for (unsigned char c : word)
        if (c < 0x20 || c == 0x7f)
            throw CLI::ValidationError(option, "a word without control characters or line breaks is expected");
}

void add_state_options(CLI::App* c, phone_state& s)
{
    add_optional_number(c, "--voltage-uv", s.voltage_uv, "Battery voltage in uV", FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    add_optional_number(c, "--current-ua", s.current_ua, "Battery current in uA, negative out of the battery",
                        FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    add_optional_number(c, "--temp-tenths", s.temp_tenths, "Battery temperature in tenths of a degree C",
                        FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    c->add_option_function<std::string>(
         "--status", [&s](const std::string& w) { check_word("--status", w); s.status = w; },
         "Battery status word: Charging, Discharging, Full, Not charging, ...")
        ->type_name("WORD");
    c->add_option_function<std::string>(
         "--technology", [&s](const std::string& w) { check_word("--technology", w); s.technology = w; },
         "Battery technology word: Li-ion, Li-poly, Unknown, ...")
        ->type_name("WORD");
    add_optional_number(c, "--fault", s.fault, "Flash block fault flags (0: none)", FILE_NUMBER_MIN, FILE_NUMBER_MAX);
}

void state_values(report& r, const phone_state& s)
{
    json given = json::object();
    if (s.voltage_uv)
        given["voltage_uv"] = *s.voltage_uv;
    if (s.current_ua)
        given["current_ua"] = *s.current_ua;
    if (s.temp_tenths)
        given["temp_tenths"] = *s.temp_tenths;
    if (s.status)
        given["status"] = *s.status;
    if (s.technology)
        given["technology"] = *s.technology;
    if (s.fault)
        given["fault"] = *s.fault;
    r.values["set"] = given;
}

std::string profiles_text()
{
    std::string list;
    for (const std::string& p : phone_profiles())
        list += (list.empty() ? "" : ", ") + p;
    return list;
}

// The files sim show reads, as device paths, with the label they show under.
struct shown_file {
    const char* label;
    const char* path;
};
const shown_file SHOWN[] = {
    {"voltage_now", FLASHLEDCALC_BATTERY_VOLTAGE_PATH}, {"current_now", FLASHLEDCALC_BATTERY_CURRENT_PATH},
    {"temp", FLASHLEDCALC_BATTERY_TEMP_PATH},           {"status", FLASHLEDCALC_BATTERY_STATUS_PATH},
    {"technology", FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH}, {"current1", CHIP_PATH_CURRENT1},
    {"current2", CHIP_PATH_CURRENT2},                   {"mode", CHIP_PATH_MODE},
    {"flash_timer", CHIP_PATH_FLASH_TIMER},             {"strobe", CHIP_PATH_STROBE},
    {"fault_status", CHIP_PATH_FAULT_STATUS},
};

void show(report& r, const std::string& root)
{
    json files = json::object();
    for (const shown_file& f : SHOWN) {
        std::string why;
        std::optional<std::string> content = phone_read(root, f.path, &why);
        if (content) {
            files[f.label] = *content;
            add_row(r, f.label, printable(*content));
        } else {
            files[f.label] = nullptr;
            files[std::string(f.label) + "_error"] = why;
            add_row(r, f.label, "unreadable: " + why);
        }
    }
    std::string why;
    std::optional<std::string> cfg = phone_read(root, CALCPARAM_CONFIG_PATH, &why);
    files["calibration_bytes"] = cfg ? json(cfg->size()) : json(nullptr);
    add_row(r, "calibration", root + CALCPARAM_CONFIG_PATH + (cfg ? " (" + std::to_string(cfg->size()) + " bytes)"
                                                                  : ": unreadable: " + why));
    std::optional<std::string> factory = phone_read(root, CALCPARAM_FACTORY_PATH, &why);
    files["factory"] = factory ? json(*factory) : json(nullptr);
    add_row(r, "factory file", factory ? printable(*factory) : "none (" + why + ")");
    std::optional<std::string> prop =
        phone_read(root, std::string("/properties/") + GLINTBEACON_FORCE_OFF_PROPERTY, &why);
    files["force_off_property"] = prop ? json(*prop) : json(nullptr);
    add_row(r, "force-off", prop ? "\"" + printable(*prop) + "\"" : "unset");
    r.values["files"] = files;
}

} // namespace

void add_sim_commands(CLI::App& app, invocation& inv, const session& s)
{
    CLI::App* sim = add_command(app, "sim", "Create, change, show or mount a simulated phone");
    sim->require_subcommand(1);

    auto create_dir = std::make_shared<std::string>();
    auto profile = std::make_shared<std::string>("default");
    auto force = std::make_shared<bool>(false);
    auto create_state = std::make_shared<phone_state>();
    CLI::App* create = add_command(*sim, "create", "Lay out a simulated phone in a new or empty folder");
    create->add_option("dir", *create_dir, "The folder")->required();
    create->add_option("--profile", *profile, "The phone's state: " + profiles_text())
        ->check(CLI::IsMember(phone_profiles()))
        ->capture_default_str();
    create->add_flag("--force", *force, "Start afresh in a folder that is not empty: its phone parts are removed");
    add_state_options(create, *create_state);
    choose(inv, create, runs_on::tool, [=](report& r) {
        std::string e = phone_create(*create_dir, *profile, *force, *create_state);
        if (!e.empty())
            return fail(r, e);
        r.values["root"] = *create_dir;
        r.values["profile"] = *profile;
        state_values(r, *create_state);
        r.lines.push_back("created simulated phone " + *create_dir + " (profile " + *profile + ")");
    });

    auto set_state = std::make_shared<phone_state>();
    CLI::App* set = add_command(*sim, "set", "Change the battery state or fault flags of the --root phone");
    add_state_options(set, *set_state);
    choose(inv, set, runs_on::tool, [=, &s](report& r) {
        const std::string& root = s.root;
        if (root.empty())
            return fail(r, "sim set needs --root: the simulated phone to change", EXIT_USAGE);
        if (set_state->empty())
            return fail(r, "sim set needs at least one of --voltage-uv, --current-ua, --temp-tenths, --status, "
                           "--technology, --fault", EXIT_USAGE);
        if (std::string e = phone_check(root); !e.empty())
            return fail(r, e);
        if (std::string e = phone_apply(root, *set_state); !e.empty())
            return fail(r, e);
        state_values(r, *set_state);
        r.lines.push_back("updated simulated phone " + root);
    });

    CLI::App* show_cmd = add_command(*sim, "show", "Show every file of the --root phone as it stands");
    choose(inv, show_cmd, runs_on::tool, [&s](report& r) {
        const std::string& root = s.root;
        if (root.empty())
            return fail(r, "sim show needs --root: the simulated phone to show", EXIT_USAGE);
        if (std::string e = phone_check(root); !e.empty())
            return fail(r, e);
        show(r, root);
    });

    add_sim_mount_commands(*sim, inv, s);
}
