// The virtual microphone's files on PipeWire (pw_virtual_microphone.cpp): the configuration
// drop-in in the user's pipewire.conf.d folder, and the virtual-microphone script that ships with
// the application (install, stop, reload).
#pragma once

#include <chrono>
#include <filesystem>

namespace quorvane::pipewire {

inline constexpr const char* kDropInName = "50-quorvane-virtual-microphone.conf";

// $XDG_CONFIG_HOME, else ~/.config; empty without either.
std::filesystem::path config_home();
// The installed drop-in in a configuration folder (empty for an empty folder), or in
// config_home().
std::filesystem::path drop_in_path(const std::filesystem::path& config);
std::filesystem::path drop_in_path();
// Beside the executable, as the build tree and an install lay them out: the script in the
// configured libexec folder (libexec/quorvane/virtual-microphone) and the drop-in it installs
// (share/quorvane/pipewire/).
std::filesystem::path script_path();
std::filesystem::path drop_in_source_path();

// Runs the script with one argument and waits for it until the deadline (by default a generous
// one): its exit status; -1 when it could not run, could not be waited for, ended by a signal
// or overran the deadline (it is then ended, with what it started in its process group).
int run(const std::filesystem::path& program, const char* argument,
        std::chrono::steady_clock::time_point deadline);
int run(const std::filesystem::path& program, const char* argument);
// Starts it without waiting (it is reaped when it ends, and ended if it overruns the default
// deadline): false when it could not start.
bool start(const std::filesystem::path& program, const char* argument);

}  // namespace quorvane::pipewire
