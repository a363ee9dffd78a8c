// fit battery, fit led: a battery file from bench measurements. The pulse
// test gives the cell's OCV, R0 and both RC branches by temperature; the
// LED sweep gives the forward voltage by current and temperature, and the
// driver's efficiency where the sweep logs its input power.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "fit/battery_fit.h"
#include "fit/led_fit.h"
#include "render/fit_svg.h"
#include "studies/battery_phone.h"

namespace {

struct fit_battery_options {
    std::string log;
    std::string out;
    std::string svg;
    std::string battery = BATTERY_OPTION_DEFAULT;
    std::optional<int64_t> soc_start;
    std::optional<int64_t> capacity_mah;
};

// Three significant figures, as an error is known.
double figures3(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return std::strtod(buf, nullptr);
}

json value_json(const fit_value& f)
{
    return {{"value", std::round(f.value * 1000) / 1000},
            {"sigma", std::isfinite(f.sigma) ? json(figures3(f.sigma)) : json(nullptr)},
            {"determined", f.determined},
            {"fitted", f.fitted}};
}

std::string pm(const fit_value& f, int decimals)
{
    if (!f.fitted)
        return "-";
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
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Writes a file the command made; "" or why not.
std::string write_out(report& r, const std::string& path, const std::string& text, const char* key)
{
    if (path.empty())
        return "";
    if (std::string why = file_write(path, text); !why.empty())
        return "cannot write " + path + ": " + why;
    r.values[key] = path;
    return "";
}

fit_picture battery_picture(const battery_fit_result& f, const std::string& log)
{
    fit_picture pic;
    pic.title = {"fit battery: " + log,
                 std::to_string(f.pulses.size()) + " pulses at " + std::to_string(f.temperatures.size()) +
                     (f.temperatures.size() == 1 ? " temperature" : " temperatures") + "; RMS " +
                     fixed_text(f.rms_mv, 2) + " mV, worst " + fixed_text(f.worst_mv, 2) + " mV"};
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
    return pic;
}

void fit_battery(report& r, const fit_battery_options& o)
{
    battery_fit_options fo;
    if (std::string e = battery_option_load(o.battery, &fo.base); !e.empty())
        return mark_failed(r, e, EXIT_USAGE);
    if (o.soc_start)
        fo.soc_start = static_cast<double>(*o.soc_start);
    if (o.capacity_mah)
        fo.capacity_mah = static_cast<double>(*o.capacity_mah);
    for (const std::string* path : {&o.out, &o.svg})
        if (!path->empty())
            if (std::string why = file_writable(*path); !why.empty())
                return mark_failed(r, "cannot write " + *path + ": " + why, EXIT_USAGE);
    pulse_log log;
    bench_csv_error e;
    if (!pulse_log_read(o.log, fo, &log, &e))
        return mark_failed(r, bench_csv_error_text(e));
    battery_fit_result f = battery_fit(log, fo);
    if (!f.error.empty())
        return mark_failed(r, o.log + ": " + f.error);
    const std::string file_text = battery_fit_file_text(f, o.log);

    // Values.
    r.values["log"] = o.log;
    r.values["rows"] = log.t_s.size();
    r.values["soc_from"] = log.soc_logged ? "column" : "counted";
    r.values["rest_ma"] = battery_round(f.rest_ma);
    r.values["second_branch"] = f.second_branch;
    r.values["tau_ms"] = value_json(f.tau_ms);
    r.values["tau2_ms"] = value_json(f.tau2_ms);
    json temps = json::array();
    for (const fit_temperature& t : f.temperatures)
        temps.push_back({{"temp_c", t.temp_c},
                         {"pulses", t.pulses},
                         {"r0_mohm", value_json(t.r0_mohm)},
                         {"r1_mohm", value_json(t.r1_mohm)},
                         {"r2_mohm", value_json(t.r2_mohm)},
                         {"tau_alone_ms", f.temperatures.size() > 1 ? value_json(t.tau_alone_ms) : json(nullptr)},
                         {"tau2_alone_ms", f.temperatures.size() > 1 && f.second_branch ? value_json(t.tau2_alone_ms)
                                                                                         : json(nullptr)}});
    r.values["temperatures"] = std::move(temps);
    json ocv = json::array();
    for (const fit_ocv_point& q : f.ocv)
        ocv.push_back({{"soc_percent", q.soc_percent},
                       {"ocv_mv", battery_round(q.ocv_mv)},
                       {"sigma_mv", q.from_rest ? json(nullptr) : json(figures3(q.sigma_mv))},
                       {"from", q.from_rest ? "rest" : "pulse"}});
    r.values["ocv_temp_c"] = f.ocv_temp_c;
    r.values["ocv"] = std::move(ocv);
    json pulses = json::array();
    for (const fit_pulse& p : f.pulses)
        pulses.push_back({{"line", p.line},
                          {"soc_percent", battery_round(p.soc_percent)},
                          {"temp_c", battery_round(p.temp_c) + 0.0},
                          {"current_ma", battery_round(p.current_ma)},
                          {"duration_s", std::round(p.duration_s * 1000) / 1000},
                          {"rest_s", std::round(p.rest_s * 1000) / 1000},
                          {"step_mohm", battery_round(p.step_mohm)},
                          {"ocv_mv", battery_round(p.ocv_mv)},
                          {"rms_mv", std::round(p.rms_mv * 1000) / 1000},
                          {"worst_mv", std::round(p.worst_mv * 1000) / 1000},
                          {"worst_t_s", std::round(p.worst_t_s * 1000) / 1000}});
    r.values["pulses"] = std::move(pulses);
    r.values["rms_mv"] = std::round(f.rms_mv * 1000) / 1000;
    r.values["worst_mv"] = std::round(f.worst_mv * 1000) / 1000;
    r.values["warnings"] = f.warnings;
    r.values["undetermined"] = f.undetermined;
    r.values["battery_file"] = file_text;

    // For people.
    add_row(r, "log", o.log + ": " + std::to_string(log.t_s.size()) + " rows, " + std::to_string(f.pulses.size()) +
                          " pulses at " + std::to_string(f.temperatures.size()) +
                          (f.temperatures.size() == 1 ? " temperature" : " temperatures") + " (at rest within " +
                          fixed_text(f.rest_ma) + " mA of zero)");
    add_row(r, "state of charge", log.soc_logged ? "the log's soc_percent column"
                                                 : "counted from " + std::to_string(*o.soc_start) + " % on " +
                                                       std::to_string(*o.capacity_mah) + " mAh");
    add_row(r, "tau", pm(f.tau_ms, 2) + " ms");
    add_row(r, "tau2", f.second_branch ? pm(f.tau2_ms, 1) + " ms" : "no second branch seen");
    add_row(r, "residual", "RMS " + fixed_text(f.rms_mv, 2) + " mV, worst " + fixed_text(f.worst_mv, 2) +
                               " mV over every sample of the pulses");
    r.lines.push_back("by temperature (mOhm; \u00b1 one standard error, (!) not determined):");
    add_table_line(r, "  " + pad_right("temp C", 8) + pad_right("pulses", 8) + pad_right("R0", 20) + pad_right("R1", 20) +
                          pad_right("R2", 20) + pad_right("tau alone ms", 20) + "tau2 alone ms");
    for (const fit_temperature& t : f.temperatures)
        add_table_line(r, "  " + pad_right(fixed_text(t.temp_c), 8) + pad_right(std::to_string(t.pulses), 8) +
                              pad_right(pm(t.r0_mohm, 2), 20) + pad_right(pm(t.r1_mohm, 2), 20) +
                              pad_right(pm(t.r2_mohm, 2), 20) +
                              pad_right(f.temperatures.size() > 1 ? pm(t.tau_alone_ms, 1) : "-", 20) +
                              (f.temperatures.size() > 1 && f.second_branch ? pm(t.tau2_alone_ms, 0) : "-"));
    r.lines.push_back("OCV at " + fixed_text(f.ocv_temp_c) + " C (mV):");
    for (const fit_ocv_point& q : f.ocv)
        add_table_line(r, "  " + pad_right(fixed_text(q.soc_percent, 2) + " %", 10) + fixed_text(q.ocv_mv) +
                              (q.from_rest ? " (end of a rest)" : " \u00b1 " + fixed_text(q.sigma_mv, 2)));
    r.lines.push_back("pulses (the ohmic step as read off the edges, and the fit's residual):");
    add_table_line(r, "  " + pad_right("line", 8) + pad_right("SoC %", 8) + pad_right("temp C", 8) + pad_right("mA", 9) +
                          pad_right("s", 8) + pad_right("rest s", 9) + pad_right("step mOhm", 11) + pad_right("OCV mV", 9) +
                          pad_right("RMS mV", 8) + "worst mV");
    for (const fit_pulse& p : f.pulses)
        add_table_line(r, "  " + pad_right(std::to_string(p.line), 8) + pad_right(fixed_text(p.soc_percent), 8) +
                              pad_right(fixed_text(p.temp_c), 8) + pad_right(fixed_text(p.current_ma, 0), 9) +
                              pad_right(fixed_text(p.duration_s, 2), 8) + pad_right(fixed_text(p.rest_s, 1), 9) +
                              pad_right(fixed_text(p.step_mohm), 11) + pad_right(fixed_text(p.ocv_mv), 9) +
                              pad_right(fixed_text(p.rms_mv, 2), 8) + fixed_text(p.worst_mv, 2));
    for (const std::string& w : f.warnings)
        note(r, "warning: " + w);
    for (const std::string& n : f.notes)
        note(r, n);

    if (std::string why = write_out(r, o.out, file_text, "out"); !why.empty())
        return mark_failed(r, why);
    if (o.out.empty()) {
        r.lines.push_back("the battery file (give --out FILE to write it):");
        std::size_t at = 0;
        while (at < file_text.size()) {
            std::size_t nl = file_text.find('\n', at);
            r.lines.push_back(file_text.substr(at, nl - at));
            at = nl == std::string::npos ? file_text.size() : nl + 1;
        }
    } else {
        add_row(r, "written", o.out);
    }
    if (std::string why = write_out(r, o.svg, fit_svg(battery_picture(f, o.log)), "svg"); !why.empty())
        return mark_failed(r, why);
    if (!f.undetermined.empty()) {
        std::string names;
        for (const std::string& u : f.undetermined)
            names += (names.empty() ? "" : ", ") + u;
        mark_failed(r, "the data do not determine " + names + (o.out.empty() ? "" : "; " + o.out + " was written all the same"));
    }
}

struct fit_led_options {
    std::string sweep;
    std::string out;
    std::string svg;
    std::string battery = BATTERY_OPTION_DEFAULT;
};

void fit_led(report& r, const fit_led_options& o)
{
    battery_model base;
    if (std::string e = battery_option_load(o.battery, &base); !e.empty())
        return mark_failed(r, e, EXIT_USAGE);
    for (const std::string* path : {&o.out, &o.svg})
        if (!path->empty())
            if (std::string why = file_writable(*path); !why.empty())
                return mark_failed(r, "cannot write " + *path + ": " + why, EXIT_USAGE);
    led_sweep s;
    bench_csv_error e;
    if (!led_sweep_read(o.sweep, &s, &e))
        return mark_failed(r, bench_csv_error_text(e));
    led_fit_result f = led_fit(s, base);
    if (!f.error.empty())
        return mark_failed(r, o.sweep + ": " + f.error);
    const std::string file_text = led_fit_file_text(f, o.sweep);

    r.values["sweep"] = o.sweep;
    r.values["rows"] = s.current_ma.size();
    json temps = json::array();
    for (const led_temperature& t : f.temperatures)
        temps.push_back({{"temp_c", t.temp_c},
                         {"points", t.points},
                         {"from_ma", t.lo_ma},
                         {"to_ma", t.hi_ma},
                         {"a_mv", battery_round(t.a_mv)},
                         {"b_mv", std::round(t.b_mv * 1000) / 1000},
                         {"r_mohm", battery_round(t.r_mohm)},
                         {"rms_mv", std::round(t.rms_mv * 1000) / 1000},
                         {"worst_mv", std::round(t.worst_mv * 1000) / 1000},
                         {"worst_line", t.worst_line}});
    r.values["temperatures"] = std::move(temps);
    json eff = json::array();
    for (const led_efficiency_point& p : f.efficiency)
        eff.push_back({{"led_ma", p.led_ma},
                       {"efficiency_percent", battery_round(p.efficiency_percent)},
                       {"points", p.points},
                       {"rms_percent", std::round(p.rms_percent * 1000) / 1000},
                       {"worst_percent", std::round(p.worst_percent * 1000) / 1000}});
    r.values["efficiency"] = s.input_mw.empty() ? json(nullptr) : std::move(eff);
    r.values["led_vf"] = {{"temps_c", f.model.led_vf.temps_c}, {"led_ma", f.model.led_vf.led_ma},
                          {"vf_mv", f.model.led_vf.vf_mv}};
    r.values["warnings"] = f.warnings;
    r.values["battery_file"] = file_text;

    add_row(r, "sweep", o.sweep + ": " + std::to_string(s.current_ma.size()) + " rows at " +
                            std::to_string(f.temperatures.size()) +
                            (f.temperatures.size() == 1 ? " temperature" : " temperatures"));
    r.lines.push_back("forward voltage, Vf = a + b ln(I / mA) + R I, by temperature:");
    add_table_line(r, "  " + pad_right("temp C", 8) + pad_right("points", 8) + pad_right("mA", 16) + pad_right("a mV", 10) +
                          pad_right("b mV", 9) + pad_right("R mOhm", 9) + pad_right("RMS mV", 9) + "worst mV (line)");
    for (const led_temperature& t : f.temperatures)
        add_table_line(r, "  " + pad_right(fixed_text(t.temp_c), 8) + pad_right(std::to_string(t.points), 8) +
                              pad_right(fixed_text(t.lo_ma) + "-" + fixed_text(t.hi_ma), 16) +
                              pad_right(fixed_text(t.a_mv), 10) + pad_right(fixed_text(t.b_mv, 2), 9) +
                              pad_right(fixed_text(t.r_mohm), 9) + pad_right(fixed_text(t.rms_mv, 2), 9) +
                              fixed_text(t.worst_mv, 2) + " (" + std::to_string(t.worst_line) + ")");
    if (!f.efficiency.empty()) {
        r.lines.push_back("driver efficiency by current (the LED's power over the input's):");
        for (const led_efficiency_point& p : f.efficiency)
            add_table_line(r, "  " + pad_right(fixed_text(p.led_ma) + " mA", 12) + pad_right(fixed_text(p.efficiency_percent) + " %", 10) +
                                  std::to_string(p.points) + " points, RMS " + fixed_text(p.rms_percent, 2) + " %, worst " +
                                  fixed_text(p.worst_percent, 2) + " %");
    } else {
        note(r, "no input_mw column: the driver's efficiency stays the base battery's");
    }
    for (const std::string& w : f.warnings)
        note(r, "warning: " + w);
    if (std::string why = write_out(r, o.out, file_text, "out"); !why.empty())
        return mark_failed(r, why);
    if (o.out.empty()) {
        r.lines.push_back("the battery file (give --out FILE to write it):");
        std::size_t at = 0;
        while (at < file_text.size()) {
            std::size_t nl = file_text.find('\n', at);
            r.lines.push_back(file_text.substr(at, nl - at));
            at = nl == std::string::npos ? file_text.size() : nl + 1;
        }
    } else {
        add_row(r, "written", o.out);
    }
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
        panel.measured_as_dots = true;
        pic.panels.push_back(std::move(panel));
    }
    if (std::string why = write_out(r, o.svg, fit_svg(pic), "svg"); !why.empty())
        return mark_failed(r, why);
}

} // namespace

