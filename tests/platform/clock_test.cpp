// The process clock: host time never goes back, whichever hosts come and go, and real-pace
// hosts stamp their buffers with it. Sleepers: real ones, and virtual-time ones kept in
// lock-step with the simulated host's clock.
#include "hal/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "sim/scoped_host.h"

namespace {

namespace hal = quorvane::hal;
using namespace quorvane::sim;
using namespace std::chrono_literals;

TEST(ProcessClock, HostTimeNeverGoesBackWhateverHostsComeAndGo) {
    auto last = hal::host_time_now();
    auto check = [&](const char* step) {
        const auto now = hal::host_time_now();
        EXPECT_GE(now, last) << step;
        last = std::max(last, now);
    };
    {
        ScopedHost virtual_host({.virtual_time = true});
        check("a virtual host is installed");
        const auto before = hal::host_time_now();
        virtual_host->advance(24h);
        EXPECT_EQ(hal::host_time_now() - before, 86'400'000'000'000u);
        check("the virtual host moved a day ahead");
        {
            ScopedHost real_host;
            check("a real-pace host is installed");
            {
                ScopedHost second({.virtual_time = true});
                check("a second virtual host is installed");
            }
            check("back to the real-pace host");
        }
        check("back to the virtual host");
        virtual_host->advance(1ms);
        check("the virtual host moved on");
    }
    check("the virtual host is gone");

    // A virtual host made a while before it is installed joins the process clock where it is.
    auto made_earlier = SimHost::create({.virtual_time = true});
    const auto made_at = made_earlier->host_time_now();
    while (hal::host_time_now() < made_at + 1'000'000) {
    }
    auto previous = hal::install_host(made_earlier);
    check("a host made earlier is installed");
    hal::install_host(previous);
    check("no host is installed");
}

// One thread reads host time in a tight loop while another installs, advances and removes
// hosts of both kinds.
TEST(ProcessClock, ConcurrentReadersNeverSeeItGoBack) {
    std::atomic<bool> stop{false};
    std::atomic<long> backwards{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        std::uint64_t last = hal::host_time_now();
        while (!stop.load(std::memory_order_relaxed)) {
            const auto now = hal::host_time_now();
            if (now < last) {
                ++backwards;
            }
            last = std::max(last, now);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The hosts switch only once the reader runs: on a busy machine its thread may start late.
    while (reads.load(std::memory_order_relaxed) == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 100; ++i) {
        {
            ScopedHost virtual_host({.virtual_time = true});
            virtual_host->advance(std::chrono::milliseconds(10 + i));
        }
        ScopedHost real_host;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(backwards.load(), 0);
}

// A real-pace host stamps its buffers with the process clock, also after a virtual host moved
// that clock ahead of the monotonic one.
TEST(ProcessClock, RealPaceBuffersCarryProcessClockStamps) {
    {
        ScopedHost virtual_host({.virtual_time = true});
        virtual_host->advance(1h);
    }
    ScopedHost host;
    DeviceSpec spec;
    spec.uid = "mic";
    spec.input_channels = 1;
    auto mic = host->add_device(spec);
    struct First {
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint64_t> now{0};
        std::binary_semaphore delivered{0};
        static hal::Status proc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                                const hal::TimeStamp* in_time, hal::AudioBufferList*,
                                const hal::TimeStamp*, void* client) {
            auto* first = static_cast<First*>(client);
            if (first->stamp.load() == 0) {
                first->now = hal::host_time_now();
                first->stamp = in_time->host_time;
                first->delivered.release();
            }
            return 0;
        }
    } first;
    hal::IOProcID proc = 0;
    ASSERT_EQ(hal::create_io_proc(mic, &First::proc, &first, &proc), 0);
    const auto started = hal::host_time_now();
    ASSERT_EQ(hal::device_start(mic, proc), 0);
    ASSERT_TRUE(first.delivered.try_acquire_for(30s));
    ASSERT_EQ(hal::device_stop(mic, proc), 0);
    EXPECT_GE(first.stamp.load(), started);
    EXPECT_LE(first.stamp.load() + 10'666'666, first.now.load());  // a 512-frame buffer
    EXPECT_GE(host->host_time_now(), first.now.load());
    ASSERT_EQ(hal::destroy_io_proc(mic, proc), 0);
}

// What a worker that sleeps 500 us in a loop sees over ten 10 ms steps of virtual time: its
// wake-ups, the virtual time of each, and how many cycles the device had run by then.
struct LockStepRun {
    std::vector<std::uint64_t> wakeups_after_step;
    std::vector<std::uint64_t> wake_times;
    std::vector<std::uint64_t> cycles_at_wake;
    bool operator==(const LockStepRun&) const = default;
};

LockStepRun run_lock_step() {
    ScopedHost host({.virtual_time = true});
    DeviceSpec spec;
    spec.uid = "mic";
    spec.input_channels = 1;
    spec.buffer_frames = 128;  // a cycle every 2.667 ms
    auto mic = host->add_device(spec);
    auto proc = [](hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                   const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                   void*) -> hal::Status { return 0; };
    hal::IOProcID id = 0;
    EXPECT_EQ(hal::create_io_proc(mic, proc, nullptr, &id), 0);
    EXPECT_EQ(hal::device_start(mic, id), 0);

    LockStepRun run;
    std::atomic<std::uint64_t> wakeups{0};
    auto sleeper = hal::make_sleeper();
    std::thread worker([&] {
        const auto start = sleeper->now();
        while (sleeper->sleep_for(500'000)) {
            // Written here, read by the test thread once advance() has returned.
            run.wake_times.push_back(sleeper->now() - start);
            run.cycles_at_wake.push_back(host->io_cycles(mic));
            ++wakeups;
        }
    });
    for (int step = 0; step < 10; ++step) {
        host->advance(10ms);
        run.wakeups_after_step.push_back(wakeups.load());
    }
    sleeper->interrupt();
    worker.join();
    EXPECT_EQ(hal::device_stop(mic, id), 0);
    EXPECT_EQ(hal::destroy_io_proc(mic, id), 0);
    return run;
}

TEST(VirtualSleeper, LockStepGivesExactWakeUpsTwice) {
    const auto first = run_lock_step();
    ASSERT_EQ(first.wakeups_after_step.size(), 10u);
    for (std::size_t step = 0; step < 10; ++step) {
        EXPECT_EQ(first.wakeups_after_step[step], 20 * (step + 1)) << step;
    }
    ASSERT_EQ(first.wake_times.size(), 200u);
    for (std::size_t i = 0; i < first.wake_times.size(); ++i) {
        EXPECT_EQ(first.wake_times[i], 500'000 * (i + 1)) << i;
        // The cycles due by a wake-up have run (one due at the same instant included).
        EXPECT_EQ(first.cycles_at_wake[i], (i + 1) * 500'000 * 48 / 128'000'000) << i;
    }
    EXPECT_EQ(first, run_lock_step());
}

TEST(VirtualSleeper, InterruptEndsTheCurrentAndEveryLaterWait) {
    ScopedHost host({.virtual_time = true});
    auto sleeper = host->make_sleeper();
    std::atomic<int> woke{0};
    std::binary_semaphore asleep{0};
    std::thread worker([&] {
        EXPECT_TRUE(sleeper->sleep_for(1'000'000));
        asleep.release();
        EXPECT_FALSE(sleeper->sleep_for(3'600'000'000'000));  // an hour nobody advances
        ++woke;
        EXPECT_FALSE(sleeper->sleep_for(1));
    });
    host->advance(1ms);
    asleep.acquire();
    sleeper->interrupt();
    worker.join();
    EXPECT_EQ(woke.load(), 1);
    host->advance(1s);  // an interrupted participant holds nothing up
}

TEST(VirtualSleeper, DestroyingTheSleeperReleasesAdvance) {
    ScopedHost host({.virtual_time = true});
    auto sleeper = host->make_sleeper();
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(sleeper->sleep_for(500'000));
        }
        sleeper.reset();  // leaves without going back to sleep
    });
    host->advance(10ms);  // returns only because the participant left
    worker.join();
    EXPECT_FALSE(sleeper);
}

TEST(VirtualSleeper, MeasuresVirtualOrRealTime) {
    for (bool real_timing : {false, true}) {
        SCOPED_TRACE(real_timing ? "real timing" : "virtual timing");
        ScopedHost host({.virtual_time = true, .real_timing = real_timing});
        auto sleeper = host->make_sleeper();
        std::uint64_t before = 0, measured = 0, after = 0;
        std::thread worker([&] {
            EXPECT_TRUE(sleeper->sleep_for(1'000'000));
            before = hal::monotonic_now();
            measured = sleeper->now();
            after = hal::monotonic_now();
            sleeper.reset();
        });
        host->advance(1ms);
        worker.join();
        if (real_timing) {
            EXPECT_GE(measured, before);
            EXPECT_LE(measured, after);
        } else {
            EXPECT_EQ(measured, hal::host_time_now());
        }
    }
}

TEST(VirtualSleeper, ParticipantThatNeverSleepsEndsTheProcessWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ScopedHost host({.virtual_time = true, .participant_timeout = 50ms});
            auto sleeper = host->make_sleeper();  // its thread never sleeps
            host->advance(1ms);
        },
        "did not go back to sleep within 50 ms");
}

TEST(RealSleeper, SleepsOnRealTimeUntilInterrupted) {
    ScopedHost host;
    auto sleeper = hal::make_sleeper();
    EXPECT_TRUE(sleeper->sleep_for(1'000));
    const auto before = hal::host_time_now();
    EXPECT_GE(sleeper->now(), before);
    std::thread worker([&] { EXPECT_FALSE(sleeper->sleep_for(3'600'000'000'000)); });
    sleeper->interrupt();
    worker.join();
    EXPECT_FALSE(sleeper->sleep_for(0));
}

}  // namespace
