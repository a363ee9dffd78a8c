// The one strict decimal reader the battery file and the bench logs share.
#include <gtest/gtest.h>

#include "base/decimal.h"

// Runs a table of strings through decimal_parse and checks both the returned problem and the
// output double, so a refusal must also leave the caller's variable alone.
TEST(Decimal, OnlyPlainDecimalNumbersAreRead)
{
    const struct {
        const char* text;
        // Text of the wrong form is not_decimal, while 1e999 is well formed but exceeds a double's
        // range of about 1.8e308, hence out_of_range.
        decimal_problem problem;
        // Read only when problem is none; the 0 in refused rows is filler.
        double value;
    } cases[] = {
        {"0", decimal_problem::none, 0},
        {"-1.5", decimal_problem::none, -1.5},
        {"+2", decimal_problem::none, 2},
        {"3.", decimal_problem::none, 3},
        {".5", decimal_problem::none, 0.5},
        {"1e3", decimal_problem::none, 1000},
        {"2.5E+2", decimal_problem::none, 250},
        {"-4e-3", decimal_problem::none, -0.004},
        {"007", decimal_problem::none, 7},
        {"", decimal_problem::empty, 0},
        {" 1", decimal_problem::not_decimal, 0},
        {"1 ", decimal_problem::not_decimal, 0},
        {"0x10", decimal_problem::not_decimal, 0},
        {"inf", decimal_problem::not_decimal, 0},
        {"nan", decimal_problem::not_decimal, 0},
        {"1e", decimal_problem::not_decimal, 0},
        {"1e+", decimal_problem::not_decimal, 0},
        {"e5", decimal_problem::not_decimal, 0},
        {".", decimal_problem::not_decimal, 0},
        {"+", decimal_problem::not_decimal, 0},
        {"--1", decimal_problem::not_decimal, 0},
        {"+-1", decimal_problem::not_decimal, 0},
        {"1.2.3", decimal_problem::not_decimal, 0},
        {"1,5", decimal_problem::not_decimal, 0},
        {"38OO", decimal_problem::not_decimal, 0},
        {"1e999", decimal_problem::out_of_range, 0},
        {"-1e999", decimal_problem::out_of_range, 0},
    };
    for (const auto& c : cases) {
        // A sentinel no row expects as a value, so any write on failure shows.
        double v = -99;
        EXPECT_EQ(decimal_parse(c.text, &v), c.problem) << '"' << c.text << '"';
        // Exact equality, no tolerance: "-4e-3" must give the same double as the literal -0.004.
        EXPECT_EQ(v, c.problem == decimal_problem::none ? c.value : -99) << '"' << c.text << '"';
    }
}
