// What the live path does when the desktop's audio system misbehaves, on the private daemon
// (scripts/pipewire-private --control treats it like a desktop would): the daemon killed and
// back, our stream destroyed, a source that stops delivering, the quantum switched under us, the
// session manager restarted, a reader that never reads, a second engine on the same virtual
// microphone, and a PulseAudio client chosen for the incoming route. The daemon runs in real
// time: every wait is on a condition, with margins a loaded machine keeps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "hal/hal.h"
#include "options.h"
#include "pipewire/pw_host.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "pw_dump.h"
#include "runtime.h"
#include "stream/error.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using pipewire_rig::Child;
using pipewire_rig::eventually;
using pipewire_rig::shell;
using pipewire_rig::stats_of;
using pipewire_test::node_props;

class PipeWireFaults : public pipewire_test::HostFixture {
  protected:
    void TearDown() override {
        // A fault test leaves a daemon like the one it found for the tests after it.
        if (!hal::host_available()) {
            control("start-daemon");
        }
        HostFixture::TearDown();
    }

    static int control(const std::string& command) { return pipewire_test::control(command); }

    // An engine on the test microphone that runs because a call reads the virtual microphone.
    static std::unique_ptr<runtime::Engine> running_engine(const std::string& input_uid) {
        options::ProcessingOptions o;
        o.input_uid = input_uid;
        o.echo_enabled = false;
        auto started = runtime::start(o);
        EXPECT_TRUE(started) << started.error();
        if (!started) {
            return nullptr;
        }
        auto engine = std::move(started).value();
        EXPECT_TRUE(eventually([&] { return advancing(*engine); }, 10000ms))
            << stats_of(*engine).dump();
        return engine;
    }

    // True when the capture delivers samples now.
    static bool advancing(runtime::Engine& engine) {
        const auto before = stats_of(engine)["input_samples"].get<std::uint64_t>();
        std::this_thread::sleep_for(100ms);
        const auto stats = stats_of(engine);
        return stats["state"] == "processing" &&
               stats["input_samples"].get<std::uint64_t>() > before;
    }

    static bool failed_with_lost_device(runtime::Engine& engine) {
        const auto stats = stats_of(engine);
        return stats["failed"] == true &&
               stats["capture_stream_error"] == stream::kDeviceNotAvailableText;
    }
};

using pipewire_test::listed;

constexpr const char* kPlugCreate =
    "pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
    "node.name = fault_microphone node.description = \"Fault Microphone\" "
    "media.class = Audio/Source/Virtual audio.position = [ MONO ] audio.rate = 48000 "
    "object.linger = true }' >/dev/null";
constexpr const char* kPlugDestroy =
    "pw-cli destroy $(pw-cli info fault_microphone | awk '/^\\tid:/{print $2}') >/dev/null";

TEST_F(PipeWireFaults, TheHostReconnectsAfterTheDaemonRestartsAndANewEngineRuns) {
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto engine = running_engine("test_microphone");
    ASSERT_TRUE(engine);
    std::atomic<int> list_changes{0};
    const hal::ListenerBlock block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++list_changes; });
    ASSERT_EQ(
        hal::add_property_listener_block(hal::kSystemObject, hal::global(hal::kDevices), block),
        hal::kNoError);

    ASSERT_EQ(control("stop-daemon"), 0);
    // While the daemon is away: the engine failed as for an unplugged microphone, nothing is
    // listed, and the host says the audio system is unavailable.
    EXPECT_TRUE(eventually([&] { return failed_with_lost_device(*engine); }))
        << stats_of(*engine).dump();
    EXPECT_TRUE(eventually([] { return !hal::host_available(); }));
    EXPECT_FALSE(listed("test_microphone"));
    EXPECT_FALSE(devices::device_id(devices::kVirtualMicUID));
    engine.reset();
    call.stop();

    const int changes_before = list_changes.load();
    ASSERT_EQ(control("start-daemon"), 0);
    // Within 10 s of the daemon's return the same host lists the devices again, its listeners
    // hear it, and a new engine (the application's recovery) runs.
    EXPECT_TRUE(eventually(
        [] {
            return hal::host_available() && listed("test_microphone") &&
                   devices::device_id(devices::kVirtualMicUID).has_value();
        },
        10000ms));
    EXPECT_GT(list_changes.load(), changes_before);
    Child next_call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto again = running_engine("test_microphone");
    ASSERT_TRUE(again);
    EXPECT_EQ(stats_of(*again)["error"], nullptr);
    hal::remove_property_listener_block(hal::kSystemObject, hal::global(hal::kDevices), block);
}

