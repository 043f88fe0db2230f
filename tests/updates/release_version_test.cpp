// Version texts, repository paths and tokens: the pure rules of the release check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ApplicationVersion.h"
#include "ReleaseUpdates.h"
#include "ReleaseVersion.h"

namespace quorvane::updates {
namespace {

// Accepted: an optional lowercase v, then one to four dot-separated groups of ASCII digits.
// Missing groups are 0 and leading zeros vanish. Any other byte, an empty group, an overflowing
// number or more than 64 bytes after the v gives nullopt.
TEST(ReleaseVersion, ParsesOneToFourAsciiNumbersAndNothingElse) {
    // Only the first 18 ones are used, so the single number still fits.
    const std::string sixtyFour(64, '1');
    struct Case {
        std::string text;
        std::optional<VersionComponents> expected;
    };
    const Case cases[] = {
        {"v1.2", VersionComponents{1, 2, 0, 0}},
        {"01.002", VersionComponents{1, 2, 0, 0}},
        {"1.2.3.4", VersionComponents{1, 2, 3, 4}},
        {"7", VersionComponents{7, 0, 0, 0}},
        {"9223372036854775807", VersionComponents{9223372036854775807, 0, 0, 0}},
        {"v" + sixtyFour.substr(0, 18), VersionComponents{111111111111111111, 0, 0, 0}},
        {"9223372036854775808", std::nullopt},  // overflow is no value
        {"99999999999999999999", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2-beta", std::nullopt},
        {"V1.2", std::nullopt},
        {"v", std::nullopt},
        {"", std::nullopt},
        {"vv1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {".1", std::nullopt},
        {"1.", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1.2\n", std::nullopt},
        {"\xd9\xa3", std::nullopt},                  // ARABIC-INDIC DIGIT THREE
        {"\xef\xbc\x91", std::nullopt},              // FULLWIDTH DIGIT ONE
        {"v" + std::string(65, '0'), std::nullopt},  // longer than 64 bytes after the v
    };
    // The text is printed inside quotes so that leading or trailing whitespace is visible when a
    // case fails.
    for (const auto& c : cases) {
        EXPECT_EQ(parseVersion(c.text), c.expected) << '"' << c.text << '"';
    }
    // Exactly 64 bytes after the v is allowed (it holds too many digits for a number, so this
    // text uses dots), 65 is not.
    std::string dotted = "1." + std::string(60, '0') + ".1";  // 64 bytes
    // Guards the boundary: if the dotted text were not exactly 64 bytes, the next two lines would
    // test nothing.
    ASSERT_EQ(dotted.size(), 64u);
    // The 60 zeros form one group that parses to 0, giving 1, 0, 1 and a missing fourth group of
    // 0.
    EXPECT_EQ(parseVersion("v" + dotted), (VersionComponents{1, 0, 1, 0}));
    // One more digit makes the last group 10, a valid number, so only the 65-byte length rejects
    // it.
    EXPECT_EQ(parseVersion("v" + dotted + "0"), std::nullopt);
}

// Missing groups count as zero, so 1.2 equals 1.2.0.0. Groups compare as numbers, so 1.10 is newer
// than 1.9.
TEST(ReleaseVersion, NewerComparesComponentByComponent) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"v2.0", "1.9.9", true},   {"1.2", "1.2.0.0", false},  {"1.10", "1.9", true},
        {"1.9", "1.10", false},    {"1.2.3.1", "1.2.3", true}, {"1.2.3", "1.2.3.1", false},
        {"0.1.0", "0.1.0", false},
    };
    for (const auto& c : cases) {
        // Both texts are dereferenced unchecked, so every row must parse.
        EXPECT_EQ(isNewer(*parseVersion(c.latest), *parseVersion(c.current)), c.newer)
            << c.latest << " vs " << c.current;
    }
}

// kApplicationVersion must parse and must not be all zeros.
TEST(ReleaseVersion, TheBuildsVersionIsOneParsableValue) {
    // The build refuses a version the release check cannot parse (static_assert in the generated
    // header); here the value itself is checked once more.
    EXPECT_TRUE(parseVersion(kApplicationVersion).has_value());
    EXPECT_NE(parseVersion(kApplicationVersion), (VersionComponents{0, 0, 0, 0}));
}

// Valid means exactly one slash with a non-empty owner and name of ASCII letters, digits, -, _ or
// ., at most 200 bytes in all. A part that is just . or .. is rejected, while a name merely
// starting with dots is kept.
TEST(ReleaseRepository, AcceptsOwnerSlashNameOfAsciiNameCharacters) {
    // 100 + 1 + 99 = 200 bytes, the longest accepted; one more b gives 201.
    const QString longest = QString(100, 'a') + "/" + QString(99, 'b');   // 200 bytes
    const QString tooLong = QString(100, 'a') + "/" + QString(100, 'b');  // 201 bytes
    struct Case {
        QString text;
        bool valid;
    };
    const Case cases[] = {
        {"owner/name", true},
        {"Owner-1/na_me.git", true},
        {"a/..b", true},
        {longest, true},
        {tooLong, false},
        {"a/b/c", false},
        {"/name", false},
        {"owner/", false},
        {"owner", false},
        {"./name", false},
        {"owner/..", false},
        {QString::fromUtf8("own\xc3\xa9r/name"), false},
        {"own er/name", false},
        {"owner/na%2fme", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseUpdates::isValidRepository(c.text), c.valid) << c.text.toStdString();
    }
}

// Whitespace at both ends is trimmed. Any inner space, CR, LF, NUL, DEL or non-ASCII byte rejects
// the whole token, and an empty result is nullopt.
TEST(ReleaseToken, TrimmedAndLimitedToVisibleAscii) {
    struct Case {
        std::string raw;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"ghp_abc123", "ghp_abc123"},
        {"  ghp_abc123\r\n", "ghp_abc123"},
        {"\tghp_abc123 \n\n", "ghp_abc123"},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"ghp_abc\n123", std::nullopt},
        {"ghp_abc\r123", std::nullopt},
        {"ghp abc", std::nullopt},
        {std::string("ghp\0abc", 7), std::nullopt},
        {"ghp_\x7f", std::nullopt},
        {"ghp_\xc3\xa9", std::nullopt},
        {"!~", "!~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseUpdates::sanitizedToken(c.raw), c.token) << '"' << c.raw << '"';
    }
}

}  // namespace
}  // namespace quorvane::updates
