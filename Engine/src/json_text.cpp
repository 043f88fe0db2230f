/*
 * Turns nlohmann::json values into text with one recursive walk that serves both public forms: an
 * indent of 2 gives the pretty form and -1 gives the compact one. Strings use the library's own
 * escaping, floats use the shortest round-trip form, and every other scalar uses the library's
 * dump.
 */
#include "json_text.h"

#include <cmath>

#include "text.h"

namespace quorvane::json_text {

namespace {

// Shortest round-trip form; a value that is not finite is written as null.
void append_double(std::string& out, double value) {
    out += std::isfinite(value) ? text::format_double(value) : "null";
}

void append_string(std::string& out, const std::string& text) {
    // With ensure_ascii off, non-ASCII text stays as raw UTF-8. The replace handler turns invalid
    // UTF-8 bytes into U+FFFD instead of throwing.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_value(std::string& out, const nlohmann::json& value, int indent, int depth) {
    // Only the pretty form breaks lines. At level 2 with indent 2 this adds a newline and 4
    // spaces; with indent -1 it adds nothing.
    const auto newline = [&](int level) {
        if (indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(indent * level), ' ');
        }
    };
    switch (value.type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array: {
            // nlohmann::json keeps object keys in ascending byte order.
            const bool object = value.is_object();
            // An empty container stays on one line with no inner newline, even in the pretty form.
            if (value.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? '{' : '[';
            bool first = true;
            for (const auto& entry : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                newline(depth + 1);
                if (object) {
                    append_string(out, entry.key());
                    out += indent >= 0 ? ": " : ":";
                }
                append_value(out, entry.value(), indent, depth + 1);
            }
            // The closing bracket sits one level out. Traced, {"a":[1]} pretty-prints as {,
            // newline plus 2 spaces, "a": [, newline plus 4 spaces, 1, newline plus 2 spaces, ],
            // newline, }.
            newline(depth);
            out += object ? '}' : ']';
            return;
        }
        case nlohmann::json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::number_float:
            append_double(out, value.get<double>());
            return;
        default:
            // null, booleans and integers print the same everywhere.
            out += value.dump();
            return;
    }
}

}  // namespace

std::string pretty_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

std::string compact_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value, -1, 0);
    return out;
}

}  // namespace quorvane::json_text
