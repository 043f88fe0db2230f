// The options reader: accepted forms, exact error texts with positions, and the writer's
// round trip.
#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace {

using quorvane::options::PerformanceMode;
using quorvane::options::ProcessingOptions;
using quorvane::options::read_options;
using quorvane::options::StudioVoiceProfile;
using quorvane::options::write_options;

// The expected-keys list that every unknown-field error quotes, with the thirteen keys in the
// reader's field order rather than alphabetically, so both the exact-text and prefix tests must be
// updated together when a field is added.
const std::string kAllKeys =
    "one of `input_uid`, `input_name`, `enabled`, `muted`, `echo_enabled`, `performance_mode`, "
    "`room_reverb_enabled`, `voice_isolation_enabled`, `enrollment_path`, `incoming_enabled`, "
    "`incoming_bundle_id`, `studio_voice_enabled`, `studio_voice_profile`";

// Every member set away from its default.
const char* kFullText = R"({"input_uid":"uid-1","input_name":"USB Mic","enabled":false,)"
                        R"("muted":true,"echo_enabled":false,"performance_mode":"auto",)"
                        R"("room_reverb_enabled":true,"voice_isolation_enabled":true,)"
                        R"("enrollment_path":"/tmp/me.wav","incoming_enabled":true,)"
                        R"("incoming_bundle_id":"org.example.call","studio_voice_enabled":true,)"
                        R"("studio_voice_profile":"clarity"})";

// Builds the record that kFullText must read into, one assignment per JSON member, so a change to
// either side has to be mirrored in the other or the first AcceptedForms case fails.
ProcessingOptions full_record() {
    ProcessingOptions o;
    o.input_uid = "uid-1";
    o.input_name = "USB Mic";
    o.enabled = false;
    o.muted = true;
    o.echo_enabled = false;
    o.performance_mode = PerformanceMode::Auto;
    o.room_reverb_enabled = true;
    o.voice_isolation_enabled = true;
    o.enrollment_path = "/tmp/me.wav";
    o.incoming_enabled = true;
    o.incoming_bundle_id = "org.example.call";
    o.studio_voice_enabled = true;
    o.studio_voice_profile = StudioVoiceProfile::Clarity;
    return o;
}

TEST(OptionsReader, EmptyObjectGivesTheDefaults) {
    // Leading and trailing spaces, tabs, carriage returns and newlines around the object are
    // accepted, and an object with no members leaves every field at its default.
    auto read = read_options(" {}\n\t\r\n ");
    ASSERT_TRUE(read) << read.error();
    const ProcessingOptions& o = *read;
    EXPECT_TRUE(o.enabled);
    EXPECT_TRUE(o.echo_enabled);
    EXPECT_EQ(o.performance_mode, PerformanceMode::Quality);
    EXPECT_EQ(o.studio_voice_profile, StudioVoiceProfile::Studio);
    // These five flags default to false while enabled and echo_enabled default to true, so one
    // combined check covers them.
    EXPECT_FALSE(o.muted || o.room_reverb_enabled || o.voice_isolation_enabled ||
                 o.incoming_enabled || o.studio_voice_enabled);
    EXPECT_TRUE(o.input_uid.empty() && o.input_name.empty() && o.enrollment_path.empty() &&
                o.incoming_bundle_id.empty());
}

