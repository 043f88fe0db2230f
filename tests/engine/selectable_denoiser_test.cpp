/*
 * Checks how SelectableDenoiser moves between DpdfNet models 0 and 1. Each hop of its output is
 * compared with separate instances of each model fed the same input. A request starts a warm-up in
 * which the new model runs unheard for 100 hops of 480 samples. A linear crossfade over 9600
 * samples (20 hops) follows, after which only the new model is heard. A second request during a
 * transition is ignored, cancel_transition returns to the old model with its counters cleared, and
 * reset_models restarts both models, so the references must be reset with them to stay in step.
 */
#include "selectable_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

using quorvane::dpdfnet::DpdfNet;
using quorvane::selectable_denoiser::SelectableDenoiser;

namespace {

using Hop = std::array<float, 480>;

// A denoiser switching between the two real models, next to one more instance of each model fed
// the same hops: the references for what either model alone gives.
struct Fixture {
    SelectableDenoiser denoiser;
    std::array<DpdfNet, 2> reference;
    std::mt19937 rng{11};
    std::normal_distribution<float> noise{0.0f, 0.05f};
    int hop_index = 0;

    static Fixture make(int active) {
        auto d = SelectableDenoiser::create(active);
        EXPECT_TRUE(d.ok()) << d.error();
        auto r0 = DpdfNet::create(0);
        auto r1 = DpdfNet::create(1);
        EXPECT_TRUE(r0.ok() && r1.ok());
        // Aggregate initialisation sets only the denoiser and the two references. The generator,
        // noise and hop counter keep their default initialisers, so every fixture feeds the same
        // input sequence.
        return Fixture{std::move(*d), {std::move(*r0), std::move(*r1)}};
    }

    // Runs one hop of noise plus a tone; returns the denoiser's output and both references.
    void step(Hop& out, Hop& ref0, Hop& ref1) {
        Hop in;
        for (size_t i = 0; i < in.size(); ++i) {
            // Time carries on from hop to hop through hop_index, so the 300 Hz tone stays
            // continuous across hops; hop 1 starts at t = 480 / 48000 = 0.01 s.
            const float t = static_cast<float>(hop_index * 480 + static_cast<int>(i)) / 48000.0f;
            in[i] = noise(rng) + 0.3f * std::sin(2.0f * 3.14159265f * 300.0f * t);
        }
        ++hop_index;
        // All three instances get the identical input once per step, so the denoiser's internal
        // models and the references advance together.
        ASSERT_TRUE(denoiser.process(in.data(), 480, out.data(), 480).ok());
        ASSERT_TRUE(reference[0].process(in.data(), 480, ref0.data(), 480).ok());
        ASSERT_TRUE(reference[1].process(in.data(), 480, ref1.data(), 480).ok());
    }
};

void expect_hop_eq(const Hop& got, const Hop& want, int hop) {
    for (size_t i = 0; i < got.size(); ++i) {
        // Exact equality: while one model alone is heard, the output must be that model's output
        // unchanged, not a near mix.
        ASSERT_EQ(got[i], want[i]) << "hop " << hop << " sample " << i;
    }
}

}  // namespace

TEST(SelectableDenoiser, SwitchWarmsUpUnheardThenCrossfades) {
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(from);
        const int to = 1 - from;
        Fixture f = Fixture::make(from);
        Hop out, ref[2];
        for (int h = 0; h < 5; ++h) {  // steady: only the active model is heard
            f.step(out, ref[0], ref[1]);
            expect_hop_eq(out, ref[from], h);
        }
        f.denoiser.request(to);
        f.reference[to].reset();  // the requested model has not run yet: both start fresh
        EXPECT_TRUE(f.denoiser.transitioning());
        f.denoiser.request(from);  // ignored while a transition runs
        EXPECT_EQ(f.denoiser.requested(), to);

        int transition_hops = 0;
        // These are the 100 warm-up hops: the requested model runs, but the output still equals
        // the old model bit for bit.
        for (int h = 0; h < 100; ++h, ++transition_hops) {
            f.step(out, ref[0], ref[1]);
            expect_hop_eq(out, ref[from], h);
        }
        EXPECT_EQ(f.denoiser.warmup_hops(), 0u);
        EXPECT_EQ(f.denoiser.active(), from);

        uint64_t position = 0;
        for (int h = 0; h < 20; ++h, ++transition_hops) {
            EXPECT_TRUE(f.denoiser.transitioning()) << h;
            f.step(out, ref[0], ref[1]);
            for (size_t i = 0; i < out.size(); ++i) {
                ++position;
                // The weight grows by 1/9600 per sample: 0.05 after the first hop of 480 samples,
                // 0.5 after ten hops, and exactly 1 at the end of hop 20.
                const float w = std::min(static_cast<float>(position) / 9600.0f, 1.0f);
                const float want = ref[from][i] + w * (ref[to][i] - ref[from][i]);
                ASSERT_NEAR(out[i], want, 1e-7f) << "crossfade hop " << h << " sample " << i;
            }
        }
        EXPECT_EQ(transition_hops, 120);
        EXPECT_FALSE(f.denoiser.transitioning());
        EXPECT_EQ(f.denoiser.active(), to);
        f.step(out, ref[0], ref[1]);
        expect_hop_eq(out, ref[to], 0);
    }
}

TEST(SelectableDenoiser, CancelKeepsTheOldModel) {
    // Hop 110 lies ten hops into the 20-hop crossfade that follows the 100 warm-up hops.
    for (int cancel_after : {1, 50, 110}) {  // during warm-up and during the crossfade
        SCOPED_TRACE(cancel_after);
        Fixture f = Fixture::make(0);
        Hop out, ref[2];
        f.denoiser.request(1);
        for (int h = 0; h < cancel_after; ++h) {
            f.step(out, ref[0], ref[1]);
        }
        f.denoiser.cancel_transition();
        EXPECT_FALSE(f.denoiser.transitioning());
        EXPECT_EQ(f.denoiser.active(), 0);
        EXPECT_EQ(f.denoiser.warmup_hops(), 0u);
        EXPECT_EQ(f.denoiser.crossfade_position(), 0u);
        for (int h = 0; h < 3; ++h) {
            f.step(out, ref[0], ref[1]);
            expect_hop_eq(out, ref[0], h);
        }
    }
}

TEST(SelectableDenoiser, ResetRestartsBothModels) {
    Fixture f = Fixture::make(0);
    Hop out, ref[2];
    f.denoiser.request(1);
    for (int h = 0; h < 10; ++h) {
        f.step(out, ref[0], ref[1]);
    }
    f.denoiser.cancel_transition();
    f.denoiser.reset_models();
    f.reference[0].reset();
    f.reference[1].reset();
    f.denoiser.request(1);
    // These 101 hops are the 100 warm-up hops plus the first crossfade hop, whose weight runs from
    // 1/9600 to 480/9600.
    for (int h = 0; h < 101; ++h) {
        f.step(out, ref[0], ref[1]);
    }
    // Warm-up over; the first crossfade hop mixes in model 1, in step with its reset reference.
    for (size_t i = 0; i < out.size(); ++i) {
        const float w = static_cast<float>(i + 1) / 9600.0f;
        ASSERT_NEAR(out[i], ref[0][i] + w * (ref[1][i] - ref[0][i]), 1e-7f) << i;
    }
}
