// Which virtual microphone driver the setup gets: the one of the host the engine picks in the
// same environment, decided without connecting to a daemon (PipeWire's, with or without one,
// unless the simulated host is named).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hal/driver.h"
#include "pipewire/pw_virtual_microphone_files.h"
#include "scoped_variable.h"

namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(DriverChoice, FollowsTheEnginesHostChoice) {
    const fs::path dir =
        fs::temp_directory_path() / ("driver-choice-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string socket = (dir / "pipewire-0").string();
    std::ofstream(socket).put('\n');  // a file where the daemon's socket would be
    const std::string missing = (dir / "no-daemon").string();
    ScopedVariable config("XDG_CONFIG_HOME", dir.string());

    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> scenario;
        std::string remote;
        bool pipewire;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, socket, true},
        {std::nullopt, std::nullopt, missing, true},     // no daemon yet: PipeWire's all the same
        {"simulated", std::nullopt, socket, false},      // forced
        {std::nullopt, "scenario.json", socket, false},  // a named scenario
        {"pipewire", "scenario.json", socket, true},     // forced over the scenario
        {"pipewire", std::nullopt, missing, true},       // forced, and nothing answers yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("-") + " " + c.scenario.value_or("-") + " " + c.remote);
        ScopedVariable host("QUORVANE_AUDIO_HOST", c.host);
        ScopedVariable scenario("QUORVANE_AUDIO_SCENARIO", c.scenario);
        ScopedVariable remote("PIPEWIRE_REMOTE", c.remote);
        const auto driver = quorvane::hal::make_process_driver();
        ASSERT_NE(driver, nullptr);
        if (c.pipewire) {
            EXPECT_EQ(driver->path(), quorvane::pipewire::drop_in_path(dir).string());
        } else {
            EXPECT_TRUE(ends_with(driver->path(), "quorvane/virtual-microphone-driver"))
                << driver->path();
        }
    }
    fs::remove_all(dir);
}

}  // namespace
