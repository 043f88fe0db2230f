// The echo stage against a real canceller and a render reference written the way the speaker
// route writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <optional>
#include <vector>

#include "aec_bridge.h"
#include "echo.h"
#include "reference.h"
#include "sim/scoped_host.h"

namespace quorvane::echo {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::size_t kDelay = 430;  // the canceller's pass-through lag

// A speech-like far end: band-limited noise in syllable-length bursts.
std::vector<float> far_end(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> out(n);
    float lp = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        lp = 0.7f * lp + 0.3f * white(rng);
        const double envelope = 0.55 + 0.45 * std::sin(2.0 * M_PI * 3.0 * i / 48000.0);
        out[i] = static_cast<float>(0.25 * envelope) * lp;
    }
    return out;
}

// What the microphone hears of the render: a short room response, 30 ms late.
std::vector<float> room_echo(const std::vector<float>& render) {
    const struct {
        std::size_t delay;
        float gain;
    } taps[] = {{1440, 0.5f}, {1590, 0.25f}, {1970, -0.12f}, {2600, 0.06f}};
    std::vector<float> out(render.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& t : taps) {
            if (i >= t.delay)
                out[i] += t.gain * render[i - t.delay];
        }
    }
    return out;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i)
        e += static_cast<double>(v[i]) * v[i];
    return e;
}

class EchoStageTest : public ::testing::Test {
  protected:
    std::shared_ptr<reference::ReferenceBus> bus = std::make_shared<reference::ReferenceBus>();

    EchoStage make_stage() {
        auto stage = EchoStage::create(bus);
        EXPECT_TRUE(stage.ok());
        return std::move(stage.value());
    }

