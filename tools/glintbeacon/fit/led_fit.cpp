/*
 * Fits a forward-voltage curve to an LED sweep at each temperature and writes the curves, with the
 * driver's efficiency where input power was logged, into a copy of a base battery model. led_fit
 * drops the unlit points, groups the rest by temperature and fits each group by linear least
 * squares; from those curves it then samples one table over the whole range of currents. The steps
 * share one led_fit_result: the coverage check and the table read its temperatures, so every group
 * must be fitted before them, and the base must be copied into its model before the tables are
 * replaced. Warnings gather there along the way.
 */
#include "fit/led_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <Eigen/Dense>

#include "fit/fit_common.h"

namespace {

// The current must be above 0 for the logarithm. mOhm times mA is microvolts, hence the division:
// 200 mOhm at 1000 mA adds 200 mV.
double curve(const led_temperature& t, double ma)
{
    return t.a_mv + t.b_mv * std::log(ma) + t.r_mohm * ma / 1000;
}

// The rows of the forward-voltage table: the currents measured at their
// ends and, between them, the default table's.
std::vector<double> table_rows(double lo, double hi)
{
    // For a sweep from 20 to 800 mA the rows are 20, 50, 100, 250, 500, 750 and 800.
    std::vector<double> rows = {fit_round_to(lo, 0.1)};
    for (double ma : {50.0, 100.0, 250.0, 500.0, 750.0, 1000.0, 1250.0, 1500.0, 2000.0, 2500.0, 3000.0})
        if (ma > rows.back() + 1 && ma < hi - 1)
            rows.push_back(ma);
    // A sweep at one current has equal ends and gets a single row, so that no current appears
    // twice.
    if (fit_round_to(hi, 0.1) > rows.back())
        rows.push_back(fit_round_to(hi, 0.1));
    return rows;
}

} // namespace

bool led_sweep_from_text(const std::string& text, const std::string& file, led_sweep* sweep, bench_csv_error* error)
{
    // The order here must match the list given to bench_csv_take below, which pairs columns with
    // vectors by position. input_mw alone is optional; without it the sweep's vector stays empty.
    const std::vector<bench_csv_column> columns = {
        {"current_ma", true, 0, BATTERY_LED_MAX_UA / 1000.0},
        {"voltage_mv", true, 0, 10000},
        {"temp_c", true, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C},
        {"input_mw", false, 0, BATTERY_LOAD_POWER_MAX_MW},
    };
    bench_csv_table t;
    // -1: a sweep has no time column, so its rows may come in any order.
    if (!bench_csv_read_text(text, file, columns, -1, &t, error))
        return false;
    led_sweep s;
    s.file = file;
    bench_csv_take(t, {&s.current_ma, &s.voltage_mv, &s.temp_c, &s.input_mw}, &s.lines);
    *sweep = std::move(s);
    return true;
}

bool led_sweep_read(const std::string& path, led_sweep* sweep, bench_csv_error* error)
{
    std::string bytes;
    return bench_csv_load(path, &bytes, error) && led_sweep_from_text(bytes, path, sweep, error);
}

