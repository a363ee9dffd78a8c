// sim create, sim set, sim show: lay out a simulated phone and change or
// show its battery and fault state.
#include <memory>

#include <glintbeacon_constants.h>

#include "commands/commands.h"
#include "commands/options.h"
#include "phone/phone.h"

namespace {

// The library reads at most 15 characters of a number: these fit whole.
constexpr int64_t FILE_NUMBER_MIN = -99999999999999;
// The minus sign takes one of the 15 characters, so the lower bound above has 14 nines where this
// one has 15.
constexpr int64_t FILE_NUMBER_MAX = 999999999999999;
// The library compares the first line of a battery word, up to 63 bytes.
constexpr std::size_t WORD_MAX = 63;

struct state_options {
    phone_state state;
};

// Throws CLI11's ValidationError, so a bad word ends the parsing of the command line and the
// command itself does not run.
void check_word(const std::string& option, const std::string& word)
{
    // The size counts bytes: 63 pass and 64 do not, and a UTF-8 letter of two bytes uses up two of
    // them.
    if (word.empty() || word.size() > WORD_MAX)
        throw CLI::ValidationError(option, "a word of 1 to 63 characters is expected");
    // Unsigned, because where plain char is signed a UTF-8 byte such as 0xC3 would be -61, below
    // 0x20, and be refused as a control character.
    for (unsigned char c : word)
        if (c < 0x20 || c == 0x7f)
            throw CLI::ValidationError(option, "a word without control characters or line breaks is expected");
}

// The status and technology callbacks keep a reference to s and write to it during parsing, so s
// must outlive this call. Both callers hold it in a shared_ptr that the returned command also
// owns.
void add_state_options(CLI::App* c, phone_state& s)
{
    add_optional_number(c, "--voltage-uv", s.voltage_uv, "Battery voltage in uV", FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    add_optional_number(c, "--current-ua", s.current_ua, "Battery current in uA, negative out of the battery",
                        FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    add_optional_number(c, "--temp-tenths", s.temp_tenths, "Battery temperature in tenths of a degree C",
                        FILE_NUMBER_MIN, FILE_NUMBER_MAX);
    // The word is checked before it is stored, so a refused one leaves s.status as it was.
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

// Reports the fields given on the command line, not the phone's whole state. The tests are for
// presence, not for value: --fault 0 still gives "fault": 0.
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
    // Stays an empty object when no state option was given, which sim create allows and sim set
    // refuses beforehand.
    r.values["set"] = given;
}

// Joins the names with ", " for the help text. They come from the same phone_profiles() that the
// option's check uses, so the help and the accepted values agree.
std::string profiles_text()
{
    std::string list;
    for (const std::string& p : phone_profiles())
        list += (list.empty() ? "" : ", ") + p;
    return list;
}

// The files sim show reads, as device paths, with the label they show under.
struct shown_file {
    // Serves as the row's label in the text and as the key in the JSON, where "_error" is added to
    // it for the reason of a failed read; it must therefore be unique in SHOWN.
    const char* label;
    const char* path;
};
// The order here is the order of the rows, and read_files, files_values and files_text pair this
// table with phone_files::shown by index.
const shown_file SHOWN[] = {
    {"voltage_now", FLASHLEDCALC_BATTERY_VOLTAGE_PATH}, {"current_now", FLASHLEDCALC_BATTERY_CURRENT_PATH},
    {"temp", FLASHLEDCALC_BATTERY_TEMP_PATH},           {"status", FLASHLEDCALC_BATTERY_STATUS_PATH},
    {"technology", FLASHLEDCALC_BATTERY_TECHNOLOGY_PATH}, {"current1", CHIP_PATH_CURRENT1},
    {"current2", CHIP_PATH_CURRENT2},                   {"mode", CHIP_PATH_MODE},
    {"flash_timer", CHIP_PATH_FLASH_TIMER},             {"strobe", CHIP_PATH_STROBE},
    {"fault_status", CHIP_PATH_FAULT_STATUS},
};

// A file of the phone as sim show reads it: its bytes, or why not.
struct phone_file {
    // Unset when the read failed, which keeps an unreadable file apart from one whose content is
    // an empty string.
    std::optional<std::string> content;
    std::string why;
};

// A failed read is kept in the result instead of ending the command, so sim show can still list
// the other files.
phone_file read_file(const std::string& root, const std::string& device_path)
{
    phone_file f;
    f.content = phone_read(root, device_path, &f.why);
    return f;
}

// What sim show found: the files in SHOWN's order, then the calibration,
// the factory file and the force-off property.
struct phone_files {
    // Holds one entry for each row of SHOWN, at the same index; adding, dropping or sorting
    // entries here alone would put contents under the wrong labels.
    std::vector<phone_file> shown;
    phone_file calibration, factory, force_off;
};

// Reads everything once, so that the JSON and the text, both made from this result, show the same
// bytes even if the phone's files change meanwhile.
phone_files read_files(const std::string& root)
{
    phone_files p;
    for (const shown_file& f : SHOWN)
        p.shown.push_back(read_file(root, f.path));
    p.calibration = read_file(root, CALCPARAM_CONFIG_PATH);
    p.factory = read_file(root, CALCPARAM_FACTORY_PATH);
    p.force_off = read_file(root, std::string("/properties/") + GLINTBEACON_FORCE_OFF_PROPERTY);
    return p;
}

json files_values(const phone_files& p)
{
    json files = json::object();
    for (std::size_t i = 0; i < p.shown.size(); ++i) {
        const std::string label = SHOWN[i].label;
        const phone_file& f = p.shown[i];
        // An unreadable file becomes null with its reason beside it, while an empty content stays
        // "".
        files[label] = f.content ? json(*f.content) : json(nullptr);
        if (!f.content)
            files[label + "_error"] = f.why;
    }
    // For the calibration only the size in bytes is given; this key and the two after it turn null
    // on a failed read, without an "_error" key.
    files["calibration_bytes"] = p.calibration.content ? json(p.calibration.content->size()) : json(nullptr);
    files["factory"] = p.factory.content ? json(*p.factory.content) : json(nullptr);
    files["force_off_property"] = p.force_off.content ? json(*p.force_off.content) : json(nullptr);
    return files;
}

void files_text(report& r, const std::string& root, const phone_files& p)
{
    for (std::size_t i = 0; i < p.shown.size(); ++i) {
        const phone_file& f = p.shown[i];
        add_row(r, SHOWN[i].label, f.content ? printable(*f.content) : "unreadable: " + f.why);
    }
    const phone_file& cfg = p.calibration;
    // The root and the device path are joined as they are, with no separator added between them.
    add_row(r, "calibration", root + CALCPARAM_CONFIG_PATH +
                                  (cfg.content ? " (" + std::to_string(cfg.content->size()) + " bytes)"
                                               : ": unreadable: " + cfg.why));
    add_row(r, "factory file", p.factory.content ? printable(*p.factory.content) : "none (" + p.factory.why + ")");
    // The quotes make an empty value visible as "", apart from the word unset.
    add_row(r, "force-off", p.force_off.content ? "\"" + printable(*p.force_off.content) + "\"" : "unset");
}

} // namespace

// The options are bound to shared_ptrs because the parser fills them after this function has
// returned. The returned lambda copies the pointers, so the values live as long as the command
// does.
command_run define_sim_create(CLI::App& cmd)
{
    auto dir = std::make_shared<std::string>();
    auto profile = std::make_shared<std::string>("default");
    auto force = std::make_shared<bool>(false);
    auto state = std::make_shared<phone_state>();
    cmd.add_option("dir", *dir, "The folder")->required();
    cmd.add_option("--profile", *profile, "The phone's state: " + profiles_text())
        ->check(CLI::IsMember(phone_profiles()))
        ->capture_default_str();
    cmd.add_flag("--force", *force,
                 "Start afresh in a folder that holds a simulated phone: its phone parts are replaced (a folder that "
                 "is not a simulated phone is never touched)");
    add_state_options(&cmd, *state);
    return [=](report& r, const session&) {
        std::vector<std::string> replaced;
        // The result is an error text, empty on success; the values and lines below are added only
        // once the phone has been laid out.
        std::string e = phone_create(*dir, *profile, *force, *state, &replaced);
        if (!e.empty())
            return mark_failed(r, e);
        r.values["root"] = *dir;
        r.values["profile"] = *profile;
        state_values(r, *state);
        r.values["replaced"] = replaced;
        r.lines.push_back("created simulated phone " + *dir + " (profile " + *profile + ")");
        for (const std::string& f : replaced)
            note(r, "replaced " + f + ", which differed from the profile's");
    };
}

// The checks go from the command line to the folder: a missing root or an empty state ends with
// EXIT_USAGE before the phone is looked at.
command_run define_sim_set(CLI::App& cmd)
{
    auto state = std::make_shared<phone_state>();
    add_state_options(&cmd, *state);
    return [=](report& r, const session& s) {
        const std::string& root = s.root;
        if (root.empty())
            return mark_failed(r, "sim set needs --root: the simulated phone to change", EXIT_USAGE);
        // Without this test the command would report an update although no value had been given.
        if (state->empty())
            return mark_failed(r, "sim set needs at least one of --voltage-uv, --current-ua, --temp-tenths, --status, "
                           "--technology, --fault", EXIT_USAGE);
        // Must come before phone_apply, so that nothing is written to a folder that fails the
        // check.
        if (std::string e = phone_check(root); !e.empty())
            return mark_failed(r, e);
        if (std::string e = phone_apply(root, *state); !e.empty())
            return mark_failed(r, e);
        state_values(r, *state);
        r.lines.push_back("updated simulated phone " + root);
    };
}

// Takes no options of its own, only the session's root. Files that cannot be read appear as such
// in the report and do not make the command fail.
command_run define_sim_show(CLI::App&)
{
    return [](report& r, const session& s) {
        const std::string& root = s.root;
        if (root.empty())
            return mark_failed(r, "sim show needs --root: the simulated phone to show", EXIT_USAGE);
        if (std::string e = phone_check(root); !e.empty())
            return mark_failed(r, e);
        phone_files files = read_files(root);
        r.values["files"] = files_values(files);
        files_text(r, root, files);
    };
}