    static std::uint64_t hop_time(std::size_t k) { return 1'000'000'000 + (k + 1) * 10 * kMs; }

    // Runs hops of capture through the stage; when a writer is given, the render hop of the same
    // time is written first. Returns the output.
    std::vector<float> run(EchoStage& stage, reference::RenderWriter* writer,
                           const std::vector<float>& render, const std::vector<float>& capture,
                           bool echo_active, bool with_time = true, std::size_t first_hop = 0,
                           std::size_t hops = SIZE_MAX) {
        hops = std::min(hops, capture.size() / kHop - first_hop);
        std::vector<float> out(hops * kHop);
        for (std::size_t h = 0; h < hops; ++h) {
            const std::size_t k = first_hop + h;
            if (writer != nullptr) {
                reference::push_render(writer, &render[k * kHop], kHop, hop_time(k));
            }
            const auto result = stage.process(&capture[k * kHop], &out[h * kHop], echo_active,
                                              with_time ? hop_time(k) : 0);
            EXPECT_TRUE(result.ok()) << result.error();
        }
        return out;
    }
};

TEST_F(EchoStageTest, CancelsTheEchoOfTheRender) {
    const std::size_t n = 4 * 48000;
    const auto render = far_end(n, 1);
    const auto capture = room_echo(render);
    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    EchoStage stage = make_stage();
    const auto out = run(stage, claimed->writer.get(), render, capture, true);

    EXPECT_TRUE(stage.engaged());
    EXPECT_EQ(stage.reset_count(), 2u);  // the switch to active, then the first alignment
    EXPECT_EQ(stage.valid_hops(), n / kHop);
    EXPECT_EQ(stage.missing_hops(), 0u);
    EXPECT_EQ(stage.last_status().overruns + stage.last_status().underruns, 0u);
    EXPECT_DOUBLE_EQ(stage.last_status().delta_ms, 0.0);

    // From two seconds on, compared with the same stretch of the (delayed) capture.
    const std::size_t from = 2 * 48000;
    const double reduction_db =
        10.0 * std::log10(energy(capture, from - kDelay, n - kDelay) / energy(out, from, n));
    EXPECT_GE(reduction_db, 8.0);

    stage.update_statistics();
    EXPECT_TRUE(stage.erle_db().has_value());
}

TEST_F(EchoStageTest, WithoutAUsableReferenceTheDryPathKeepsTheLatency) {
    enum class Case { Unclaimed, NoCaptureTime, Stale };
    for (Case c : {Case::Unclaimed, Case::NoCaptureTime, Case::Stale}) {
        SCOPED_TRACE(static_cast<int>(c));
        // Staleness is judged on host time: run that case on a virtual clock.
        sim::SimHost::Options virtual_clock;
        virtual_clock.virtual_time = true;
        std::optional<sim::ScopedHost> host;
        if (c == Case::Stale) {
            host.emplace(virtual_clock);
        }
        bus = std::make_shared<reference::ReferenceBus>();
        const std::size_t hops = 20;
        const auto render = far_end(hops * kHop, 2);
        const auto capture = far_end(hops * kHop, 3);
        reference::RenderClaimed claimed;
        if (c != Case::Unclaimed) {
            claimed = std::move(reference::claim_render(bus, 48000).value());
        }
        EchoStage stage = make_stage();
        if (c == Case::Stale) {
            // The render stream stopped 250 ms ago, after the stage had been following it.
            (void)run(stage, claimed.writer.get(), render, capture, true, true, 0, 5);
            EXPECT_TRUE(stage.engaged());
            (*host)->advance(std::chrono::milliseconds(250));
        } else {
            (void)run(stage, nullptr, render, capture, true, true, 0, 5);
        }
        const std::uint64_t missing_before = stage.missing_hops();
        const auto out = run(stage, c == Case::NoCaptureTime ? claimed.writer.get() : nullptr,
                             render, capture, true, c != Case::NoCaptureTime, 5);

        EXPECT_FALSE(stage.engaged());
        EXPECT_EQ(stage.missing_hops() - missing_before, hops - 5);
        EXPECT_EQ(stage.last_status().underruns + stage.last_status().overruns, 0u);
        EXPECT_FLOAT_EQ(stage.mix(), 0.0f);
        // Exactly the capture, 430 samples late; after a stop the fade-out runs its course first.
        const std::size_t check_from = c == Case::Stale ? kHop * 2 : 0;
        for (std::size_t i = check_from; i < out.size(); ++i) {
            ASSERT_EQ(out[i], capture[5 * kHop + i - kDelay]) << i;
        }
    }
}

TEST_F(EchoStageTest, SwitchingCancellationFadesInAndCutsOut) {
    const std::size_t n = 2 * 48000;
    const auto render = far_end(n, 4);
    const auto capture = room_echo(render);
    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    EchoStage stage = make_stage();
    auto* writer = claimed->writer.get();

    (void)run(stage, writer, render, capture, false, true, 0, 50);
    EXPECT_FLOAT_EQ(stage.mix(), 0.0f);
    EXPECT_EQ(stage.reset_count(), 1u);  // the first alignment
    EXPECT_EQ(stage.valid_hops(), 0u);

    // On: the switch empties the delay line, and the canceller's output takes over within the
    // stage's own delay, as soon as it has any.
    const float first_hop_mix = static_cast<float>(kHop - kDelay) / kDelay;
    (void)run(stage, writer, render, capture, true, true, 50, 1);
    EXPECT_NEAR(stage.mix(), first_hop_mix, 1e-4);
    EXPECT_EQ(stage.reset_count(), 3u);
    (void)run(stage, writer, render, capture, true, true, 51, 1);
    EXPECT_FLOAT_EQ(stage.mix(), 1.0f);
    (void)run(stage, writer, render, capture, true, true, 52, 100);

    // Off: the very next hop is the dry signal, without a fade (the reset empties the delay line).
    const auto off = run(stage, writer, render, capture, false, true, 152, 1);
    EXPECT_FALSE(stage.engaged());
    for (std::size_t i = 0; i < kHop; ++i) {
        ASSERT_EQ(off[i], i < kDelay ? 0.0f : capture[152 * kHop + i - kDelay]) << i;
    }

    // A resynchronisation while engaged restarts the canceller: until its output comes through,
    // the hop goes on with the dry path (never with the silence the canceller starts with).
    (void)run(stage, writer, render, capture, true, true, 153, 10);
    EXPECT_FLOAT_EQ(stage.mix(), 1.0f);
    const std::uint64_t resets = stage.reset_count();
    bus->epoch.fetch_add(1);
    const auto resynced = run(stage, writer, render, capture, true, true, 163, 1);
    EXPECT_EQ(stage.reset_count(), resets + 1);
    EXPECT_NEAR(stage.mix(), first_hop_mix, 1e-4);
    for (std::size_t i = 0; i < kDelay; ++i) {
        ASSERT_EQ(resynced[i], capture[163 * kHop + i - kDelay]) << i;
    }
    (void)run(stage, writer, render, capture, true, true, 164, 1);
    EXPECT_FLOAT_EQ(stage.mix(), 1.0f);
}

// A far end that plays while its echo stays out of the microphone (headphones): the canceller
// passes the capture through, and the dry path must be exactly as late, or the fade between
// them combs (a one-sample offset halves the power of white noise halfway through the fade).
TEST_F(EchoStageTest, EngagingFadeKeepsDryAndCancelledPathsInStep) {
    const std::size_t hops = 12;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> white(-0.3f, 0.3f);
    std::vector<float> capture(hops * kHop);
    for (auto& v : capture)
        v = white(rng);
    auto render = far_end(capture.size(), 22);
    for (auto& v : render)
        v *= 0.1f;
    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    EchoStage stage = make_stage();
    const auto out = run(stage, claimed->writer.get(), render, capture, true);
    ASSERT_TRUE(stage.engaged());
    ASSERT_TRUE(stage.render_recent());
    ASSERT_EQ(stage.valid_hops(), hops);

    // Mid-fade (mix 0.25 .. 0.75) and after it, against the same stretch of the delayed capture.
    const struct { std::size_t from, to; } windows[] = {{540, 750}, {4 * kHop, hops * kHop}};
    for (const auto& w : windows) {
        SCOPED_TRACE(testing::Message() << "samples " << w.from << ".." << w.to);
        const double ratio_db = 10.0 * std::log10(energy(out, w.from, w.to) /
                                                  energy(capture, w.from - kDelay, w.to - kDelay));
        EXPECT_NEAR(ratio_db, 0.0, 0.7);
    }
}

// The canceller is not transparent: over a reference that carries nothing (digital silence, or
// a hiss far below anything that could be heard as echo) the output is the dry path, sample for
// sample what echo cancellation switched off gives. When the far end starts, the cancelled signal
// takes over before the first capture sample that came with it reaches the output; when it stops,
// the cancelled signal stays for a second, while its echo may still ring, and then gives way.
TEST_F(EchoStageTest, OverAQuietReferenceTheOutputIsTheDryPath) {
    const struct {
        const char* name;
        float level;  // of the quiet reference; 0 is digital silence
    } quiet_kinds[] = {{"digital silence", 0.0f}, {"hiss at -80 dBFS", 1e-4f}};
    constexpr std::size_t kQuietHops = 20;
    constexpr std::size_t kPlayingHops = 40;
    constexpr std::size_t kHops = kQuietHops + kPlayingHops + kRenderHoldHops + 30;
    for (const auto& q : quiet_kinds) {
        SCOPED_TRACE(q.name);
        bus = std::make_shared<reference::ReferenceBus>();
        std::mt19937 rng(31);
        std::normal_distribution<float> white(0.0f, 1.0f);
        const auto playing = far_end(kHops * kHop, 32);
        std::vector<float> render(kHops * kHop);
        for (std::size_t i = 0; i < render.size(); ++i) {
            const std::size_t hop = i / kHop;
            const bool plays = hop >= kQuietHops && hop < kQuietHops + kPlayingHops;
            render[i] = plays ? playing[i] : q.level * white(rng);
        }
        auto capture = room_echo(render);
        const auto near_end = far_end(capture.size(), 33);
        for (std::size_t i = 0; i < capture.size(); ++i)
            capture[i] += 0.5f * near_end[i];
        auto claimed = reference::claim_render(bus, 48000);
        ASSERT_TRUE(claimed.ok());
        EchoStage stage = make_stage();
        auto* writer = claimed->writer.get();

        const auto quiet = run(stage, writer, render, capture, true, true, 0, kQuietHops);
        EXPECT_TRUE(stage.engaged());
        EXPECT_EQ(stage.valid_hops(), kQuietHops);  // the canceller keeps running
        EXPECT_FALSE(stage.render_recent());
        for (std::size_t i = kDelay; i < quiet.size(); ++i) {
            ASSERT_EQ(quiet[i], capture[i - kDelay]) << i;
        }

        // The far end starts: cancelled from the capture sample that came with it on.
        (void)run(stage, writer, render, capture, true, true, kQuietHops, 1);
        EXPECT_TRUE(stage.render_recent());
        EXPECT_FLOAT_EQ(stage.mix(), 1.0f);
        (void)run(stage, writer, render, capture, true, true, kQuietHops + 1, kPlayingHops - 1);

        // It stops: the room's echo is still cancelled for a second, then the dry path returns.
        const std::size_t stop = kQuietHops + kPlayingHops;
        const auto after = run(stage, writer, render, capture, true, true, stop, kHops - stop);
        const std::size_t held = (kRenderHoldHops - 1) * kHop;
        EXPECT_FLOAT_EQ(stage.mix(), 0.0f);
        EXPECT_FALSE(stage.render_recent());
        for (std::size_t i = 0; i < held; ++i) {
            ASSERT_NE(after[i], capture[stop * kHop + i - kDelay]) << i;
        }
        for (std::size_t i = held + 960; i < after.size(); ++i) {
            ASSERT_EQ(after[i], capture[stop * kHop + i - kDelay]) << i;
        }
    }
}

// Samples beyond full scale (a loud microphone after the resampler, a loud speaker buffer) are
// clamped for the canceller instead of failing the hop; the dry path keeps them as they are.
TEST_F(EchoStageTest, SamplesBeyondFullScaleAreClampedForTheCanceller) {
    const std::size_t hops = 10;
    auto render = far_end(hops * kHop, 7);
    auto capture = room_echo(render);
    for (std::size_t i = 0; i < capture.size(); i += 37) {
        capture[i] = (i / 37) % 2 ? 1.5f : -3.0f;
        render[i] = (i / 37) % 2 ? -1.25f : 2.0f;
    }
    std::vector<float> clamped_capture = capture;
    std::vector<float> clamped_render = render;
    for (auto* v : {&clamped_capture, &clamped_render})
        for (float& x : *v)
            x = std::clamp(x, -1.0f, 1.0f);

    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    EchoStage stage = make_stage();
    const auto out = run(stage, claimed->writer.get(), render, capture, true);
    EXPECT_EQ(stage.valid_hops(), hops);

    auto other_bus = std::make_shared<reference::ReferenceBus>();
    auto other_claimed = reference::claim_render(other_bus, 48000);
    ASSERT_TRUE(other_claimed.ok());
    auto built = EchoStage::create(other_bus);
    ASSERT_TRUE(built.ok());
    const auto expected =
        run(*built, other_claimed->writer.get(), clamped_render, clamped_capture, true);
    // Once the fade-in is over the output is the canceller's alone.
    for (std::size_t i = 2 * kHop; i < out.size(); ++i) {
        ASSERT_EQ(out[i], expected[i]) << i;
    }

    // Echo off: the dry path passes the capture unchanged.
    const auto dry = run(stage, claimed->writer.get(), render, capture, false, true, 0, 2);
    for (std::size_t i = kDelay; i < dry.size(); ++i) {
        ASSERT_EQ(dry[i], capture[i - kDelay]) << i;
    }
}

TEST_F(EchoStageTest, RefusedFramesAreErrorsAndLeaveTheOutputAlone) {
    const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (float bad : bad_values) {
        SCOPED_TRACE(bad);
        bus = std::make_shared<reference::ReferenceBus>();
        const auto render = far_end(10 * kHop, 5);
        auto capture = room_echo(render);
        auto claimed = reference::claim_render(bus, 48000);
        ASSERT_TRUE(claimed.ok());
        EchoStage stage = make_stage();
        (void)run(stage, claimed->writer.get(), render, capture, true, true, 0, 5);
        capture[5 * kHop + 7] = bad;
        reference::push_render(claimed->writer.get(), &render[5 * kHop], kHop, hop_time(5));
        std::vector<float> out(kHop, 3.0f);
        const auto result = stage.process(&capture[5 * kHop], out.data(), true, hop_time(5));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "WebRTC AEC processing failed (-100)");
        EXPECT_EQ(out, std::vector<float>(kHop, 3.0f));
    }
}

