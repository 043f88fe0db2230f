// The simulated host: properties, faults, notifications, clocked I/O, the virtual microphone,
// taps and aggregates, scenario files and teardown.
#include "sim/sim_host.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <thread>

#include "driver_status.h"
#include "hal/clock.h"
#include "sim/scenario.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace {

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;
using namespace quorvane::sim;

using quorvane::sim_rig::device;

hal::Status read_raw(hal::ObjectID object, hal::PropertyAddress address, std::uint32_t* size,
                     void* data) {
    return hal::get_property_data(object, address, 0, nullptr, size, data);
}

// Removing a device must make every later property read on its id fail with kBadObjectError, not
// answer from stale data. It must also fire the device's alive listener once, off the calling
// thread. Because the removed device was the default input, the system's default-input listener
// fires once and the default moves to the remaining device.
TEST(SimHost, RemovedDeviceAnswersBadObjectAndItsListenersFire) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    auto spare = host->add_device(device("spare", 2, 0));
    host->wait_listeners_idle();  // the additions' own notifications are behind us
    // The counters are atomics because the listener blocks run on the host's notification thread
    // while the test thread reads them.
    std::atomic<int> alive_calls{0}, default_calls{0};
    std::atomic<bool> on_caller{false};
    // The caller's thread id is captured here so the alive listener can record whether it was
    // invoked synchronously inside remove_device.
    const auto caller = std::this_thread::get_id();
    auto alive_block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {
            ++alive_calls;
            on_caller = std::this_thread::get_id() == caller;
        });
    auto default_block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++default_calls; });
    ASSERT_EQ(hal::add_property_listener_block(mic, hal::global(hal::kDeviceIsAlive), alive_block),
              0);
    ASSERT_EQ(hal::add_property_listener_block(
                  hal::kSystemObject, hal::global(hal::kDefaultInputDevice), default_block),
              0);
    // Registration must settle before the removal, so that the counts checked below come only from
    // the removal itself.
    host->wait_listeners_idle();

    host->remove_device(mic);
    // Each selector is read through the generic path with a 16-byte buffer, which is large enough
    // for any of these answers, so only the object check can make the read fail.
    for (auto selector : {hal::kName, hal::kDeviceUID, hal::kDeviceIsAlive, hal::kNominalSampleRate,
                          hal::kTransportType}) {
        std::array<std::uint8_t, 16> buffer{};
        std::uint32_t size = buffer.size();
        EXPECT_EQ(read_raw(mic, hal::global(selector), &size, buffer.data()), hal::kBadObjectError);
    }
    // The listeners are asynchronous, so the counts are checked only after the queue drains.
    host->wait_listeners_idle();
    EXPECT_EQ(alive_calls.load(), 1);
    EXPECT_FALSE(on_caller.load());
    EXPECT_EQ(default_calls.load(), 1);
    std::uint32_t default_input = 0;
    EXPECT_EQ(
        hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultInputDevice), &default_input),
        0);
    EXPECT_EQ(default_input, spare);
    EXPECT_EQ(host->device_list(), std::vector<hal::ObjectID>{spare});
}

// Each case injects a Fault into the system object's device list and checks both the size query
// and the read. The three Fault fields used here are a status, a forced size, and an extra amount
// the size grows by between the two calls.
TEST(SimHost, InjectedFaults) {
    struct Case {
        const char* label;
        Fault fault;
        hal::Status status;
        std::uint32_t size_answer;
        std::uint32_t read_answer;
    };
    // The device list holds two ids (8 bytes).
    const Case cases[] = {
        {"none", Fault{}, 0, 8, 8},
        {"failing status", Fault{hal::kPermissionsError, {}, 0}, hal::kPermissionsError, 0, 0},
        {"wrong size", Fault{{}, 6u, 0}, 0, 6, 6},
        {"changes between size query and read", Fault{{}, {}, 4}, 0, 8, 12},
    };
    // A fresh host per case keeps an injected fault from leaking into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        host->add_device(device("a", 1, 0));
        host->add_device(device("b", 1, 0));
        host->set_fault(hal::kSystemObject, hal::kDevices, c.fault);
        std::uint32_t size = 0;
        EXPECT_EQ(hal::get_property_data_size(hal::kSystemObject, hal::global(hal::kDevices), 0,
                                              nullptr, &size),
                  c.status);
        std::array<std::uint32_t, 4> ids{};
        // The read is offered exactly 8 bytes, which is room for two ids, while the array holds
        // four. The slots past the second show whether the host wrote beyond the stated size.
        std::uint32_t read = 8;
        EXPECT_EQ(read_raw(hal::kSystemObject, hal::global(hal::kDevices), &read, ids.data()),
                  c.status);
        if (c.status == 0) {
            // For example, the "changes between size query and read" case reports 8 from the size
            // query and then 12 (three ids) from the read. The read still leaves ids[2] untouched,
            // because only 8 bytes were offered.
            EXPECT_EQ(size, c.size_answer);
            EXPECT_EQ(read, c.read_answer);
            EXPECT_EQ(ids[2], 0u);  // never written past the caller's buffer
        }
    }
}

// The host's listener knobs are exercised here. Repeat makes one change deliver several calls,
// hold queues deliveries, and delay postpones them after release; a removed block then gets
// nothing.
TEST(SimHost, ListenerDelayRepeatAndHold) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    std::atomic<int> calls{0};
    auto block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++calls; });
    ASSERT_EQ(hal::add_property_listener_block(mic, hal::global(hal::kNominalSampleRate), block),
              0);
    // With repeat set to 2, the single rate change below must produce exactly two calls.
    host->set_listener_repeat(2);
    host->set_nominal_rate(mic, 44100);
    host->wait_listeners_idle();
    EXPECT_EQ(calls.load(), 2);

    host->set_listener_repeat(1);
    host->hold_listeners(true);
    host->set_nominal_rate(mic, 48000);
    // While held, wait_listeners_idle does not block on the queued delivery, so the count is still
    // 2 here.
    host->wait_listeners_idle();  // returns at once while held
    EXPECT_EQ(calls.load(), 2);
    host->set_listener_delay(std::chrono::milliseconds(20));
    // Releasing the hold with a 20 ms delay set must still deliver the queued change once, and
    // wait_listeners_idle must wait out the delay: 2 + 1 = 3.
    host->hold_listeners(false);
    host->wait_listeners_idle();
    EXPECT_EQ(calls.load(), 3);

    ASSERT_EQ(hal::remove_property_listener_block(mic, hal::global(hal::kNominalSampleRate), block),
              0);
    // notify forces a delivery without any property change, so the unchanged count shows the block
    // really was removed, not merely left unnotified.
    host->notify(mic, hal::global(hal::kNominalSampleRate));
    host->wait_listeners_idle();
    EXPECT_EQ(calls.load(), 3);
}

