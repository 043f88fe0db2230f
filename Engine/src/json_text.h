// The JSON text the engine hands out: the offline jobs' reports and the live statistics.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::json_text {

// Keys in ascending byte order at every level, integers as integers, doubles in the shortest
// form that reads back to the same value (non-finite as null).
// Pretty form: two-space indentation, ": " after keys, no trailing newline.
std::string pretty_text(const nlohmann::json& value);
std::string compact_text(const nlohmann::json& value);

}  // namespace quorvane::json_text
