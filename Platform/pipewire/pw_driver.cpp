#include "pipewire/pw_driver.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipewire/host_choice.h"
#include "pipewire/pw_virtual_microphone_files.h"

namespace quorvane::pipewire {

namespace fs = std::filesystem;

namespace {

class PipeWireDriver final : public hal::Driver {
  public:
    explicit PipeWireDriver(DriverPaths paths) : paths_(std::move(paths)) {}

    std::string path() const override { return drop_in_path(paths_.config).string(); }

    bool installed() const override {
        std::error_code ec;
        return fs::exists(drop_in_path(paths_.config), ec);
    }

    bool package_available() const override {
        std::error_code ec;
        return fs::is_regular_file(paths_.script, ec) &&
               ::access(paths_.script.c_str(), X_OK) == 0 && fs::exists(paths_.drop_in_source, ec);
    }

    // The script waits for the loopback to come up; the next look at installed() sees it.
    bool install() override { return start(paths_.script, "install"); }

    void remove(const Trash& trash, Done done) override {
        const std::string drop_in = path();
        std::error_code ec;
        if (fs::exists(drop_in, ec)) {
            if (auto failure = trash(drop_in)) {
                done(std::move(failure));
                return;
            }
        }
        // The loopback our install started goes too, before the removal counts as done, so that
        // the poll that follows sees the microphone gone. A script that cannot run has nothing
        // to take down.
        std::thread([script = paths_.script, done = std::move(done)] {
            run(script, "stop");
            done(std::nullopt);
        }).detach();
    }

  private:
    DriverPaths paths_;
};

// Whether a PipeWire daemon's socket is there (PIPEWIRE_REMOTE, else pipewire-0, in the
// runtime folder), without connecting to it.
bool socket_exists() {
    auto variable = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    };
    std::string remote = variable("PIPEWIRE_REMOTE");
    if (remote.empty()) {
        remote = "pipewire-0";
    }
    fs::path socket = remote;
    if (socket.is_relative()) {
        std::string runtime = variable("PIPEWIRE_RUNTIME_DIR");
        if (runtime.empty()) {
            runtime = variable("XDG_RUNTIME_DIR");
        }
        socket = fs::path(runtime + "/" + remote);
    }
    std::error_code ec;
    return fs::exists(socket, ec);
}

}  // namespace

DriverPaths DriverPaths::from_environment() {
    return {config_home(), script_path(), drop_in_source_path()};
}

std::unique_ptr<hal::Driver> make_driver(DriverPaths paths) {
    return std::make_unique<PipeWireDriver>(std::move(paths));
}

}  // namespace quorvane::pipewire

namespace quorvane::hal {

// The same choice the engine's host makes (pipewire/host_choice.cpp): forced, a named scenario,
// or a daemon to talk to.
std::unique_ptr<Driver> make_process_driver() {
    const char* forced = std::getenv(pipewire::kHostVariable);
    const std::string choice = forced != nullptr ? forced : "";
    const char* scenario = std::getenv("QUORVANE_AUDIO_SCENARIO");
    const bool simulated = choice == "simulated" ||
                           (choice.empty() && scenario != nullptr && *scenario != '\0') ||
                           !pipewire::socket_exists();
    if (simulated) {
        return make_fallback_driver();
    }
    return pipewire::make_driver(pipewire::DriverPaths::from_environment());
}

}  // namespace quorvane::hal
