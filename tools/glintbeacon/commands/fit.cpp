// fit battery, fit led: a battery file from bench measurements. The pulse
// test gives the cell's OCV, R0 and both RC branches by temperature; the
// LED sweep gives the forward voltage by current and temperature, and the
// driver's efficiency where the sweep logs its input power. Each reads its
// log, asks the fit library, writes the battery file and the picture
// asked for, and hands what it found to its forms in fit_forms.
#include <memory>
#include <optional>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/fit_forms.h"
#include "commands/options.h"
#include "studies/battery_phone.h"

namespace {

// What both fits take beside their log: the files to write and the
// battery the fitted tables go into.
struct fit_files {
    std::string out;
    std::string svg;
    std::string battery = BATTERY_OPTION_DEFAULT;
};

struct fit_battery_options {
    std::string log;
    fit_files files;
    std::optional<int64_t> soc_start;
    std::optional<int64_t> capacity_mah;
};

struct fit_led_options {
    std::string sweep;
    fit_files files;
};

// The base battery (its file's warnings are notes), and whether the files
// asked for can be written, before any log is read: "" or why not.
std::string check_files(report& r, const fit_files& o, battery_model* base)
{
    std::vector<std::string> warnings;
    if (std::string e = battery_option_load(o.battery, base, &warnings); !e.empty())
        return e;
    for (const std::string& w : warnings)
        note(r, "the battery file: " + w);
    for (const std::string* path : {&o.out, &o.svg})
        if (!path->empty())
            if (std::string why = file_writable(*path); !why.empty())
                return "cannot write " + *path + ": " + why;
    return "";
}

// Writes a file the command made, when one was asked for; "" or why not.
std::string write_out(report& r, const std::string& path, const std::string& text, const char* key)
{
    if (path.empty())
        return "";
    if (std::string why = file_write(path, text); !why.empty())
        return "cannot write " + path + ": " + why;
    r.values[key] = path;
    return "";
}

// The battery file written (or listed, when no --out was given) and the
// picture written when asked for: "" or why one cannot be written.
std::string write_files(report& r, const fit_files& o, const std::string& file_text, const std::string& picture)
{
    if (std::string e = write_out(r, o.out, file_text, "out"); !e.empty())
        return e;
    fit_file_show(r, file_text, o.out);
    return write_out(r, o.svg, picture, "svg");
}

// The log read and fitted: "" or why not (a log that cannot be read names
// its file, line and column).
std::string fit_log(const fit_battery_options& o, const battery_fit_options& fo, fit_battery_outcome* f)
{
    pulse_log log;
    bench_csv_error e;
    if (!pulse_log_read(o.log, fo, &log, &e))
        return bench_csv_error_text(e);
    f->log = o.log;
    f->rows = log.t_s.size();
    f->soc_logged = log.soc_logged;
    f->soc_start = o.soc_start;
    f->capacity_mah = o.capacity_mah;
    f->fit = battery_fit(log, fo);
    if (!f->fit.error.empty())
        return o.log + ": " + f->fit.error;
    f->file_text = battery_fit_file_text(f->fit, o.log);
    return "";
}

// A fit whose parameters are not all determined fails, its file written
// all the same.
void fit_battery(report& r, const fit_battery_options& o)
{
    battery_fit_options fo;
    if (std::string e = check_files(r, o.files, &fo.base); !e.empty())
        return mark_failed(r, e); // a file that cannot be used, not the command line
    if (o.soc_start)
        fo.soc_start = static_cast<double>(*o.soc_start);
    if (o.capacity_mah)
        fo.capacity_mah = static_cast<double>(*o.capacity_mah);
    fit_battery_outcome f;
    if (std::string e = fit_log(o, fo, &f); !e.empty())
        return mark_failed(r, e);
    fit_battery_show(r, f);
    if (std::string e = write_files(r, o.files, f.file_text, o.files.svg.empty() ? "" : fit_battery_svg(f)); !e.empty())
        return mark_failed(r, e);
    if (f.fit.undetermined.empty())
        return;
    std::string names;
    for (const std::string& u : f.fit.undetermined)
        names += (names.empty() ? "" : ", ") + u;
    const std::string& out = o.files.out;
    mark_failed(r,
                "the data do not determine " + names + (out.empty() ? "" : "; " + out + " was written all the same"));
}

// The sweep read and fitted into the base battery: "" or why not.
std::string fit_sweep(const fit_led_options& o, const battery_model& base, fit_led_outcome* f)
{
    led_sweep s;
    bench_csv_error e;
    if (!led_sweep_read(o.sweep, &s, &e))
        return bench_csv_error_text(e);
    f->sweep = o.sweep;
    f->rows = s.current_ma.size();
    f->input_logged = !s.input_mw.empty();
    f->fit = led_fit(s, base);
    if (!f->fit.error.empty())
        return o.sweep + ": " + f->fit.error;
    f->file_text = led_fit_file_text(f->fit, o.sweep);
    return "";
}

void fit_led(report& r, const fit_led_options& o)
{
    battery_model base;
    if (std::string e = check_files(r, o.files, &base); !e.empty())
        return mark_failed(r, e); // a file that cannot be used, not the command line
    fit_led_outcome f;
    if (std::string e = fit_sweep(o, base, &f); !e.empty())
        return mark_failed(r, e);
    fit_led_show(r, f);
    if (std::string e = write_files(r, o.files, f.file_text, o.files.svg.empty() ? "" : fit_led_svg(f)); !e.empty())
        return mark_failed(r, e);
}

} // namespace

command_run define_fit_battery(CLI::App& cmd)
{
    auto o = std::make_shared<fit_battery_options>();
    cmd.add_option("log", o->log, "The pulse test: CSV with time_s, current_ma, voltage_mv, temp_c[, soc_percent]")
        ->type_name("PULSES.csv")
        ->required();
    cmd.add_option("--out", o->files.out, "Write the fitted battery file here")->type_name("FILE");
    cmd.add_option("--battery", o->files.battery,
                   "What the log does not measure (cutoff, phone load, LED, driver) comes from this battery file, "
                   "or 'default'")
        ->type_name("FILE")
        ->capture_default_str();
    add_optional_number(&cmd, "--soc-start", o->soc_start,
                        "Without a soc_percent column: the state of charge at the log's start, %", 0, 100);
    add_optional_number(&cmd, "--capacity-mah", o->capacity_mah,
                        "The cell's capacity, mAh (the state of charge is counted on it without a soc_percent column)",
                        10, 100000);
    cmd.add_option("--svg", o->files.svg, "Draw measured against fitted for each pulse into this SVG file")
        ->type_name("FILE");
    // Bench logs only: no phone.
    return [o](report& r, const session&) { fit_battery(r, *o); };
}

command_run define_fit_led(CLI::App& cmd)
{
    auto o = std::make_shared<fit_led_options>();
    cmd.add_option("sweep", o->sweep, "The sweep: CSV with current_ma, voltage_mv, temp_c[, input_mw]")
        ->type_name("SWEEP.csv")
        ->required();
    cmd.add_option("--out", o->files.out, "Write the battery file with the fitted LED tables here")
        ->type_name("FILE");
    cmd.add_option("--battery", o->files.battery, "The battery file the LED tables go into, or 'default'")
        ->type_name("FILE")
        ->capture_default_str();
    cmd.add_option("--svg", o->files.svg, "Draw measured against fitted for each temperature into this SVG file")
        ->type_name("FILE");
    return [o](report& r, const session&) { fit_led(r, *o); };
}