// Records every cycle's time stamps and first input sample (no allocation on the I/O thread).
struct Tape {
    // kMax caps how many cycles are recorded; calls past it still fill the output but record
    // nothing, so the arrays never overflow.
    static constexpr std::size_t kMax = 1000;
    std::array<hal::TimeStamp, kMax> input_times{};
    std::array<std::uint64_t, kMax> now_at_call{};
    std::array<std::uint32_t, kMax> frames{};
    std::array<float, kMax> peak{};
    // count is published with a release store after the slot is filled. A reader that loads count
    // therefore sees every slot below it fully written.
    std::atomic<std::size_t> count{0};
    float play = 0.0f;  // written into every output sample

    // The I/O callback records the cycle's input time stamp, the host clock at call time, the
    // frame count and the input peak into slot count. It then fills every output sample with play.
    static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* in,
                            const hal::TimeStamp* in_time, hal::AudioBufferList* out,
                            const hal::TimeStamp*, void* client) {
        auto* tape = static_cast<Tape*>(client);
        auto i = tape->count.load(std::memory_order_relaxed);
        if (i < kMax) {
            tape->input_times[i] = *in_time;
            // Under virtual time this reads the simulated clock. The tests use it to check what
            // "now" is during a cycle.
            tape->now_at_call[i] = hal::host_time_now();
            float peak = 0;
            if (in->count > 0) {
                const auto& b = in->buffers[0];
                // Frames are derived from bytes assuming 4-byte float samples interleaved across
                // channels. For example, 1024 bytes of stereo gives 1024 / (4 * 2) = 128 frames.
                tape->frames[i] = b.byte_size / (4 * b.channels);
                auto* s = static_cast<const float*>(b.data);
                // The peak spans every sample of every channel in the first buffer, not just the
                // first channel.
                for (std::uint32_t k = 0; k < b.byte_size / 4; ++k) {
                    peak = std::max(peak, std::fabs(s[k]));
                }
            } else if (out->count > 0) {
                tape->frames[i] = out->buffers[0].byte_size / (4 * out->buffers[0].channels);
            }
            tape->peak[i] = peak;
            tape->count.store(i + 1, std::memory_order_release);
        }
        if (out->count > 0) {
            auto* d = static_cast<float*>(out->buffers[0].data);
            for (std::uint32_t k = 0; k < out->buffers[0].byte_size / 4; ++k) {
                d[k] = tape->play;
            }
        }
        return 0;
    }
};

// Sets a device's I/O buffer size in frames through the generic property setter, so the cadence
// the tests compute from 128 or 441 frames holds.
void set_buffer(hal::ObjectID id, std::uint32_t frames) {
    ASSERT_EQ(hal::set_property_data(id, hal::global(hal::kBufferFrameSize), 0, nullptr,
                                     sizeof frames, &frames),
              0);
}

// Checks cycles 1..n-1 against cycle 0. Each host time must equal the first plus round(i * 128 *
// 1e9 / rate) ns, each sample time must advance by 128, and each buffer must be 128 frames with a
// valid host time.
void expect_continuous(const Tape& tape, std::size_t n, double rate) {
    for (std::size_t i = 1; i < n; ++i) {
        // The offset is rounded from the first stamp instead of accumulated, so no rounding drift
        // builds up. At 48 kHz, cycle 1 is +2,666,667 ns and cycle 3 is exactly +8,000,000 ns.
        const auto expected = tape.input_times[0].host_time +
                              static_cast<std::uint64_t>(std::llround(i * 128 * 1e9 / rate));
        EXPECT_EQ(tape.input_times[i].host_time, expected) << i;
        EXPECT_EQ(tape.input_times[i].sample_time - tape.input_times[i - 1].sample_time, 128.0);
        EXPECT_EQ(tape.frames[i], 128u);
        EXPECT_TRUE(tape.input_times[i].flags & hal::kTimeStampHostTimeValid);
    }
}

// Under virtual time, advance drives cycles deterministically. This test checks the cycle count,
// time stamps, "now" during the callback, the sine amplitude, that a stop halts cycles, and the
// host-time-valid flag.
TEST(SimHost, VirtualTimeRunsCyclesAtTheBufferCadence) {
    ScopedHost host({.virtual_time = true});
    auto spec = device("mic", 2, 0);
    // A 1 kHz sine of amplitude 0.5 feeds the device, so each cycle's input peak should sit near
    // 0.5.
    spec.signal = {SignalSpec::Kind::sine, 1000, 0.5, 1, {}};
    auto mic = host->add_device(spec);
    set_buffer(mic, 128);
    Tape tape;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &Tape::proc, &tape, &proc), 0);
    // Advancing before the start must produce no calls: creating a proc alone does not run the
    // device.
    host->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(tape.count.load(), 0u);  // created, not started
    // The first buffer's host time must equal the clock when the device starts, so the start time
    // is captured just before device_start.
    const auto start = hal::host_time_now();
    ASSERT_EQ(hal::device_start(mic, proc), 0);
    host->advance(std::chrono::seconds(1));
    ASSERT_EQ(tape.count.load(), 375u);  // 48000 / 128 buffers in one second
    EXPECT_EQ(tape.input_times[0].host_time, start);
    expect_continuous(tape, 375, 48000);
    // "Now" is checked against the rounded end of the same buffer as expect_continuous computes
    // it. For cycle 0 that is host_time + 2,666,667 ns.
    for (std::size_t i = 0; i < 375; ++i) {
        // "now" during a cycle is the end of its buffer
        EXPECT_EQ(tape.now_at_call[i],
                  tape.input_times[i].host_time +
                      static_cast<std::uint64_t>(std::llround((i + 1) * 128 * 1e9 / 48000)) -
                      static_cast<std::uint64_t>(std::llround(i * 128 * 1e9 / 48000)));
        // The 0.02 tolerance allows the sampled maximum of a 128-frame window to fall short of the
        // true sine peak.
        EXPECT_NEAR(tape.peak[i], 0.5f, 0.02f);
    }
    ASSERT_EQ(hal::device_stop(mic, proc), 0);
    // A further second after the stop must add no cycles: the count stays at 375.
    host->advance(std::chrono::seconds(1));
    EXPECT_EQ(tape.count.load(), 375u);
    host->set_host_time_valid(mic, false);
    ASSERT_EQ(hal::device_start(mic, proc), 0);
    // 3 ms is longer than one 128-frame buffer at 48 kHz (about 2.67 ms), so at least one cycle
    // lands in slot 375 after the restart.
    host->advance(std::chrono::milliseconds(3));
    EXPECT_FALSE(tape.input_times[375].flags & hal::kTimeStampHostTimeValid);
    ASSERT_EQ(hal::destroy_io_proc(mic, proc), 0);
}

