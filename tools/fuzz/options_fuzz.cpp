// libFuzzer target: the options reader must never crash, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "options.h"
#include "text.h"

namespace {

// Every reader error ends with " at line {} column {}" (two decimal numbers).
bool has_position_suffix(const std::string& message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos) {
        return false;
    }
    const auto column = message.find(" column ", at);
    if (column == std::string::npos) {
        return false;
    }
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(std::string_view(message).substr(at + 9, column - at - 9)) &&
           digits(std::string_view(message).substr(column + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The function interface hands the reader only valid UTF-8 without NUL bytes.
    if (text.find('\0') != std::string_view::npos || !quorvane::text::validate_utf8(text).empty()) {
        return 0;
    }
    auto result = quorvane::options::read_options(text);
    if (!result) {
        if (!has_position_suffix(result.error())) {
            __builtin_trap();
        }
        return 0;
    }
    // What the reader accepts, the writer must print and the reader read back identically.
    auto again = quorvane::options::read_options(quorvane::options::write_options(*result).dump());
    if (!again || !(*again == *result)) {
        __builtin_trap();
    }
    return 0;
}
