// The daemon away and back, beyond a quick stop and start: a process that starts before any
// daemon, a daemon away for longer than the back-off's ceiling, hosts destroyed while it is away,
// an engine and an incoming route kept alive across its restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "hal/driver.h"
#include "hal/hal.h"
#include "incoming.h"
#include "incoming_tap.h"
#include "options.h"
#include "pipewire/host_choice.h"
#include "pipewire/pw_host.h"
#include "pipewire/pw_virtual_microphone_files.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "runtime.h"
#include "stream/error.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using pipewire_rig::Child;
using pipewire_rig::eventually;
using pipewire_rig::stats_of;
using pipewire_test::control;

constexpr auto kLong = 15000ms;

class PipeWireReconnect : public pipewire_test::HostFixture {
  protected:
    void TearDown() override {
        if (!hal::host_available()) {
            control("start-daemon");
        }
        HostFixture::TearDown();
    }
};

using pipewire_test::listed;

bool back() {
    return hal::host_available() && listed("test_microphone") &&
           devices::device_id(devices::kVirtualMicUID).has_value();
}

// Counts what the listeners of the device list hear.
class DeviceListListener {
  public:
    DeviceListListener()
        : block_(std::make_shared<const std::function<void(hal::ObjectID, std::uint32_t,
                                                           const hal::PropertyAddress*)>>(
              [this](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++heard_; })) {
        EXPECT_EQ(hal::add_property_listener_block(hal::kSystemObject,
                                                   hal::global(hal::kDevices), block_),
                  hal::kNoError);
    }
    ~DeviceListListener() {
        hal::remove_property_listener_block(hal::kSystemObject, hal::global(hal::kDevices),
                                            block_);
    }
    int heard() const { return heard_.load(); }

  private:
    std::atomic<int> heard_{0};
    hal::ListenerBlock block_;
};

std::unique_ptr<runtime::Engine> start_engine() {
    options::ProcessingOptions o;
    o.input_uid = "test_microphone";
    o.echo_enabled = false;
    auto started = runtime::start(o);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(started).value() : nullptr;
}

bool processing(runtime::Engine& engine) {
    const auto before = stats_of(engine)["input_samples"].get<std::uint64_t>();
    std::this_thread::sleep_for(100ms);
    const auto stats = stats_of(engine);
    return stats["state"] == "processing" && stats["input_samples"].get<std::uint64_t>() > before;
}

// A process that starts while no daemon runs gets the PipeWire host, unavailable and empty,
// with PipeWire's virtual microphone driver (setup sees no virtual microphone and says so); it
// keeps trying for longer than the back-off's ceiling without telling its listeners anything,
// and connects by itself once a daemon starts.
TEST_F(PipeWireReconnect, AProcessStartedBeforeTheDaemonConnectsWhenItComes) {
    ASSERT_EQ(control("stop-daemon"), 0);
    ASSERT_TRUE(eventually([this] { return !host_->available(); }));
    hal::install_host(nullptr);  // the process's own choice from here on
    ASSERT_NE(hal::host(), nullptr);
    EXPECT_EQ(pipewire::host_kind(hal::host().get()), "pipewire");
    EXPECT_FALSE(hal::host_available());
    EXPECT_FALSE(listed("test_microphone"));
    EXPECT_FALSE(devices::device_id(devices::kVirtualMicUID));
    const auto driver = hal::make_process_driver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->path(), pipewire::drop_in_path().string());

    DeviceListListener listener;
    std::this_thread::sleep_for(6s);  // the daemon stays away past the back-off's ceiling
    EXPECT_FALSE(hal::host_available());
    EXPECT_EQ(listener.heard(), 0) << "nothing changed while nobody answered";

    ASSERT_EQ(control("start-daemon"), 0);
    EXPECT_TRUE(eventually(back, kLong));
    EXPECT_GT(listener.heard(), 0);
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto engine = start_engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(eventually([&] { return processing(*engine); }, kLong)) << stats_of(*engine).dump();
}