// The bridge's calls, except that reset and the statistics fail while asked to.
struct FailingCanceller {
    static inline int reset_code = 0;
    static inline bool stats_fail = false;
    static int reset(WebrtcAec* aec) { return reset_code != 0 ? reset_code : tv_aec_reset(aec); }
    static int get_stats(WebrtcAec* aec, WebrtcAecStats* out) {
        return stats_fail ? WEBRTC_AEC_ERR_EXCEPTION : tv_aec_get_stats(aec, out);
    }
    static constexpr CancellerCalls calls{&reset, &tv_aec_process, &get_stats};

    FailingCanceller() { reset_code = 0, stats_fail = false; }
    ~FailingCanceller() { reset_code = 0, stats_fail = false; }
};

TEST_F(EchoStageTest, FailedCancellerResetsAreErrorsThatLeaveTheOutputAlone) {
    FailingCanceller failing;
    const std::size_t hops = 12;
    const auto render = far_end(hops * kHop, 8);
    const auto capture = room_echo(render);
    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    auto built = EchoStage::create(bus, FailingCanceller::calls);
    ASSERT_TRUE(built.ok());
    EchoStage& stage = *built;
    auto* writer = claimed->writer.get();
    const std::vector<float> untouched(kHop, 3.0f);
    auto failing_hop = [&](std::size_t k, bool echo_active, const char* text) {
        reference::push_render(writer, &render[k * kHop], kHop, hop_time(k));
        std::vector<float> out = untouched;
        const auto result = stage.process(&capture[k * kHop], out.data(), echo_active, hop_time(k));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text);
        EXPECT_EQ(out, untouched);
    };

    // Switching cancellation on: the failed reset changes nothing, so the next hop tries again.
    FailingCanceller::reset_code = -7;
    failing_hop(0, true, "WebRTC AEC reset failed (-7)");
    EXPECT_EQ(stage.reset_count(), 0u);
    EXPECT_EQ(stage.valid_hops() + stage.missing_hops(), 0u);
    FailingCanceller::reset_code = 0;
    (void)run(stage, writer, render, capture, true, true, 1, 5);
    EXPECT_EQ(stage.reset_count(), 2u);  // the switch, then the first alignment
    ASSERT_TRUE(stage.engaged());
    ASSERT_FLOAT_EQ(stage.mix(), 1.0f);

    // An explicit reset that fails keeps the stage as it was.
    FailingCanceller::reset_code = -8;
    const auto reset = stage.reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "WebRTC AEC reset failed (-8)");
    EXPECT_EQ(stage.reset_count(), 2u);
    EXPECT_TRUE(stage.engaged());
    EXPECT_FLOAT_EQ(stage.mix(), 1.0f);

    // A resynchronisation while engaged.
    FailingCanceller::reset_code = -9;
    bus->epoch.fetch_add(1);
    failing_hop(6, true, "WebRTC AEC reset failed (-9)");
    EXPECT_EQ(stage.reset_count(), 2u);
}

