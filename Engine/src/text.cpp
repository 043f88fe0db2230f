#include "text.h"

#include <cstdint>
#include <cstring>

namespace quorvane::text {

namespace {

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string validate_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto invalid = [&](int length) {
        return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
               std::to_string(i);
    };
    auto incomplete = [&] {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    };
    while (i < size) {
        const std::uint8_t first = data[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        int width = 0;
        if (first >= 0xC2 && first <= 0xDF) {
            width = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            width = 3;
        } else if (first >= 0xF0 && first <= 0xF4) {
            width = 4;
        } else {
            return invalid(1);
        }
        if (i + 1 >= size) {
            return incomplete();
        }
        const std::uint8_t second = data[i + 1];
        bool second_ok = continuation(second);
        if (first == 0xE0) {
            second_ok = second >= 0xA0 && second <= 0xBF;
        } else if (first == 0xED) {
            second_ok = second >= 0x80 && second <= 0x9F;
        } else if (first == 0xF0) {
            second_ok = second >= 0x90 && second <= 0xBF;
        } else if (first == 0xF4) {
            second_ok = second >= 0x80 && second <= 0x8F;
        }
        if (!second_ok) {
            return invalid(1);
        }
        for (int k = 2; k < width; ++k) {
            if (i + k >= size) {
                return incomplete();
            }
            if (!continuation(data[i + k])) {
                return invalid(k);
            }
        }
        i += width;
    }
    return {};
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

}  // namespace quorvane::text