// Hosts destroyed while the daemon is away (one connected before it left, one that never
// reached it) let go at once; an engine kept alive across the restart stays failed, never
// blocks the next one, and goes cleanly once the daemon is back.
TEST_F(PipeWireReconnect, HostsAndAnEngineOutliveTheDaemonsAbsence) {
    std::string error;
    auto connected = pipewire::connect_host(&error);
    ASSERT_NE(connected, nullptr) << error;
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto kept = start_engine();
    ASSERT_TRUE(kept);
    ASSERT_TRUE(eventually([&] { return processing(*kept); }, kLong)) << stats_of(*kept).dump();

    ASSERT_EQ(control("stop-daemon"), 0);
    EXPECT_TRUE(eventually([&] {
        const auto stats = stats_of(*kept);
        return stats["failed"] == true &&
               stats["capture_stream_error"] == stream::kDeviceNotAvailableText;
    })) << stats_of(*kept).dump();
    EXPECT_TRUE(eventually([&] { return !connected->available(); }));
    auto waiting = pipewire::make_host(&error);
    ASSERT_NE(waiting, nullptr) << error;
    EXPECT_FALSE(waiting->available());
    std::this_thread::sleep_for(5s);  // away for longer than the back-off's ceiling
    const auto destroyed = [](std::shared_ptr<hal::Host>& host) {
        const auto before = std::chrono::steady_clock::now();
        host.reset();
        return std::chrono::steady_clock::now() - before;
    };
    // (A destructor that waited for the daemon would take its round trip's 5 s.)
    EXPECT_LT(destroyed(connected), 4s);
    EXPECT_LT(destroyed(waiting), 4s);
    call.stop();

    ASSERT_EQ(control("start-daemon"), 0);
    EXPECT_TRUE(eventually(back, kLong));
    EXPECT_EQ(stats_of(*kept)["failed"], true);
    Child next_call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    auto next = start_engine();
    ASSERT_TRUE(next);
    EXPECT_TRUE(eventually([&] { return processing(*next); }, kLong)) << stats_of(*next).dump();
    kept.reset();
    EXPECT_TRUE(processing(*next)) << stats_of(*next).dump();
}

// What an incoming route is handed: counted (the frames, and those of the callbacks that were
// handed silence), and played back as silence.
struct Counter {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> silent{0};
    static bool exchange(void* context, const float* input, float* output, std::uint32_t frames) {
        auto* self = static_cast<Counter*>(context);
        float peak = 0.0f;
        for (std::uint32_t i = 0; i < 2 * frames; ++i) {
            peak = std::max(peak, std::fabs(input[i]));
        }
        if (peak < 0.01f) {
            self->silent.fetch_add(frames, std::memory_order_relaxed);
        }
        self->frames.fetch_add(frames, std::memory_order_relaxed);
        std::fill(output, output + 2 * frames, 0.0f);
        return true;
    }
};

std::vector<std::uint32_t> players() {
    auto list = incoming::processes();
    return list ? incoming::find_processes_by_bundle_id(*list, "pw-cat")
                : std::vector<std::uint32_t>{};
}

std::string tone(const std::filesystem::path& dir) {
    std::vector<float> samples(48000 * 60 * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        samples[2 * i] = samples[2 * i + 1] =
            static_cast<float>(0.25 * std::sin(2 * 3.14159265358979 * 440.0 * i / 48000.0));
    }
    const std::string path = (dir / "tone.wav").string();
    EXPECT_TRUE(pipewire_rig::write_wav(path, samples, 48000, 2));
    return path;
}

IncomingRouteHandle* route_on(const std::vector<std::uint32_t>& ids, Counter& counter) {
    char error[1024] = {};
    IncomingRouteHandle* route = tv_incoming_create_many(ids.data(), ids.size(),
                                                         &Counter::exchange, &counter, error,
                                                         sizeof error);
    EXPECT_NE(route, nullptr) << error;
    return route;
}

// An incoming route whose daemon restarts faults, and goes cleanly after the restart; a route
// made on the new daemon is handed the application's sound.
TEST_F(PipeWireReconnect, AnIncomingRouteAcrossARestartFaultsAndANewOneRuns) {
    TempDir dir;
    const std::string file = tone(dir.path());
    auto player = std::make_unique<Child>(
        std::vector<std::string>{"pw-play", "--target", "test_speakers", file});
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    Counter before;
    IncomingRouteHandle* old_route = route_on(players(), before);
    ASSERT_NE(old_route, nullptr);
    ASSERT_TRUE(eventually([&] { return before.frames.load() > 4800; }, kLong));

    ASSERT_EQ(control("stop-daemon"), 0);
    EXPECT_TRUE(eventually([&] { return tv_incoming_error(old_route) != 0; }, kLong));
    player.reset();
    ASSERT_EQ(control("start-daemon"), 0);
    ASSERT_TRUE(eventually(back, kLong));

    player = std::make_unique<Child>(
        std::vector<std::string>{"pw-play", "--target", "test_speakers", file});
    ASSERT_TRUE(eventually([] { return players().size() == 1; }, kLong));
    Counter after;
    IncomingRouteHandle* route = route_on(players(), after);
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(eventually([&] { return after.frames.load() > 4800; }, kLong));
    // The old route goes while the new one runs: what it had changed belonged to the daemon
    // that is gone (the new daemon's objects may have the same ids), so nothing of the new
    // route's is undone.
    ASSERT_TRUE(eventually([&] { return after.silent.load() < after.frames.load(); }, kLong))
        << "the new route hears the application";
    tv_incoming_destroy(old_route);
    // For the next 2 s the application's sound keeps reaching the new route.
    const auto frames = after.frames.load();
    const auto silent = after.silent.load();
    EXPECT_TRUE(eventually([&] { return after.frames.load() > frames + 96000; }, kLong));
    EXPECT_LE(after.silent.load() - silent, 9600u);  // (a loaded machine's odd late cycle)
    EXPECT_EQ(tv_incoming_error(route), 0);
    tv_incoming_destroy(route);
}

}  // namespace
