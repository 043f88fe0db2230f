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

}  // namespace

DriverPaths DriverPaths::from_environment() {
    return {config_home(), script_path(), drop_in_source_path()};
}

std::unique_ptr<hal::Driver> make_driver(DriverPaths paths) {
    return std::make_unique<PipeWireDriver>(std::move(paths));
}

}  // namespace quorvane::pipewire

namespace quorvane::hal {

// The same choice the engine's host makes (pipewire/host_choice.cpp): the simulated host's only
// when it is asked for by name, PipeWire's otherwise, whether or not a daemon runs yet.
std::unique_ptr<Driver> make_process_driver() {
    if (pipewire::simulated_host_named()) {
        return make_fallback_driver();
    }
    return pipewire::make_driver(pipewire::DriverPaths::from_environment());
}

}  // namespace quorvane::hal