// The same continuity checks run against the real clock. Only upper and lower bounds on timing are
// asserted, never a speed.
TEST(SimHost, RealPaceIoDeliversContinuousBuffersAndHostTimes) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    set_buffer(mic, 128);
    Tape tape;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &Tape::proc, &tape, &proc), 0);
    const auto started = hal::host_time_now();
    ASSERT_EQ(hal::device_start(mic, proc), 0);
    // Waits for buffers without asserting how fast they come: a loaded machine runs late.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait polls every 5 ms for 40 buffers, up to a 30 s deadline.
    while (tape.count.load() < 40 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(hal::device_stop(mic, proc), 0);
    const auto stopped = hal::host_time_now();
    const auto n = tape.count.load();
    ASSERT_GE(n, 40u);
    // Never ahead of the clock: no more buffers than the time that passed holds.
    EXPECT_LE(n, (stopped - started) / 2'666'666 + 1);
    expect_continuous(tape, n, 48000);
    for (std::size_t i = 0; i < n; ++i) {
        // A buffer is delivered once it has been fully captured.
        EXPECT_GE(tape.now_at_call[i], tape.input_times[i].host_time + 2'666'666) << i;
    }
    const auto after = tape.count.load();
    // Sleeping 20 ms after the stop returned gives any stray cycle time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tape.count.load(), after);  // nothing runs after the stop returned
}

// Waits (without asserting any speed) until done() holds or a generous deadline passes.
template <class Done>
bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One thread stops a device's last proc while that proc is still inside its cycle, and another
// thread starts a second proc before the cycle ends: the stop returns, and a single clock keeps
// driving the device.
TEST(SimHost, RestartDuringTheLastCycleKeepsOneClock) {
    // The real pace is used here because the race needs the I/O thread blocked inside a callback
    // while other threads call stop and start.
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    set_buffer(mic, 128);
    // Gate's proc marks that it has entered and then spins until open is set. This holds the
    // device's cycle open for as long as the test needs.
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                                void* client) {
            auto* gate = static_cast<Gate*>(client);
            gate->entered = true;
            while (!gate->open) {
                std::this_thread::yield();
            }
            return 0;
        }
    } gate;
    Tape tape;
    hal::IOProcID held = 0, second = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &Gate::proc, &gate, &held), 0);
    // The second proc is a Tape, so the final continuity check can detect a second clock: two
    // clocks would interleave time stamps and break the 128-frame steps.
    ASSERT_EQ(hal::create_io_proc(mic, &Tape::proc, &tape, &second), 0);
    ASSERT_EQ(hal::device_start(mic, held), 0);
    // Only once the gated proc is inside its cycle does the stop below race that cycle.
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(hal::device_stop(mic, held), 0);
        stopped = true;
    });
    // kDeviceIsRunning reading 0 shows the stop has taken effect while the gated cycle is still
    // blocked. Starting second after this point exercises a restart during the last cycle.
    ASSERT_TRUE(eventually([&] {
        std::uint32_t running = 1;
        return hal::read_u32(mic, hal::global(hal::kDeviceIsRunning), &running) == 0 &&
               running == 0;
    }));
    ASSERT_EQ(hal::device_start(mic, second), 0);
    // Opening the gate lets the blocked cycle finish. Only then can the stopper's device_stop
    // return.
    gate.open = true;

    EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "the stop never returned";
    EXPECT_TRUE(eventually([&] { return tape.count.load() >= 20; }));
    ASSERT_EQ(hal::device_stop(mic, second), 0);  // also ends a clock left running by mistake
    stopper.join();
    // Every cycle recorded after the restart must keep the 128-frame cadence from one clock.
    expect_continuous(tape, tape.count.load(), 48000);
    ASSERT_EQ(hal::destroy_io_proc(mic, held), 0);
    ASSERT_EQ(hal::destroy_io_proc(mic, second), 0);
}

// A proc may stop itself from inside its own cycle, as the real system allows: in real-pace
// mode the device's thread must not wait for itself. The stop holds: the proc is not called
// again while another proc keeps the device running.
TEST(SimHost, ProcStopsItselfInRealPace) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    set_buffer(mic, 128);
    // On its first call, SelfStop stops its own proc from inside the callback and stores the
    // status. It then releases the semaphore so the test thread can proceed.
    struct SelfStop {
        hal::ObjectID device = 0;
        hal::IOProcID id = 0;
        std::atomic<int> calls{0};
        std::atomic<hal::Status> status{-1};
        // Semaphores with 30 s timed waits let the test wait for callbacks without polling or
        // asserting speed.
        std::binary_semaphore stopped{0};
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                                void* client) {
            auto* self = static_cast<SelfStop*>(client);
            if (self->calls.fetch_add(1) == 0) {
                self->status = hal::device_stop(self->device, self->id);
                self->stopped.release();
            }
            return 0;
        }
    } self;
    struct Counter {
        std::atomic<int> calls{0};
        std::binary_semaphore ten{0};
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                                void* client) {
            auto* counter = static_cast<Counter*>(client);
            // fetch_add returns the value before the increment, so the semaphore is released on
            // the tenth call.
            if (counter->calls.fetch_add(1) == 9) {
                counter->ten.release();
            }
            return 0;
        }
    } counter;
    self.device = mic;
    ASSERT_EQ(hal::create_io_proc(mic, &SelfStop::proc, &self, &self.id), 0);
    hal::IOProcID other = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &Counter::proc, &counter, &other), 0);

    ASSERT_EQ(hal::device_start(mic, self.id), 0);
    ASSERT_TRUE(self.stopped.try_acquire_for(std::chrono::seconds(30)));
    EXPECT_EQ(self.status.load(), 0);
    // Starting the other proc keeps the device cycling. If the self-stop did not hold, SelfStop
    // would be called again during these ten cycles.
    ASSERT_EQ(hal::device_start(mic, other), 0);
    ASSERT_TRUE(counter.ten.try_acquire_for(std::chrono::seconds(30)));
    EXPECT_EQ(self.calls.load(), 1);

    // Once more, stopping the device's last proc from inside: the device stops running.
    ASSERT_EQ(hal::device_stop(mic, other), 0);
    // The call count is reset so the second round can be checked on its own. This time SelfStop is
    // the device's only running proc, so its self-stop also stops the device.
    self.calls = 0;
    ASSERT_EQ(hal::device_start(mic, self.id), 0);
    ASSERT_TRUE(self.stopped.try_acquire_for(std::chrono::seconds(30)));
    EXPECT_EQ(self.status.load(), 0);
    ASSERT_EQ(hal::destroy_io_proc(mic, self.id), 0);
    // destroy_io_proc returns only after the callback is finished with it, so the count read here
    // is final: exactly one call.
    EXPECT_EQ(self.calls.load(), 1);
    ASSERT_EQ(hal::destroy_io_proc(mic, other), 0);
}