command_run define_fit_battery(CLI::App& cmd)
{
    auto o = std::make_shared<fit_battery_options>();
    cmd.add_option("log", o->log, "The pulse test: CSV with time_s, current_ma, voltage_mv, temp_c[, soc_percent]")
        ->type_name("PULSES.csv")
        ->required();
    cmd.add_option("--out", o->out, "Write the fitted battery file here")->type_name("FILE");
    cmd.add_option("--battery", o->battery,
                   "What the log does not measure (cutoff, phone load, LED, driver) comes from this battery file, "
                   "or 'default'")
        ->type_name("FILE")
        ->capture_default_str();
    add_optional_number(&cmd, "--soc-start", o->soc_start,
                        "Without a soc_percent column: the state of charge at the log's start, %", 0, 100);
    add_optional_number(&cmd, "--capacity-mah", o->capacity_mah,
                        "The cell's capacity, mAh (the state of charge is counted on it without a soc_percent column)",
                        10, 100000);
    cmd.add_option("--svg", o->svg, "Draw measured against fitted for each pulse into this SVG file")->type_name("FILE");
    return [o](report& r, const session&) { fit_battery(r, *o); };
}

command_run define_fit_led(CLI::App& cmd)
{
    auto o = std::make_shared<fit_led_options>();
    cmd.add_option("sweep", o->sweep, "The sweep: CSV with current_ma, voltage_mv, temp_c[, input_mw]")
        ->type_name("SWEEP.csv")
        ->required();
    cmd.add_option("--out", o->out, "Write the battery file with the fitted LED tables here")->type_name("FILE");
    cmd.add_option("--battery", o->battery, "The battery file the LED tables go into, or 'default'")
        ->type_name("FILE")
        ->capture_default_str();
    cmd.add_option("--svg", o->svg, "Draw measured against fitted for each temperature into this SVG file")
        ->type_name("FILE");
    return [o](report& r, const session&) { fit_led(r, *o); };
}
