/*
 * Maps a light's available current over a grid of battery voltages and temperatures by asking the
 * library once per cell. A scratch phone is laid out first; a probe on it then yields the facts
 * that hold for every cell, and workers use these to tell where each cell's answer comes from.
 * Probe and workers hand their results back as JSON, which map_facts_from and map_cells_from turn
 * into structs again, with a child_error object in place of a result on failure. The library's log
 * is shared state: it is drained before a request so that the lines read afterwards belong to that
 * request.
 */
#include "studies/map_grid.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <glintbeacon_constants.h>

#include "phone/child.h"
#include "phone/load_state.h"
#include "phone/phone.h"

namespace {

uint8_t mode_byte(light l)
{
    return l == light::torch    ? FLASHLEDCALC_MODE_TORCH
           : l == light::redeye ? FLASHLEDCALC_MODE_FLASH_REDEYE
                                : FLASHLEDCALC_MODE_FLASH;
}

// One request as the camera service makes it.
int32_t request(const library& lib, light l, uint16_t duration_ms, uint64_t* current, uint16_t* used)
{
    if (l == light::torch)
        return lib.glintbeacon_torch_get_availablecurrent_time(duration_ms, current, used);
    return lib.glintbeacon_flash_get_availablecurrent_time(duration_ms, l == light::redeye ? 1 : 0, current, used);
}

// The battery's voltage file, rewritten in place for every cell: the
// worker's phone is its own, and only this process reads it, between
// writes. A value of another length is cut to size.
struct voltage_file {
    // Opened and closed by map_worker; voltage_write only uses it.
    int fd = -1;
    // Bytes of the last text written. It starts at 0, so the first write also sets the file's size
    // and drops any longer text already there.
    std::size_t length = 0;
};

// Writes millivolts as microvolts by appending three zeros: 4200 becomes "4200000" and a newline,
// 8 bytes. While the digit count stays the same, a cell costs a single pwrite and no truncation.
bool voltage_write(voltage_file& f, int mv, std::string* error)
{
    // The longest int takes 11 characters, so with the zeros, newline and terminator 16 bytes are
    // enough and n is the true length.
    char text[24];
    int n = std::snprintf(text, sizeof text, "%d000\n", mv);
    std::size_t len = static_cast<std::size_t>(n);
    // Writing at offset 0 replaces the old text without a seek, and a short write counts as a
    // failure. Without the cut, a shorter value would leave the tail of the longer one behind it.
    if (pwrite(f.fd, text, len, 0) != static_cast<ssize_t>(len) ||
        (len != f.length && ftruncate(f.fd, static_cast<off_t>(len)) != 0)) {
        *error = std::string("cannot write the battery voltage: ") + std::strerror(errno);
        return false;
    }
    f.length = len;
    return true;
}

} // namespace

std::string map_grid_make(const map_axis& volts, const map_axis& temps, map_grid* grid)
{
    if (volts.from > volts.to)
        return "--v-from " + std::to_string(volts.from) + " mV is above --v-to " + std::to_string(volts.to) + " mV";
    if (temps.from > temps.to)
        return "--t-from " + std::to_string(temps.from) + " C is above --t-to " + std::to_string(temps.to) + " C";
    if (volts.step <= 0 || temps.step <= 0)
        return "the steps must be positive";
    // Both ends are inclusive, but the last value is the upper end only when the step lands on it:
    // 3000 to 4000 by 300 gives 1000 / 300 + 1 = 4 columns, ending at 3900. The checks above keep
    // the difference from being negative and the divisor from being zero.
    uint64_t columns = static_cast<uint64_t>((volts.to - volts.from) / volts.step + 1);
    uint64_t rows = static_cast<uint64_t>((temps.to - temps.from) / temps.step + 1);
    if (columns * rows > MAP_CELLS_MAX)
        return "the grid has " + std::to_string(columns * rows) + " cells (" + std::to_string(columns) + " x " +
               std::to_string(rows) + "), more than the " + std::to_string(MAP_CELLS_MAX) +
               " a map holds: make the steps larger or the ranges smaller";
    grid->volts_mv.clear();
    grid->temps_c.clear();
    for (uint64_t i = 0; i < columns; ++i)
        grid->volts_mv.push_back(static_cast<int>(volts.from + static_cast<int64_t>(i) * volts.step));
    // Counts down so that the hottest row comes first; testing before decrementing lets the
    // unsigned index reach 0 and stop. For -10 to 40 by 20 the rows are 30, 10 and -10.
    for (uint64_t i = rows; i-- > 0;)
        grid->temps_c.push_back(static_cast<int>(temps.from + static_cast<int64_t>(i) * temps.step));
    return "";
}