// A proc that stops another proc of the same device during a cycle: the other one is not
// called again, not even later in that cycle.
TEST(SimHost, ProcStoppedByAnotherDuringTheCycleIsNotCalledAgain) {
    // Virtual time makes the order within a cycle deterministic. The Stopper proc is created first
    // and is expected to run before the victim in each cycle.
    ScopedHost host({.virtual_time = true});
    auto mic = host->add_device(device("mic", 1, 0));
    struct Stopper {
        hal::ObjectID device = 0;
        hal::IOProcID victim = 0;
        int calls = 0;
        int victim_calls_at_stop = -1;
        const Tape* victim_tape = nullptr;
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                                void* client) {
            auto* stopper = static_cast<Stopper*>(client);
            // On the Stopper's third call, the victim has completed two cycles. The stop happens
            // before the victim's turn in cycle 3, so the victim's count must stay at 2.
            if (++stopper->calls == 3) {
                // count is an atomic, so this conversion is a plain load.
                stopper->victim_calls_at_stop = static_cast<int>(stopper->victim_tape->count);
                EXPECT_EQ(hal::device_stop(stopper->device, stopper->victim), 0);
            }
            return 0;
        }
    } stopper;
    Tape victim;
    stopper.device = mic;
    stopper.victim_tape = &victim;
    hal::IOProcID first = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &Stopper::proc, &stopper, &first), 0);
    ASSERT_EQ(hal::create_io_proc(mic, &Tape::proc, &victim, &stopper.victim), 0);
    ASSERT_EQ(hal::device_start(mic, first), 0);
    ASSERT_EQ(hal::device_start(mic, stopper.victim), 0);
    host->advance(std::chrono::milliseconds(100));
    // More than 5 Stopper calls shows the device kept cycling after the victim stopped. The
    // victim's count of 2 shows it never ran again, including later in cycle 3.
    EXPECT_GT(stopper.calls, 5);
    EXPECT_EQ(stopper.victim_calls_at_stop, 2);
    EXPECT_EQ(victim.count.load(), 2u);
}

// The virtual microphone feeds what its readers play back into its input one cycle later. It is
// also recorded by the host.
TEST(SimHost, VirtualMicrophoneLoopsPlaybackToItsReaders) {
    ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    auto vm = host->virtual_microphone();
    std::uint32_t transport = 0;
    ASSERT_EQ(hal::read_u32(vm, hal::global(hal::kTransportType), &transport), 0);
    EXPECT_EQ(transport, hal::kTransportVirtual);
    Tape tape;
    tape.play = 0.25f;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(vm, &Tape::proc, &tape, &proc), 0);
    // Recording is armed before the start, so the very first played samples are captured.
    host->start_recording(vm, 4800);
    ASSERT_EQ(hal::device_start(vm, proc), 0);
    host->advance(std::chrono::milliseconds(50));
    ASSERT_GT(tape.count.load(), 2u);
    EXPECT_EQ(tape.peak[0], 0.0f);   // nothing was played before the first cycle
    // Playback from cycle n appears as input in cycle n+1. Cycle 0 therefore hears silence and
    // cycle 1 hears 0.25.
    EXPECT_EQ(tape.peak[1], 0.25f);  // the previous cycle's playback
    auto recorded = host->recording(vm);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.front(), 0.25f);
    hal::device_stop(vm, proc);
    hal::destroy_io_proc(vm, proc);
}

// Per-proc stream usage ('suse'): a proc that leaves the input unused is handed no input and
// does not make our process a reader of the device; one that leaves the output unused is
// handed no output buffer and adds nothing to what the device plays.
TEST(SimHost, StreamUsageDecidesWhatAProcIsHandedAndWhetherItReads) {
    // The virtual microphone both captures and plays, so each side of the stream usage can be
    // switched and observed.
    ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    const auto vm = host->virtual_microphone();
    const auto own = host->own_process();
    struct Sides {
        std::atomic<int> calls{0};
        std::atomic<bool> had_input{false};
        std::atomic<bool> had_output{false};
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*,
                                const hal::AudioBufferList* in, const hal::TimeStamp*,
                                hal::AudioBufferList* out, const hal::TimeStamp*, void* client) {
            auto* sides = static_cast<Sides*>(client);
            // A stream with usage off arrives as a buffer with null data or zero size, not as a
            // missing buffer. The callback therefore inspects buffer 0 on both sides.
            sides->had_input = in->buffers[0].data != nullptr && in->buffers[0].byte_size > 0;
            sides->had_output = out->buffers[0].data != nullptr && out->buffers[0].byte_size > 0;
            if (sides->had_output) {
                auto* d = static_cast<float*>(out->buffers[0].data);
                // Writing 0.5 marks output this proc contributed, so an all-zero recording later
                // proves the output was ignored.
                std::fill(d, d + out->buffers[0].byte_size / 4, 0.5f);
            }
            ++sides->calls;
            return 0;
        }
    } sides;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(vm, &Sides::proc, &sides, &proc), 0);
    const hal::PropertyAddress input{hal::kIOProcStreamUsage, hal::kScopeInput, 0};
    const hal::PropertyAddress output{hal::kIOProcStreamUsage, hal::kScopeOutput, 0};
    // Reads the proc's usage for one stream in the given scope. The size reply must match
    // io_proc_stream_usage_size(1), and the proc and count must be echoed back.
    auto usage = [&](const hal::PropertyAddress& address) {
        hal::IOProcStreamUsage u;
        u.proc = proc;
        u.stream_count = 1;
        std::uint32_t size = sizeof u;
        EXPECT_EQ(hal::get_property_data(vm, address, 0, nullptr, &size, &u), 0);
        EXPECT_EQ(size, hal::io_proc_stream_usage_size(1));
        EXPECT_EQ(u.proc, proc);
        EXPECT_EQ(u.stream_count, 1u);
        return u.stream_is_on[0] != 0;
    };
    // The setter always passes the size for one stream. Asking for two streams therefore gives a
    // size mismatch, whatever the flag says.
    auto set_usage = [&](const hal::PropertyAddress& address, hal::IOProcID id,
                         std::uint32_t streams, bool on) {
        hal::IOProcStreamUsage u;
        u.proc = id;
        u.stream_count = streams;
        u.stream_is_on[0] = on ? 1 : 0;
        return hal::set_property_data(vm, address, 0, nullptr, hal::io_proc_stream_usage_size(1),
                                      &u);
    };
    // The process's kProcessIsRunningInput must agree with driver_status asked for pid 4242. Since
    // 4242 is not our process, that count includes our process whenever it reads.
    auto reading = [&] {
        std::uint32_t running_input = 0;
        EXPECT_EQ(hal::read_u32(own, hal::global(hal::kProcessIsRunningInput), &running_input), 0);
        EXPECT_EQ(driver_status(vm, 4242).value_or(-1), running_input);
        return running_input != 0;
    };

    std::uint32_t size = 0;
    ASSERT_EQ(hal::get_property_data_size(vm, input, 0, nullptr, &size), 0);
    // The property's size for this device is 16 bytes: io_proc_stream_usage_size(1) for its single
    // input stream.
    EXPECT_EQ(size, 16u);
    bool settable = false;
    ASSERT_EQ(hal::is_property_settable(vm, input, &settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_TRUE(usage(input));  // every stream is used until told otherwise
    EXPECT_TRUE(usage(output));
    // Three refusals are checked in turn: a proc id the device does not know, a stream count that
    // does not match the size, and the usage property in global scope.
    EXPECT_EQ(set_usage(input, proc + 100, 1, false), hal::kIllegalOperationError);
    EXPECT_EQ(set_usage(input, proc, 2, false), hal::kBadPropertySizeError);
    EXPECT_EQ(set_usage(hal::global(hal::kIOProcStreamUsage), proc, 1, false),
              hal::kUnknownPropertyError);

    ASSERT_EQ(set_usage(input, proc, 1, false), 0);
    EXPECT_FALSE(usage(input));
    host->start_recording(vm, 4800);
    ASSERT_EQ(hal::device_start(vm, proc), 0);
    host->advance(std::chrono::milliseconds(20));
    ASSERT_GT(sides.calls.load(), 0);
    EXPECT_FALSE(sides.had_input.load());
    EXPECT_TRUE(sides.had_output.load());
    // With input off, the running proc does not count as reading the device: the process flag is 0
    // and driver_status is 0.
    EXPECT_FALSE(reading());

    host->wait_listeners_idle();
    std::atomic<int> notified{0};
    auto block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++notified; });
    ASSERT_EQ(
        hal::add_property_listener_block(own, hal::global(hal::kProcessIsRunningInput), block), 0);
    // Turning input on while the device runs must change the process's input state at once, so the
    // listener fires exactly once.
    ASSERT_EQ(set_usage(input, proc, 1, true), 0);  // while running
    host->wait_listeners_idle();
    EXPECT_EQ(notified.load(), 1);
    host->advance(std::chrono::milliseconds(20));
    EXPECT_TRUE(sides.had_input.load());
    EXPECT_TRUE(reading());

    ASSERT_EQ(set_usage(output, proc, 1, false), 0);
    // Restarting the recording drops what the earlier cycles played. The samples checked next then
    // all come after output was turned off.
    host->start_recording(vm, 4800);
    host->advance(std::chrono::milliseconds(20));
    EXPECT_FALSE(sides.had_output.load());
    const auto recorded = host->recording(vm);
    ASSERT_FALSE(recorded.empty());
    // Every recorded sample is 0: with output off, the proc's 0.5 fill never reaches the device.
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0.0f),
              static_cast<std::ptrdiff_t>(recorded.size()));
    ASSERT_EQ(
        hal::remove_property_listener_block(own, hal::global(hal::kProcessIsRunningInput), block),
        0);
    ASSERT_EQ(hal::device_stop(vm, proc), 0);
    ASSERT_EQ(hal::destroy_io_proc(vm, proc), 0);
}

