// The default simulated host: its built-in devices, the driver's per-user installed state and
// a scenario named in the environment.
#include "sim/default_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hal/hal.h"

namespace {

namespace hal = quorvane::hal;
using namespace quorvane::sim;

// The fixture points XDG_CONFIG_HOME at a folder named after the process id under the temporary
// directory, so the driver state that set_driver_installed records, and that the tests write by
// hand, lands there rather than in the user's configuration. It clears the scenario variable both
// before and after each test, so a scenario named by one test cannot reach the next.
class DefaultHost : public ::testing::Test {
  protected:
    DefaultHost() {
        folder_ =
            std::filesystem::temp_directory_path() / ("default-host-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        unsetenv(kScenarioVariable);
    }
    ~DefaultHost() override {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv(kScenarioVariable);
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
};

// Reads kName through the process-wide hal calls, so the name comes from whichever host is
// installed at the time, not necessarily the one passed in.
std::string name_of(SimHost& host, hal::ObjectID id) {
    std::string name;
    (void)host;
    EXPECT_EQ(hal::read_string(id, hal::global(hal::kName), &name), 0);
    return name;
}

TEST_F(DefaultHost, BuiltInDevicesAndTheDriverState) {
    // With no state file in the fresh folder, the driver counts as installed.
    EXPECT_TRUE(driver_installed());  // nothing recorded yet
    auto host = make_default_host();
    auto previous = hal::install_host(host);
    auto mic = host->find_device("BuiltInMicrophoneDevice");
    auto headset = host->find_device("USBHeadset-0x1130-0x1620");
    auto speakers = host->find_device("BuiltInSpeakerDevice");
    ASSERT_TRUE(mic && headset && speakers);
    double rate = 0;
    EXPECT_EQ(hal::read_f64(*mic, hal::global(hal::kNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(hal::read_f64(*headset, hal::global(hal::kNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(name_of(*host, *speakers), "Built-in Speakers");
    EXPECT_NE(host->virtual_microphone(), 0u);

    // Recording the driver as removed also takes the virtual microphone off the already running
    // host, which then reports 0 for it.
    EXPECT_TRUE(set_driver_installed(false));  // also removes it from the process's host
    EXPECT_FALSE(driver_installed());
    EXPECT_EQ(host->virtual_microphone(), 0u);
    hal::install_host(previous);
    // A host made after the state was written starts without the virtual microphone, and recording
    // it as installed again gives new hosts one.
    EXPECT_EQ(make_default_host()->virtual_microphone(), 0u);
    EXPECT_TRUE(set_driver_installed(true));
    EXPECT_NE(make_default_host()->virtual_microphone(), 0u);
}

TEST_F(DefaultHost, FollowsADriverStateWrittenByAnotherProgram) {
    auto host = make_default_host();
    auto previous = hal::install_host(host);
    auto listed = [] {
        const auto address = hal::global(hal::kDevices);
        std::uint32_t size = 0;
        EXPECT_EQ(hal::get_property_data_size(hal::kSystemObject, address, 0, nullptr, &size), 0);
        // The size comes back in bytes, so dividing by sizeof(ObjectID) gives the number of ids to
        // read.
        std::vector<hal::ObjectID> ids(size / sizeof(hal::ObjectID));
        EXPECT_EQ(
            hal::get_property_data(hal::kSystemObject, address, 0, nullptr, &size, ids.data()), 0);
        return ids;
    };
    // Counts as listed only when the host has a non-zero virtual microphone and that id is in the
    // system object's device list.
    auto virtualListed = [&] {
        const auto ids = listed();
        const auto vm = host->virtual_microphone();
        return vm != 0 && std::find(ids.begin(), ids.end(), vm) != ids.end();
    };
    ASSERT_TRUE(virtualListed());

    // Another program writes the file only: the next device-list read no longer lists it.
    std::filesystem::create_directories(folder_ / "quorvane");
    // No call into the host is made: the host rereads this file on the next device-list read.
    // Removing the file brings back the installed default.
    std::ofstream(folder_ / "quorvane" / "virtual-microphone-driver") << "removed\n";
    EXPECT_FALSE(virtualListed());
    EXPECT_EQ(host->virtual_microphone(), 0u);
    std::filesystem::remove(folder_ / "quorvane" / "virtual-microphone-driver");
    EXPECT_TRUE(virtualListed());
    // Puts back the host that was installed before, so later tests do not see this one.
    hal::install_host(previous);
}

TEST_F(DefaultHost, ScenarioNamedInTheEnvironment) {
    auto path = folder_ / "one.json";
    std::ofstream(path) << R"({"virtual_microphone": false,
        "devices": [{"uid": "only", "input_channels": 1}]})";
    setenv(kScenarioVariable, path.c_str(), 1);
    auto host = make_default_host();
    EXPECT_EQ(host->device_list().size(), 1u);
    EXPECT_TRUE(host->find_device("only").has_value());
    // The ofstream truncates, so the scenario becomes unparsable, and a host made from it falls
    // back to the built-in devices.
    std::ofstream(path) << "not json";
    EXPECT_TRUE(make_default_host()->find_device("BuiltInMicrophoneDevice").has_value());
}

}  // namespace
