// Texts crossing the function interface: null and UTF-8 checks of the input texts with their
// fixed texts, and how numbers are written into the engine's texts.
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

// A 64-bit float in the shortest form that reads back to the same value: plain decimal
// notation (a whole number keeps ".0") for magnitudes from 1e-5 up to 1e16, otherwise an
// exponent form such as 1e300 or 1.5e-7. A value that is not finite gives "inf", "-inf" or
// "nan".
std::string format_double(double value);

// The same shortest digits always in positional notation, at any magnitude: 1e16 gives
// "10000000000000000.0" and 1e-7 gives "0.0000001". A value that is not finite gives "inf",
// "-inf" or "nan".
std::string format_double_positional(double value);

}  // namespace quorvane::text