// driver_status(vm, pid) counts processes reading the virtual microphone other than pid. The
// answer can be overridden, and it disappears when the driver is uninstalled.
TEST(SimHost, DriverStatusCountsReadersOtherThanTheAsker) {
    // Taking the live object count before the host's scope, and comparing it after, checks that
    // every reference the status property handed out was released.
    const auto live = cf::live_objects();
    {
        ScopedHost host({.virtual_microphone = true});
        auto vm = host->virtual_microphone();
        std::atomic<int> calls{0};
        auto block = std::make_shared<
            const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
            [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++calls; });
        ASSERT_EQ(hal::add_property_listener_block(vm, hal::global(hal::kVirtualMicStatus), block),
                  0);
        EXPECT_EQ(driver_status(vm, 1), 0);
        ProcessSpec chat;
        chat.pid = 4242;
        auto p = host->add_process(chat);
        // Making process 4242 read the virtual microphone must notify the status listener and
        // raise the count seen by any other asker.
        host->set_process_input(p, true, {std::string(kVirtualMicUID)});
        host->wait_listeners_idle();
        EXPECT_GE(calls.load(), 1);
        EXPECT_EQ(driver_status(vm, 1), 1);
        // Asked by 4242 itself, the count is 0, because the asker is excluded.
        EXPECT_EQ(driver_status(vm, 4242), 0);
        // Once an answer is forced, it replaces the computed count for any asker.
        host->set_driver_status_answer(9);
        EXPECT_EQ(driver_status(vm, 1), 9);
        // After the driver is uninstalled, the status has no value at all rather than a count.
        EXPECT_EQ(host->set_driver_installed(false), 0u);
        EXPECT_FALSE(driver_status(vm, 1).has_value());
    }
    EXPECT_EQ(cf::live_objects(), live);  // every reference handed out was released
}

