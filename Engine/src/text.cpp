#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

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
        return s;
    }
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
        i += s.valid;
    }
    return out;
}

Result<std::string> read_input_text(const char* text) {
    if (text == nullptr) {
        return err("Missing argument");
    }
    std::string_view bytes(text, std::strlen(text));
    if (auto fault = validate_utf8(bytes); !fault.empty()) {
        return err(std::move(fault));
    }
    return std::string(bytes);
}

std::string format_double(double value) {
    char buffer[64];
    auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (!std::isfinite(value)) {
        return std::string(text);
    }
    std::string out;
    if (!text.empty() && text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    if (digits == "0") {
        return out + "0.0";
    }
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // value = 0.digits * 10^kk
    const int k = kk - length;    // value = digits * 10^k
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace quorvane::text
