// UTF-8 handling of texts from outside: the checked reading of input texts and the lossy
// reading of device names and library messages share one decoder.
#include "text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using quorvane::text::format_double;
using quorvane::text::format_double_positional;
using quorvane::text::lossy_utf8;
using quorvane::text::validate_utf8;

TEST(Text, BrokenSequencesAreNamedOrReplacedAlike) {
    struct Case {
        const char* in;
        const char* fault;  // validate_utf8
        const char* lossy;  // lossy_utf8
    };
    const Case cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xC3", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
        {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBD"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // overlong
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // surrogate
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // above U+10FFFF
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xF0\x9F\x98!", "invalid utf-8 sequence of 3 bytes from index 1", "x\xEF\xBF\xBD!"},
        {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_utf8(c.in), c.fault) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
}

// Both forms give the shortest digits that read back; the short form switches to an exponent
// outside [1e-5, 1e16), the positional form never does.
TEST(Text, NumbersInShortAndPositionalForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string short_form;
        std::string positional;
    };
    const Case cases[] = {
        {0.0, "0.0", "0.0"},
        {-0.0, "-0.0", "-0.0"},
        {2.0, "2.0", "2.0"},
        {-0.1, "-0.1", "-0.1"},
        {0.00001, "0.00001", "0.00001"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
        {1e16, "1e16", "10000000000000000.0"},
        {1.5e20, "1.5e20", "150000000000000000000.0"},
        {1e-6, "1e-6", "0.000001"},
        {-1.5e-7, "-1.5e-7", "-0.00000015"},
        {1.7976931348623157e308, "1.7976931348623157e308",
         "17976931348623157" + std::string(292, '0') + ".0"},
        {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
        {nan, "nan", "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.short_form) << c.short_form;
        EXPECT_EQ(format_double_positional(c.value), c.positional) << c.short_form;
    }

    // Random bit patterns over the whole range read back exactly and never use an exponent.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        const double value = std::bit_cast<double>(rng());
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = format_double_positional(value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

}  // namespace