namespace {

using points = std::vector<std::size_t>; // indices into the sweep

// The sweep's points by temperature: those within LED_TEMP_GROUP_C of the
// coldest of a group are one.
std::vector<points> by_temperature(const led_sweep& s, points lit)
{
    // Sorting makes the first point of each group its coldest, and the groups themselves come out
    // from cold to warm, the order in which the table's columns are later written.
    std::sort(lit.begin(), lit.end(), [&s](std::size_t a, std::size_t b) { return s.temp_c[a] < s.temp_c[b]; });
    std::vector<points> groups;
    double start = 0;
    for (std::size_t k : lit) {
        // Measured from the group's first point, not from the previous one, so that a slow drift
        // cannot stretch a group without end. With a width of 2 C, points at 20, 21.5 and 23 C
        // make two groups: 23 is above 20 + 2.
        if (groups.empty() || s.temp_c[k] > start + LED_TEMP_GROUP_C) {
            groups.emplace_back();
            start = s.temp_c[k];
        }
        groups.back().push_back(k);
    }
    return groups;
}

// The sweep's points (sorted by current) by current: those within
// LED_CURRENT_GROUP_SHARE and LED_CURRENT_GROUP_MA of the lowest of a group
// are one.
std::vector<points> by_current(const led_sweep& s, const points& sorted)
{
    std::vector<points> at;
    for (std::size_t k : sorted) {
        // front() is the group's lowest current only because the input is sorted. The share allows
        // for scatter that grows with the current; the fixed part keeps the tolerance from
        // vanishing near zero.
        if (at.empty() ||
            s.current_ma[k] > s.current_ma[at.back().front()] * (1 + LED_CURRENT_GROUP_SHARE) + LED_CURRENT_GROUP_MA)
            at.emplace_back();
        at.back().push_back(k);
    }
    return at;
}

// The curve through one temperature's points by linear least squares,
// with as many of its terms as the distinct currents allow.
void fit_curve(const led_sweep& s, const points& g, int terms, led_temperature* t)
{
    // One row per point and one column per term. The curve is linear in its three coefficients,
    // though not in the current, so one linear solve finds them without starting values or
    // iterations.
    Eigen::MatrixXd A(static_cast<Eigen::Index>(g.size()), terms);
    Eigen::VectorXd y(static_cast<Eigen::Index>(g.size()));
    for (std::size_t r = 0; r < g.size(); ++r) {
        double ma = s.current_ma[g[r]];
        A(static_cast<Eigen::Index>(r), 0) = 1;
        if (terms > 1)
            A(static_cast<Eigen::Index>(r), 1) = std::log(ma);
        // In amperes, so that the coefficient comes out in mOhm against a voltage in mV, as
        // curve() expects it.
        if (terms > 2)
            A(static_cast<Eigen::Index>(r), 2) = ma / 1000;
        y[static_cast<Eigen::Index>(r)] = s.voltage_mv[g[r]];
    }
    // A QR solve gives the least-squares answer when there are more points than terms. With one
    // term that is the mean of the measured voltages.
    Eigen::VectorXd c = A.colPivHouseholderQr().solve(y);
    t->a_mv = c[0];
    // Terms that were not fitted are set to 0, so curve() works unchanged for every number of
    // terms.
    t->b_mv = terms > 1 ? c[1] : 0;
    t->r_mohm = terms > 2 ? c[2] : 0;
}

// The fitted curve against its points: RMS and worst residual, and the
// points drawn by current.
void curve_residuals(const led_sweep& s, const points& g, led_temperature* t)
{
    double s2 = 0;
    for (std::size_t k : g) {
        // Fitted minus measured, so a positive worst_mv means the curve lies above the point. The
        // sign is kept and only the sizes are compared.
        double r = curve(*t, s.current_ma[k]) - s.voltage_mv[k];
        s2 += r * r;
        if (std::fabs(r) > std::fabs(t->worst_mv)) {
            t->worst_mv = r;
            t->worst_line = s.lines[k];
        }
    }
    t->rms_mv = std::sqrt(s2 / static_cast<double>(g.size()));
    // Sorted in a copy: the group arrives in order of temperature, and the plot needs rising
    // currents.
    points sorted = g;
    std::sort(sorted.begin(), sorted.end(),
              [&s](std::size_t a, std::size_t b) { return s.current_ma[a] < s.current_ma[b]; });
    for (std::size_t k : sorted) {
        t->plot_ma.push_back(s.current_ma[k]);
        t->plot_measured_mv.push_back(s.voltage_mv[k]);
        t->plot_fitted_mv.push_back(curve(*t, s.current_ma[k]));
    }
}

// One temperature: the diode and its series resistance; fewer currents,
// fewer terms, and a warning says so.
led_temperature temperature_of(const led_sweep& s, const points& g, std::vector<std::string>* warnings)
{
    led_temperature t;
    t.points = g.size();
    std::vector<double> currents;
    for (std::size_t k : g) {
        t.temp_c += s.temp_c[k];
        currents.push_back(s.current_ma[k]);
    }
    // The rounded mean serves as the table's column heading, and vf_table later looks for exactly
    // this value among the base's temperatures.
    t.temp_c = fit_round_to(t.temp_c / static_cast<double>(g.size()), 0.1);
    std::sort(currents.begin(), currents.end());
    // Starts at 1 for the lowest current. Repeats within the tolerance add nothing, so ten
    // readings at one setting do not pass for ten currents.
    std::size_t distinct = 1;
    for (std::size_t k = 1; k < currents.size(); ++k)
        distinct += currents[k] > currents[k - 1] * (1 + LED_CURRENT_GROUP_SHARE) + LED_CURRENT_GROUP_MA;
    t.lo_ma = currents.front();
    t.hi_ma = currents.back();
    // Each coefficient needs a distinct current of its own. Two currents cannot tell the logarithm
    // from the resistance, so the resistance is dropped first, then the logarithm.
    const int terms = distinct >= 3 ? 3 : distinct == 2 ? 2 : 1;
    if (terms < 3)
        warnings->push_back("at " + fit_fixed(t.temp_c) + " C the sweep has " + std::to_string(distinct) +
                            (distinct == 1 ? " current" : " currents") + ": the forward voltage there is " +
                            (terms == 1 ? "one constant" : "a logarithm of the current without a series resistance"));
    fit_curve(s, g, terms, &t);
    // Must follow fit_curve, as it evaluates the coefficients just stored in t.
    curve_residuals(s, g, &t);
    return t;
}

// Temperatures whose currents fall short of the sweep's, and a sweep that
// stops short of the currents the safe-current search reaches.
void warn_of_coverage(double lo, double hi, led_fit_result* R)
{
    // Compared with the grouping tolerance, so that small differences between the lowest or
    // highest currents of two temperatures raise no warning.
    for (const led_temperature& t : R->temperatures)
        if (t.lo_ma > lo * (1 + LED_CURRENT_GROUP_SHARE) + LED_CURRENT_GROUP_MA ||
            t.hi_ma < hi * (1 - LED_CURRENT_GROUP_SHARE) - LED_CURRENT_GROUP_MA)
            R->warnings.push_back("at " + fit_fixed(t.temp_c) + " C the sweep covers " + fit_fixed(t.lo_ma) + " to " +
                                  fit_fixed(t.hi_ma) + " mA only: the table's other currents there follow the fitted "
                                  "curve beyond it");
    if (hi < 2000)
        R->warnings.push_back("the sweep reaches " + fit_fixed(hi) + " mA: beyond it the table holds its last row, and "
                              "the safe-current search goes to 2000 mA");
}

// The forward-voltage table from lo to hi mA: each fitted temperature's
// curve, or with one temperature only, the base's change with temperature
// added to the curve fitted there.
battery_vf_table vf_table(const battery_model& base, double lo, double hi, led_fit_result* R)
{
    battery_vf_table vf;
    // All temperatures share these rows, which run from the lowest to the highest current of the
    // whole sweep. A temperature measured over less has its curve evaluated outside its own
    // points.
    vf.led_ma = table_rows(lo, hi);
    if (R->temperatures.size() == 1) {
        const led_temperature& t = R->temperatures[0];
        R->warnings.push_back("one temperature only (" + fit_fixed(t.temp_c) + " C): the other columns are the base "
                              "battery's change with temperature added to the curve fitted there");
        vf.temps_c = base.led_vf.temps_c;
        // An exact comparison of doubles, workable because temp_c was rounded to the nearest
        // double of a one-decimal figure. A temperature the base lacks gets its own column, and
        // sorting puts it in its place.
        if (std::find(vf.temps_c.begin(), vf.temps_c.end(), t.temp_c) == vf.temps_c.end()) {
            vf.temps_c.push_back(t.temp_c);
            std::sort(vf.temps_c.begin(), vf.temps_c.end());
        }
        for (double ma : vf.led_ma) {
            std::vector<double> row;
            // Only the base's difference between two temperatures is used, not its level. If the
            // curve gives 3000 mV at 25 C and the base has 3100 mV at 0 C and 3050 mV at 25 C, the
            // 0 C column gets 3050 mV. At the fitted temperature the two base terms cancel and the
            // curve remains.
            for (double temp : vf.temps_c)
                row.push_back(curve(t, ma) + battery_led_vf_mv(base, ma, temp) - battery_led_vf_mv(base, ma, t.temp_c));
            vf.vf_mv.push_back(row);
        }
    } else {
        for (const led_temperature& t : R->temperatures)
            vf.temps_c.push_back(t.temp_c);
        for (double ma : vf.led_ma) {
            std::vector<double> row;
            for (const led_temperature& t : R->temperatures)
                row.push_back(curve(t, ma));
            vf.vf_mv.push_back(row);
        }
    }
    // Rounded first, then limited to 500 to 10000 mV, so a curve carried far beyond its points
    // cannot put a value outside that span into the table.
    for (std::vector<double>& row : vf.vf_mv)
        for (double& v : row)
            v = std::clamp(fit_round_to(v, 0.1), 500.0, 10000.0);
    return vf;
}

// The driver's efficiency at one current: the LED's power over the input's.
led_efficiency_point efficiency_at(const led_sweep& s, const points& g)
{
    led_efficiency_point p;
    p.points = g.size();
    std::vector<double> effs;
    for (std::size_t k : g) {
        p.led_ma += s.current_ma[k];
        // mA times mV is microwatts, and the division by 1000 makes it mW like the input. 1000 mA
        // at 3000 mV is 3000 mW; from 3750 mW of input that is 80 %. The input must not be 0,
        // which fit_efficiency sees to.
        effs.push_back(100 * s.current_ma[k] * s.voltage_mv[k] / 1000 / s.input_mw[k]);
    }
    p.led_ma = fit_round_to(p.led_ma / static_cast<double>(g.size()), 0.1);
    // The mean of the points' own percentages: each point weighs the same, whatever its power.
    p.efficiency_percent = std::accumulate(effs.begin(), effs.end(), 0.0) / static_cast<double>(effs.size());
    double s2 = 0;
    for (double e : effs) {
        s2 += (e - p.efficiency_percent) * (e - p.efficiency_percent);
        if (std::fabs(e - p.efficiency_percent) > std::fabs(p.worst_percent))
            p.worst_percent = e - p.efficiency_percent;
    }
    p.rms_percent = std::sqrt(s2 / static_cast<double>(effs.size()));
    return p;
}

// The driver's efficiency by current, where the sweep logs the input
// power; into the model when it is known at two currents or more.
void fit_efficiency(const led_sweep& s, const points& lit, led_fit_result* R)
{
    // Points of all temperatures are pooled here, as the efficiency table goes by current alone.
    points sorted;
    for (std::size_t k : lit)
        if (s.input_mw[k] > 0)
            sorted.push_back(k);
    // by_current needs rising currents, and the table built below takes its order from this sort.
    std::sort(sorted.begin(), sorted.end(),
              [&s](std::size_t a, std::size_t b) { return s.current_ma[a] < s.current_ma[b]; });
    for (const points& g : by_current(s, sorted)) {
        led_efficiency_point p = efficiency_at(s, g);
        if (p.efficiency_percent > 100)
            R->warnings.push_back("at " + fit_fixed(p.led_ma) + " mA the LED's power is " +
                                  fit_fixed(p.efficiency_percent) +
                                  " % of the input's: more than it takes; check input_mw");
        // A point above 100 % is kept as measured in the result, next to its warning; only the
        // figure written into the model is limited to 100.
        R->efficiency.push_back(p);
    }
    if (R->efficiency.size() >= 2) {
        // The base's table is replaced as a whole: mixing its points with the measured ones would
        // join two different drivers in one curve. With fewer than two currents it is left
        // untouched.
        R->model.driver_efficiency.clear();
        for (const led_efficiency_point& p : R->efficiency)
            R->model.driver_efficiency.push_back(
                {p.led_ma, std::clamp(fit_round_to(p.efficiency_percent, 0.1), 1.0, 100.0)});
    } else {
        R->warnings.push_back("the efficiency is not determined: input power at fewer than two currents; the file "
                              "keeps the base battery's table");
    }
}

} // namespace