TEST_F(EchoStageTest, UnreadableStatisticsAreAbsent) {
    FailingCanceller failing;
    const auto render = far_end(2 * 48000, 9);
    const auto capture = room_echo(render);
    auto claimed = reference::claim_render(bus, 48000);
    ASSERT_TRUE(claimed.ok());
    auto built = EchoStage::create(bus, FailingCanceller::calls);
    ASSERT_TRUE(built.ok());
    (void)run(*built, claimed->writer.get(), render, capture, true);
    built->update_statistics();
    ASSERT_TRUE(built->erle_db().has_value());
    ASSERT_TRUE(built->estimated_delay_ms().has_value());
    FailingCanceller::stats_fail = true;
    built->update_statistics();
    EXPECT_FALSE(built->erle_db().has_value());
    EXPECT_FALSE(built->residual_likelihood().has_value());
    EXPECT_FALSE(built->estimated_delay_ms().has_value());
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

TEST_F(EchoStageTest, LagDiagnostics) {
    const struct {
        const char* value;
        bool enabled;
        bool silent_capture;
    } cases[] = {{"1", true, false},
                 {"1", true, true},
                 {"true", false, false},
                 {"01", false, false},
                 {nullptr, false, false}};
    const std::size_t hops = 201;
    const auto render = far_end(hops * kHop, 6);
    // The capture follows the render by 30 ms.
    std::vector<float> echo(render.size(), 0.0f);
    for (std::size_t i = 1440; i < echo.size(); ++i)
        echo[i] = 0.5f * render[i - 1440];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        ScopedEnv env("OPEN_TAVIK_ECHO_DIAGNOSTICS", c.value);
        bus = std::make_shared<reference::ReferenceBus>();
        auto claimed = reference::claim_render(bus, 48000);
        ASSERT_TRUE(claimed.ok());
        EchoStage stage = make_stage();
        EXPECT_EQ(stage.diagnostics_enabled(), c.enabled);
        const std::vector<float> silence(render.size(), 0.0f);
        const auto& capture = c.silent_capture ? silence : echo;
        (void)run(stage, claimed->writer.get(), render, capture, true, true, 0, 199);
        EXPECT_FALSE(stage.diagnostics_found());
        (void)run(stage, claimed->writer.get(), render, capture, true, true, 199, 1);
        const bool expect_found = c.enabled && !c.silent_capture;
        ASSERT_EQ(stage.diagnostics_found(), expect_found);
        if (expect_found) {
            EXPECT_EQ(stage.diag_lag_ms(), 30);
            EXPECT_GT(stage.diag_correlation(), 0.9f);
        }
    }
}

}  // namespace
}  // namespace quorvane::echo