TEST(OptionsReader, AcceptedForms) {
    struct Case {
        const char* text;
        ProcessingOptions expected;
    };
    ProcessingOptions escaped;
    escaped.input_name = "Mic \xC3\xA9 \xF0\x9F\x8E\xA4 \"q\"\n/\\\b\f\r\t";
    // A JSON array fills fields by position in declaration order, so three elements set input_uid,
    // input_name and enabled, and the rest keep their defaults.
    ProcessingOptions array_form;
    array_form.input_uid = "u";
    array_form.input_name = "n";
    array_form.enabled = false;
    // An enum may also be written as an object with one key naming the variant and a null value,
    // with whitespace allowed around the key and colon.
    ProcessingOptions object_variants;
    object_variants.performance_mode = PerformanceMode::Efficient;
    object_variants.studio_voice_profile = StudioVoiceProfile::Broadcast;
    ProcessingOptions escaped_key;
    escaped_key.enabled = false;
    const Case cases[] = {
        {kFullText, full_record()},
        {R"({"input_name":"Mic \u00e9 \ud83c\udfa4 \"q\"\n\/\\\b\f\r\t"})", escaped},
        {" [ \"u\" , \"n\", false ] ", array_form},
        {R"({"performance_mode":{"efficient":null},"studio_voice_profile":{ "broadcast" : null }})",
         object_variants},
        {R"({"\u0065nabled":false})", escaped_key},
    };
    for (const auto& c : cases) {
        auto read = read_options(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(OptionsReader, RejectsWithExactTextAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // Not one object.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"5", "invalid type: integer `5`, expected struct ProcessingOptions at line 1 column 1"},
        {"null", "invalid type: null, expected struct ProcessingOptions at line 1 column 4"},
        {R"("abc")",
         R"(invalid type: string "abc", expected struct ProcessingOptions at line 1 column 5)"},
        {"x", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[] x", "trailing characters at line 1 column 4"},
        // Keys.
        {R"({"abc":1})", "unknown field `abc`, expected " + kAllKeys + " at line 1 column 6"},
        {R"({"Enabled":true})",
         "unknown field `Enabled`, expected " + kAllKeys + " at line 1 column 10"},
        {R"({"muted":true,"muted":false})", "duplicate field `muted` at line 1 column 21"},
        {R"({"muted":true,"muted":true})", "duplicate field `muted` at line 1 column 21"},
        // Values of the wrong type.
        {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"input_uid":null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"enabled":"true"})",
         R"(invalid type: string "true", expected a boolean at line 1 column 17)"},
        {R"({"input_name":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 19"},
        {R"({"performance_mode":"Auto"})",
         "unknown variant `Auto`, expected one of `quality`, `efficient`, `auto` at line 1 "
         "column 26"},
        {R"({"studio_voice_profile":"loud"})",
         "unknown variant `loud`, expected one of `studio`, `natural`, `broadcast`, `clarity` at "
         "line 1 column 30"},
        {R"({"performance_mode":2})", "expected value at line 1 column 21"},
        {R"({"performance_mode":null})", "expected value at line 1 column 21"},
        {R"({"performance_mode":{"auto":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 29"},
        {"{\n  \"muted\": nope\n}", "expected ident at line 2 column 13"},
        // Malformed JSON.
        {R"({"enabled" true})", "expected `:` at line 1 column 12"},
        {R"({"enabled":true "muted":true})", "expected `,` or `}` at line 1 column 17"},
        {R"({"enabled":true,})", "trailing comma at line 1 column 17"},
        {R"({"enabled":true)", "EOF while parsing an object at line 1 column 15"},
        {R"({"enabled":)", "EOF while parsing a value at line 1 column 11"},
        {R"({"enab)", "EOF while parsing a string at line 1 column 6"},
        {"{true}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {R"({"input_uid":"\x"})", "invalid escape at line 1 column 16"},
        {R"({"input_uid":"\u12g4"})", "invalid escape at line 1 column 19"},
        {"{\"input_uid\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {R"({"input_uid":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"input_uid":"\uD800\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 26"},
        {R"({"input_uid":"\uD800x"})", "unexpected end of hex escape at line 1 column 21"},
        {R"({"input_uid":"\u00)", "EOF while parsing a string at line 1 column 18"},
        // Numbers, read in full before their type is judged.
        {R"({"enabled":01})", "invalid number at line 1 column 13"},
        {R"({"enabled":-})", "invalid number at line 1 column 13"},
        {R"({"enabled":1.})", "invalid number at line 1 column 14"},
        {R"({"enabled":1e})", "invalid number at line 1 column 14"},
        {R"({"enabled":1e400})", "number out of range at line 1 column 16"},
    };
    // Every case must fail, and the whole message, position included, must match exactly.
    for (const auto& c : cases) {
        auto read = read_options(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.message) << c.text;
    }
}

// Each value is placed where a boolean is expected, so the error names what was found, and only
// the text before the column is compared because the column moves with the value's length.
TEST(OptionsReader, NamesTheFoundValue) {
    struct Case {
        std::string value;
        std::string found;
    };
    // Floating point numbers are named in positional notation at every magnitude, in their
    // shortest digits, a whole number with ".0".
    const Case cases[] = {
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"-0", "floating point `-0.0`"},
        {"1.0", "floating point `1.0`"},
        {"1.5", "floating point `1.5`"},
        {"0.1", "floating point `0.1`"},
        {"2.50e2", "floating point `250.0`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"1e16", "floating point `10000000000000000.0`"},
        {"-1e16", "floating point `-10000000000000000.0`"},
        {"1.25E+20", "floating point `125000000000000000000.0`"},
        {"123456789012345678.5", "floating point `123456789012345680.0`"},
        {"1e300", "floating point `1" + std::string(300, '0') + ".0`"},
        {"0.00001", "floating point `0.00001`"},
        {"1e-6", "floating point `0.000001`"},
        {"-1.5e-7", "floating point `-0.00000015`"},
        {"4.9e-324", "floating point `0." + std::string(323, '0') + "5`"},
        {"1e-400", "floating point `0.0`"},
        {"1e-99999999999", "floating point `0.0`"},
        {"0e99999999999", "floating point `0.0`"},
        {R"("a\"b\\c")", R"(string "a\"b\\c")"},
        {R"("line\nnext\u0001")", R"(string "line\nnext\u{1}")"},
        {"[true]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        // The value is spliced into {"enabled":...}, so the 11 characters before it are fixed and
        // only the tail of the message varies.
        auto read = read_options(R"({"enabled":)" + c.value + "}");
        ASSERT_FALSE(read) << c.value;
        const std::string prefix =
            "invalid type: " + c.found + ", expected a boolean at line 1 column ";
        // The substr comparison accepts any column, for example 13 for "5" and 12 plus the value's
        // length in general.
        EXPECT_EQ(read.error().substr(0, prefix.size()), prefix) << c.value;
    }
}

// Having all thirteen known keys present does not relax the check: one extra key still fails with
// the unknown-field message.
TEST(OptionsReader, UnknownKeyFailsEvenWithEveryKnownKey) {
    std::string text = kFullText;
    // Inserting at size() - 1 puts the extra member just before the closing brace, so it is read
    // after every known key.
    text.insert(text.size() - 1, R"(,"extra":true)");
    auto read = read_options(text);
    ASSERT_FALSE(read);
    // rfind with start 0 tests only that the message begins with this text, leaving the position
    // unchecked.
    EXPECT_EQ(read.error().rfind("unknown field `extra`, expected " + kAllKeys, 0), 0u)
        << read.error();
}

TEST(OptionsWriter, PrintsThirteenSortedKeysAndReadsBack) {
    // The writer emits compact JSON with keys sorted alphabetically, not in field order, and with
    // enums as lowercase strings such as "quality".
    const auto defaults = write_options(ProcessingOptions{}).dump();
    EXPECT_EQ(defaults,
              R"({"echo_enabled":true,"enabled":true,"enrollment_path":"",)"
              R"("incoming_bundle_id":"","incoming_enabled":false,"input_name":"","input_uid":"",)"
              R"("muted":false,"performance_mode":"quality","room_reverb_enabled":false,)"
              R"("studio_voice_enabled":false,"studio_voice_profile":"studio",)"
              R"("voice_isolation_enabled":false})");
    // The name mixes quotes, a backslash, a two-byte UTF-8 character and a newline, so the
    // writer's escaping has to produce text the reader decodes back to the same bytes.
    ProcessingOptions unusual = full_record();
    unusual.input_name = "Mic \"1\" \\ \xC3\xA9\n";
    // Each record must survive a write followed by a read unchanged, compared with
    // ProcessingOptions equality, which covers the defaults, the fully set record and the escaped
    // name.
    for (const auto& record : {ProcessingOptions{}, full_record(), unusual}) {
        auto back = read_options(write_options(record).dump());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
    }
}

}  // namespace