std::string map_vf_source(const map_facts& f, const std::optional<std::string>& factory_file)
{
    if (!factory_file)
        return "the calibration file's, with no factory file";
    if (f.vf_from_factory)
        return "from the factory file " + printable(*factory_file);
    return "the calibration file's: the library did not take the factory file " + printable(*factory_file) +
           (f.factory_problem.empty() ? "" : " (" + f.factory_problem + ")");
}

std::string map_phone(const std::string& dir, const std::string& calibration,
                      const std::optional<std::string>& factory, const map_request& q)
{
    phone_state battery;
    battery.current_ua = q.battery_current_ua;
    battery.status = q.charging ? "Charging" : "Discharging";
    battery.technology = q.technology;
    std::string e = phone_create(dir, "default", false, battery);
    // The calibration goes in after phone_create has laid out the phone, and a failure of either
    // step is returned before the factory file is touched.
    if (e.empty())
        e = phone_write(dir, CALCPARAM_CONFIG_PATH, calibration);
    if (!e.empty())
        return e;
    if (factory)
        return phone_write(dir, CALCPARAM_FACTORY_PATH, *factory);
    std::error_code ec;
    // Removing a file that does not exist is not an error here, so this works whether or not the
    // new phone came with one.
    std::filesystem::remove(dir + CALCPARAM_FACTORY_PATH, ec);
    if (ec)
        return "cannot remove the scratch phone's factory file: " + ec.message();
    return "";
}

json map_probe(const library& lib, const map_request& q, const std::string& root)
{
    // Taken before any library call below, so that it holds what was logged up to now; the
    // vf_factory facts are read from it later.
    std::vector<log_line> load = library_log_take();
    json out = json::object();
    out["load_log"] = child_log_json(load);
    struct flashledcalc_params p = {};
    if (lib.flashledcalc_get_params(&p) != 0)
        return {{"child_error", calibration_failure(load, root)}};
    uint64_t fallback = 0;
    if (q.mode == light::torch)
        lib.flashledcalc_get_torch_level(&fallback);
    else
        lib.flashledcalc_get_critical_flash(&fallback);
    uint64_t current = 0;
    uint16_t used = 0;
    // Drops the lines of the calls above, so that a failure message quotes the request's own
    // errors.
    library_log_take();
    if (request(lib, q.mode, q.duration_ms, &current, &used) != 0)
        return {{"child_error", "the availability request fails: " + log_errors(library_log_take())}};
    out["duration_ms"] = used;
    out["flash"] = q.mode != light::torch;
    out["fallback_ua"] = fallback;
    // Asking for the largest possible value makes the chip layer answer with its own upper limit,
    // which map_source compares each current with.
    out["ceiling_ua"] = lib.chip_calc_if_fitval(UINT64_MAX, mode_byte(q.mode), &p);
    out["vf_factory_mv"] = p.vf_factory;
    out["vf_from_factory"] = log_has(load, CALCPARAM_LOG_FACTORY_VALUE);
    std::string problem;
    // When several lines match, the last one is kept.
    for (const log_line& l : load)
        if (l.priority >= 6 && l.text.find("vf_factory") != std::string::npos)
            problem = printable(l.text);
    out["factory_problem"] = problem;
    return out;
}

bool map_facts_from(const json& j, map_facts* f)
{
    // A child_error object has neither key, so it is refused here and *f stays as it was.
    if (!j.is_object() || !j.contains("duration_ms") || !j.contains("load_log"))
        return false;
    f->duration_ms = j["duration_ms"].get<uint16_t>();
    f->flash = j["flash"].get<bool>();
    f->fallback_ua = j["fallback_ua"].get<uint64_t>();
    f->ceiling_ua = j["ceiling_ua"].get<uint64_t>();
    f->vf_factory_mv = j["vf_factory_mv"].get<uint16_t>();
    f->vf_from_factory = j["vf_from_factory"].get<bool>();
    f->factory_problem = j["factory_problem"].get<std::string>();
    f->load_log = child_log_lines(j["load_log"]);
    return true;
}

