/*
 * Builds the simulated host used by default. A scenario file named by an environment variable is
 * loaded when it works; otherwise a fixed set of three devices is built. The driver's installed
 * state is read from and written to a store shared with other processes, and changes are also
 * passed to the installed host when it is a SimHost.
 */
#include "sim/default_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/driver_state.h"
#include "sim/scenario.h"

namespace quorvane::sim {

namespace {

// The built-in set has no virtual microphone: the microphone is the default input and the speakers
// the default output, and the headset is not a default for either.
std::shared_ptr<SimHost> builtin_host() {
    SimHost::Options options;
    options.virtual_microphone = false;
    // A driver installed or removed by another program (the application's setup, another
    // process) shows up at the next device-list read, as on a real system.
    options.driver_state = read_driver_state;
    auto host = SimHost::create(options);

    DeviceSpec mic;
    mic.uid = "BuiltInMicrophoneDevice";
    mic.name = "Built-in Microphone";
    mic.transport = hal::kTransportBuiltIn;
    mic.sample_rate = 48000;
    mic.available_rates = {44100, 48000};
    mic.input_channels = 1;
    mic.signal = {SignalSpec::Kind::speech, 140.0, 0.3, 1, {}};
    auto mic_id = host->add_device(mic);

    DeviceSpec headset;
    headset.uid = "USBHeadset-0x1130-0x1620";
    headset.name = "USB Headset";
    headset.transport = hal::kTransportUSB;
    headset.sample_rate = 44100;
    headset.available_rates = {44100, 48000};
    headset.input_channels = 2;
    headset.output_channels = 2;
    headset.input_format = SampleFormat::i16;
    headset.output_format = SampleFormat::i16;
    headset.signal = {SignalSpec::Kind::speech, 210.0, 0.25, 7, {}};
    host->add_device(headset);

    DeviceSpec speakers;
    speakers.uid = "BuiltInSpeakerDevice";
    speakers.name = "Built-in Speakers";
    speakers.transport = hal::kTransportBuiltIn;
    speakers.sample_rate = 48000;
    speakers.available_rates = {44100, 48000};
    speakers.output_channels = 2;
    auto speakers_id = host->add_device(speakers);

    host->set_default_input(mic_id);
    host->set_default_output(speakers_id);
    if (driver_installed()) {
        host->set_driver_installed(true);
    }
    // Returns the host only once its listeners are idle after the setup calls above.
    host->wait_listeners_idle();
    return host;
}

}  // namespace

std::shared_ptr<SimHost> make_default_host() {
    // An unset or empty variable skips the scenario; a scenario that fails to load is reported on
    // standard error, and the built-in devices are used instead.
    if (const char* path = std::getenv(kScenarioVariable); path != nullptr && *path != '\0') {
        std::string error;
        if (auto host = load_scenario(path, &error)) {
            return host;
        }
        std::fprintf(stderr, "%s; using the built-in audio devices\n", error.c_str());
    }
    return builtin_host();
}

bool driver_installed() {
    return read_driver_state();
}

// The running SimHost is updated even when the write fails; the result reports only the write.
bool set_driver_installed(bool installed) {
    const bool written = write_driver_state(installed);
    if (auto sim = std::dynamic_pointer_cast<SimHost>(hal::installed_host())) {
        sim->set_driver_installed(installed);
    }
    return written;
}

}  // namespace quorvane::sim