led_fit_result led_fit(const led_sweep& s, const battery_model& base)
{
    led_fit_result R;
    // Points at no current say nothing of a forward voltage.
    points lit;
    for (std::size_t k = 0; k < s.current_ma.size(); ++k)
        if (s.current_ma[k] > 0)
            lit.push_back(k);
    // Past this check there is at least one temperature group, so lo and hi below end up as
    // measured currents.
    if (lit.empty()) {
        R.error = "no point with an LED current above 0 mA";
        return R;
    }
    // The opposite extremes as starting values let the first group set both ends.
    double lo = INFINITY, hi = 0;
    for (const points& g : by_temperature(s, lit)) {
        R.temperatures.push_back(temperature_of(s, g, &R.warnings));
        lo = std::min(lo, R.temperatures.back().lo_ma);
        hi = std::max(hi, R.temperatures.back().hi_ma);
    }
    warn_of_coverage(lo, hi, &R);
    // Everything the sweep does not measure comes from the base. This copy has to come before
    // fit_efficiency, which replaces a table in it.
    R.model = base;
    R.model.led_vf = vf_table(base, lo, hi, &R);
    // Without the column input_mw is empty and must not be indexed. The base's efficiency table
    // then stays, with no warning.
    if (!s.input_mw.empty())
        fit_efficiency(s, lit, &R);
    // Checked last, on the finished model. When this sets an error, the temperatures, tables and
    // warnings are still in the result, so a caller has to look at error before using the model.
    R.error = fit_model_problem(R.model, "the fitted tables are not a valid battery: ");
    return R;
}

std::string led_fit_file_text(const led_fit_result& r, const std::string& sweep_file)
{
    // The same condition under which fit_efficiency replaces the table, so the header claims an
    // efficiency table only when it was fitted. The name is cut to 100 bytes.
    std::string head = "# The [led_vf]" +
                       std::string(r.efficiency.size() >= 2 ? " and [driver_efficiency] tables" : " table") +
                       " fitted by glintbeacon fit led from " + fit_file_name(sweep_file).substr(0, 100) + ".\n";
    // Each line starts with '#' and ends with a line break, so the battery text that follows
    // begins on a line of its own.
    for (const led_temperature& t : r.temperatures)
        head += "# " + fit_fixed(t.temp_c) + " C: Vf = " + fit_fixed(t.a_mv) + " mV + " + fit_fixed(t.b_mv, 2) +
                " mV * ln(I / mA) + " + fit_fixed(t.r_mohm) + " mOhm * I; RMS " + fit_fixed(t.rms_mv, 2) + " mV over " +
                std::to_string(t.points) + " points.\n";
    return head + battery_write_ini(r.model);
}