answer_source map_source(light mode, const std::vector<log_line>& request_log, uint64_t current_ua,
                         uint16_t duration_ms, const map_facts& f, const std::function<uint64_t()>& unlimited)
{
    // The calculation's answer is at least the fallback, so a fallback above
    // the long-flash limit tells without asking that the chip held it down.
    auto own = [&] { return f.fallback_ua > CHIP_LONG_FLASH_MAX_UA ? f.fallback_ua : unlimited(); };
    answer_source s = answer_source_of(mode, request_log, current_ua, duration_ms, f.fallback_ua, own);
    // Only a computed answer is renamed: a fallback that happens to equal the ceiling is still
    // reported as the fallback.
    if (s == answer_source::computed && current_ua == f.ceiling_ua)
        return answer_source::ceiling;
    return s;
}

json map_worker(const library& lib, const pool_span& span, const map_grid& grid, const map_request& q,
                const map_facts& f)
{
    voltage_file volts;
    std::string path = span.phone + FLASHLEDCALC_BATTERY_VOLTAGE_PATH;
    // Kept open for the whole span. The file must already exist, since O_CREAT is not given, and a
    // symbolic link as the last path component is refused.
    volts.fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (volts.fd < 0)
        return {{"child_error", "cannot open " + path + ": " + std::strerror(errno)}};
    const std::size_t columns = grid.volts_mv.size();
    const uint8_t redeye = q.mode == light::redeye ? 1 : 0;
    json out = json::array();
    // Matches no real row, so the first cell writes its temperature even when the span starts in
    // the middle of a row.
    std::size_t row = SIZE_MAX;
    std::string error;
    // Cells are numbered along the rows: with 31 columns, cell 70 is row 2, column 8.
    for (std::size_t i = span.first; i < span.last; ++i) {
        // The temperature changes once a row, the voltage every cell.
        if (i / columns != row) {
            row = i / columns;
            // The file holds tenths of a degree: 25 C is written as 250.
            error = phone_write(span.phone, FLASHLEDCALC_BATTERY_TEMP_PATH,
                                std::to_string(grid.temps_c[row] * 10) + "\n");
            if (!error.empty())
                break;
        }
        if (!voltage_write(volts, grid.volts_mv[i % columns], &error))
            break;
        library_log_take();
        uint64_t current = 0;
        uint16_t used = 0;
        int32_t result = request(lib, q.mode, q.duration_ms, &current, &used);
        std::vector<log_line> lines = library_log_take();
        if (result != 0) {
            error = "the availability request at " + std::to_string(grid.volts_mv[i % columns]) + " mV and " +
                    std::to_string(grid.temps_c[row]) + " C failed (result " + std::to_string(result) +
                    "): " + log_errors(lines);
            break;
        }
        // The callback runs only if map_source needs the calculation's own answer. It asks with
        // the duration the request reported and the same red-eye setting, while the battery files
        // still describe this cell.
        answer_source source = map_source(q.mode, lines, current, used, f, [&] {
            uint64_t own = 0;
            lib.flashledcalc_flash_get_availablecurrent(used, redeye, &own);
            library_log_take();
            return own;
        });
        out.push_back({current, static_cast<int>(source)});
        // Stores finished cells, not the grid index: cell 70 of a span starting at 60 stores 11.
        // Relaxed order publishes nothing but the count.
        span.done->store(i - span.first + 1, std::memory_order_relaxed);
    }
    // Both a finished span and a break arrive here, so the descriptor is closed once; after an
    // error the cells gathered so far are discarded.
    close(volts.fd);
    if (!error.empty())
        return {{"child_error", error}};
    return out;
}

// On false, *cells may hold the entries read before the bad one, so the caller must not use it.
bool map_cells_from(const json& j, std::vector<map_cell>* cells)
{
    cells->clear();
    if (!j.is_array())
        return false;
    cells->reserve(j.size());
    for (const json& c : j) {
        if (!c.is_array() || c.size() != 2)
            return false;
        int source = c[1].get<int>();
        // Checked before the cast, so that no number outside the answered sources becomes an
        // answer_source.
        if (source < 0 || source >= ANSWER_SOURCES_ANSWERED)
            return false;
        cells->push_back({c[0].get<uint64_t>(), static_cast<answer_source>(source)});
    }
    return true;
}
