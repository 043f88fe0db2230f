// The per-user installed state of the simulated virtual microphone driver: one word in a small
// file of the user's configuration folder, "installed" or "removed"; no file (or an unreadable
// one) means installed. The simulated host reads it, and its driver (sim_driver.h) writes it to
// install or remove the driver, so every simulated host of the user's processes follows.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quorvane::sim {

inline std::filesystem::path driver_state_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && *config != '\0') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "quorvane" / "virtual-microphone-driver";
}

inline bool read_driver_state() {
    std::ifstream in(driver_state_file());
    std::string word;
    if (!(in >> word)) {
        return true;
    }
    return word != "removed";
}

// Writes the state through a temporary file renamed over the old one, so a reader never sees a
// half-written word. False when it could not be written.
inline bool write_driver_state(bool installed) {
    std::error_code ec;
    const auto file = driver_state_file();
    std::filesystem::create_directories(file.parent_path(), ec);
    auto temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << (installed ? "installed" : "removed") << '\n';
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace quorvane::sim
