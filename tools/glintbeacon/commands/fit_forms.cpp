/*
 * Turns a finished fit outcome into output and computes no fit itself. The two show functions fill
 * one report twice over from the same outcome: first r.values with rounded numbers, then rows,
 * tables and notes with formatted text. The two svg functions touch no report; they return a
 * picture drawn from the plot samples held in the outcome. Lines are pushed in the order they are
 * to be read, so the order of the calls matters.
 */
#include "commands/fit_forms.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "render/fit_svg.h"
#include "studies/battery_phone.h"

namespace {

// Three significant figures, as an error is known.
double figures3(double x)
{
    // Printing and reading back rounds to significant figures whatever the magnitude: 0.012345
    // becomes 0.0123 and 1234.5 becomes 1230. Both calls follow the same locale, so the decimal
    // point survives the round trip.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return std::strtod(buf, nullptr);
}

// To three decimals, as the JSON gives residuals, times and slopes.
double thousandths(double x)
{
    // std::round takes halves away from zero: 12.34567 scales to 12345.67, rounds to 12346 and
    // comes back as 12.346. An error below 0.0005 would become zero here, so value_json sends
    // sigma through figures3 instead.
    return std::round(x * 1000) / 1000;
}

// The word carries its leading space so that callers can append it straight to the count; 0 takes
// the plural.
std::string temperatures_text(std::size_t n)
{
    return n == 1 ? " temperature" : " temperatures";
}

// --- For scripts ---------------------------------------------------------------

json value_json(const fit_value& f)
{
    // JSON has no number for infinity or NaN, so a sigma that is not finite goes out as null. Both
    // arms are wrapped in json because a double and nullptr share no common type. The value is
    // given even when it was not fitted, so a script must look at the two flags before using it.
    return {{"value", thousandths(f.value)},
            {"sigma", std::isfinite(f.sigma) ? json(figures3(f.sigma)) : json(nullptr)},
            {"determined", f.determined},
            {"fitted", f.fitted}};
}

// The keys are the same for every fit: what does not apply is null, not left out. tau_alone_ms
// needs more than one temperature, and tau2_alone_ms needs a second branch as well.
// temperatures_table applies the same two conditions and must change along with this.
json temperature_values(const battery_fit_result& f, const fit_temperature& t)
{
    const bool several = f.temperatures.size() > 1;
    return {{"temp_c", t.temp_c},
            {"pulses", t.pulses},
            {"r0_mohm", value_json(t.r0_mohm)},
            {"r1_mohm", value_json(t.r1_mohm)},
            {"r2_mohm", value_json(t.r2_mohm)},
            {"tau_alone_ms", several ? value_json(t.tau_alone_ms) : json(nullptr)},
            {"tau2_alone_ms", several && f.second_branch ? value_json(t.tau2_alone_ms) : json(nullptr)}};
}

// A point taken from a rest gets a null sigma whatever sigma_mv holds, and "from" tells a script
// which kind it has.
json ocv_values(const fit_ocv_point& q)
{
    return {{"soc_percent", q.soc_percent},
            {"ocv_mv", battery_round(q.ocv_mv)},
            {"sigma_mv", q.from_rest ? json(nullptr) : json(figures3(q.sigma_mv))},
            {"from", q.from_rest ? "rest" : "pulse"}};
}

// Adding 0.0 to the rounded temperature turns a negative zero into plain zero, so a reading just
// below 0 C that rounds to zero is not written as -0.0.
json pulse_values(const fit_pulse& p)
{
    return {{"line", p.line},
            {"soc_percent", battery_round(p.soc_percent)},
            {"temp_c", battery_round(p.temp_c) + 0.0},
            {"current_ma", battery_round(p.current_ma)},
            {"duration_s", thousandths(p.duration_s)},
            {"rest_s", thousandths(p.rest_s)},
            {"step_mohm", battery_round(p.step_mohm)},
            {"ocv_mv", battery_round(p.ocv_mv)},
            {"rms_mv", thousandths(p.rms_mv)},
            {"worst_mv", thousandths(p.worst_mv)},
            {"worst_t_s", thousandths(p.worst_t_s)}};
}

// The battery file's text goes in whole, so a script gets it whether or not it was also written
// out. The fit's warnings are stored here but its notes are not; fit_battery_show hands those to
// note().
void battery_values(report& r, const fit_battery_outcome& o)
{
    const battery_fit_result& f = o.fit;
    r.values["log"] = o.log;
    r.values["rows"] = o.rows;
    r.values["soc_from"] = o.soc_logged ? "column" : "counted";
    r.values["rest_ma"] = battery_round(f.rest_ma);
    r.values["second_branch"] = f.second_branch;
    r.values["tau_ms"] = value_json(f.tau_ms);
    r.values["tau2_ms"] = value_json(f.tau2_ms);
    json temps = json::array();
    for (const fit_temperature& t : f.temperatures)
        temps.push_back(temperature_values(f, t));
    r.values["temperatures"] = std::move(temps);
    json ocv = json::array();
    for (const fit_ocv_point& q : f.ocv)
        ocv.push_back(ocv_values(q));
    r.values["ocv_temp_c"] = f.ocv_temp_c;
    r.values["ocv"] = std::move(ocv);
    json pulses = json::array();
    for (const fit_pulse& p : f.pulses)
        pulses.push_back(pulse_values(p));
    r.values["pulses"] = std::move(pulses);
    r.values["rms_mv"] = thousandths(f.rms_mv);
    r.values["worst_mv"] = thousandths(f.worst_mv);
    r.values["warnings"] = f.warnings;
    r.values["undetermined"] = f.undetermined;
    r.values["battery_file"] = o.file_text;
}

// b_mv keeps three decimals because it is multiplied by a logarithm: at 1000 mA ln is about 6.9,
// so 0.05 mV lost from b would shift the voltage by about 0.35 mV.
json led_temperature_values(const led_temperature& t)
{
    return {{"temp_c", t.temp_c},
            {"points", t.points},
            {"from_ma", t.lo_ma},
            {"to_ma", t.hi_ma},
            {"a_mv", battery_round(t.a_mv)},
            {"b_mv", thousandths(t.b_mv)},
            {"r_mohm", battery_round(t.r_mohm)},
            {"rms_mv", thousandths(t.rms_mv)},
            {"worst_mv", thousandths(t.worst_mv)},
            {"worst_line", t.worst_line}};
}

void led_values(report& r, const fit_led_outcome& o)
{
    const led_fit_result& f = o.fit;
    r.values["sweep"] = o.sweep;
    r.values["rows"] = o.rows;
    json temps = json::array();
    for (const led_temperature& t : f.temperatures)
        temps.push_back(led_temperature_values(t));
    r.values["temperatures"] = std::move(temps);
    json eff = json::array();
    for (const led_efficiency_point& p : f.efficiency)
        eff.push_back({{"led_ma", p.led_ma},
                       {"efficiency_percent", battery_round(p.efficiency_percent)},
                       {"points", p.points},
                       {"rms_percent", thousandths(p.rms_percent)},
                       {"worst_percent", thousandths(p.worst_percent)}});
    // Null says the sweep had no input column, which a script can tell apart from an empty array.
    r.values["efficiency"] = o.input_logged ? std::move(eff) : json(nullptr);
    r.values["led_vf"] = {{"temps_c", f.model.led_vf.temps_c},
                          {"led_ma", f.model.led_vf.led_ma},
                          {"vf_mv", f.model.led_vf.vf_mv}};
    r.values["warnings"] = f.warnings;
    r.values["battery_file"] = o.file_text;
}

// --- For people ------------------------------------------------------------------

// "12.34 ± 0.5", "(!)" after a value the data do not determine, "-" for
// one not fitted.
std::string pm(const fit_value& f, int decimals)
{
    // Tested first, so that the number held by a value that was not fitted is never shown.
    if (!f.fitted)
        return "-";
    // The decimals apply to the value alone; sigma gets two significant figures, so 0.5 reads
    // "0.5" and 123 reads "1.2e+02". A sigma that is not finite shows as "?", where value_json
    // gives null.
    char buf[64];
    if (std::isfinite(f.sigma))
        std::snprintf(buf, sizeof buf, "%.*f \u00b1 %.2g", decimals, f.value, f.sigma);
    else
        std::snprintf(buf, sizeof buf, "%.*f \u00b1 ?", decimals, f.value);
    return std::string(buf) + (f.determined ? "" : " (!)");
}

std::string pad_right(const std::string& text, std::size_t width)
{
    // Width in characters: the one multi-byte sign counts once.
    std::size_t chars = 0;
    // In UTF-8 every byte after a character's first has the form 10xxxxxx, so those are skipped.
    // "12.34 ± 0.5" is 12 bytes but 11 characters, and at width 20 it gets 9 spaces; counting
    // bytes would shift the next column left by one.
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    // The test also keeps the unsigned subtraction from wrapping. Text that fills the column comes
    // back without a trailing space, so a width must exceed its longest cell.
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

void battery_rows(report& r, const fit_battery_outcome& o)
{
    const battery_fit_result& f = o.fit;
    add_row(r, "log", o.log + ": " + std::to_string(o.rows) + " rows, " + std::to_string(f.pulses.size()) +
                          " pulses at " + std::to_string(f.temperatures.size()) +
                          temperatures_text(f.temperatures.size()) + " (at rest within " + fixed_text(f.rest_ma) +
                          " mA of zero)");
    // The two optionals are read only when the log has no soc_percent column, and both must be set
    // then: dereferencing an empty one is undefined.
    add_row(r, "state of charge", o.soc_logged ? "the log's soc_percent column"
                                               : "counted from " + std::to_string(*o.soc_start) + " % on " +
                                                     std::to_string(*o.capacity_mah) + " mAh");
    add_row(r, "tau", pm(f.tau_ms, 2) + " ms");
    add_row(r, "tau2", f.second_branch ? pm(f.tau2_ms, 1) + " ms" : "no second branch seen");
    add_row(r, "residual", "RMS " + fixed_text(f.rms_mv, 2) + " mV, worst " + fixed_text(f.worst_mv, 2) +
                               " mV over every sample of the pulses");
}

// The heading and the rows repeat the same widths (8, 8, then 20 four times), so a change to one
// must be made in the other. The last column is not padded, as nothing follows it.
void temperatures_table(report& r, const battery_fit_result& f)
{
    const bool several = f.temperatures.size() > 1;
    r.lines.push_back("by temperature (mOhm; \u00b1 one standard error, (!) not determined):");
    add_table_line(r, "  " + pad_right("temp C", 8) + pad_right("pulses", 8) + pad_right("R0", 20) +
                          pad_right("R1", 20) + pad_right("R2", 20) + pad_right("tau alone ms", 20) + "tau2 alone ms");
    for (const fit_temperature& t : f.temperatures)
        add_table_line(r, "  " + pad_right(fixed_text(t.temp_c), 8) + pad_right(std::to_string(t.pulses), 8) +
                              pad_right(pm(t.r0_mohm, 2), 20) + pad_right(pm(t.r1_mohm, 2), 20) +
                              pad_right(pm(t.r2_mohm, 2), 20) + pad_right(several ? pm(t.tau_alone_ms, 1) : "-", 20) +
                              (several && f.second_branch ? pm(t.tau2_alone_ms, 0) : "-"));
}

void ocv_lines(report& r, const battery_fit_result& f)
{
    r.lines.push_back("OCV at " + fixed_text(f.ocv_temp_c) + " C (mV):");
    for (const fit_ocv_point& q : f.ocv)
        add_table_line(r, "  " + pad_right(fixed_text(q.soc_percent, 2) + " %", 10) + fixed_text(q.ocv_mv) +
                              (q.from_rest ? " (end of a rest)" : " \u00b1 " + fixed_text(q.sigma_mv, 2)));
}

// As in temperatures_table, each width appears once in the heading and once in the row, in the
// same order.
void pulses_table(report& r, const battery_fit_result& f)
{
    r.lines.push_back("pulses (the ohmic step as read off the edges, and the fit's residual):");
    add_table_line(r, "  " + pad_right("line", 8) + pad_right("SoC %", 8) + pad_right("temp C", 8) +
                          pad_right("mA", 9) + pad_right("s", 8) + pad_right("rest s", 9) + pad_right("step mOhm", 11) +
                          pad_right("OCV mV", 9) + pad_right("RMS mV", 8) + "worst mV");
    for (const fit_pulse& p : f.pulses)
        add_table_line(r, "  " + pad_right(std::to_string(p.line), 8) + pad_right(fixed_text(p.soc_percent), 8) +
                              pad_right(fixed_text(p.temp_c), 8) + pad_right(fixed_text(p.current_ma, 0), 9) +
                              pad_right(fixed_text(p.duration_s, 2), 8) + pad_right(fixed_text(p.rest_s, 1), 9) +
                              pad_right(fixed_text(p.step_mohm), 11) + pad_right(fixed_text(p.ocv_mv), 9) +
                              pad_right(fixed_text(p.rms_mv, 2), 8) + fixed_text(p.worst_mv, 2));
}

void led_rows(report& r, const fit_led_outcome& o)
{
    const led_fit_result& f = o.fit;
    add_row(r, "sweep", o.sweep + ": " + std::to_string(o.rows) + " rows at " + std::to_string(f.temperatures.size()) +
                            temperatures_text(f.temperatures.size()));
    r.lines.push_back("forward voltage, Vf = a + b ln(I / mA) + R I, by temperature:");
    add_table_line(r, "  " + pad_right("temp C", 8) + pad_right("points", 8) + pad_right("mA", 16) +
                          pad_right("a mV", 10) + pad_right("b mV", 9) + pad_right("R mOhm", 9) +
                          pad_right("RMS mV", 9) + "worst mV (line)");
    for (const led_temperature& t : f.temperatures)
        add_table_line(r, "  " + pad_right(fixed_text(t.temp_c), 8) + pad_right(std::to_string(t.points), 8) +
                              pad_right(fixed_text(t.lo_ma) + "-" + fixed_text(t.hi_ma), 16) +
                              pad_right(fixed_text(t.a_mv), 10) + pad_right(fixed_text(t.b_mv, 2), 9) +
                              pad_right(fixed_text(t.r_mohm), 9) + pad_right(fixed_text(t.rms_mv, 2), 9) +
                              fixed_text(t.worst_mv, 2) + " (" + std::to_string(t.worst_line) + ")");
}

void efficiency_lines(report& r, const led_fit_result& f)
{
    if (f.efficiency.empty()) {
        note(r, "no input_mw column: the driver's efficiency stays the base battery's");
        return;
    }
    r.lines.push_back("driver efficiency by current (the LED's power over the input's):");
    for (const led_efficiency_point& p : f.efficiency)
        add_table_line(r, "  " + pad_right(fixed_text(p.led_ma) + " mA", 12) +
                              pad_right(fixed_text(p.efficiency_percent) + " %", 10) + std::to_string(p.points) +
                              " points, RMS " + fixed_text(p.rms_percent, 2) + " %, worst " +
                              fixed_text(p.worst_percent, 2) + " %");
}

} // namespace

void fit_battery_show(report& r, const fit_battery_outcome& o)
{
    battery_values(r, o);
    battery_rows(r, o);
    temperatures_table(r, o.fit);
    ocv_lines(r, o.fit);
    pulses_table(r, o.fit);
    for (const std::string& w : o.fit.warnings)
        note(r, "warning: " + w);
    for (const std::string& n : o.fit.notes)
        note(r, n);
}

// Each pulse gets its own panel, with its times counted from its own start. The samples are
// copied, as the outcome is const, and the finished panel is then moved into the picture.
std::string fit_battery_svg(const fit_battery_outcome& o)
{
    const battery_fit_result& f = o.fit;
    fit_picture pic;
    pic.title = {"fit battery: " + o.log,
                 std::to_string(f.pulses.size()) + " pulses at " + std::to_string(f.temperatures.size()) +
                     temperatures_text(f.temperatures.size()) + "; RMS " + fixed_text(f.rms_mv, 2) + " mV, worst " +
                     fixed_text(f.worst_mv, 2) + " mV"};
    pic.x_title = "time from the pulse's start (s)";
    pic.y_title = "terminal voltage (mV)";
    for (const fit_pulse& p : f.pulses) {
        fit_panel panel;
        panel.title = "line " + std::to_string(p.line) + ": " + fixed_text(p.soc_percent, 0) + " %, " +
                      fixed_text(p.temp_c, 0) + " C, " + fixed_text(p.current_ma, 0) + " mA " +
                      fixed_text(p.duration_s, 1) + " s";
        panel.subtitle = "RMS " + fixed_text(p.rms_mv, 2) + " mV, worst " + fixed_text(p.worst_mv, 2) + " mV at " +
                         fixed_text(p.worst_t_s, 3) + " s";
        panel.x = p.plot_t_s;
        panel.measured = p.plot_measured_mv;
        panel.fitted = p.plot_fitted_mv;
        pic.panels.push_back(std::move(panel));
    }
    return fit_svg(pic);
}

void fit_led_show(report& r, const fit_led_outcome& o)
{
    led_values(r, o);
    led_rows(r, o);
    efficiency_lines(r, o.fit);
    for (const std::string& w : o.fit.warnings)
        note(r, "warning: " + w);
}

std::string fit_led_svg(const fit_led_outcome& o)
{
    const led_fit_result& f = o.fit;
    fit_picture pic;
    pic.title = {"fit led: " + o.sweep, std::to_string(f.temperatures.size()) + " temperatures"};
    pic.x_title = "LED current (mA)";
    pic.y_title = "forward voltage (mV)";
    for (const led_temperature& t : f.temperatures) {
        fit_panel panel;
        panel.title = fixed_text(t.temp_c) + " C: " + std::to_string(t.points) + " points";
        panel.subtitle = "RMS " + fixed_text(t.rms_mv, 2) + " mV, worst " + fixed_text(t.worst_mv, 2) + " mV";
        panel.x = t.plot_ma;
        panel.measured = t.plot_measured_mv;
        panel.fitted = t.plot_fitted_mv;
        // A sweep's measurements are drawn as separate dots; fit_battery_svg leaves this setting
        // at its default.
        panel.measured_as_dots = true;
        pic.panels.push_back(std::move(panel));
    }
    return fit_svg(pic);
}

// Writes no file itself: a name in out is only reported, and the text is then not listed.
void fit_file_show(report& r, const std::string& file_text, const std::string& out)
{
    if (!out.empty()) {
        add_row(r, "written", out);
        return;
    }
    r.lines.push_back("the battery file (give --out FILE to write it):");
    std::size_t at = 0;
    while (at < file_text.size()) {
        std::size_t nl = file_text.find('\n', at);
        // Without a final newline nl is npos, and substr cuts the oversized count at the end of
        // the text. "a\nb" and "a\nb\n" both list two lines, while blank lines inside the text are
        // kept.
        r.lines.push_back(file_text.substr(at, nl - at));
        at = nl == std::string::npos ? file_text.size() : nl + 1;
    }
}
