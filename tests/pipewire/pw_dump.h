// What the private daemon itself shows of a node: its properties from pw-dump.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::pipewire_test {

// The properties of the first node named `name`; null when there is none.
inline nlohmann::json node_props(const std::string& name) {
    FILE* pipe = popen("pw-dump 2>/dev/null", "r");
    if (pipe == nullptr) {
        return nullptr;
    }
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    const auto all = nlohmann::json::parse(text, nullptr, false);
    if (!all.is_array()) {
        return nullptr;
    }
    for (const auto& object : all) {
        const auto props =
            object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
        if (props.value("node.name", "") == name) {
            return props;
        }
    }
    return nullptr;
}

}  // namespace quorvane::pipewire_test
