// The function interface as an outside caller sees it: public header and shared library only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane_engine.h"

namespace {

// Takes ownership of an engine string and releases it the documented way.
std::string take(char* text) {
    // A null string fails the test but still yields an empty text, so the comparison that follows
    // fails readably instead of crashing.
    EXPECT_NE(text, nullptr);
    if (text == nullptr) {
        return {};
    }
    std::string copy(text);
    tv_string_free(text);
    return copy;
}

std::string error_object(const std::string& message) {
    // The message goes in unescaped, so it must hold no quotes or backslashes.
    return R"({"error":")" + message + "\"}";
}

// Options texts every options-taking function must refuse, with the refusal text.
struct BadOptions {
    const char* text;
    const char* message;
};
// One case per kind of failure: no text, three broken UTF-8 sequences, text that is not JSON,
// empty text and a field of the wrong type. Index 14 is the first byte after {"input_uid":", where
// each broken sequence starts.
const BadOptions kBadOptions[] = {
    {nullptr, "Missing argument"},
    {"{\"input_uid\":\"\xC3(\"}", "invalid utf-8 sequence of 1 bytes from index 14"},
    {"{\"input_uid\":\"\xE2\x82", "incomplete utf-8 byte sequence from index 14"},
    {"{\"input_uid\":\"\xE2\x82\x28\"}", "invalid utf-8 sequence of 2 bytes from index 14"},
    {"not json", "expected ident at line 1 column 2"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {R"({"muted":null})", "invalid type: null, expected a boolean at line 1 column 13"},
};

TEST(FunctionInterface, StartRefusesBadOptionsWithTheirText) {
    for (const auto& c : kBadOptions) {
        // The non-null start value shows that the slot is written even on failure.
        char* error = reinterpret_cast<char*>(0x1);  // the slot is overwritten, never freed
        EXPECT_EQ(tv_start_ex(c.text, &error), nullptr);
        EXPECT_EQ(take(error), c.message);
        EXPECT_EQ(tv_start_ex(c.text, nullptr), nullptr);  // built and discarded, no leak
    }
}

TEST(FunctionInterface, ConfigureWithoutEngineFailsBeforeReadingTheText) {
    // Valid, invalid and null texts all get the stopped-engine error, which shows the options are
    // never parsed without an engine.
    for (const char* text : {"not json", "{}", static_cast<const char*>(nullptr)}) {
        char* error = nullptr;
        EXPECT_EQ(tv_configure_ex(nullptr, text, &error), 0);
        EXPECT_EQ(take(error), "Microphone is stopped");
        EXPECT_EQ(tv_configure_ex(nullptr, text, nullptr), 0);
    }
}

TEST(FunctionInterface, StatsWithoutEngine) {
    EXPECT_EQ(take(tv_stats(nullptr)), R"({"error":"Microphone is stopped","failed":true})");
}

TEST(FunctionInterface, MeterLevelsWithNullPointers) {
    float input = 0.5f;
    float output = 0.5f;
    // Each pointer that is given is zeroed even though the call fails and the other pointer is
    // null. Starting from 0.5 makes the write visible.
    EXPECT_FALSE(tv_meter_levels(nullptr, nullptr, &output));
    EXPECT_EQ(output, 0.0f);
    input = 0.5f;
    EXPECT_FALSE(tv_meter_levels(nullptr, &input, nullptr));
    EXPECT_EQ(input, 0.0f);
    input = output = 0.5f;
    EXPECT_FALSE(tv_meter_levels(nullptr, &input, &output));
    EXPECT_EQ(input, 0.0f);
    EXPECT_EQ(output, 0.0f);
    EXPECT_FALSE(tv_meter_levels(nullptr, nullptr, nullptr));
}

TEST(FunctionInterface, MonitorReadBounds) {
    constexpr float kUntouched = 7.0f;
    struct Case {
        uint32_t count;
        uint32_t zeroed;  // leading floats set to 0.0; the rest stay untouched
    };
    // Counts 0 and 65537 are refused without touching the buffer. Counts from 1 to 65536 zero
    // exactly that many floats, so 65536 is the largest count filled. The four spare floats show
    // any write past the count.
    const Case cases[] = {{0, 0}, {65537, 0}, {1, 1}, {256, 256}, {65536, 65536}};
    for (const auto& c : cases) {
        std::vector<float> buffer(65540, kUntouched);
        EXPECT_EQ(tv_monitor_read(nullptr, buffer.data(), c.count), 0u) << c.count;
        for (uint32_t i = 0; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], i < c.zeroed ? 0.0f : kUntouched) << c.count << " at " << i;
        }
    }
    // A null buffer with a nonzero count returns 0 instead of writing.
    EXPECT_EQ(tv_monitor_read(nullptr, nullptr, 256), 0u);
}

TEST(FunctionInterface, NullHandlesAreIgnored) {
    EXPECT_EQ(tv_monitor_enable(nullptr), nullptr);
    tv_monitor_cancel(nullptr);
    tv_monitor_disable(nullptr);
    tv_stop(nullptr);
    tv_string_free(nullptr);
}

// File jobs report failures as a JSON error object rather than through an error slot. Here every
// path is null, yet the options error wins, so the options are parsed before any path is checked.
TEST(FunctionInterface, FileJobsReadTheOptionsFirst) {
    for (const auto& c : kBadOptions) {
        const std::string expected = error_object(c.message);
        EXPECT_EQ(take(tv_file_test(nullptr, nullptr, c.text)), expected);
        EXPECT_EQ(take(tv_echo_file_test(nullptr, nullptr, nullptr, c.text)), expected);
    }
}

// Paths are checked left to right, each for presence and then UTF-8 before the next: a bad first
// path is reported ahead of a missing second one. Index 2 is the C3 byte after "in".
TEST(FunctionInterface, FileJobsCheckPathsInOrder) {
    const std::string missing = error_object("Missing argument");
    const char* bad = "in\xC3(.wav";
    const std::string bad_utf8 = error_object("invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(take(tv_file_test(nullptr, "/tmp", "{}")), missing);
    EXPECT_EQ(take(tv_file_test("in.wav", nullptr, "{}")), missing);
    EXPECT_EQ(take(tv_file_test(bad, nullptr, "{}")), bad_utf8);
    EXPECT_EQ(take(tv_echo_file_test(nullptr, "c.wav", "/tmp", "{}")), missing);
    EXPECT_EQ(take(tv_echo_file_test("r.wav", nullptr, "/tmp", "{}")), missing);
    EXPECT_EQ(take(tv_echo_file_test("r.wav", "c.wav", nullptr, "{}")), missing);
    EXPECT_EQ(take(tv_echo_file_test("r.wav", bad, nullptr, "{}")), bad_utf8);
}

}  // namespace
