// Input texts crossing the function interface: null and UTF-8 checks with their fixed texts.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace quorvane::text {

// "Missing argument" for null; otherwise the UTF-8 check of validate_utf8, then an owned copy.
Result<std::string> read_input_text(const char* text);

// Empty when the bytes are valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from
// index {}" or "incomplete utf-8 byte sequence from index {}".
std::string validate_utf8(std::string_view bytes);

// Bytes as owned text, every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvane::text
