// UTF-8 handling of texts from outside: the checked reading of input texts and the lossy
// reading of device names and library messages share one decoder.
#include "text.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