// The qualifier of 'tvcs' is an 8-byte reference to a number holding the asker's process id;
// anything else is refused, and every reference handed out either way is released.
TEST(SimHost, DriverStatusQualifierMustBeAProcessIdNumber) {
    const auto live = cf::live_objects();
    {
        ScopedHost host({.virtual_microphone = true});
        auto vm = host->virtual_microphone();
        ProcessSpec chat;
        chat.pid = 4242;
        chat.running_input = true;
        chat.input_device_uids = {std::string(kVirtualMicUID)};
        host->add_process(chat);

        // The qualifier is passed as the address of a reference, so qualifier_size describes the
        // reference, not the number it points to. The reply is adopted so it is released even when
        // the call fails.
        auto ask = [&](std::uint32_t qualifier_size, const void* qualifier) {
            cf::Ref answer = nullptr;
            std::uint32_t size = sizeof answer;
            const hal::Status status = hal::get_property_data(
                vm, hal::global(hal::kVirtualMicStatus), qualifier_size, qualifier, &size, &answer);
            cf::Ptr owned = cf::Ptr::adopt(answer);
            std::int64_t value = -1;
            if (status == 0) {
                EXPECT_TRUE(cf::number_get_i64(answer, &value));
            }
            return std::make_pair(status, value);
        };
        // The qualifiers cover an i32, a whole-valued f64, an i64 above 32 bits, a string and a
        // null reference. Only values that fit a 32-bit process id are accepted.
        const cf::Ptr pid = cf::Ptr::adopt(cf::number_create_i32(4242));
        const cf::Ptr whole_float = cf::Ptr::adopt(cf::number_create_f64(4242.0));
        const cf::Ptr too_large = cf::Ptr::adopt(cf::number_create_i64(4294967296ll + 4242));
        const cf::Ptr text = cf::Ptr::adopt(cf::string_create("4242"));
        const struct {
            const char* name;
            cf::Ref qualifier;
            std::uint32_t size;
            hal::Status status;
            std::int64_t count;
        } cases[] = {
            {"the reader itself asks", pid.get(), 8, 0, 0},
            {"a whole float", whole_float.get(), 8, 0, 0},
            {"beyond 32 bits", too_large.get(), 8, hal::kIllegalOperationError, -1},
            {"not a number", text.get(), 8, hal::kIllegalOperationError, -1},
            {"null reference", nullptr, 8, hal::kIllegalOperationError, -1},
            {"four bytes", pid.get(), 4, hal::kBadPropertySizeError, -1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [status, count] = ask(c.size, &c.qualifier);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(count, c.count);
        }
        // Without a qualifier every reader counts.
        EXPECT_EQ(ask(0, nullptr), std::make_pair(hal::Status{0}, std::int64_t{1}));
    }
    EXPECT_EQ(cf::live_objects(), live);
}

// An exclusive tap on the speakers captures every process except the listed ones. This test checks
// the tap's format and that it follows the device's rate, then runs a private aggregate built on
// the tap.
TEST(SimHost, TapsAndPrivateAggregates) {
    ScopedHost host({.virtual_time = true});
    auto speakers = host->add_device(device("speakers", 0, 2));
    ProcessSpec music;
    music.pid = 3001;
    music.running_output = true;
    music.output_device_uid = "speakers";
    music.output_signal = {SignalSpec::Kind::sine, 500, 0.5, 1, {}};
    auto music_id = host->add_process(music);
    ProcessSpec call = music;
    call.pid = 3002;
    call.output_signal = {SignalSpec::Kind::sine, 700, 0.25, 1, {}};
    auto call_id = host->add_process(call);

    hal::TapDescription tap;
    tap.processes = {host->own_process(), call_id};
    // With exclusive set, the listed processes are excluded, so only the music (pid 3001) is
    // captured by the tap.
    tap.exclusive = true;  // everything but our own process and the call
    tap.device_uid = "speakers";
    tap.mute_behavior = 2;
    hal::ObjectID tap_id = 0;
    ASSERT_EQ(hal::create_process_tap(tap, &tap_id), 0);
    // The host fills in the tap's uuid on creation. The aggregate description below refers to the
    // tap by that uuid.
    ASSERT_FALSE(tap.uuid.empty());
    hal::StreamDescription format{};
    std::uint32_t size = sizeof format;
    ASSERT_EQ(read_raw(tap_id, hal::global(hal::kTapFormat), &size, &format), 0);
    EXPECT_EQ(format.sample_rate, 48000);
    EXPECT_EQ(format.channels_per_frame, 2u);
    EXPECT_TRUE(format.format_flags & hal::kFormatFlagIsFloat);
    host->set_nominal_rate(speakers, 44100);  // the tap follows the device
    size = sizeof format;
    ASSERT_EQ(read_raw(tap_id, hal::global(hal::kTapFormat), &size, &format), 0);
    EXPECT_EQ(format.sample_rate, 44100);

    // Each tap entry in the aggregate description is a dictionary holding the tap's uid and a
    // drift flag. The taps key holds an array of these entries.
    std::vector<cf::Ptr> tap_entry{cf::Ptr::adopt(
        cf::dictionary_create({{"uid", cf::Ptr::adopt(cf::string_create(tap.uuid))},
                               {"drift", cf::Ptr::adopt(cf::boolean_create(true))}}))};
    cf::Ptr description = cf::Ptr::adopt(cf::dictionary_create(
        {{"name", cf::Ptr::adopt(cf::string_create("private echo reference"))},
         {"uid", cf::Ptr::adopt(cf::string_create("agg-1"))},
         {"private", cf::Ptr::adopt(cf::boolean_create(true))},
         {"taps", cf::Ptr::adopt(cf::array_create(tap_entry))}}));
    hal::ObjectID aggregate = 0;
    ASSERT_EQ(hal::create_aggregate_device(description.get(), &aggregate), 0);
    std::uint32_t transport = 0;
    ASSERT_EQ(hal::read_u32(aggregate, hal::global(hal::kTransportType), &transport), 0);
    EXPECT_EQ(transport, hal::kTransportAggregate);
    set_buffer(aggregate, 128);

    host->start_recording(speakers, 44100);
    Tape tape;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(aggregate, &Tape::proc, &tape, &proc), 0);
    // refuse_start makes the next device_start fail with the given status. Passing 0 clears the
    // refusal.
    host->refuse_start(aggregate, hal::kPermissionsError);
    EXPECT_EQ(hal::device_start(aggregate, proc), hal::kPermissionsError);
    host->refuse_start(aggregate, 0);
    ASSERT_EQ(hal::device_start(aggregate, proc), 0);
    host->advance(std::chrono::milliseconds(100));
    ASSERT_GT(tape.count.load(), 10u);
    // Cycle 5 is well into the run. A peak of 0.5 matches the music alone: the call's 0.25 sine
    // would change it if it leaked into the tap.
    EXPECT_NEAR(tape.peak[5], 0.5f, 0.01f);  // the music only: the call is excluded
    // While the aggregate runs, the tapped music is muted on the speakers: only the call plays.
    auto recorded = host->recording(speakers);
    float peak = 0;
    for (auto v : recorded) {
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_NEAR(peak, 0.25f, 0.01f);

    // Stopping both processes' output leaves the tap with nothing to capture.
    host->set_process_output(music_id, false, "");
    host->set_process_output(call_id, false, "");
    const auto before = tape.count.load();
    host->advance(std::chrono::milliseconds(100));
    EXPECT_GT(tape.count.load(), before);  // a silent system still cycles, with zeros
    // The last recorded cycle's peak is 0, so the aggregate is delivering silence, not stale
    // audio.
    EXPECT_EQ(tape.peak[tape.count.load() - 1], 0.0f);

    ASSERT_EQ(hal::device_stop(aggregate, proc), 0);
    ASSERT_EQ(hal::destroy_io_proc(aggregate, proc), 0);
    ASSERT_EQ(hal::destroy_aggregate_device(aggregate), 0);
    ASSERT_EQ(hal::destroy_process_tap(tap_id), 0);
    // A second destroy on the same id must fail with kBadObjectError, because the tap is already
    // gone.
    EXPECT_EQ(hal::destroy_process_tap(tap_id), hal::kBadObjectError);
    host->set_process_taps_supported(false);
    // Once taps are reported unsupported, creation must fail, even with the same description that
    // worked above.
    EXPECT_NE(hal::create_process_tap(tap, &tap_id), 0);
}

TEST(SimHost, TapFormatFollowsItsDeviceAndAggregatesFollowItsRate) {
    ScopedHost host({.virtual_time = true});
    auto speakers = host->add_device(device("speakers", 0, 2));
    hal::TapDescription tap;
    tap.exclusive = true;
    tap.device_uid = "speakers";
    hal::ObjectID tap_id = 0;
    ASSERT_EQ(hal::create_process_tap(tap, &tap_id), 0);
    std::atomic<int> format_calls{0};
    auto block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++format_calls; });
    ASSERT_EQ(hal::add_property_listener_block(tap_id, hal::global(hal::kTapFormat), block), 0);
    auto format = [&] {
        hal::StreamDescription f{};
        std::uint32_t size = sizeof f;
        EXPECT_EQ(read_raw(tap_id, hal::global(hal::kTapFormat), &size, &f), 0);
        return f;
    };

    // Only the second format given to set_formats shows up in the tap, which reports 16-bit
    // integer samples. Each change notifies kTapFormat listeners once.
    host->set_formats(speakers, SampleFormat::f32, SampleFormat::i16);
    host->wait_listeners_idle();
    EXPECT_EQ(format_calls.load(), 1);
    EXPECT_EQ(format().bits_per_channel, 16u);
    EXPECT_FALSE(format().format_flags & hal::kFormatFlagIsFloat);
    // Switching back to f32 sends the second format notification. The rate change below sends the
    // third.
    host->set_formats(speakers, SampleFormat::f32, SampleFormat::f32);

    std::vector<cf::Ptr> entry{cf::Ptr::adopt(
        cf::dictionary_create({{"uid", cf::Ptr::adopt(cf::string_create(tap.uuid))}}))};
    cf::Ptr description =
        cf::Ptr::adopt(cf::dictionary_create({{"uid", cf::Ptr::adopt(cf::string_create("agg"))},
                                              {"taps", cf::Ptr::adopt(cf::array_create(entry))}}));
    hal::ObjectID aggregate = 0;
    ASSERT_EQ(hal::create_aggregate_device(description.get(), &aggregate), 0);
    // 441 frames at 44.1 kHz makes each buffer exactly 10 ms. The cycle count per second is then a
    // whole number.
    set_buffer(aggregate, 441);
    Tape tape;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(aggregate, &Tape::proc, &tape, &proc), 0);
    ASSERT_EQ(hal::device_start(aggregate, proc), 0);
    host->set_nominal_rate(speakers, 44100);
    host->wait_listeners_idle();
    // Three notifications in total: i16, back to f32, and the rate change. The aggregate built on
    // the tap follows the new rate as well.
    EXPECT_EQ(format_calls.load(), 3);
    EXPECT_EQ(format().sample_rate, 44100);
    double rate = 0;
    ASSERT_EQ(hal::read_f64(aggregate, hal::global(hal::kNominalSampleRate), &rate), 0);
    EXPECT_EQ(rate, 44100);
    const auto before = tape.count.load();
    host->advance(std::chrono::seconds(1));
    // One second at 44,100 Hz divided by 441 frames gives exactly 100 cycles.
    EXPECT_EQ(tape.count.load() - before, 100u);  // 441-frame buffers at 44.1 kHz
    hal::device_stop(aggregate, proc);
    hal::destroy_io_proc(aggregate, proc);
    hal::destroy_aggregate_device(aggregate);
    hal::remove_property_listener_block(tap_id, hal::global(hal::kTapFormat), block);
    hal::destroy_process_tap(tap_id);
}

