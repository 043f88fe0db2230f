// The real-time side of the live engine: the capture and playback callbacks, the sample rings
// and the stream error slots, driven directly with buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ring.h"
#include "runtime.h"

namespace {

using namespace quorvane;
using runtime::CaptureCallback;
using runtime::RenderCallback;
using runtime::Shared;

struct CaptureRig {
    explicit CaptureRig(std::uint32_t channels, std::uint32_t rate = 48000,
                        std::size_t capacity = 9600)
        : shared(std::make_shared<Shared>()) {
        auto [producer, consumer] = ring::make<float>(capacity);
        ring = std::move(consumer);
        callback.emplace(std::move(producer), shared, channels, rate);
    }
    template <class T>
    void feed(const std::vector<T>& samples, stream::SampleFormat format,
              std::uint64_t capture_ns = 1'000'000) {
        stream::InputData data;
        data.data = samples.data();
        data.len = samples.size();
        data.format = format;
        (*callback)(data, stream::InputInfo{capture_ns});
    }
    std::vector<float> drain() {
        std::vector<float> out(ring.occupancy());
        out.resize(ring.pop_slice(out));
        return out;
    }
    std::shared_ptr<Shared> shared;
    ring::Consumer<float> ring;
    std::optional<CaptureCallback> callback;
};

TEST(CaptureCallback, MixesConvertsAndSanitisesEveryFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    {
        CaptureRig rig(2);
        rig.feed(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f, nan, 0.2f, inf, 0.0f, 3.0f, 3.0f,
                                    -0.25f, -0.75f},
                 stream::SampleFormat::f32);
        EXPECT_EQ(rig.drain(), (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f, 1.0f, -0.5f}));
        EXPECT_EQ(rig.shared->input_peak.load(), 1.0f);  // NaN and inf frames count as 0
    }
    {
        CaptureRig rig(1);
        rig.feed(std::vector<std::int16_t>{-32768, 16384, 32767}, stream::SampleFormat::i16);
        EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}));
    }
    {
        CaptureRig rig(1);
        rig.feed(std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1 << 30},
                 stream::SampleFormat::i32);
        EXPECT_EQ(rig.drain(), (std::vector<float>{1.0f, -1.0f, 0.5f}));
    }
}

