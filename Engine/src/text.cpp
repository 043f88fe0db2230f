/*
 * Checks and repairs UTF-8 byte strings, and writes doubles as the shortest decimal that reads
 * back to the same value. sequence_at measures the sequence that starts at one byte. validate_utf8
 * stops at the first bad sequence and describes it, while lossy_utf8 replaces each bad prefix and
 * carries on. Formatting handles non-finite values and zeros in special_form, takes digits and
 * exponent from shortest_decimal, then lays them out positionally or in exponent form.
 */
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane::text {

namespace {

// The UTF-8 sequence that starts at bytes[i]: the bytes it needs in full (`width`, 0 for a byte
// that cannot start one) and the bytes of its longest valid prefix (`valid`, at least 1).
struct Sequence {
    std::size_t width = 0;
    std::size_t valid = 1;
};

Sequence sequence_at(std::string_view bytes, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t first = byte(i);
    Sequence s;
    // The second byte's range is narrowed so that E0 and F0 reject overlong forms, ED rejects
    // surrogates and F4 rejects code points above U+10FFFF.
    std::uint8_t low = 0x80;  // the range of the second byte
    std::uint8_t high = 0xBF;
    if (first < 0x80) {
        s.width = 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        s.width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        s.width = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        s.width = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        // C0, C1 and F5 to FF never start a sequence, so width stays 0 and valid stays 1.
        return s;
    }
    // Stops at the first out-of-range byte or at the end of input, so valid < width marks either a
    // bad or a cut-off sequence.
    while (s.valid < s.width && i + s.valid < bytes.size()) {
        const std::uint8_t b = byte(i + s.valid);
        if (b < (s.valid == 1 ? low : 0x80) || b > (s.valid == 1 ? high : 0xBF)) {
            break;
        }
        ++s.valid;
    }
    return s;
}

}  // namespace

std::string validate_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Sequence s = sequence_at(bytes, i);
        if (s.width == 0) {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        if (s.valid < s.width) {
            // E2 82 at the very end is reported as incomplete, while E2 82 41 is reported as an
            // invalid sequence of 2 bytes.
            if (i + s.valid >= bytes.size()) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(s.valid) + " bytes from index " +
                   std::to_string(i);
        }
        i += s.width;
    }
    return {};
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Sequence s = sequence_at(bytes, i);
        if (s.width != 0 && s.valid == s.width) {
            out.append(bytes.substr(i, s.width));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        // Advancing by valid rather than width turns each maximal bad prefix into one U+FFFD and
        // re-examines the byte that broke it, so E2 82 41 becomes U+FFFD followed by A.
        i += s.valid;
    }
    return out;
}

Result<std::string> read_input_text(const char* text) {
    if (text == nullptr) {
        return err("Missing argument");
    }
    // strlen stops at the first NUL, so any bytes after it are neither checked nor copied.
    std::string_view bytes(text, std::strlen(text));
    if (auto fault = validate_utf8(bytes); !fault.empty()) {
        return err(std::move(fault));
    }
    return std::string(bytes);
}

namespace {

// The shortest decimal digits that read back to `value` (finite, not zero), without leading or
// trailing zeros, and where the decimal point goes: value = 0.digits * 10^point.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};

ShortestDecimal shortest_decimal(double value) {
    char buffer[64];
    // Scientific format without a precision gives the shortest form that reads back exactly. For
    // 1234.5 that is 1.2345e+03, which yields digits 12345, exponent 3 and point 4.
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    ShortestDecimal decimal;
    if (text.front() == '-') {
        decimal.negative = true;
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            decimal.digits += c;
        }
    }
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    decimal.point = exponent + 1;
    return decimal;
}

// The digits in positional notation: a whole number keeps ".0", no exponent at any magnitude.
void append_positional(std::string& out, const ShortestDecimal& decimal) {
    const int length = static_cast<int>(decimal.digits.size());
    const int point = decimal.point;
    // With digits 15, point 3 gives 150.0, point 1 gives 1.5 and point -1 gives 0.015.
    if (point >= length) {
        out += decimal.digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0) {
        out += decimal.digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += decimal.digits.substr(static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += decimal.digits;
    }
}

// "inf", "-inf", "nan", or the sign and zero of a zero; empty for any other value.
std::string special_form(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    return {};
}

}  // namespace

std::string format_double(double value) {
    if (auto special = special_form(value); !special.empty()) {
        return special;
    }
    const ShortestDecimal decimal = shortest_decimal(value);
    std::string out = decimal.negative ? "-" : "";
    // Here point = exponent + 1. 1e-5 has point -4 and gives 0.00001, 1e16 has point 17 and gives
    // 1e16, and 1.5e-7 has point -6 and gives 1.5e-7.
    if (decimal.point > -5 && decimal.point <= 16) {
        append_positional(out, decimal);
    } else {
        out += decimal.digits[0];
        if (decimal.digits.size() > 1) {
            out += '.';
            out += decimal.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(decimal.point - 1);
    }
    return out;
}

std::string format_double_positional(double value) {
    if (auto special = special_form(value); !special.empty()) {
        return special;
    }
    const ShortestDecimal decimal = shortest_decimal(value);
    std::string out = decimal.negative ? "-" : "";
    append_positional(out, decimal);
    return out;
}

}  // namespace quorvane::text