// Delivery must check each block's registration at the moment it is called. A block removed by an
// earlier block in the same delivery must not run.
TEST(SimHost, ListenerRemovedByAnotherDuringADeliveryNeverRuns) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    using Block = std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>;
    std::atomic<int> second_calls{0};
    auto second = std::make_shared<const Block>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++second_calls; });
    auto first = std::make_shared<const Block>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {
            // first runs before second because it was registered first, and it removes second
            // before second's turn.
            hal::remove_property_listener_block(mic, hal::global(hal::kNominalSampleRate), second);
        });
    ASSERT_EQ(hal::add_property_listener_block(mic, hal::global(hal::kNominalSampleRate), first),
              0);
    ASSERT_EQ(hal::add_property_listener_block(mic, hal::global(hal::kNominalSampleRate), second),
              0);
    host->notify(mic, hal::global(hal::kNominalSampleRate));
    host->wait_listeners_idle();
    EXPECT_EQ(second_calls.load(), 0);
    // Only first remains registered after the delivery.
    EXPECT_EQ(host->listener_count(mic, hal::kNominalSampleRate), 1u);
    hal::remove_property_listener_block(mic, hal::global(hal::kNominalSampleRate), first);
}

// What the speakers play reaches the microphone through the room, exactly by time: the
// microphone's frame j (captured at j / rate after the start) hears the speakers' frame k
// (played from the end of their first buffer, (128 + k) / rate) delayed by the room.
TEST(SimHost, RoomResponseCarriesTheOutputIntoTheMicrophone) {
    ScopedHost host({.virtual_time = true});
    auto speakers = host->add_device(device("speakers", 0, 1));
    auto mic = host->add_device(device("mic", 1, 0));
    set_buffer(speakers, 128);
    set_buffer(mic, 128);
    struct Ramp {
        std::uint64_t k = 0;
        // Ramp values cycle with period 997, which is not a multiple of 128. Neighbouring buffers
        // therefore never repeat the same samples, and any frame offset error shows as a mismatch.
        static float value(std::uint64_t k) { return static_cast<float>(k % 997) / 2000.0f; }
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp*, hal::AudioBufferList* out,
                                const hal::TimeStamp*, void* client) {
            auto* self = static_cast<Ramp*>(client);
            auto* d = static_cast<float*>(out->buffers[0].data);
            for (std::uint32_t i = 0; i < out->buffers[0].byte_size / 4; ++i) {
                d[i] = value(self->k++);
            }
            return 0;
        }
    } ramp;
    struct Recorder {
        // The recorder's slots start at -1, which no room output can produce, so unwritten slots
        // fail the comparison. The recorder stops at 48,000 samples.
        std::vector<float> samples = std::vector<float>(48000, -1.0f);
        std::size_t n = 0;
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*,
                                const hal::AudioBufferList* in, const hal::TimeStamp*,
                                hal::AudioBufferList*, const hal::TimeStamp*, void* client) {
            auto* self = static_cast<Recorder*>(client);
            const auto* s = static_cast<const float*>(in->buffers[0].data);
            for (std::uint32_t i = 0; i < in->buffers[0].byte_size / 4 && self->n < 48000; ++i) {
                self->samples[self->n++] = s[i];
            }
            return 0;
        }
    } recorder;
    // The room delays the speakers' output by 100 frames and then applies the taps 0.5, 0 and 0.25
    // at frame offsets 0, 1 and 2.
    host->set_room_response(speakers, mic, 100, {0.5f, 0.0f, 0.25f});
    hal::IOProcID play = 0;
    hal::IOProcID record = 0;
    ASSERT_EQ(hal::create_io_proc(speakers, &Ramp::proc, &ramp, &play), 0);
    ASSERT_EQ(hal::create_io_proc(mic, &Recorder::proc, &recorder, &record), 0);
    ASSERT_EQ(hal::device_start(speakers, play), 0);
    ASSERT_EQ(hal::device_start(mic, record), 0);
    host->advance(std::chrono::milliseconds(200));
    // 200 ms at 48 kHz is 9,600 frames, so the first 9,000 are certainly recorded.
    ASSERT_GE(recorder.n, 9000u);
    auto played = [](std::int64_t k) { return k < 0 ? 0.0f : Ramp::value(k); };
    for (std::int64_t j = 0; j < 9000; ++j) {
        // Frame j hears speaker frame j - 128 - 100 through the first tap and j - 230 through the
        // third. For example, at j = 231 the expected value is 0.5 * value(3) + 0.25 * value(1) =
        // 0.000875.
        const float expected = 0.5f * played(j - 228) + 0.25f * played(j - 230);
        ASSERT_NEAR(recorder.samples[j], expected, 1e-6f) << j;
    }
    // Clearing the response with delay 0 and no taps must cut the path at once: every later
    // microphone sample is 0.
    host->set_room_response(speakers, mic, 0, {});
    const auto from = recorder.n;
    host->advance(std::chrono::milliseconds(20));
    for (auto j = from; j < recorder.n; ++j) {
        ASSERT_EQ(recorder.samples[j], 0.0f) << j;
    }
    hal::device_stop(mic, record);
    hal::device_stop(speakers, play);
    hal::destroy_io_proc(mic, record);
    hal::destroy_io_proc(speakers, play);
}