TEST(CaptureCallback, CountsAndPublishesTheEndOfTheLastPushedSample) {
    CaptureRig rig(2, 48000);
    std::vector<float> buffer(2 * 128, 0.5f);
    rig.feed(buffer, stream::SampleFormat::f32, 1'000'000'000);
    rig.feed(std::vector<float>(2 * 64, 0.25f), stream::SampleFormat::f32, 1'002'666'666);
    const Shared& s = *rig.shared;
    EXPECT_EQ(s.input_samples.load(), 192u);
    EXPECT_EQ(s.input_callbacks.load(), 2u);
    EXPECT_EQ(s.max_input_callback.load(), 128u);
    EXPECT_EQ(s.capture_pushed_total.load(), 192u);
    EXPECT_EQ(s.capture_sequence.load(), 4u);
    // 64 frames at 48 kHz after the second buffer's first frame: 1333333 ns, truncated.
    EXPECT_EQ(s.capture_end_ns.load(), 1'002'666'666u + 1'333'333u);
    EXPECT_FLOAT_EQ(s.input_mean_square.load(), 0.0625f);
    EXPECT_EQ(s.input_overruns.load(), 0u);
    EXPECT_EQ(s.suspend_generation.load(), 1u);
}

TEST(CaptureCallback, OverrunCountsOncePerCallbackAndAdvancesTheGeneration) {
    CaptureRig rig(1, 48000, 100);
    rig.feed(std::vector<float>(128, 0.1f), stream::SampleFormat::f32);
    const Shared& s = *rig.shared;
    EXPECT_EQ(s.input_overruns.load(), 1u);
    EXPECT_EQ(s.suspend_generation.load(), 2u);
    EXPECT_EQ(s.capture_pushed_total.load(), 100u);
    // The end time is that of the last pushed frame, not of the buffer.
    EXPECT_EQ(s.capture_end_ns.load(), 1'000'000ull + 100ull * 1'000'000'000ull / 48000ull);

    // A full ring: every push fails, no timestamp is published, one overrun.
    const auto sequence = s.capture_sequence.load();
    rig.feed(std::vector<float>(128, 0.1f), stream::SampleFormat::f32);
    EXPECT_EQ(s.capture_sequence.load(), sequence);
    EXPECT_EQ(s.input_overruns.load(), 2u);
    EXPECT_EQ(s.suspend_generation.load(), 3u);
}

TEST(CaptureCallback, SuspendedDiscardsWithoutCounting) {
    CaptureRig rig(1);
    rig.shared->suspended = true;
    rig.feed(std::vector<float>(128, 0.5f), stream::SampleFormat::f32);
    EXPECT_EQ(rig.shared->input_callbacks.load(), 0u);
    EXPECT_EQ(rig.shared->input_samples.load(), 0u);
    EXPECT_TRUE(rig.drain().empty());
}

struct RenderRig {
    explicit RenderRig(std::uint32_t channels = 2) : shared(std::make_shared<Shared>()) {
        auto [producer, consumer] = ring::make<float>(runtime::kOutputRingSamples);
        ring = std::move(producer);
        callback.emplace(std::move(consumer), shared, channels, 48000);
        this->channels = channels;
    }
    void queue(std::size_t n, float value) {
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(ring.push(value));
        }
    }
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * channels, -9.0f);
        stream::OutputData data;
        data.data = out.data();
        data.len = out.size();
        (*callback)(data, stream::OutputInfo{});
        return out;
    }
    std::shared_ptr<Shared> shared;
    ring::Producer<float> ring;
    std::optional<RenderCallback> callback;
    std::uint32_t channels = 2;
};

TEST(RenderCallback, PrimesAtTheReserveAndFadesIn) {
    {
        RenderRig rig;
        rig.queue(1439, 0.5f);
        const auto out = rig.render(128);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
        EXPECT_EQ(rig.ring.occupancy(), 0u);  // the first callback resets (generation 0 -> 1)
    }
    RenderRig rig(1);
    rig.render(16);  // the generation reset
    rig.queue(1439, 0.5f);
    auto out = rig.render(128);
    EXPECT_EQ(out[127], 0.0f);
    EXPECT_EQ(rig.ring.occupancy(), 1439u);  // silence consumes nothing
    rig.queue(1, 0.5f);
    out = rig.render(1000);
    float fade = 0.0f;
    const float step = static_cast<float>(1.0 / 960.0);
    for (std::size_t i = 0; i < 1000; ++i) {
        fade = std::min(fade + step, 1.0f);
        ASSERT_EQ(out[i], 0.5f * fade) << i;
    }
    EXPECT_EQ(out[0], 0.5f * step);
    EXPECT_EQ(out[999], 0.5f);
    EXPECT_EQ(rig.shared->queued.load(), 1440u);
}

TEST(RenderCallback, TrimsABacklogAboveTwiceTheReserve) {
    struct Case {
        std::size_t queued;
        bool trimmed;
    };
    for (const Case c : {Case{2880, false}, Case{2881, true}}) {
        RenderRig rig;
        rig.render(1);
        rig.queue(c.queued, 0.25f);
        rig.render(128);
        EXPECT_EQ(rig.shared->output_overruns.load(), c.trimmed ? 1u : 0u) << c.queued;
        EXPECT_EQ(rig.shared->queued.load(), c.trimmed ? 1440u : c.queued) << c.queued;
    }
}

// The limits follow the buffers the host delivers; with buffers of up to 480 frames they are
// the configured reserve and twice it.
TEST(BacklogLimits, FollowTheLargestBuffers) {
    struct Case {
        std::size_t configured, output, capture, reserve, trim_above;
    };
    for (const Case c : {Case{1440, 128, 128, 1440, 2880}, Case{1440, 480, 480, 1440, 2880},
                         Case{1440, 256, 441, 1440, 2880}, Case{1440, 1024, 1024, 1504, 4032},
                         Case{1440, 2048, 2048, 2528, 7104}, Case{3840, 1024, 1024, 3840, 7680},
                         Case{1440, 0, 0, 1440, 2880}}) {
        const auto limits = runtime::output_backlog_limits(c.configured, c.output, c.capture);
        EXPECT_EQ(limits.reserve, c.reserve) << c.output;
        EXPECT_EQ(limits.trim_above, c.trim_above) << c.output;
    }
    struct Resync {
        std::uint32_t rate;
        std::size_t largest, threshold;
    };
    for (const Resync c :
         {Resync{48000, 128, 4800}, Resync{48000, 1024, 4800}, Resync{48000, 2048, 5536},
          Resync{48000, 8192, 9599}, Resync{44100, 441, 4410}}) {
        const std::size_t wait = c.rate / 100 + c.rate / 50;
        EXPECT_EQ(runtime::capture_resync_threshold(c.rate, wait, c.largest), c.threshold)
            << c.largest;
    }
}

// One large cycle more than the reserve is absorbed at a quantum of 1024 frames (a threshold
// fixed at twice the configured reserve, 2880, would have trimmed it); the sized limit still
// trims.
TEST(RenderCallback, LargeCyclesWidenTheReserveAndTheTrimThreshold) {
    struct Case {
        std::size_t queued;
        bool trimmed;
    };
    for (const Case c : {Case{3500, false}, Case{4032, false}, Case{4033, true}}) {
        RenderRig rig(1);
        rig.shared->capture_rate = 48000;
        rig.shared->max_input_callback = 1024;
        rig.render(1024);
        rig.queue(c.queued, 0.25f);
        rig.render(1024);
        EXPECT_EQ(rig.shared->output_overruns.load(), c.trimmed ? 1u : 0u) << c.queued;
        EXPECT_EQ(rig.shared->queued.load(), c.trimmed ? 1504u : c.queued) << c.queued;
        EXPECT_EQ(rig.shared->output_reserve_in_effect.load(), 1504u);
    }
}

// The drift correction follows the backlog's average over a second against the level it
// settled at after priming: a deviation up to half a hop is left alone (on one clock the
// backlog swings that much with the cycle pattern), a larger one is read away at the rate rule
// of clamp(deviation / 96000, +-0.002). Windows of 48000 frames at 48 kHz.
TEST(BacklogDrift, StartsBeyondHalfAHopAndSettlesWithinAMillisecond) {
    struct Case {
        double deviation;  // of the second window's average from the first's
        double drift;      // read with during the third window
    };
    for (const Case c : {Case{0, 0.0}, Case{96, 0.0}, Case{-240, 0.0}, Case{241, 0.002},
                         Case{-300, -0.002}, Case{400, 0.002}, Case{-1000, -0.002}}) {
        runtime::BacklogDrift drift;
        for (int i = 0; i < 375; ++i) {  // one window of 128-frame callbacks at 1500 queued
            EXPECT_EQ(drift.update(1500, 128, 1920, 48000), 0.0);
        }
        const auto queued = static_cast<std::size_t>(1500 + c.deviation);
        double read_with = 0.0;
        for (int i = 0; i < 375; ++i) {
            read_with = drift.update(queued, 128, 1920, 48000);
        }
        EXPECT_DOUBLE_EQ(read_with, c.drift) << c.deviation;
    }
    // Once started it goes on below the starting threshold and ends within 48 samples.
    runtime::BacklogDrift drift;
    drift.update(1500, 48000, 1920, 48000);
    EXPECT_GT(drift.update(1800, 48000, 1920, 48000), 0.0);
    EXPECT_DOUBLE_EQ(drift.update(1600, 48000, 1920, 48000), 100 / 96000.0);
    EXPECT_EQ(drift.update(1540, 48000, 1920, 48000), 0.0);
    // The level after priming counts up to the highest level given: more is latency that a
    // burst left behind, and is taken back.
    drift.restart();
    drift.update(2500, 48000, 1920, 48000);
    EXPECT_EQ(drift.update(2500, 48000, 1920, 48000), 0.002);
}

TEST(RenderCallback, DriftFollowsALastingBacklog) {
    // 1000 output frames read 1000 x step input samples, once the backlog stayed away from its
    // level for a whole window.
    struct Case {
        long deviation;
        double step;
    };
    for (const Case c : {Case{0, 1.0}, Case{192, 1.0}, Case{400, 1.002}, Case{-400, 0.998}}) {
        RenderRig rig(1);
        const auto top_up = [&](std::size_t level) {
            rig.queue(level - std::min(level, rig.ring.occupancy()), 0.1f);
        };
        rig.render(1);
        top_up(1440);
        for (int i = 0; i < 48; ++i) {  // the first second: the level is 1440
            rig.render(1000);
            top_up(1440);
        }
        const auto level = static_cast<std::size_t>(1440 + c.deviation);
        for (int i = 0; i < 48; ++i) {
            top_up(level);
            rig.render(1000);
        }
        top_up(level);
        const double before = static_cast<double>(rig.ring.occupancy());
        rig.render(1000);
        const double consumed = before - static_cast<double>(rig.ring.occupancy());
        EXPECT_NEAR(consumed, 1000.0 * c.step, 1.0) << c.deviation;
        EXPECT_EQ(rig.shared->output_underruns.load(), 0u);
    }
}

// On one clock the backlog swings with the pattern in which capture buffers of 1024 frames,
// hops of 480 and playback buffers of 1024 meet, and priming lands anywhere in that swing.
// What the call hears must be what the worker made, sample for sample, with one fixed delay:
// reading faster or slower on each swing moved the time line by milliseconds.
TEST(RenderCallback, ASwingingBacklogOnOneClockIsPlayedSampleForSample) {
    for (std::size_t offset : {0u, 333u, 700u}) {
        RenderRig rig(1);
        rig.shared->capture_rate = 48000;
        rig.shared->max_input_callback = 1024;
        rig.render(1024);
        std::size_t made = 0;
        std::size_t captured = offset;  // the capture side's frames not yet made into hops
        const auto hops = [&] {
            captured += 1024;
            while (captured >= 480) {
                for (std::size_t i = 0; i < 480; ++i, ++made) {
                    ASSERT_TRUE(rig.ring.push(static_cast<float>(made % 1000 + 1) / 1000.0f));
                }
                captured -= 480;
            }
        };
        std::vector<float> heard;
        for (int cycle = 0; cycle < 47 * 6; ++cycle) {  // six seconds
            hops();
            const auto out = rig.render(1024);
            heard.insert(heard.end(), out.begin(), out.end());
        }
        EXPECT_EQ(rig.shared->output_underruns.load(), 0u) << offset;
        EXPECT_EQ(rig.shared->output_overruns.load(), 0u) << offset;
        // Past the fade-in, every sample is the one made a fixed number of samples earlier.
        const auto first = std::find_if(heard.begin(), heard.end(), [](float x) { return x != 0; });
        ASSERT_NE(first, heard.end());
        const auto start = static_cast<std::size_t>(first - heard.begin());
        std::size_t wrong = 0;
        for (std::size_t i = start + 960; i < heard.size(); ++i) {
            const float want = static_cast<float>((i - start) % 1000 + 1) / 1000.0f;
            wrong += std::fabs(heard[i] - want) > 1e-6f ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << offset;
    }
}

// A worker that stalls for three cycles and then catches up, at once or a few hops a cycle:
// the call hears a gap (the underrun), and after it the same time line as before, not one moved
// by the gap (what the reserve did not let the playback drop at once it drops later).
TEST(RenderCallback, AnUnderrunLeavesAGapNotAMovedTimeLine) {
    for (const std::size_t hops_per_cycle : {std::size_t{100}, std::size_t{3}}) {
        SCOPED_TRACE(hops_per_cycle);
        RenderRig rig(1);
        rig.shared->capture_rate = 48000;
        rig.shared->max_input_callback = 1024;
        rig.render(1024);
        std::size_t made = 0;
        std::size_t captured = 0;
        const auto value = [](std::size_t n) { return static_cast<float>(n % 1000 + 1) / 1000.0f; };
        std::vector<float> heard;
        for (int cycle = 0; cycle < 47 * 4; ++cycle) {
            captured += 1024;
            const bool stalled = cycle >= 100 && cycle < 103;
            for (std::size_t hops = 0; !stalled && captured >= 480 && hops < hops_per_cycle;
                 ++hops) {
                for (std::size_t i = 0; i < 480; ++i, ++made) {
                    ASSERT_TRUE(rig.ring.push(value(made)));
                }
                captured -= 480;
            }
            const auto out = rig.render(1024);
            heard.insert(heard.end(), out.begin(), out.end());
        }
        EXPECT_GE(rig.shared->output_underruns.load(), 1u);
        const auto first =
            std::find_if(heard.begin(), heard.end(), [](float x) { return x != 0; });
        ASSERT_NE(first, heard.end());
        const auto start = static_cast<std::size_t>(first - heard.begin());
        // The last second, long after the gap and its fade-in: the lag of the start.
        std::size_t wrong = 0;
        for (std::size_t i = heard.size() - 48000; i < heard.size(); ++i) {
            wrong += std::fabs(heard[i] - value(i - start)) > 1e-6f ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Cycles the device went on without the engine, on the capture side (what the source captured
// then never arrived), on the playback side (the sink played silence for them) or on both (the
// whole process was late). Capture, hops and playback on one device clock, in stereo on both
// sides: after the gap and its fade-in, what the call hears on every channel is what was said a
// fixed time earlier, the time of the start, and the gap itself is heard as a gap. A capture
// gap longer than the ring holds overruns it: the engine drops what it holds and starts afresh,
// so the time line after it is the one of a fresh start.
TEST(RuntimeCallbacks, CyclesTheDeviceWentOnWithoutKeepTheTimeLine) {
    struct Case {
        const char* name;
        std::size_t cycle;  // frames
        bool capture_lost;
        bool playback_missed;
        int cycles;  // how many in a row
        std::uint64_t overruns;
    };
    for (const Case c : {Case{"capture, 256", 256, true, false, 1, 0},
                         Case{"playback, 256", 256, false, true, 1, 0},
                         Case{"both, 256", 256, true, true, 1, 0},
                         Case{"capture, 1024", 1024, true, false, 2, 0},
                         Case{"playback, 1024", 1024, false, true, 1, 0},
                         Case{"both, 1024 x3", 1024, true, true, 3, 0},
                         Case{"capture, longer than the ring", 1024, true, false, 10, 1}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint32_t kChannels = 2;
        // Values that repeat only after more than any lag here.
        constexpr std::size_t kPeriod = 8191;
        const auto value = [](std::size_t n) {
            return static_cast<float>(n % kPeriod + 1) / static_cast<float>(kPeriod);
        };
        CaptureRig capture(kChannels);
        RenderRig render(kChannels);
        render.shared = capture.shared;  // one engine: the playback reads the capture's figures
        {
            auto [producer, consumer] = ring::make<float>(runtime::kOutputRingSamples);
            render.ring = std::move(producer);
            render.callback.emplace(std::move(consumer), capture.shared, kChannels, 48000);
        }
        capture.shared->capture_rate = 48000;
        // The channels differ and only their mix is the value: a capture that read one channel
        // would say something else.
        std::vector<float> said(c.cycle * kChannels);
        std::vector<std::vector<float>> heard(kChannels);
        std::uint64_t lost = 0, missed = 0;
        std::uint64_t generation = capture.shared->suspend_generation.load();
        const int fault_at = 47 * 3 * 1024 / static_cast<int>(c.cycle);
        const int cycles = fault_at * 2;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const bool fault = cycle >= fault_at && cycle < fault_at + c.cycles;
            const std::size_t at = static_cast<std::size_t>(cycle) * c.cycle;
            if (fault && c.capture_lost) {
                lost += c.cycle;
            } else {
                for (std::size_t i = 0; i < c.cycle; ++i) {
                    said[i * kChannels] = 1.5f * value(at + i);
                    said[i * kChannels + 1] = 0.5f * value(at + i);
                }
                stream::InputData data;
                data.data = said.data();
                data.len = said.size();
                (*capture.callback)(data, stream::InputInfo{1'000'000, lost});
                lost = 0;
            }
            // The worker: every whole hop, unchanged; a new generation drops what the capture
            // ring holds, as the inference worker does.
            if (const auto now = capture.shared->suspend_generation.load(); now != generation) {
                capture.ring.discard(capture.ring.occupancy());
                generation = now;
            }
            while (capture.ring.occupancy() >= 480) {
                std::array<float, 480> hop{};
                ASSERT_EQ(capture.ring.pop_slice(hop), hop.size());
                ASSERT_EQ(render.ring.push_slice(std::span<const float>(hop)), hop.size());
            }
            if (fault && c.playback_missed) {
                missed += c.cycle;
                for (auto& channel : heard) {
                    channel.insert(channel.end(), c.cycle, 0.0f);
                }
            } else {
                std::vector<float> out(c.cycle * kChannels, -9.0f);
                stream::OutputData data;
                data.data = out.data();
                data.len = out.size();
                (*render.callback)(data, stream::OutputInfo{0, missed});
                missed = 0;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    heard[i % kChannels].push_back(out[i]);
                }
            }
        }
        EXPECT_EQ(capture.shared->input_overruns.load(), c.overruns);
        EXPECT_EQ(capture.shared->output_overruns.load(), 0u);
        for (std::uint32_t channel = 0; channel < kChannels; ++channel) {
            SCOPED_TRACE(testing::Message() << "channel " << channel);
            const std::vector<float>& h = heard[channel];
            // The lag of a second, read off its first sample and then checked on all.
            const auto lag_at = [&](std::size_t from) {
                const auto said_at = static_cast<std::size_t>(std::lround(h[from] * kPeriod)) - 1;
                return (from + kPeriod - said_at % kPeriod) % kPeriod;
            };
            const auto wrong_in_second = [&](std::size_t from, std::size_t lag) {
                std::size_t wrong = 0;
                for (std::size_t i = from; i < from + 48000; ++i) {
                    wrong += std::fabs(h[i] - value(i - lag)) > 1e-6f ? 1 : 0;
                }
                return wrong;
            };
            const std::size_t before = static_cast<std::size_t>(fault_at) * c.cycle - 48000;
            const std::size_t lag = lag_at(before);
            ASSERT_EQ(wrong_in_second(before, lag), 0u);
            // After the gap: the same lag, or after an overrun the lag of a fresh start, which
            // is no longer than the first one.
            const std::size_t last = h.size() - 48000;
            const std::size_t lag_after = c.overruns == 0 ? lag : lag_at(last);
            EXPECT_LE(lag_after, lag);
            EXPECT_EQ(wrong_in_second(last, lag_after), 0u);
            // Where the capture lost cycles, the call hears silence of their length (less what
            // the playback's catching up took out of it, when it missed them too).
            if (c.capture_lost) {
                const std::size_t gap = static_cast<std::size_t>(fault_at) * c.cycle + lag;
                const auto silent = std::count(
                    h.begin() + static_cast<std::ptrdiff_t>(gap),
                    h.begin() + static_cast<std::ptrdiff_t>(gap + c.cycles * c.cycle), 0.0f);
                EXPECT_GE(static_cast<std::size_t>(silent), c.cycles * c.cycle - c.cycle / 8);
            }
        }
    }
}

// The corrected read keeps the top of the band: a tone near 20 kHz read 0.1 % or 0.2 % faster
// or slower comes out at its level (a straight line between samples loses 3-4 dB there) and
// as one pure tone at the read rate.
TEST(RenderCallback, DriftCorrectionKeepsHighTonesWhole) {
    struct Case {
        double frequency;
        long backlog;  // above (or below) the settled level while playing
        double step;
    };
    for (const Case c : {Case{15000, 400, 1.002}, Case{17000, -300, 0.998}, Case{18000, -400, 0.998},
                         Case{18000, 250, 1.002}}) {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz, step " + std::to_string(c.step));
        RenderRig rig(1);
        rig.render(1);
        const double omega = 2.0 * M_PI * c.frequency / 48000.0;
        std::size_t written = 0;
        const auto fill_to = [&](std::size_t level) {
            while (rig.ring.occupancy() < level) {
                ASSERT_TRUE(rig.ring.push(
                    static_cast<float>(0.5 * std::sin(omega * static_cast<double>(written++)))));
            }
        };
        fill_to(1440);
        for (int k = 0; k < 375; ++k) {  // a second at the level the correction settles on
            rig.render(128);
            fill_to(1440);
        }
        std::vector<float> out;
        for (int k = 0; k < 375 + 120; ++k) {  // a second away from it, then the corrected read
            const auto block = rig.render(128);
            if (k >= 375) {
                out.insert(out.end(), block.begin(), block.end());
            }
            fill_to(static_cast<std::size_t>(1440 + c.backlog));
        }
        // After the 20 ms fade-in: the level, and what is left once the best-fitting tone at
        // the read rate is taken out (a least-squares fit of its sine and cosine).
        const double read_omega = omega * c.step;
        double power = 0.0, cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
        const std::size_t from = 2000;
        for (std::size_t i = from; i < out.size(); ++i) {
            const double y = out[i];
            const double co = std::cos(read_omega * static_cast<double>(i));
            const double si = std::sin(read_omega * static_cast<double>(i));
            power += y * y;
            cc += co * co;
            ss += si * si;
            cs += co * si;
            yc += y * co;
            ys += y * si;
        }
        const double det = cc * ss - cs * cs;
        const double a = (yc * ss - ys * cs) / det;
        const double b = (ys * cc - yc * cs) / det;
        double residual = 0.0;
        for (std::size_t i = from; i < out.size(); ++i) {
            const double fit = a * std::cos(read_omega * static_cast<double>(i)) +
                               b * std::sin(read_omega * static_cast<double>(i));
            residual += (out[i] - fit) * (out[i] - fit);
        }
        const double n = static_cast<double>(out.size() - from);
        EXPECT_NEAR(10.0 * std::log10(power / n / 0.125), 0.0, 0.05);
        EXPECT_LT(10.0 * std::log10(residual / power), -60.0);
        EXPECT_EQ(rig.shared->output_underruns.load(), 0u);
    }
}

TEST(RenderCallback, UnderrunRePrimesAndSuspensionSilencesAndDrains) {
    RenderRig rig(1);
    rig.render(1);
    rig.queue(1440, 0.5f);
    rig.render(1500);
    EXPECT_EQ(rig.shared->output_underruns.load(), 1u);
    auto out = rig.render(8);
    EXPECT_EQ(out[0], 0.0f);  // unprimed: silence until the reserve is back

    rig.queue(3000, 0.5f);
    rig.shared->suspended = true;
    out = rig.render(64);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(rig.ring.occupancy(), 0u);

    // A generation change drops what is queued.
    rig.shared->suspended = false;
    rig.queue(2000, 0.5f);
    rig.shared->suspend_generation.fetch_add(1);
    rig.render(4);
    EXPECT_EQ(rig.ring.occupancy(), 0u);
}

TEST(ErrorSlot, KeepsTheFirstMessageCutAtACharacterBoundary) {
    {
        runtime::ErrorSlot slot;
        EXPECT_FALSE(slot.read());
        EXPECT_TRUE(slot.fill(std::string(600, 'a')));
        EXPECT_EQ(*slot.read(), std::string(512, 'a'));
        EXPECT_FALSE(slot.fill("second"));
        EXPECT_EQ(slot.read()->size(), 512u);
    }
    {
        // A four-byte character across the 512th byte is left out whole.
        runtime::ErrorSlot slot;
        std::string text(510, 'b');
        text += "\xF0\x9F\x8E\xA4tail";
        slot.fill(text);
        EXPECT_EQ(*slot.read(), std::string(510, 'b'));
    }
    {
        char area[8];
        runtime::ErrorWriter writer(area, sizeof area);
        writer.write("abcdef");
        writer.write("ghij");  // cut: "gh" stored, then nothing more
        writer.write("k");
        EXPECT_EQ(std::string(area, writer.written()), "abcdefgh");
        EXPECT_TRUE(writer.truncated());
    }
}

TEST(StreamErrorCallback, RecordsOncePerStreamAndMarksTheFirst) {
    auto shared = std::make_shared<Shared>();
    shared->monitor->state() = monitor::Monitor::kActive;
    runtime::StreamErrorCallback capture(shared, runtime::FailedStream::capture);
    runtime::StreamErrorCallback output(shared, runtime::FailedStream::output);
    capture(stream::Error::device_not_available());
    output(stream::Error::other("output went away"));
    capture(stream::Error::other("later"));
    EXPECT_EQ(*shared->capture_error.read(), stream::kDeviceNotAvailableText);
    EXPECT_EQ(*shared->output_error.read(), "output went away");
    EXPECT_EQ(shared->first_failed_stream.load(), 1u);
    EXPECT_TRUE(shared->failed.load());
    EXPECT_FALSE(shared->monitor->active());
}

TEST(RecordFault, KeepsTheFirstMessageOf512Scalars) {
    Shared shared;
    runtime::ReportCell report;
    std::string long_text;
    for (int i = 0; i < 600; ++i) {
        long_text += "\xC3\xA9";  // two bytes, one scalar
    }
    runtime::record_fault(shared, report, long_text);
    runtime::record_fault(shared, report, "second");
    ASSERT_TRUE(report.report.error);
    EXPECT_EQ(report.report.error->size(), 1024u);
    EXPECT_TRUE(shared.failed.load());
}

TEST(SampleRing, BulkAndSingleOperationsKeepOrderAndBounds) {
    auto [producer, consumer] = ring::make<float>(5);
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(producer.push_slice(values), 5u);
    EXPECT_FALSE(producer.push(8));
    float x = 0;
    ASSERT_TRUE(consumer.pop(x));
    EXPECT_EQ(x, 1);
    EXPECT_TRUE(producer.push(6));
    EXPECT_EQ(consumer.discard(2), 2u);
    std::vector<float> rest(10);
    rest.resize(consumer.pop_slice(rest));
    EXPECT_EQ(rest, (std::vector<float>{4, 5, 6}));
    EXPECT_FALSE(consumer.pop(x));
    EXPECT_EQ(producer.occupancy(), 0u);
}

// Slices that start at every position of the slots, so that each length crosses the wrap at
// every point: the values come out whole and in order, and a full ring takes none.
TEST(SampleRing, SlicesAcrossTheWrapKeepOrder) {
    constexpr std::size_t kCapacity = 7;
    for (std::size_t offset = 0; offset < kCapacity; ++offset) {
        for (std::size_t length = 1; length <= kCapacity; ++length) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
            auto [producer, consumer] = ring::make<float>(kCapacity);
            for (std::size_t i = 0; i < offset; ++i) {
                ASSERT_TRUE(producer.push(-1.0f));
            }
            ASSERT_EQ(consumer.discard(offset), offset);
            std::vector<float> in(length + 2);
            for (std::size_t i = 0; i < in.size(); ++i) {
                in[i] = static_cast<float>(i + 1);
            }
            ASSERT_EQ(producer.push_slice(std::span<const float>(in.data(), length)), length);
            const std::size_t second = std::min(in.size(), kCapacity - length);
            EXPECT_EQ(producer.push_slice(in), second);
            std::vector<float> out(kCapacity + 1, 0.0f);
            out.resize(consumer.pop_slice(out));
            std::vector<float> expected(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
            expected.insert(expected.end(), in.begin(),
                            in.begin() + static_cast<std::ptrdiff_t>(second));
            EXPECT_EQ(out, expected);
            EXPECT_EQ(producer.push_slice(std::span<const float>(in.data(), 0)), 0u);
            EXPECT_EQ(consumer.occupancy(), 0u);
        }
    }
}

}  // namespace
