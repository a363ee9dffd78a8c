// Production spread: the distributions' quantiles, the units drawn from a
// seed, a unit's own model and factory value, the share's interval, and the
// spread file.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "model/spread.h"

namespace {

// The limits come last and belong to the distribution: they truncate it, so they shape its mean
// and its spread as well.
spread_distribution normal(double mean, double sd, double min, double max)
{
    return {spread_kind::normal, mean, sd, min, max};
}

// The mean and sd stay 0 because a uniform distribution is given by its two limits alone.
spread_distribution uniform(double min, double max)
{
    return {spread_kind::uniform, 0, 0, min, max};
}

// The share of a standard normal below x, used as a check on the quantiles by going the other way.
// phi(0) is 0.5 * erfc(0) = 0.5. erfc keeps its precision far down the lower tail, where 1 + erf
// would subtract nearly equal numbers.
double phi(double x)
{
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// Puts one error on each line for the failure messages and the searches in them; no errors give an
// empty string.
std::string all_errors(const std::vector<battery_error>& errors)
{
    std::string s;
    for (const battery_error& e : errors)
        s += battery_error_text(e) + "\n";
    return s;
}

// Reads a file of the source tree byte for byte. A file that cannot be opened gives an empty
// string, so the caller's search in the text is what fails.
std::string source_file(const std::string& rel)
{
    std::ifstream in(std::string(GB_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// The standard normal's quantiles, to the precision of the values tabled
// for them; a truncated normal's quantile is the one whose share of the
// mass between the limits is u; a uniform one is linear.
TEST(Spread, QuantilesAreTheDistributionsOwn)
{
    // Limits a thousand standard deviations away cut off nothing that a double can show, so this
    // is the plain standard normal.
    const spread_distribution wide = normal(0, 1, -1000, 1000);
    struct point {
        double u;
        double z;
    };
    const point points[] = {
        {0.5, 0},
        {0.975, 1.959963984540054},
        {0.025, -1.959963984540054},
        {0.8413447460685429, 1},
        {0.999, 3.090232306167813},
        {1e-10, -6.361340902404056},
        {0.02425, -1.9729610513118845}, // where the approximation changes its form
    };
    // The tolerance is absolute up to |z| = 1 and relative beyond it: at u = 1e-10, where z is
    // about -6.36, it is about 6.4e-9.
    for (const point& p : points)
        EXPECT_NEAR(spread_quantile(wide, p.u), p.z, 1e-9 * std::max(1.0, std::fabs(p.z))) << p.u;
    // The normal is symmetric, so the quantile at 0.9 has to be the negative of the one at 0.1,
    // and much closer than the table's tolerance.
    for (double u : {0.001, 0.01, 0.1, 0.3})
        EXPECT_NEAR(spread_quantile(wide, 1 - u), -spread_quantile(wide, u), 1e-12) << "the upper tail, at " << u;

    // The cuts are uneven, at -1 and +4 standard deviations, so that the median moves off the
    // mean: at u = 0.5, phi(z) is 0.1587 + 0.5 * 0.8413 = 0.5793, z is about 0.200 and x about
    // 1.010.
    const spread_distribution cut = normal(1, 0.05, 0.95, 1.2);
    const double a = phi((cut.min - cut.mean) / cut.sd), b = phi((cut.max - cut.mean) / cut.sd);
    double last = cut.min;
    for (double u = 0.001; u < 1; u += 0.001) {
        const double x = spread_quantile(cut, u);
        ASSERT_GE(x, last) << "increasing in u, at " << u;
        ASSERT_GE(x, cut.min);
        ASSERT_LE(x, cut.max);
        // Goes back from x to its share of the mass between the cuts, which has to be the u it
        // came from.
        EXPECT_NEAR((phi((x - cut.mean) / cut.sd) - a) / (b - a), u, 1e-12) << u;
        last = x;
    }
    // With an sd of 0 there is nothing to divide by, so the quantile is the mean whatever u is.
    EXPECT_EQ(spread_quantile(normal(3, 0, 1, 5), 0.9), 3) << "no spread";
    // A quarter of the way from -150 to 150: -150 + 0.25 * 300 = -75.
    EXPECT_DOUBLE_EQ(spread_quantile(uniform(-150, 150), 0.25), -75);
    EXPECT_EQ(spread_quantile(uniform(7, 7), 0.6), 7);
}

// A seed gives the same units every time and another seed others; moving
// one distribution moves every unit's value of it the same way and leaves
// the other quantities' draws alone; many units show the distribution's own
// mean and spread.
TEST(Spread, UnitsAreDrawnFromTheSeed)
{
    const production_spread s = spread_default();
    const std::vector<spread_unit> a = spread_draw(s, 500, 7), again = spread_draw(s, 500, 7),
                                   other = spread_draw(s, 500, 8);
    std::size_t differ = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
            // Compared exactly: the same seed has to give the same bits, not just close values.
            ASSERT_EQ(a[k].v[q], again[k].v[q]);
            differ += a[k].v[q] != other[k].v[q] ? 1 : 0;
        }
    // Of the 500 * 4 = 2000 values more than 1500 have to differ. Not all of them are required to,
    // as two seeds may agree on a value by chance.
    EXPECT_GT(differ, a.size() * 3);
    EXPECT_EQ(spread_draw(s, 10, 7)[9].v[2], a[9].v[2]) << "a unit's draw does not depend on how many follow";

    // One quantity gets a higher mean and another a different kind of distribution; the remaining
    // two have to keep their exact values. That holds only if a quantity's random share of a unit
    // does not depend on how the others are drawn.
    production_spread higher = s;
    higher.d[SPREAD_RESISTANCE_SCALE].mean = 1.1;
    higher.d[SPREAD_VF_FACTORY_ERROR_MV] = uniform(-5, 5);
    const std::vector<spread_unit> h = spread_draw(higher, 500, 7);
    std::size_t moved = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_GE(h[k].v[SPREAD_RESISTANCE_SCALE], a[k].v[SPREAD_RESISTANCE_SCALE]) << k;
        // The same share of a distribution with a higher mean is a higher value. Strict rises are
        // counted apart because a value at the upper limit would not move.
        moved += h[k].v[SPREAD_RESISTANCE_SCALE] > a[k].v[SPREAD_RESISTANCE_SCALE] ? 1 : 0;
        EXPECT_EQ(h[k].v[SPREAD_CAPACITY_SCALE], a[k].v[SPREAD_CAPACITY_SCALE]);
        EXPECT_EQ(h[k].v[SPREAD_LED_VF_OFFSET_MV], a[k].v[SPREAD_LED_VF_OFFSET_MV]);
    }
    EXPECT_EQ(moved, a.size()) << "below the upper limit every unit moves up";

    // This one does not start from the default, so all four quantities are set here before the
    // draw.
    production_spread wide;
    wide.d[SPREAD_RESISTANCE_SCALE] = normal(1, 0.05, 0.1, 10);
    wide.d[SPREAD_CAPACITY_SCALE] = normal(1, 0.02, 0.95, 1.01);
    wide.d[SPREAD_LED_VF_OFFSET_MV] = uniform(-100, 50);
    wide.d[SPREAD_VF_FACTORY_ERROR_MV] = normal(0, 0, -1, 1);
    // With 40000 units the standard error of the mean resistance scale is 0.05 / 200 = 0.00025, so
    // the tolerance of 0.001 is four of them. The seed is fixed, so the outcome does not vary from
    // run to run.
    const std::size_t n = 40000;
    const std::vector<spread_unit> many = spread_draw(wide, n, 1);
    // lo and hi start outside the capacity limits, on the wrong side, so the first unit replaces
    // both.
    double sum[SPREAD_QUANTITIES] = {}, squares[SPREAD_QUANTITIES] = {}, lo = 10, hi = 0;
    for (const spread_unit& u : many) {
        for (int q = 0; q < SPREAD_QUANTITIES; ++q) {
            sum[q] += u.v[q];
            squares[q] += u.v[q] * u.v[q];
        }
        lo = std::min(lo, u.v[SPREAD_CAPACITY_SCALE]);
        hi = std::max(hi, u.v[SPREAD_CAPACITY_SCALE]);
    }
    auto mean = [&](int q) { return sum[q] / n; };
    // The spread as the root of the mean square less the squared mean, taken from the running sums
    // without a second pass over the units.
    auto sd = [&](int q) { return std::sqrt(squares[q] / n - mean(q) * mean(q)); };
    EXPECT_NEAR(mean(SPREAD_RESISTANCE_SCALE), 1, 0.001);
    EXPECT_NEAR(sd(SPREAD_RESISTANCE_SCALE), 0.05, 0.001);
    // The uniform from -100 to 50 has its mean at the middle, -25, and a spread of its width over
    // the root of 12, about 43.3.
    EXPECT_NEAR(mean(SPREAD_LED_VF_OFFSET_MV), -25, 0.5);
    EXPECT_NEAR(sd(SPREAD_LED_VF_OFFSET_MV), 150 / std::sqrt(12.0), 0.5);
    // Exact, because each draw is 0 and so both sums stay 0.
    EXPECT_EQ(sd(SPREAD_VF_FACTORY_ERROR_MV), 0);
    // Truncated at 0.95 and 1.01, within them: the mean of a normal cut
    // at -2.5 and +0.5 standard deviations is 1 - 0.02 * 0.48820 (the
    // difference of the densities at the cuts over the mass between them).
    EXPECT_GE(lo, 0.95);
    EXPECT_LE(hi, 1.01);
    // 1 - 0.02 * 0.48820 = 0.990236: the nearer upper cut takes more mass away than the lower one,
    // which pulls the mean below 1.
    EXPECT_NEAR(mean(SPREAD_CAPACITY_SCALE), 1 - 0.02 * 0.48820, 0.0003);
}

// A unit's cell and LED: its scales on top of the file's ageing, its offset
// on every forward voltage; its factory value is the typical one moved by
// its offset and the line's error, rounded to the millivolt.
TEST(Spread, AUnitIsTheTypicalModelMovedByItsDraws)
{
    battery_model typical = battery_default_model();
    // The typical model is already aged, so that a unit's scale multiplying it can be told from
    // one replacing it: the resistance scale has to become 1.5 * 1.2 = 1.8, not 1.2.
    typical.resistance_scale = 1.5;
    typical.capacity_scale = 0.9;
    spread_unit u;
    u.v[SPREAD_RESISTANCE_SCALE] = 1.2;
    u.v[SPREAD_CAPACITY_SCALE] = 0.95;
    u.v[SPREAD_LED_VF_OFFSET_MV] = 42.5;
    u.v[SPREAD_VF_FACTORY_ERROR_MV] = -3.2;
    const battery_model m = spread_unit_model(typical, u);
    EXPECT_TRUE(battery_check(m).empty()) << all_errors(battery_check(m));
    // A scale has to act alike at each temperature, and the LED's offset alike at each current, so
    // several points of both are compared.
    for (double t : {-20.0, 0.0, 25.0, 60.0}) {
        EXPECT_NEAR(battery_r0_mohm(m, t), battery_r0_mohm(typical, t) * 1.2, 1e-9);
        EXPECT_NEAR(battery_r2_mohm(m, t), battery_r2_mohm(typical, t) * 1.2, 1e-9);
        for (double i : {50.0, 333.0, 1000.0, 2000.0})
            EXPECT_NEAR(battery_led_vf_mv(m, i, t), battery_led_vf_mv(typical, i, t) + 42.5, 1e-9);
    }
    // 3000 * 0.9 * 0.95 = 2565: the file's ageing and the unit's own scale both count.
    EXPECT_NEAR(battery_capacity_mah(m), 3000 * 0.9 * 0.95, 1e-9);
    EXPECT_EQ(spread_factory_mv(3132, u), 3171) << "3132 + 42.5 - 3.2 = 3171.3";
    u.v[SPREAD_LED_VF_OFFSET_MV] = -1000;
    // 500 - 1000 - 3.2 is below zero, and a factory value cannot be negative.
    EXPECT_EQ(spread_factory_mv(500, u), 0) << "held at 0";
    // Scales of 1 and offsets of 0 describe the typical unit, whose value has to come back
    // unchanged.
    EXPECT_EQ(spread_factory_mv(3132, spread_unit{{1, 1, 0, 0}}), 3132);
}

// The Wilson score interval at 95 %: the values published for these counts
// (Newcombe, 1998, the score method without continuity correction), and
// the ends at no success and all of them.
TEST(Spread, TheShareHasItsWilsonInterval)
{
    struct row {
        std::size_t k, n;
        double low, high;
    };
    // Five of ten is the symmetric row, whose ends add up to 1. At no success the upper end is z^2
    // / (n + z^2): with z^2 = 3.8415 and n = 20 that is 3.8415 / 23.8415 = 0.1611.
    const row rows[] = {
        {81, 263, 0.2553, 0.3662}, {15, 148, 0.0624, 0.1605}, {0, 20, 0, 0.1611},
        {1, 29, 0.0061, 0.1718},   {5, 10, 0.2366, 0.7634},
    };
    for (const row& r : rows) {
        std::optional<spread_interval> i = spread_wilson(r.k, r.n);
        ASSERT_TRUE(i);
        EXPECT_NEAR(i->low, r.low, 0.00005) << r.k << "/" << r.n;
        EXPECT_NEAR(i->high, r.high, 0.00005) << r.k << "/" << r.n;
    }
    // The ends at no success and at full success are compared exactly, so rounding may not leave
    // them just beside 0 or 1. For 1000 units the upper end is 3.8415 / 1003.84 = 0.0038.
    EXPECT_EQ(spread_wilson(0, 1000)->low, 0);
    EXPECT_NEAR(spread_wilson(0, 1000)->high, 0.0038, 0.00005) << "no brown-out in 1000 units is not 0 % surely";
    EXPECT_EQ(spread_wilson(1000, 1000)->high, 1);
    // The formula divides by n, so no units give an empty optional, which a caller has to check
    // before using it.
    EXPECT_FALSE(spread_wilson(0, 0)) << "no unit, no share";
}

// Ties three things together: what is written can be read back, the default passes its own check,
// and the documented file equals the default. Changing the default means changing the document
// too.
TEST(SpreadFile, WrittenLoadsBackEqualAndTheDocumentedOneIsTheDefault)
{
    production_spread s = spread_default();
    production_spread got;
    std::vector<battery_error> errors;
    ASSERT_TRUE(spread_load_text(spread_write_ini(s), "written.ini", &got, &errors)) << all_errors(errors);
    EXPECT_TRUE(spread_equal(got, s));
    EXPECT_TRUE(spread_check(s).empty()) << all_errors(spread_check(s));

    // A second round trip with what the first may not hold: a uniform distribution, and a normal
    // one with no spread and the quantity's full range as limits.
    s.d[SPREAD_CAPACITY_SCALE] = uniform(0.8, 0.9);
    s.d[SPREAD_LED_VF_OFFSET_MV] = normal(12.25, 0, -1000, 1000);
    ASSERT_TRUE(spread_load_text(spread_write_ini(s), "written.ini", &got, &errors)) << all_errors(errors);
    EXPECT_TRUE(spread_equal(got, s));

    const std::string doc = source_file("docs/battery-model.md");
    // The marker and the opening fence are searched for as one string, so the document has to keep
    // them on adjoining lines. The file's text runs from there to the next fence.
    const std::string open = "<!-- the default spread -->\n```ini\n";
    std::size_t start = doc.find(open);
    ASSERT_NE(start, std::string::npos) << "the doc marks its spread file";
    start += open.size();
    const std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(spread_load_text(doc.substr(start, end - start), "docs/battery-model.md", &got, &errors))
        << all_errors(errors);
    EXPECT_TRUE(spread_equal(got, spread_default())) << spread_write_ini(got);
}

// A section replaces that quantity's distribution; the others keep the
// default's. A normal one without limits spans the quantity's range.
TEST(SpreadFile, APartialFileReplacesWhatItGives)
{
    production_spread got;
    std::vector<battery_error> errors;
    // The text also carries what editors leave in a file: a byte order mark, CRLF line ends, an
    // indented key, and comments begun by # and by ;. None of these may become part of a name or a
    // value.
    ASSERT_TRUE(spread_load_text("\xEF\xBB\xBF# one quantity\r\n[led_vf_offset_mv]\r\n  distribution = normal ; bins\r\n"
                                 "mean = -20\r\nsd = 35\r\n",
                                 "f.ini", &got, &errors))
        << all_errors(errors);
    production_spread want = spread_default();
    want.d[SPREAD_LED_VF_OFFSET_MV] = normal(-20, 35, -1000, 1000);
    EXPECT_TRUE(spread_equal(got, want)) << spread_write_ini(got);
    // got still holds the mean of -20 from the load above, so an empty file has to put the default
    // back and not just leave got as it was.
    ASSERT_TRUE(spread_load_text("", "empty.ini", &got, &errors));
    EXPECT_TRUE(spread_equal(got, spread_default()));
}

TEST(SpreadFile, ErrorsNameTheLineAndTheReason)
{
    struct row {
        const char* text;
        int line;
        const char* reason;
    };
    const row rows[] = {
        {"[resistance]\ndistribution = normal\n", 1, "unknown section [resistance]; the sections are [resistance_scale]"},
        {"[resistance_scale]\ndistribution = lognormal\n", 2, "unknown distribution \"lognormal\""},
        {"[resistance_scale]\nmean = 1\nsd = 0.1\n", 1, "names no distribution"},
        {"[resistance_scale]\ndistribution = normal\nmean = 1\n", 1, "is normal: give its mean and sd"},
        {"[resistance_scale]\ndistribution = uniform\nmin = 0.9\n", 1, "is uniform: give both min and max"},
        {"[resistance_scale]\ndistribution = uniform\nsd = 0.1\nmin = 0.9\nmax = 1.1\n", 3,
         "a uniform distribution has no sd"},
        {"[resistance_scale]\ndistribution = normal\nmean = 1\nsd = 5%\n", 4, "bad number: \"5%\""},
        {"[resistance_scale]\ndistribution = normal\nmean = 1\nsd = -0.1\n", 1, "out of range: sd = -0.1"},
        {"[resistance_scale]\ndistribution = normal\nmean = 20\nsd = 0.1\n", 1,
         "out of range: mean = 20 is not within 0.1 to 10"},
        {"[led_vf_offset_mv]\ndistribution = uniform\nmin = -1500\nmax = 0\n", 1,
         "out of range: min = -1500 is not within -1000 to 1000 mV"},
        {"[resistance_scale]\ndistribution = normal\nmean = 1.3\nsd = 0.1\nmin = 0.8\nmax = 1.2\n", 1,
         "the mean 1.3 is outside the limits 0.8 to 1.2"},
        {"[capacity_scale]\ndistribution = uniform\nmin = 1\nmax = 0.9\n", 1, "min 1 is above max 0.9"},
        {"[capacity_scale]\ndistribution = uniform\nmin = 0.9\nmax = 1\nmin = 0.8\n", 5,
         "key min given twice in [capacity_scale] (first on line 3)"},
        {"[capacity_scale]\nshape = normal\n", 2, "unknown key shape in [capacity_scale]"},
        {"[capacity_scale]\ndistribution = uniform\nmin = 1\nmax = 1\n[capacity_scale]\n", 5,
         "section [capacity_scale] given twice (first on line 1)"},
        {"distribution = normal\n", 1, "outside any section"},
        {"[capacity_scale]\ndistribution: normal\n", 2, "a ':' does not separate a key from its value"},
        {"[capacity_scale\n", 1, "without its closing ]"},
        {"[capacity_scale]\nnormal\n", 2, "neither a [section] header nor a key = value line"},
        {"[capacity_scale]\ndistribution = normal\nmean = 1\nsd = \n", 4, "the value is empty"},
    };
    for (const row& r : rows) {
        production_spread got = spread_default();
        // The mean of 4 differs from the default's, so a failed load that had reset the result or
        // filled it in part would show.
        got.d[0].mean = 4; // left alone on failure
        std::vector<battery_error> errors;
        EXPECT_FALSE(spread_load_text(r.text, "s.ini", &got, &errors)) << r.text;
        ASSERT_FALSE(errors.empty()) << r.text;
        // Only the first error is compared; further ones may follow it in the list.
        EXPECT_EQ(errors[0].file, "s.ini");
        EXPECT_EQ(errors[0].line, r.line) << r.text << all_errors(errors);
        EXPECT_NE(errors[0].reason.find(r.reason), std::string::npos) << r.text << all_errors(errors);
        EXPECT_EQ(got.d[0].mean, 4) << r.text;
    }
    const char nul[] = "[capacity_scale]\0\n";
    std::vector<battery_error> errors;
    production_spread got;
    // The length is given because a string built from the bare pointer would end at the NUL inside
    // it. sizeof less 1 leaves out only the literal's own terminator.
    EXPECT_FALSE(spread_load_text(std::string(nul, sizeof nul - 1), "n.ini", &got, &errors));
    EXPECT_NE(all_errors(errors).find("n.ini:1: holds a NUL byte"), std::string::npos) << all_errors(errors);
    // The list is emptied before each load, so that the text found below belongs to that load.
    errors.clear();
    EXPECT_FALSE(spread_load_file("/nonexistent/spread.ini", &got, &errors));
    EXPECT_NE(all_errors(errors).find("/nonexistent/spread.ini: cannot open"), std::string::npos) << all_errors(errors);
    errors.clear();
    // A folder exists but holds no text to load, so it gets a reason of its own, apart from the
    // one for a missing file.
    EXPECT_FALSE(spread_load_file("/", &got, &errors));
    EXPECT_NE(all_errors(errors).find("not a regular file"), std::string::npos) << all_errors(errors);
}