// The function writes a 44-byte RIFF header for mono 16-bit PCM at 48 kHz, followed by the
// samples. The byte rate is 48000 * 2 = 96000 and the block alignment is 2.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts everything after this field: the 36 remaining header bytes plus the
    // sample data.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// This test loads a host from a JSON scenario and checks the settings it applies. Relative WAV
// paths resolve against the scenario's folder, and the signal loops into the device. It also
// checks that malformed scenarios are refused with an error.
TEST(SimHost, ScenarioFile) {
    // The process id in the folder name keeps parallel test runs from sharing files.
    auto folder =
        std::filesystem::temp_directory_path() / ("sim-scenario-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // As 16-bit samples, 8192, 16384 and -8192 become 0.25, 0.5 and -0.25 once divided by 32768.
    write_wav(folder / "steps.wav", {8192, 16384, -8192});
    std::ofstream(folder / "host.json") << R"({
      "virtual_time": true, "process_list": false,
      "devices": [
        {"uid": "mic", "name": "Desk Mic", "transport": "usb ", "sample_rate": 48000,
         "input_channels": 1, "input_format": "i16",
         "signal": {"kind": "wav", "path": "steps.wav"}},
        {"uid": "spk", "name": "Speakers", "output_channels": 2}],
      "defaults": {"output": "spk"},
      "processes": [{"pid": 77, "running_input": true, "input_devices": ["OpenTavik2ch_UID"]}]
    })";
    std::string error;
    auto host = load_scenario((folder / "host.json").string(), &error);
    ASSERT_TRUE(host) << error;
    EXPECT_TRUE(host->virtual_time());
    // The test expects a virtual microphone to exist even though the JSON lists no such device.
    EXPECT_NE(host->virtual_microphone(), 0u);
    // The loaded host is installed for the global calls, and the previous host is kept so it can
    // be restored before the test ends.
    auto previous = hal::install_host(host);
    auto mic = *host->find_device("mic");
    std::uint32_t transport = 0, output = 0;
    EXPECT_EQ(hal::read_u32(mic, hal::global(hal::kTransportType), &transport), 0);
    EXPECT_EQ(transport, hal::kTransportUSB);
    EXPECT_EQ(hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &output),
              0);
    EXPECT_EQ(output, *host->find_device("spk"));
    // Setting process_list to false makes the system object lack kProcessObjectList altogether.
    EXPECT_FALSE(hal::has_property(hal::kSystemObject, hal::global(hal::kProcessObjectList)));

    // The WAV file loops into the device.
    static std::array<float, 6> first{};
    auto proc = [](hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* in,
                   const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                   void*) -> hal::Status {
        std::memcpy(first.data(), in->buffers[0].data, sizeof(float) * first.size());
        return 0;
    };
    hal::IOProcID id = 0;
    ASSERT_EQ(hal::create_io_proc(mic, proc, nullptr, &id), 0);
    ASSERT_EQ(hal::device_start(mic, id), 0);
    host->advance(std::chrono::milliseconds(11));
    // The three-sample file repeats without a gap: samples 4 to 6 start over at 0.25.
    EXPECT_EQ(first, (std::array<float, 6>{0.25f, 0.5f, -0.25f, 0.25f, 0.5f, -0.25f}));
    hal::device_stop(mic, id);
    hal::install_host(previous);

    EXPECT_FALSE(host_from_scenario_text(R"({"devices": [{"name": "no uid"}]})", ".", &error));
    // rfind with position 0 succeeds only if the message begins with the prefix.
    EXPECT_EQ(error.rfind("Invalid audio scenario: ", 0), 0u) << error;
    EXPECT_FALSE(host_from_scenario_text("{", ".", &error));
    std::filesystem::remove_all(folder);
}

TEST(SimHost, ShippedScenarioLoads) {
    std::string error;
    // The data folder comes from QUORVANE_TEST_DATA_DIR, so the test reads the scenario file that
    // ships in the test data folder.
    auto host = load_scenario(QUORVANE_TEST_DATA_DIR "/scenarios/call_in_progress.json", &error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(host->device_list().size(), 4u);  // three devices and the virtual microphone
}

TEST(SimHost, ManyHostsWithRunningDevicesTearDownCleanly) {
    for (int i = 0; i < 20; ++i) {
        // The host is created directly, not installed, so its own methods are used for I/O. Each
        // iteration destroys a host that still has a running device and queued notifications.
        auto host = SimHost::create(SimHost::Options{.virtual_microphone = true});
        auto mic = host->add_device(device("mic", 1, 1));
        Tape tape;
        hal::IOProcID proc = 0;
        ASSERT_EQ(host->create_io_proc(mic, &Tape::proc, &tape, &proc), 0);
        ASSERT_EQ(host->device_start(mic, proc), 0);
        // Marking the device not alive queues a notification that may still be pending when the
        // host is destroyed.
        host->set_alive(mic, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // Destroyed with the device running and notifications queued.
    }
}


// A stalled device keeps its started proc but must report kDeviceIsRunning as 0 until the stall is
// cleared.
TEST(SimHost, StalledDeviceReportsItIsNotRunning) {
    ScopedHost host({.virtual_time = true});
    auto out = host->add_device(device("out", 0, 2));
    Tape tape;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(out, &Tape::proc, &tape, &proc), 0);
    auto running = [&] {
        // The value starts at 9, which is neither 0 nor 1, so the checks below prove the read
        // actually wrote it.
        std::uint32_t value = 9;
        EXPECT_EQ(hal::read_u32(out, hal::global(hal::kDeviceIsRunning), &value), 0);
        return value;
    };
    EXPECT_EQ(running(), 0u);
    ASSERT_EQ(hal::device_start(out, proc), 0);
    EXPECT_EQ(running(), 1u);
    host->set_stalled(out, true);
    EXPECT_EQ(running(), 0u);
    // Clearing the stall restores the running state without another device_start.
    host->set_stalled(out, false);
    EXPECT_EQ(running(), 1u);
    ASSERT_EQ(hal::destroy_io_proc(out, proc), 0);
}

}  // namespace
