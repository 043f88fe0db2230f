// The echo canceller bridge: argument checks, statistics, reset and the algorithmic delay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "aec_bridge.h"

namespace {

// Every call to tv_aec_process in this file passes exactly this many samples per buffer, so index
// 479 in the cases below is the last sample of a frame.
constexpr std::size_t kFrame = 480;

// Lets the unique_ptr release the handle through tv_aec_destroy whenever a test leaves scope,
// including after a failed assertion.
struct AecDeleter {
    void operator()(WebrtcAec* aec) const { tv_aec_destroy(aec); }
};
using Aec = std::unique_ptr<WebrtcAec, AecDeleter>;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function that
// returns a value; a failed creation is recorded and the null handle is still returned.
Aec make_aec() {
    Aec aec(tv_aec_create());
    EXPECT_NE(aec, nullptr);
    return aec;
}

// The same seed always gives the same vector, with samples uniform in [-amplitude, amplitude], so
// every test input is repeatable.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& s : v)
        s = dist(rng);
    return v;
}

// The accepted delays run from 0 to 500 inclusive; 501, -1 and the lowest int32 must all be
// refused. The frame samples of 0.1 are within range, so only the delay decides the code.
TEST(EchoBridge, DelayRange) {
    const struct {
        std::int32_t delay_ms;
        int code;
    } cases[] = {{0, 0},
                 {250, 0},
                 {500, 0},
                 {501, WEBRTC_AEC_ERR_ARGUMENT},
                 {-1, WEBRTC_AEC_ERR_ARGUMENT},
                 {std::numeric_limits<std::int32_t>::min(), WEBRTC_AEC_ERR_ARGUMENT}};
    Aec aec = make_aec();
    std::vector<float> render(kFrame, 0.1f), capture(kFrame, 0.1f), out(kFrame);
    for (const auto& c : cases) {
        EXPECT_EQ(tv_aec_process(aec.get(), render.data(), capture.data(), out.data(), c.delay_ms),
                  c.code)
            << "delay " << c.delay_ms;
    }
}

// A fresh handle and fresh noise are used for each case, and exactly one sample is replaced. Plus
// or minus 1.0 is accepted, the next float above 1.0 is refused, and so are NaN and both
// infinities.
TEST(EchoBridge, SampleChecksRefuseTheWholeFrameBeforeTheLibrary) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float above = std::nextafter(1.0f, 2.0f);  // 1.0000001
    const struct {
        bool in_render;
        std::size_t index;
        float value;
        int code;
    } cases[] = {
        {true, 0, 1.0f, 0},
        {false, 479, -1.0f, 0},
        {true, 3, above, WEBRTC_AEC_ERR_ARGUMENT},
        {false, 479, above, WEBRTC_AEC_ERR_ARGUMENT},
        {false, 0, -above, WEBRTC_AEC_ERR_ARGUMENT},
        {true, 479, nan, WEBRTC_AEC_ERR_ARGUMENT},
        {false, 200, nan, WEBRTC_AEC_ERR_ARGUMENT},
        {true, 100, -inf, WEBRTC_AEC_ERR_ARGUMENT},
        {false, 1, inf, WEBRTC_AEC_ERR_ARGUMENT},
    };
    for (const auto& c : cases) {
        Aec aec = make_aec();
        std::vector<float> render = noise(kFrame, 1, 0.5f), capture = noise(kFrame, 2, 0.5f);
        (c.in_render ? render : capture)[c.index] = c.value;
        // The output is prefilled with 7.0, a value no accepted frame can produce, so any write on
        // a refused call shows up.
        std::vector<float> out(kFrame, 7.0f);
        const int code = tv_aec_process(aec.get(), render.data(), capture.data(), out.data(), 0);
        EXPECT_EQ(code, c.code) << "render " << c.in_render << " index " << c.index;
        if (c.code != 0) {
            // A refused frame must leave the output buffer exactly as it was.
            EXPECT_EQ(out, std::vector<float>(kFrame, 7.0f)) << "out was written";
        }
    }
}

TEST(EchoBridge, NullArgumentsAreRefused) {
    Aec aec = make_aec();
    std::vector<float> a(kFrame, 0.0f), out(kFrame);
    WebrtcAecStats stats{};
    EXPECT_EQ(tv_aec_process(nullptr, a.data(), a.data(), out.data(), 0), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_process(aec.get(), nullptr, a.data(), out.data(), 0), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_process(aec.get(), a.data(), nullptr, out.data(), 0), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_process(aec.get(), a.data(), a.data(), nullptr, 0), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_reset(nullptr), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_get_stats(nullptr, &stats), WEBRTC_AEC_ERR_ARGUMENT);
    EXPECT_EQ(tv_aec_get_stats(aec.get(), nullptr), WEBRTC_AEC_ERR_ARGUMENT);
    // This call must simply return; the test passes only if it does not crash.
    tv_aec_destroy(nullptr);
}

