/*
 * Parses a processing-options record from JSON text with a strict hand-written reader, and writes
 * such a record back out as JSON. read_options runs a Parser over the text. The Parser reads one
 * value, either an object keyed by kKeys or an array of values in declaration order, and then
 * allows only whitespace after it. Each key or slot maps through Field to a reader for text,
 * booleans or enum names; an enum accepts a name string or a one-key object whose value is null.
 * Only the first fault is kept, and run appends its position as a line and column. write_options
 * and the two name functions go the other way, turning enum values into the names the reader's
 * tables list.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "text.h"

namespace quorvane::options {

namespace {

// Keys in declaration order: the order the error messages list them in.
constexpr std::array<std::string_view, 13> kKeys = {
    "input_uid",
    "input_name",
    "enabled",
    "muted",
    "echo_enabled",
    "performance_mode",
    "room_reverb_enabled",
    "voice_isolation_enabled",
    "enrollment_path",
    "incoming_enabled",
    "incoming_bundle_id",
    "studio_voice_enabled",
    "studio_voice_profile",
};

// Enumerators in the same order as kKeys: the index of a matched key is cast straight to Field, so
// a key added to one list must be added at the same place in the other.
enum class Field : std::uint8_t {
    InputUid,
    InputName,
    Enabled,
    Muted,
    EchoEnabled,
    PerformanceMode,
    RoomReverbEnabled,
    VoiceIsolationEnabled,
    EnrollmentPath,
    IncomingEnabled,
    IncomingBundleId,
    StudioVoiceEnabled,
    StudioVoiceProfile,
};

// parse_variant casts the index of the matched name to the enum type, so each table's order has to
// follow its enum's underlying values.
constexpr std::array<std::string_view, 3> kPerformanceModes = {"quality", "efficient", "auto"};
constexpr std::array<std::string_view, 4> kStudioVoiceProfiles = {"studio", "natural", "broadcast",
                                                                  "clarity"};

// Builds the list used in unknown-field and unknown-variant messages; for kPerformanceModes it
// yields "one of `quality`, `efficient`, `auto`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string text = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

// Takes an int so that the -1 peek returns at the end of the text is simply not a digit.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Lowercase hex with no prefix or padding, so 0x1B becomes "1b"; 16 bytes is more than the 8
// digits a 32-bit value needs.
void append_hex(std::string& out, std::uint32_t value) {
    char buffer[16];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
    out.append(buffer, end);
}

// A found string as the messages show it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\u{";
            append_hex(out, byte);
            out += '}';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the second block of control characters.
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(text[i + 1]));
            out += '}';
            // Skips the continuation byte whose value was just printed, so the pair yields one
            // escape.
            ++i;
        } else {
            // All other bytes, including UTF-8 multibyte sequences, are copied unchanged.
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

// The strict reader. Positions follow one rule: an error found at a byte already consumed
// reports the index after it (`error`), an error found at a byte only looked at reports that
// byte (`peek_error`); messages raised without a position (unknown or duplicate key, unknown
// variant, invalid type) take the index where the reader stands once it unwinds.
class Parser {
  public:
    // Holds only a view, so the text has to outlive the parser; read_options keeps it alive for
    // the single run call.
    explicit Parser(std::string_view text) : text_(text) {}

    // On failure the fault's recorded index is used, or the current index when none was recorded,
    // and turned into a line and column suffix.
    Result<ProcessingOptions> run() {
        ProcessingOptions options;
        if (!parse_struct(options) || !parse_end()) {
            return err(fault_.message + position_suffix(fault_.at.value_or(index_)));
        }
        return options;
    }

  private:
    // A message and the byte index it is reported at; an empty index marks a custom fault whose
    // position has not yet been fixed.
    struct Fault {
        std::string message;
        std::optional<std::size_t> at;
    };

    std::string_view text_;
    // Byte offset of the next unread byte; it never passes text_.size().
    std::size_t index_ = 0;
    // Only the latest fault is held here, which is why parse_struct saves and restores the first
    // one.
    Fault fault_;

    // ---- error helpers (always return false) ----
    bool error(std::string message) {
        // Reports index_, which is already one past the consumed byte; as a column this is that
        // byte's 1-based position.
        fault_ = {std::move(message), index_};
        return false;
    }
    bool peek_error(std::string message) {
        // Reports one past the peeked byte, capped at the text's end, so the column is again the
        // 1-based position of the byte looked at; at the end of the text it points at the end.
        fault_ = {std::move(message), std::min(index_ + 1, text_.size())};
        return false;
    }
    bool custom(std::string message) {
        // Leaves the position open, to be filled by fix_position or by run.
        fault_ = {std::move(message), std::nullopt};
        return false;
    }
    // Fills the position only if none is set, so a position already recorded is never moved.
    void fix_position() {
        if (!fault_.at) {
            fault_.at = index_;
        }
    }

    // The line is 1 plus the newlines before the start of the current line, and the column is the
    // byte count from that start to `at`. For "{\n  x" with at = 5: the last newline is at 1, the
    // line starts at 2, the line is 2 and the column is 3. The column is 0 only when `at` sits at
    // the start of a line.
    std::string position_suffix(std::size_t at) const {
        const auto head = text_.substr(0, at);
        const auto last_newline = head.rfind('\n');
        const std::size_t line_start =
            last_newline == std::string_view::npos ? 0 : last_newline + 1;
        const auto line =
            1 +
            std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
        return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
    }

    // ---- byte access ----
    int peek() const {
        // Returns bytes as 0..255 so that bytes above 0x7F never clash with the -1 used for the
        // end of the text.
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    }
    // At the end of the text the index does not move and -1 is returned.
    int next() {
        const int c = peek();
        if (c >= 0) {
            ++index_;
        }
        return c;
    }
    // Only JSON's four whitespace bytes are skipped; returns the byte it stops at, or -1 at the
    // end.
    int skip_whitespace() {
        while (index_ < text_.size()) {
            const char c = text_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                break;
            }
            ++index_;
        }
        return peek();
    }

    // ---- the record ----
    bool parse_struct(ProcessingOptions& options) {
        // An empty or all-whitespace text fails here with an "EOF while parsing a value" fault.
        const int c = skip_whitespace();
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        if (c == '{' || c == '[') {
            ++index_;
            const bool ok = c == '{' ? parse_members(options) : parse_elements(options);
            if (!ok) {
                // The closing bracket is looked for even after a failure; only the first fault
                // is reported, at the place where the reader then stands.
                Fault first = std::move(fault_);
                (void)(c == '{' ? end_object() : end_array());
                fault_ = std::move(first);
                fix_position();
                return false;
            }
            return c == '{' ? end_object() : end_array();
        }
        // Any other value is lexed and named, so the text `true` gives "invalid type: boolean
        // `true`, expected struct ProcessingOptions".
        return invalid_type("struct ProcessingOptions");
    }

    // Only whitespace may follow the record; "{} x" reports trailing characters at the x.
    bool parse_end() {
        if (skip_whitespace() >= 0) {
            return peek_error("trailing characters");
        }
        return true;
    }

    // Keys may come in any order, and each at most once; keys left out keep ProcessingOptions'
    // defaults. An unknown key fails before its colon or value is read.
    bool parse_members(ProcessingOptions& options) {
        std::array<bool, kKeys.size()> seen{};
        bool first = true;
        for (;;) {
            bool end = false;
            if (!next_entry('}', first, end)) {
                return false;
            }
            if (end) {
                return true;
            }
            if (peek() != '"') {
                return peek_error("key must be a string");
            }
            ++index_;
            std::string key;
            if (!parse_string(key)) {
                return false;
            }
            // The comparison uses the decoded key, so an escaped spelling of a known key matches
            // it.
            const auto found = std::find(kKeys.begin(), kKeys.end(), key);
            if (found == kKeys.end()) {
                return custom("unknown field `" + key + "`, expected " + one_of(kKeys));
            }
            const auto slot = static_cast<std::size_t>(found - kKeys.begin());
            if (seen[slot]) {
                return custom("duplicate field `" + key + "`");
            }
            if (!parse_colon() || !parse_field(static_cast<Field>(slot), options)) {
                return false;
            }
            seen[slot] = true;
        }
    }

    // The array form: the values in declaration order; values left out keep their defaults.
    bool parse_elements(ProcessingOptions& options) {
        bool first = true;
        // At most 13 values are read. After the 13th the loop ends, and end_array refuses anything
        // that follows.
        for (std::size_t slot = 0; slot < kKeys.size(); ++slot) {
            bool end = false;
            if (!next_entry(']', first, end)) {
                return false;
            }
            if (end) {
                return true;
            }
            if (!parse_field(static_cast<Field>(slot), options)) {
                return false;
            }
        }
        return true;
    }

    // Steps to the next entry of an object (close '}') or array (close ']'): over the comma
    // that must separate it from the previous one. `end` tells that the closing bracket is next
    // instead; false on a fault.
    bool next_entry(char close, bool& first, bool& end) {
        // On the first entry no comma is allowed: a leading comma is not taken as a separator, and
        // the caller then rejects it as a key or value. After the first entry, anything other than
        // a comma or the close is refused, as in `{"a":true "b"`.
        const bool object = close == '}';
        int c = skip_whitespace();
        end = c == close;
        if (end) {
            return true;
        }
        if (c == ',' && !first) {
            ++index_;
            c = skip_whitespace();
        } else if (c >= 0) {
            if (!first) {
                return peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
            first = false;
        } else {
            return peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list");
        }
        // A comma directly before the close, as in `[true,]`, is refused.
        if (c == close) {
            return peek_error("trailing comma");
        }
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        return true;
    }

    // Called with the reader at the closing brace after a normal end, or after a failure only to
    // move the reader for fix_position.
    bool end_object() {
        const int c = skip_whitespace();
        if (c == '}') {
            ++index_;
            return true;
        }
        if (c == ',') {
            return peek_error("trailing comma");
        }
        if (c >= 0) {
            return peek_error("trailing characters");
        }
        return peek_error("EOF while parsing an object");
    }

    // After a full 13-value array a comma means more input. It is reported as a trailing comma if
    // the close follows it, and otherwise as trailing characters at the byte after it.
    bool end_array() {
        int c = skip_whitespace();
        if (c == ']') {
            ++index_;
            return true;
        }
        if (c == ',') {
            ++index_;
            c = skip_whitespace();
            return peek_error(c == ']' ? "trailing comma" : "trailing characters");
        }
        if (c >= 0) {
            return peek_error("trailing characters");
        }
        return peek_error("EOF while parsing a list");
    }

    bool parse_colon() {
        const int c = skip_whitespace();
        if (c == ':') {
            ++index_;
            return true;
        }
        if (c >= 0) {
            return peek_error("expected `:`");
        }
        return peek_error("EOF while parsing an object");
    }

    // Writes the parsed value straight into the matching member of the record.
    bool parse_field(Field field, ProcessingOptions& o) {
        switch (field) {
            case Field::InputUid:
                return parse_text(o.input_uid);
            case Field::InputName:
                return parse_text(o.input_name);
            case Field::Enabled:
                return parse_bool(o.enabled);
            case Field::Muted:
                return parse_bool(o.muted);
            case Field::EchoEnabled:
                return parse_bool(o.echo_enabled);
            case Field::PerformanceMode:
                return parse_enum(o.performance_mode, kPerformanceModes);
            case Field::RoomReverbEnabled:
                return parse_bool(o.room_reverb_enabled);
            case Field::VoiceIsolationEnabled:
                return parse_bool(o.voice_isolation_enabled);
            case Field::EnrollmentPath:
                return parse_text(o.enrollment_path);
            case Field::IncomingEnabled:
                return parse_bool(o.incoming_enabled);
            case Field::IncomingBundleId:
                return parse_text(o.incoming_bundle_id);
            case Field::StudioVoiceEnabled:
                return parse_bool(o.studio_voice_enabled);
            case Field::StudioVoiceProfile:
                return parse_enum(o.studio_voice_profile, kStudioVoiceProfiles);
        }
        return false;
    }

    // ---- member values ----
    bool parse_text(std::string& out) {
        const int c = skip_whitespace();
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        if (c != '"') {
            return invalid_type("a string");
        }
        ++index_;
        out.clear();
        return parse_string(out);
    }

    // The first letter picks the word and parse_ident checks the rest. "tx" fails with "expected
    // ident" just past the x, and "tru" at the end of the text fails with EOF.
    bool parse_bool(bool& out) {
        const int c = skip_whitespace();
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        if (c == 't' || c == 'f') {
            ++index_;
            if (!parse_ident(c == 't' ? "rue" : "alse")) {
                return false;
            }
            out = c == 't';
            return true;
        }
        return invalid_type("a boolean");
    }

    // A string naming one value, or a one-key object {"name": null}.
    template <class E, std::size_t N>
    bool parse_enum(E& out, const std::array<std::string_view, N>& names) {
        const int c = skip_whitespace();
        if (c == '"') {
            return parse_variant(out, names);
        }
        if (c == '{') {
            ++index_;
            if (!parse_variant(out, names) || !parse_colon() || !parse_null_value()) {
                return false;
            }
            const int close = skip_whitespace();
            if (close == '}') {
                ++index_;
                return true;
            }
            // A second key in the object form lands here. error() reports index_ itself, the
            // offset of the byte the reader stopped at.
            return close >= 0 ? error("expected value") : error("EOF while parsing an object");
        }
        // Numbers, booleans, null and arrays are all refused here without being lexed.
        if (c >= 0) {
            return peek_error("expected value");
        }
        return peek_error("EOF while parsing a value");
    }

    // Shared by both enum forms; in the object form the name is read as the object's key.
    template <class E, std::size_t N>
    bool parse_variant(E& out, const std::array<std::string_view, N>& names) {
        const int c = skip_whitespace();
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        if (c != '"') {
            return invalid_type("variant identifier");
        }
        ++index_;
        std::string name;
        if (!parse_string(name)) {
            return false;
        }
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) {
            // The position is pinned at once, just past the name's closing quote. "fast" as
            // performance_mode reports unknown variant `fast`, expected one of `quality`,
            // `efficient`, `auto`.
            custom("unknown variant `" + name + "`, expected " + one_of(names));
            fix_position();
            return false;
        }
        out = static_cast<E>(found - names.begin());
        return true;
    }

    // The object form's value must be null; `{"auto": 1}` gives "invalid type: integer `1`,
    // expected unit".
    bool parse_null_value() {
        const int c = skip_whitespace();
        if (c < 0) {
            return peek_error("EOF while parsing a value");
        }
        if (c == 'n') {
            ++index_;
            return parse_ident("ull");
        }
        return invalid_type("unit");
    }

    // ---- lexical pieces ----
    bool parse_ident(std::string_view rest) {
        for (char expected : rest) {
            const int c = next();
            if (c < 0) {
                return error("EOF while parsing a value");
            }
            if (c != static_cast<unsigned char>(expected)) {
                return error("expected ident");
            }
        }
        return true;
    }

    // Reads the value at the current byte only to name it in the invalid-type message.
    bool invalid_type(std::string_view expected) {
        std::string found;
        // The value is lexed first, so a malformed value reports its own lexing error instead, for
        // example "nul" at the end of the text. Arrays and objects are named without being
        // consumed.
        switch (peek()) {
            case 'n':
                ++index_;
                if (!parse_ident("ull")) {
                    return false;
                }
                found = "null";
                break;
            case 't':
                ++index_;
                if (!parse_ident("rue")) {
                    return false;
                }
                found = "boolean `true`";
                break;
            case 'f':
                ++index_;
                if (!parse_ident("alse")) {
                    return false;
                }
                found = "boolean `false`";
                break;
            case '-':
                ++index_;
                if (!parse_number(false, found)) {
                    return false;
                }
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!parse_number(true, found)) {
                    return false;
                }
                break;
            case '"': {
                ++index_;
                std::string text;
                if (!parse_string(text)) {
                    return false;
                }
                found = "string " + debug_quoted(text);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default:
                return peek_error("expected value");
        }
        // The position is fixed where lexing stopped, just past a scalar value, or at the bracket
        // of an array or object.
        custom("invalid type: " + found + ", expected " + std::string(expected));
        fix_position();
        return false;
    }

    // A JSON number (after its minus sign, if any), described for the invalid-type message:
    // an integer that fits 64 bits as written, anything else as a 64-bit float.
    bool parse_number(bool positive, std::string& found) {
        const std::size_t start = index_;
        int c = next();
        if (c < 0) {
            return error("EOF while parsing a value");
        }
        // A leading zero followed by another digit, as in "01", is refused at the second digit.
        if (c == '0') {
            if (is_digit(peek())) {
                return peek_error("invalid number");
            }
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek())) {
                ++index_;
            }
        } else {
            // Reached after a minus sign with no digit, as in "-x".
            return error("invalid number");
        }
        const std::size_t integer_end = index_;
        bool is_float = false;
        std::size_t fraction_start = index_;
        std::size_t fraction_end = index_;
        if (peek() == '.') {
            ++index_;
            fraction_start = index_;
            while (is_digit(peek())) {
                ++index_;
            }
            fraction_end = index_;
            // "1." needs at least one fraction digit.
            if (fraction_end == fraction_start) {
                return peek_error(peek() >= 0 ? "invalid number" : "EOF while parsing a value");
            }
            is_float = true;
        }
        // Tells whether the mantissa is nonzero: a huge positive exponent on a zero mantissa such
        // as "0e99999999999" is just zero.
        const auto digits_nonzero = [&] {
            const auto nonzero = [](char d) { return d != '0'; };
            const auto integer = text_.substr(start, integer_end - start);
            const auto fraction = text_.substr(fraction_start, fraction_end - fraction_start);
            return std::any_of(integer.begin(), integer.end(), nonzero) ||
                   std::any_of(fraction.begin(), fraction.end(), nonzero);
        };
        std::optional<double> zero_exponent;  // an exponent too large for 32 bits
        if (peek() == 'e' || peek() == 'E') {
            ++index_;
            bool positive_exponent = true;
            if (peek() == '+' || peek() == '-') {
                positive_exponent = next() == '+';
            }
            c = next();
            if (c < 0) {
                return error("EOF while parsing a value");
            }
            if (!is_digit(c)) {
                return error("invalid number");
            }
            std::int64_t exponent = c - '0';
            while (is_digit(peek())) {
                const int digit = next() - '0';
                // Once the exponent would pass the 32-bit maximum, a positive exponent on a
                // nonzero mantissa is an error. Otherwise the remaining digits are skipped and the
                // value becomes zero with the number's sign, so "1e-99999999999" is described as
                // zero.
                if (exponent * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
                    if (positive_exponent && digits_nonzero()) {
                        return error("number out of range");
                    }
                    while (is_digit(peek())) {
                        ++index_;
                    }
                    zero_exponent = positive ? 0.0 : -0.0;
                    break;
                }
                exponent = exponent * 10 + digit;
            }
            is_float = true;
        }
        const auto magnitude = text_.substr(start, index_ - start);
        // Plain integers are parsed without their sign into 64 bits. Positives may reach 2^64-1
        // and negatives 2^63, so "-9223372036854775808" stays an integer. "-0" and integers that
        // overflow fall through to the float path.
        if (!is_float) {
            std::uint64_t value = 0;
            const auto [end, ec] =
                std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
            (void)end;
            const std::uint64_t limit =
                positive ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << 63;
            if (ec == std::errc{} && value <= limit && (positive || value != 0)) {
                found =
                    "integer `" + std::string(positive ? "" : "-") + std::string(magnitude) + "`";
                return true;
            }
        }
        double value = 0.0;
        if (zero_exponent) {
            value = *zero_exponent;
        } else {
            // The minus sign sits just before the magnitude when the number is negative.
            const char* first = text_.data() + start - (positive ? 0 : 1);
            const char* last = text_.data() + index_;
            const auto [end, ec] = std::from_chars(first, last, value);
            (void)end;
            // std::from_chars reports both overflow and underflow this way and leaves `value`
            // untouched. A positive decimal magnitude means overflow, so "1e400" is an error,
            // while "1e-400" becomes a signed zero.
            if (ec == std::errc::result_out_of_range) {
                if (decimal_magnitude(text_.substr(start, integer_end - start),
                                      text_.substr(fraction_start, fraction_end - fraction_start),
                                      magnitude) > 0) {
                    return error("number out of range");
                }
                value = positive ? 0.0 : -0.0;
            }
        }
        found = "floating point `" + text::format_double_positional(value) + "`";
        return true;
    }

    // The power of ten of the number's first significant digit (only called for numbers out
    // of the 64-bit float range, which always have one).
    static std::int64_t decimal_magnitude(std::string_view integer, std::string_view fraction,
                                          std::string_view whole) {
        // For "123.4e5" the power is 2 from the integer digits plus 5 from the exponent, which is
        // 7. For "0.004e-400" the power is -3 from the fraction plus -400, which is -403.
        std::int64_t power = 0;
        const auto first_integer = integer.find_first_not_of('0');
        if (first_integer != std::string_view::npos) {
            power = static_cast<std::int64_t>(integer.size() - first_integer) - 1;
        } else {
            const auto first_fraction = fraction.find_first_not_of('0');
            power = -static_cast<std::int64_t>(
                        first_fraction == std::string_view::npos ? 0 : first_fraction) -
                    1;
        }
        const auto e = whole.find_first_of("eE");
        if (e != std::string_view::npos) {
            auto exponent_text = whole.substr(e + 1);
            bool negative = false;
            if (!exponent_text.empty() && (exponent_text[0] == '+' || exponent_text[0] == '-')) {
                negative = exponent_text[0] == '-';
                exponent_text.remove_prefix(1);
            }
            std::int64_t exponent = 0;
            // The exponent fits 32 bits here, since longer exponents either failed or took the
            // zero_exponent path before this is called.
            std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(),
                            exponent);
            power += negative ? -exponent : exponent;
        }
        return power;
    }

    // A JSON string after its opening quote; escapes are decoded into `out`.
    bool parse_string(std::string& out) {
        for (;;) {
            const std::size_t run_start = index_;
            // Copies unescaped runs in bulk up to a quote, backslash or control byte; bytes above
            // 0x7F are copied without any UTF-8 check.
            while (index_ < text_.size()) {
                const auto b = static_cast<unsigned char>(text_[index_]);
                if (b == '"' || b == '\\' || b < 0x20) {
                    break;
                }
                ++index_;
            }
            out.append(text_.substr(run_start, index_ - run_start));
            const int c = next();
            if (c < 0) {
                return error("EOF while parsing a string");
            }
            if (c == '"') {
                return true;
            }
            // The only byte left here is a raw control byte below 0x20.
            if (c != '\\') {
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (!parse_escape(out)) {
                return false;
            }
        }
    }

    // An unknown escape such as "\x" is reported just past the x.
    bool parse_escape(std::string& out) {
        const int c = next();
        switch (c) {
            case -1:
                return error("EOF while parsing a string");
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                return parse_unicode_escape(out);
            default:
                return error("invalid escape");
        }
    }

    bool parse_hex4(std::uint32_t& out) {
        // With fewer than four bytes left the reader jumps to the end and reports EOF, whatever
        // those bytes are.
        if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return error("EOF while parsing a string");
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char d = text_[index_++];
            int v = -1;
            if (d >= '0' && d <= '9') {
                v = d - '0';
            } else if (d >= 'a' && d <= 'f') {
                v = d - 'a' + 10;
            } else if (d >= 'A' && d <= 'F') {
                v = d - 'A' + 10;
            }
            if (v < 0) {
                return error("invalid escape");
            }
            // Builds the value most significant digit first, so "00e9" yields 0xE9.
            out = out * 16 + static_cast<std::uint32_t>(v);
        }
        return true;
    }

    // \uXXXX after the "\u": a character of the basic plane, or a surrogate pair.
    bool parse_unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!parse_hex4(unit)) {
            return false;
        }
        // A low surrogate with no high surrogate before it is refused.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return error("lone leading surrogate in hex escape");
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            const int c = next();
            if (c < 0) {
                return error("EOF while parsing a string");
            }
            if (c != expected) {
                return error("unexpected end of hex escape");
            }
        }
        std::uint32_t low = 0;
        if (!parse_hex4(low)) {
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            return error("lone leading surrogate in hex escape");
        }
        // Combines the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
};

}  // namespace

// The text only needs to live for the call, since the record's strings are decoded copies.
Result<ProcessingOptions> read_options(std::string_view text) {
    return Parser(text).run();
}

// Emits every key, with enums as plain name strings that read_options accepts back. nlohmann::json
// keeps object keys in a sorted map, so they come out in alphabetical order rather than kKeys
// order, which the reader accepts.
nlohmann::json write_options(const ProcessingOptions& o) {
    return nlohmann::json{
        {"input_uid", o.input_uid},
        {"input_name", o.input_name},
        {"enabled", o.enabled},
        {"muted", o.muted},
        {"echo_enabled", o.echo_enabled},
        {"performance_mode", performance_mode_name(o.performance_mode)},
        {"room_reverb_enabled", o.room_reverb_enabled},
        {"voice_isolation_enabled", o.voice_isolation_enabled},
        {"enrollment_path", o.enrollment_path},
        {"incoming_enabled", o.incoming_enabled},
        {"incoming_bundle_id", o.incoming_bundle_id},
        {"studio_voice_enabled", o.studio_voice_enabled},
        {"studio_voice_profile", studio_voice_profile_name(o.studio_voice_profile)},
    };
}

std::string_view performance_mode_name(PerformanceMode mode) {
    switch (mode) {
        case PerformanceMode::Quality:
            return "quality";
        case PerformanceMode::Efficient:
            return "efficient";
        case PerformanceMode::Auto:
            return "auto";
    }
    // A value outside the listed enumerators falls back to "quality".
    return "quality";
}

std::string_view studio_voice_profile_name(StudioVoiceProfile profile) {
    switch (profile) {
        case StudioVoiceProfile::Studio:
            return "studio";
        case StudioVoiceProfile::Natural:
            return "natural";
        case StudioVoiceProfile::Broadcast:
            return "broadcast";
        case StudioVoiceProfile::Clarity:
            return "clarity";
    }
    // A value outside the listed enumerators falls back to "studio".
    return "studio";
}

}  // namespace quorvane::options