TEST_F(PipeWireFaults, AStreamTheDaemonEndsOrThatStopsDeliveringFailsTheEngine) {
    struct Case {
        const char* what;
        std::string fault;
        std::string undo;
    };
    const Case cases[] = {
        {"capture node destroyed",
         "pw-cli destroy $(pw-cli info quorvane.capture | awk '/^\\tid:/{print $2}') >/dev/null",
         "true"},
        // The source stops producing while it stays listed and "running".
        {"source paused",
         "pw-cli send-command $(pw-cli info fault_microphone | awk '/^\\tid:/{print $2}') "
         "Pause '{}' >/dev/null",
         "pw-cli send-command $(pw-cli info fault_microphone | awk '/^\\tid:/{print $2}') "
         "Start '{}' >/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shell(kPlugCreate), 0);
        ASSERT_TRUE(eventually([] { return listed("fault_microphone"); }));
        Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
        auto engine = running_engine("fault_microphone");
        ASSERT_TRUE(engine);
        ASSERT_EQ(shell(c.fault), 0);
        // Reported as the lost device it is for this stream, within the engine's stall limit.
        EXPECT_TRUE(eventually([&] { return failed_with_lost_device(*engine); }, 15000ms))
            << stats_of(*engine).dump();
        EXPECT_EQ(stats_of(*engine)["output_stream_error"], nullptr);
        float input = 1, output = 1;
        EXPECT_FALSE(runtime::meter_levels(*engine->shared, input, output));
        engine.reset();
        call.stop();
        EXPECT_EQ(shell(c.undo), 0);
        ASSERT_EQ(shell(kPlugDestroy), 0);
    }
}

TEST_F(PipeWireFaults, TheEngineRidesOutQuantumSwitchesAndASessionManagerRestart) {
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto engine = running_engine("test_microphone");
    ASSERT_TRUE(engine);
    // Our capture stream asks for the engine's 10 ms hop, as the power of two the graph keeps
    // (it rounds a request down: 480 frames gave the whole desktop 256-frame cycles), and sets
    // no media role (which would switch Bluetooth headphones to their headset profile).
    const auto props = node_props("quorvane.capture");
    ASSERT_TRUE(props.is_object());
    EXPECT_EQ(props.value("node.latency", ""), "512/48000");
    EXPECT_FALSE(props.contains("media.role")) << props.dump();
    EXPECT_TRUE(eventually([&] { return stats_of(*engine).value("input_callbacks", 0) > 4; }));
    EXPECT_GE(stats_of(*engine).value("max_input_callback", 0), 480) << "cycles below the hop";

    const auto lost_before = pipewire::lost_capture_cycles(hal::host().get());
    for (const char* quantum : {"1024", "64", "0"}) {
        SCOPED_TRACE(quantum);
        ASSERT_EQ(shell(std::string("pw-metadata -n settings 0 clock.force-quantum ") + quantum +
                        " >/dev/null"),
                  0);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(eventually([&] { return advancing(*engine); })) << stats_of(*engine).dump();
        EXPECT_EQ(stats_of(*engine)["error"], nullptr);
    }
    std::printf("capture cycles lost over the quantum switches: %llu\n",
                static_cast<unsigned long long>(pipewire::lost_capture_cycles(hal::host().get()) -
                                                lost_before));

    // The session manager's links go with it, and the new one leaves existing streams unlinked
    // (WirePlumber 0.4 restarted under running streams, ours or anyone's, links nothing until it
    // starts again without them): the engine fails as for a lost device within its stall limit
    // instead of showing "processing" over silence.
    ASSERT_EQ(control("restart-session-manager"), 0);
    EXPECT_TRUE(eventually(
        [&] {
            const auto stats = stats_of(*engine);
            return stats["failed"] == true &&
                   (stats["capture_stream_error"] == stream::kDeviceNotAvailableText ||
                    stats["output_stream_error"] == stream::kDeviceNotAvailableText);
        },
        15000ms))
        << stats_of(*engine).dump();
    engine.reset();
    call.stop();
    // Such a session manager stays stuck here: a restarted daemon (and session manager) is what
    // brings the desktop back, and then a new engine (the application's recovery) runs.
    ASSERT_EQ(control("stop-daemon"), 0);
    ASSERT_EQ(control("start-daemon"), 0);
    ASSERT_TRUE(eventually(
        [] { return hal::host_available() && devices::device_id(devices::kVirtualMicUID); },
        10000ms));
    Child next_call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto again = running_engine("test_microphone");
    ASSERT_TRUE(again);
}

TEST_F(PipeWireFaults, AReaderThatNeverReadsDoesNotStallTheEngine) {
    // pw-record writes into a pipe this test never empties: once the pipe is full, the reader
    // blocks and stops reading the virtual microphone, while it stays linked.
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    const pid_t stuck = fork();
    if (stuck == 0) {
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        execlp("pw-record", "pw-record", "--target", pipewire::kVirtualMicSourceNode, "-",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    ASSERT_GT(stuck, 0);
    {
        auto engine = running_engine("test_microphone");
        ASSERT_TRUE(engine);
        // Full: what is left is less than a page, so the reader's next write of a cycle blocks.
        const int capacity = fcntl(ends[0], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        const auto full = [&] {
            int queued = 0;
            return ioctl(ends[0], FIONREAD, &queued) == 0 && queued > capacity - 4096;
        };
        ASSERT_TRUE(eventually(full, 30000ms)) << "the reader never filled the pipe";
        EXPECT_TRUE(eventually([&] { return advancing(*engine); })) << stats_of(*engine).dump();
        EXPECT_TRUE(full()) << "the reader was not stuck all along";
        EXPECT_EQ(stats_of(*engine)["error"], nullptr);
    }
    close(ends[0]);  // the reader's next write fails and it ends
    kill(stuck, SIGINT);
    int status = 0;
    waitpid(stuck, &status, 0);
}

TEST_F(PipeWireFaults, APulseAudioClientIsItsOwnProcess) {
    if (shell("command -v pacat >/dev/null && pactl info >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no PulseAudio compatibility server on the private daemon";
    }
    Child player({"pacat", "--playback", "/dev/zero"});
    const auto pid_text = [&] {
        const std::string ours = "pgrep -P " + std::to_string(getpid()) + " -x pacat";
        FILE* p = popen(ours.c_str(), "r");
        char line[32] = {};
        if (p != nullptr) {
            if (fgets(line, sizeof line, p) == nullptr) {
                line[0] = '\0';
            }
            pclose(p);
        }
        return std::string(line);
    };
    ASSERT_TRUE(eventually([&] { return !pid_text().empty(); }));
    const std::int32_t pid = std::atoi(pid_text().c_str());
    // Identified by its own pid (not the compatibility server's), and seen playing.
    hal::ObjectID process = hal::kObjectUnknown;
    EXPECT_TRUE(eventually([&] {
        std::uint32_t size = sizeof process;
        if (hal::get_property_data(hal::kSystemObject,
                                   hal::global(hal::kTranslatePIDToProcessObject), sizeof pid, &pid,
                                   &size, &process) != hal::kNoError ||
            process == hal::kObjectUnknown) {
            return false;
        }
        std::uint32_t playing = 0;
        return hal::read_u32(process, hal::global(hal::kProcessIsRunningOutput), &playing) ==
                   hal::kNoError &&
               playing == 1;
    })) << "pacat pid "
        << pid;
    EXPECT_EQ(devices::string_property(process, hal::kProcessBundleID), "pacat");
}

}  // namespace