TEST(EchoBridge, StatisticsRightAfterCreationAreAbsent) {
    Aec aec = make_aec();
    // The fields are prefilled with ordinary values so the test can tell that the call overwrote
    // them with NaN and -1.
    WebrtcAecStats stats{1.0, 2.0, 3.0, 4};
    ASSERT_EQ(tv_aec_get_stats(aec.get(), &stats), 0);
    EXPECT_TRUE(std::isnan(stats.echo_return_loss));
    EXPECT_TRUE(std::isnan(stats.echo_return_loss_enhancement));
    EXPECT_TRUE(std::isnan(stats.residual_echo_likelihood));
    EXPECT_EQ(stats.delay_ms, -1);
}

// Runs frames of render and an attenuated, delayed copy as capture; returns all outputs.
std::vector<float> run(WebrtcAec* aec, const std::vector<float>& render, std::size_t frames) {
    // The capture is the render scaled by 0.4 and shifted by 960 samples, which is two frames; the
    // first 960 capture samples stay 0.
    std::vector<float> capture(render.size(), 0.0f);
    for (std::size_t i = 960; i < render.size(); ++i)
        capture[i] = 0.4f * render[i - 960];
    std::vector<float> out(frames * kFrame);
    // Frames are fed in order, so the render must hold at least frames * kFrame samples.
    for (std::size_t f = 0; f < frames; ++f) {
        EXPECT_EQ(
            tv_aec_process(aec, &render[f * kFrame], &capture[f * kFrame], &out[f * kFrame], 0), 0);
    }
    return out;
}

// The output after a reset must equal a new handle's output bit for bit, so the reset has to clear
// all adaptive and buffered state.
TEST(EchoBridge, ResetBehavesLikeAFreshHandle) {
    const std::size_t frames = 150;
    const std::vector<float> render = noise(frames * kFrame, 3, 0.3f);
    Aec used = make_aec();
    (void)run(used.get(), noise(frames * kFrame, 4, 0.5f), frames);
    ASSERT_EQ(tv_aec_reset(used.get()), 0);

    Aec fresh = make_aec();
    const std::vector<float> expected = run(fresh.get(), render, frames);
    const std::vector<float> after_reset = run(used.get(), render, frames);
    EXPECT_EQ(after_reset, expected);
}

// Runs capture through a fresh canceller against a silent render; returns the output.
std::vector<float> pass_through(const std::vector<float>& capture) {
    Aec aec = make_aec();
    const std::vector<float> render(kFrame, 0.0f);
    std::vector<float> out(capture.size());
    for (std::size_t f = 0; f < capture.size() / kFrame; ++f) {
        EXPECT_EQ(
            tv_aec_process(aec.get(), render.data(), &capture[f * kFrame], &out[f * kFrame], 0), 0);
    }
    return out;
}

// With a silent render the canceller passes the capture through, late by the delay the bridge
// reports: an impulse comes out with its largest tap exactly that many samples later, wherever
// it falls in the frame and in the band-split filters' three-sample cycle, and white noise
// correlates best at exactly that lag. (The band-split filters spread the impulse over a few
// taps, so a lag one sample off would still look close.)
TEST(EchoBridge, PassThroughIsLateByExactlyTheReportedDelay) {
    const std::size_t delay = tv_aec_algorithmic_delay_samples();
    const std::size_t frames = 30;
    // The offsets cover the start of a frame, each position in the three-sample cycle, the middle
    // of the frame and its last sample.
    for (std::size_t offset : {0u, 1u, 2u, 160u, 161u, 239u, 479u}) {
        SCOPED_TRACE(testing::Message() << "impulse at " << offset);
        std::vector<float> capture(frames * kFrame, 0.0f);
        // The impulse is placed in frame 10, well after the canceller has started.
        const std::size_t at = 10 * kFrame + offset;
        capture[at] = 0.5f;
        const std::vector<float> out = pass_through(capture);
        std::size_t peak = 0;
        for (std::size_t i = at; i < out.size(); ++i) {
            if (std::fabs(out[i]) > std::fabs(out[peak]))
                peak = i;
        }
        EXPECT_EQ(peak - at, delay);
        // With an impulse of 0.5, the peak must keep its sign and most of its amplitude.
        EXPECT_GT(out[peak], 0.4f);
    }

    const std::vector<float> capture = noise(60 * kFrame, 5, 0.3f);
    const std::vector<float> out = pass_through(capture);
    std::size_t best_lag = 0;
    double best = 0.0;
    // Lags 0 to 959 are tried. Summing from sample 4800 keeps i - lag at 3841 or more, so the
    // index never underflows.
    for (std::size_t lag = 0; lag < 2 * kFrame; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 10 * kFrame; i < out.size(); ++i)
            sum += static_cast<double>(out[i]) * capture[i - lag];
        // Because best starts at 0, only a positive correlation can be chosen as the lag.
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, delay);
}

}  // namespace
