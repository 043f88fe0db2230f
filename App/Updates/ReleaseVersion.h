// Release version texts: "1", "1.2", "v1.2.3", "1.2.3.4" made into four numbers, and their order.
// Everything here is constexpr so that the build can refuse a project version the update check
// would not understand (a version that failed to parse would make every release look newer).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorvane::updates {

using VersionComponents = std::array<std::int64_t, 4>;

// Longest version text accepted (after a leading "v"), in bytes.
inline constexpr std::size_t kMaxVersionLength = 64;

// One piece of a version: ASCII digits only, at least one, fitting a signed 64-bit integer.
constexpr std::optional<std::int64_t> parseVersionNumber(std::string_view piece) {
    if (piece.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::int64_t digit = c - '0';
        if (value > (kMax - digit) / 10) {
            return std::nullopt;  // overflow is no value
        }
        value = value * 10 + digit;
    }
    return value;
}

// "v1.2" → {1, 2, 0, 0}. One to four dot-separated pieces of ASCII digits; a single leading
// lower-case "v" is dropped; nothing else (no suffixes, no empty pieces, no upper-case "V").
constexpr std::optional<VersionComponents> parseVersion(std::string_view text) {
    if (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    if (text.size() > kMaxVersionLength) {
        return std::nullopt;
    }
    VersionComponents components{0, 0, 0, 0};
    std::size_t count = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (count == components.size()) {
            return std::nullopt;  // a fifth piece
        }
        const auto number = parseVersionNumber(piece);
        if (!number) {
            return std::nullopt;
        }
        components[count++] = *number;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return components;
}

// True when latest is a later version than current (component by component from the first).
constexpr bool isNewer(const VersionComponents& latest, const VersionComponents& current) {
    for (std::size_t i = 0; i < latest.size(); ++i) {
        if (latest[i] != current[i]) {
            return latest[i] > current[i];
        }
    }
    return false;
}

}  // namespace quorvane::updates
