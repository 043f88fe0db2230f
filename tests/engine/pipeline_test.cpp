/*
 * Tests for the audio pipeline built by `Pipeline::create`. A seeded voice-like signal is fed hop
 * by hop through `run`, and each output is compared with a plain delay line (`DryReference`) or
 * with a separately run denoiser. The tests follow the pipeline's own state as it changes: the
 * settle and wet fade when `enabled` is turned on, the fade back and bypass when it is turned off,
 * mute, reset, and failed hops. Voice isolation is supplied by stage builders that pass audio
 * through, fail on request, or fail to build. `FaultyIsolation` keeps its switches in static
 * members shared with the instance the pipeline builds, so `clear()` must run before and after its
 * test.
 */
#include "pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace quorvane;
using namespace quorvane::pipeline;
using options::PerformanceMode;
using options::ProcessingOptions;
using Hop = std::array<float, kHopSamples>;

// Only `enabled` and `muted` are set; every other option keeps its default, so the performance
// mode and the optional stages come from `ProcessingOptions` itself.
ProcessingOptions make_options(bool enabled, bool muted = false) {
    ProcessingOptions o;
    o.enabled = enabled;
    o.muted = muted;
    return o;
}

// A noisy voice-like test signal, cut into hops.
class Signal {
  public:
    explicit Signal(unsigned seed) : rng_(seed) {}
    // Each hop is a 180 Hz sine with peak 0.2, swept in level by a 3 Hz envelope between 0.2 and
    // 1.0 (0.6 ± 0.4), plus Gaussian noise with sd 0.03. A fixed seed makes two `Signal`s with the
    // same seed give identical hops.
    Hop next() {
        Hop hop;
        for (auto& v : hop) {
            // `n_` keeps counting across calls, so consecutive hops join with no phase jump; the
            // divisor assumes a 48 kHz rate.
            const double t = static_cast<double>(n_++) / 48000.0;
            v = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 180.0 * t) *
                                       (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t)) +
                                   noise_(rng_));
        }
        return hop;
    }

  private:
    std::mt19937 rng_;
    std::normal_distribution<float> noise_{0.0f, 0.03f};
    std::uint64_t n_ = 0;
};

// The chain's dry path as the test expects it: the stage input delayed by 2400 samples.
class DryReference {
  public:
    // The delay line starts with `kDryDelaySamples` zeros, so the first `kDryDelaySamples` outputs
    // are 0 and sample k of the input comes back as output sample k + `kDryDelaySamples`.
    Hop push(const Hop& in) {
        Hop out;
        for (std::size_t i = 0; i < kHopSamples; ++i) {
            line_.push_back(in[i]);
            // After the push, the newest sample sits at `size() - 1`, so stepping back
            // `kDryDelaySamples` from it gives the input from exactly that many samples earlier.
            out[i] = line_[line_.size() - 1 - kDryDelaySamples];
        }
        return out;
    }

  private:
    std::vector<float> line_ = std::vector<float>(kDryDelaySamples, 0.0f);
};

// Stand-in for the voice isolation stage (passes its input through), to exercise its slot.
class PassThroughIsolation : public VoiceIsolationStage {
  public:
    Result<void> process(std::span<const float, kHopSamples> input,
                         std::span<float, kHopSamples> output) override {
        std::copy(input.begin(), input.end(), output.begin());
        return {};
    }
    Result<void> reset() override { return {}; }
};

// The path argument is ignored; every call succeeds with a new pass-through stage.
Result<std::unique_ptr<VoiceIsolationStage>> pass_through(const std::string&) {
    return std::unique_ptr<VoiceIsolationStage>(std::make_unique<PassThroughIsolation>());
}

// A voice isolation stage whose reset and processing fail while asked to; counts the resets.
class FaultyIsolation : public VoiceIsolationStage {
  public:
    // These switches are static because the pipeline builds its own instance through `faulty`, and
    // the test can reach that instance only through shared state.
    static inline bool fail_reset = false;
    static inline bool fail_process = false;
    static inline bool output_nan = false;
    static inline int resets = 0;
    // Resets all four switches and the counter; call it at the start and end of any test that uses
    // this stage, or the state carries into the next test.
    static void clear() { fail_reset = fail_process = output_nan = false, resets = 0; }

    Result<void> process(std::span<const float, kHopSamples> input,
                         std::span<float, kHopSamples> output) override {
        if (fail_process) {
            return err("Voice isolation inference failed");
        }
        std::copy(input.begin(), input.end(), output.begin());
        if (output_nan) {
            // A single NaN at a fixed index is enough for the next stage's finiteness check to
            // reject the whole hop.
            output[17] = std::numeric_limits<float>::quiet_NaN();
        }
        return {};
    }
    Result<void> reset() override {
        // The count goes up before the failure check, so failed attempts count too.
        ++resets;
        if (fail_reset) {
            return err("session lost");
        }
        return {};
    }
};

Result<std::unique_ptr<VoiceIsolationStage>> faulty(const std::string&) {
    return std::unique_ptr<VoiceIsolationStage>(std::make_unique<FaultyIsolation>());
}

// This builder always fails, which checks that `Pipeline::create` returns the builder's error text
// unchanged.
Result<std::unique_ptr<VoiceIsolationStage>> unreadable(const std::string&) {
    return err("Cannot read enrollment WAV: no such file");
}

// A failed create leaves no `Pipeline` to return, so the reason is recorded with `ADD_FAILURE`
// first and the test binary then stops.
Pipeline build(const ProcessingOptions& o, VoiceIsolationBuilder vi = &pass_through) {
    auto p = Pipeline::create(o, vi);
    if (!p) {
        ADD_FAILURE() << p.error();
        std::abort();
    }
    return std::move(*p);
}

Hop run(Pipeline& p, const Hop& in, const ProcessingOptions& o) {
    Hop out;
    // The fill value is far outside any real output, so a sample the pipeline failed to write
    // would break the comparisons.
    out.fill(12345.0f);
    auto r = p.process(in, out, o);
    EXPECT_TRUE(r.ok()) << r.error();
    return out;
}

// Exact comparison with 0: any residue from a fade or a filter counts as sound.
bool silent(const Hop& h) {
    return std::all_of(h.begin(), h.end(), [](float v) { return v == 0.0f; });
}

// One row per configuration for `Pipeline::create`. An empty `error` means the build must succeed
// and the following fields are checked. `active_model` is the denoiser model expected to be both
// requested and active (0 for Quality and Auto, 1 for Efficient). `settle` is the expected settle
// length in samples, which grows with each optional stage.
struct BuildCase {
    const char* name;
    bool voice_isolation;
    PerformanceMode mode;
    const char* enrollment;
    bool room_reverb;
    VoiceIsolationBuilder builder;
    const char* error;  // empty: builds
    int active_model;
    std::uint64_t settle;
};

TEST(PipelineCreate, ChecksOptionsAndBuildsTheStagesAsked) {
    // The first four rows are refused in the order create checks them: the performance mode, then
    // the enrollment path, then the builder's own error. Auto is refused like Quality, even though
    // it starts on model 0.
    const BuildCase cases[] = {
        {"isolation needs efficient (quality)", true, PerformanceMode::Quality, "me.wav", false,
         &pass_through, "Voice isolation requires Efficient processing on this build", 0, 0},
        {"isolation needs efficient (auto)", true, PerformanceMode::Auto, "me.wav", false,
         &pass_through, "Voice isolation requires Efficient processing on this build", 0, 0},
        {"isolation needs an enrollment", true, PerformanceMode::Efficient, "", false,
         &pass_through, "Choose a clean voice recording before enabling voice isolation", 0, 0},
        {"isolation stage error is returned", true, PerformanceMode::Efficient, "me.wav", false,
         &unreadable, "Cannot read enrollment WAV: no such file", 0, 0},
        {"quality", false, PerformanceMode::Quality, "", false, nullptr, "", 0, 2400},
        {"auto starts on quality", false, PerformanceMode::Auto, "", false, nullptr, "", 0, 2400},
        {"efficient", false, PerformanceMode::Efficient, "", false, nullptr, "", 1, 2400},
        {"dereverb", false, PerformanceMode::Quality, "", true, nullptr, "", 0, 2944},
        {"isolation", true, PerformanceMode::Efficient, "me.wav", false, &pass_through, "", 1,
         5148},
        {"isolation and dereverb", true, PerformanceMode::Efficient, "me.wav", true, &pass_through,
         "", 1, 5692},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingOptions o;
        o.voice_isolation_enabled = c.voice_isolation;
        o.performance_mode = c.mode;
        o.enrollment_path = c.enrollment;
        o.room_reverb_enabled = c.room_reverb;
        auto p = Pipeline::create(o, c.builder);
        // A non-empty error string means this row expects a refusal.
        if (*c.error) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error(), c.error);
            continue;
        }
        ASSERT_TRUE(p.ok()) << p.error();
        // The requested model and the active model must agree right after the build; no switch may
        // be pending.
        EXPECT_EQ(p->denoiser().active(), c.active_model);
        EXPECT_EQ(p->denoiser().requested(), c.active_model);
        EXPECT_EQ(p->has_dereverb(), c.room_reverb);
        EXPECT_EQ(p->has_voice_isolation(), c.voice_isolation);
        EXPECT_EQ(p->settle_length(), c.settle);
        // A fresh pipeline reports both gains at 1, whatever its settle length.
        EXPECT_EQ(p->wet_gain(), 1.0f);
        EXPECT_EQ(p->output_gain(), 1.0f);
    }
}

// With no builder passed, the default one is used. Only the presence of an error is checked, not
// its text.
TEST(PipelineCreate, DefaultIsolationBuilderReportsItsError) {
    ProcessingOptions o;
    o.voice_isolation_enabled = true;
    o.performance_mode = PerformanceMode::Efficient;
    o.enrollment_path = "me.wav";
    auto p = Pipeline::create(o);
    ASSERT_FALSE(p.ok());
    EXPECT_FALSE(p.error().empty());
}

TEST(PipelineBypass, BuiltDisabledPassesTheInputDelayedBy2400) {
    auto off = make_options(false);
    Pipeline p = build(off);
    Signal signal(1);
    DryReference dry;
    for (int h = 0; h < 12; ++h) {
        const Hop in = signal.next();
        // When built disabled, every hop must match the delay line bit for bit, including the
        // all-zero first 2400 samples.
        ASSERT_EQ(run(p, in, off), dry.push(in)) << "hop " << h;
    }
    // Each hop counts as a bypass hop, and the denoiser is never called.
    EXPECT_EQ(p.bypass_hops(), 12u);
    EXPECT_EQ(p.neural_inference_calls(), 0u);
}

// `dry_hops` grows with the settle length of the configuration, which is larger when dereverb or
// isolation is built.
struct EnableCase {
    const char* name;
    bool room_reverb;
    bool voice_isolation;
    int dry_hops;  // hops after the change that are still the dry signal
};

// Turning `enabled` on: the mix stays dry for the settle length, fades in over the next two
// hops, and from then on is the denoiser's output alone.
TEST(PipelineMix, EnablingSettlesThenFadesToTheDenoisedSignal) {
    const EnableCase cases[] = {
        {"plain", false, false, 5},
        {"dereverb", true, false, 7},
        {"isolation", false, true, 11},
        {"both", true, true, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto off = make_options(false);
        off.room_reverb_enabled = c.room_reverb;
        off.voice_isolation_enabled = c.voice_isolation;
        off.enrollment_path = c.voice_isolation ? "me.wav" : "";
        // Isolation is refused unless the mode is Efficient, so those cases switch the mode; the
        // others keep Quality.
        off.performance_mode =
            c.voice_isolation ? PerformanceMode::Efficient : PerformanceMode::Quality;
        auto on = off;
        on.enabled = true;
        Pipeline p = build(off);
        Signal signal(2);
        DryReference dry;
        // Three disabled hops fill the delay line and the bypass counter before the switch.
        for (int h = 0; h < 3; ++h) {
            const Hop in = signal.next();
            dry.push(in);
            run(p, in, off);
        }
        // The denoiser starts from its reset state at the change.
        std::optional<selectable_denoiser::SelectableDenoiser> reference;
        // Only the plain chain feeds the denoiser the raw input, so a separately run
        // `SelectableDenoiser` can predict its output; with dereverb or isolation before it, only
        // the gains are checked.
        if (!c.room_reverb && !c.voice_isolation) {
            // Model 0 is the model the build table shows as active for Quality.
            auto d = selectable_denoiser::SelectableDenoiser::create(0);
            ASSERT_TRUE(d.ok()) << d.error();
            reference.emplace(std::move(*d));
        }
        for (int h = 1; h <= c.dry_hops + 3; ++h) {
            SCOPED_TRACE(testing::Message() << "hop " << h);
            const Hop in = signal.next();
            const Hop expected_dry = dry.push(in);
            const Hop out = run(p, in, on);
            Hop denoised{};
            if (reference) {
                ASSERT_TRUE(
                    reference->process(in.data(), kHopSamples, denoised.data(), kHopSamples));
            }
            // The denoiser runs on every enabled hop from the first one, even while the output is
            // still dry, so the count equals the hop number.
            EXPECT_EQ(p.neural_inference_calls(), static_cast<std::uint64_t>(h));
            // During the settle the wet gain stays exactly 0, and the output equals the delayed
            // input. After it, the gain reaches about 0.5 at the end of the first fade hop, just
            // under 1 after the second, and exactly 1 from the third on.
            if (h <= c.dry_hops) {
                EXPECT_EQ(p.wet_gain(), 0.0f);
                if (reference) {
                    EXPECT_EQ(out, expected_dry);
                }
            } else if (h == c.dry_hops + 1) {
                EXPECT_NEAR(p.wet_gain(), 0.5f, 1e-3f);
            } else if (h == c.dry_hops + 2) {
                EXPECT_LT(p.wet_gain(), 1.0f);
                EXPECT_GT(p.wet_gain(), 0.999f);
            } else {
                EXPECT_EQ(p.wet_gain(), 1.0f);
                if (reference) {
                    EXPECT_EQ(out, denoised);
                }
            }
        }
        // The bypass count stays at the three warm-up hops; enabled hops never add to it.
        EXPECT_EQ(p.bypass_hops(), 3u);
    }
}

// Turning `enabled` off: two hops fade to just above dry, the third still runs the denoiser and
// reaches dry at its first sample, the fourth is the first bypass hop.
TEST(PipelineMix, DisablingFadesBackToDryThenBypasses) {
    auto on = make_options(true);
    auto off = make_options(false);
    Pipeline p = build(on);
    Signal signal(3);
    DryReference dry;
    for (int h = 0; h < 4; ++h) {
        const Hop in = signal.next();
        dry.push(in);
        run(p, in, on);
    }
    ASSERT_EQ(p.wet_gain(), 1.0f);
    // The denoiser count is saved after the warm-up so the table below can give expected counts
    // relative to it.
    const std::uint64_t calls = p.neural_inference_calls();

    struct Step {
        std::uint64_t neural_calls;
        std::uint64_t bypass;
        bool wet_zero;
        bool output_is_dry;
    };
    // Hops 1 and 2 run the denoiser while fading. Hop 3 runs it once more and ends with the wet
    // gain at exactly 0 and the output equal to dry. Hops 4 and 5 skip the denoiser and count as
    // bypass hops 1 and 2.
    const Step steps[] = {
        {calls + 1, 0, false, false}, {calls + 2, 0, false, false}, {calls + 3, 0, true, true},
        {calls + 3, 1, true, true},   {calls + 3, 2, true, true},
    };
    for (std::size_t h = 0; h < std::size(steps); ++h) {
        SCOPED_TRACE(testing::Message() << "hop " << h + 1);
        const Hop in = signal.next();
        const Hop expected_dry = dry.push(in);
        const Hop out = run(p, in, off);
        EXPECT_EQ(p.neural_inference_calls(), steps[h].neural_calls);
        EXPECT_EQ(p.bypass_hops(), steps[h].bypass);
        EXPECT_EQ(p.wet_gain() == 0.0f, steps[h].wet_zero);
        // At the end of the second hop the wet gain is below 1e-5 but not yet 0.
        if (h == 1) {
            EXPECT_LT(p.wet_gain(), 1e-5f);
        }
        if (steps[h].output_is_dry) {
            EXPECT_EQ(out, expected_dry);
        }
    }
}

TEST(PipelineMute, MutedHopsAreSilentAndUnmutingStartsFromACleanDryPath) {
    auto on = make_options(true);
    on.studio_voice_enabled = true;
    auto muted = on;
    muted.muted = true;
    Pipeline p = build(on);
    Signal signal(4);
    // Eight enabled hops bring the wet gain to 1 before the mute.
    for (int h = 0; h < 8; ++h) {
        run(p, signal.next(), on);
    }
    const std::uint64_t calls = p.neural_inference_calls();

    // Muted hops must be exact silence, count as bypass hops, leave the denoiser uncalled, and
    // drop the wet gain to 0.
    for (int h = 0; h < 3; ++h) {
        EXPECT_TRUE(silent(run(p, signal.next(), muted)));
    }
    EXPECT_EQ(p.bypass_hops(), 3u);
    EXPECT_EQ(p.neural_inference_calls(), calls);
    EXPECT_EQ(p.wet_gain(), 0.0f);

    // Unmuted: a new settle over the cleared dry path (zeros), then the fade to denoised.
    for (int h = 1; h <= 5; ++h) {
        EXPECT_TRUE(silent(run(p, signal.next(), on))) << "hop " << h;
    }
    EXPECT_EQ(p.wet_gain(), 0.0f);
    // The sixth unmuted hop is the first one with sound, and its wet gain has started to rise.
    EXPECT_FALSE(silent(run(p, signal.next(), on)));
    EXPECT_GT(p.wet_gain(), 0.0f);
}

// A pipeline built muted starts with its output gain at 0, keeps it there while muted, and needs
// one unmuted hop to reach about half gain.
TEST(PipelineMute, BuiltMutedStartsWithTheOutputFadedOut) {
    auto muted = make_options(false, true);
    Pipeline p = build(muted);
    EXPECT_EQ(p.output_gain(), 0.0f);
    Signal signal(5);
    EXPECT_TRUE(silent(run(p, signal.next(), muted)));
    EXPECT_EQ(p.output_gain(), 0.0f);
    run(p, signal.next(), make_options(false));
    EXPECT_NEAR(p.output_gain(), 0.5f, 1e-3f);
}

// Two pipelines get identical options and input. Only `a` also gets the poisoned hop. If their
// outputs and counters still agree afterwards, the rejected hop changed no state, not even the
// fades or counters.
TEST(PipelineErrors, NonFiniteHopFailsAndLeavesTheStateUnchanged) {
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto off = make_options(false);
        off.room_reverb_enabled = true;
        auto on = off;
        on.enabled = true;
        on.studio_voice_enabled = true;
        Pipeline a = build(off);
        Pipeline b = build(off);
        Signal signal(6);
        for (int h = 0; h < 6; ++h) {  // into the settle phase
            const Hop in = signal.next();
            // Three disabled hops, then three enabled ones, so the poisoned hop arrives in the
            // middle of the settle.
            const auto& o = h < 3 ? off : on;
            ASSERT_EQ(run(a, in, o), run(b, in, o));
        }
        Hop poisoned = signal.next();
        // One bad sample anywhere in the hop is enough for the whole hop to be refused with the
        // microphone error.
        poisoned[123] = bad;
        Hop out;
        out.fill(7.0f);
        auto r = a.process(poisoned, out, on);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Non-finite microphone input");
        for (int h = 0; h < 8; ++h) {
            const Hop in = signal.next();
            ASSERT_EQ(run(a, in, on), run(b, in, on)) << "hop " << h;
        }
        EXPECT_EQ(a.neural_inference_calls(), b.neural_inference_calls());
        EXPECT_EQ(a.bypass_hops(), b.bypass_hops());
    }
}

// The denoised path clamps the mix to full scale: during the settle the output is the dry signal
// clamped, and no sample of the fade or of the denoised signal leaves [-1, 1].
TEST(PipelineMix, DenoisedPathClampsToFullScale) {
    auto off = make_options(false);
    auto on = make_options(true);
    Pipeline p = build(off);
    DryReference dry;
    std::mt19937 rng(8);
    // Samples are uniform in [-2.5, 2.5], so about 60% (1.5 of 2.5 on each side) lie outside [-1,
    // 1] and must be clamped.
    std::uniform_real_distribution<float> loud(-2.5f, 2.5f);
    auto next = [&] {
        Hop hop;
        for (auto& v : hop)
            v = loud(rng);
        return hop;
    };
    // Six disabled hops fill the delay line with loud input, so the dry path during the settle is
    // already clipping.
    for (int h = 0; h < 6; ++h) {
        const Hop in = next();
        dry.push(in);
        run(p, in, off);
    }
    std::size_t clipped = 0;
    for (int h = 1; h <= 10; ++h) {
        SCOPED_TRACE(testing::Message() << "hop " << h);
        const Hop in = next();
        const Hop expected_dry = dry.push(in);
        const Hop out = run(p, in, on);
        for (std::size_t i = 0; i < kHopSamples; ++i) {
            ASSERT_LE(std::fabs(out[i]), 1.0f) << i;
            if (h <= 5) {
                ASSERT_EQ(out[i], std::clamp(expected_dry[i], -1.0f, 1.0f)) << i;
                // Counts the settle samples that really needed clamping, so the check below fails
                // if clamping was never exercised.
                clipped += std::fabs(expected_dry[i]) > 1.0f;
            }
        }
    }
    // With about 60% of samples over full scale, far more than 1000 clamped samples are expected
    // over five hops.
    EXPECT_GT(clipped, 1000u);
}

// Errors of the stages: voice isolation failing to reset (on entering mute, on a chain reset)
// and a stage failing during a hop, its text returned unchanged and nothing counted.
TEST(PipelineErrors, StageFailuresAreReturned) {
    FaultyIsolation::clear();
    auto on = make_options(true);
    on.voice_isolation_enabled = true;
    on.performance_mode = PerformanceMode::Efficient;
    on.enrollment_path = "me.wav";
    on.room_reverb_enabled = true;
    auto muted = on;
    muted.muted = true;
    // Both optional stages are built, so errors from isolation and from dereverb can each be
    // reached.
    Pipeline p = build(on, &faulty);
    Signal signal(9);
    for (int h = 0; h < 3; ++h) {
        run(p, signal.next(), on);
    }

    // Entering mute: the failed reset is not marked done, so the next muted hop tries again.
    FaultyIsolation::fail_reset = true;
    Hop out;
    // The failed reset returns the pipeline's own error text, not the stage's text. Each muted hop
    // tries the reset once more, so `resets` goes up by one per attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = p.process(signal.next(), out, muted);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Voice isolation reset failed");
        EXPECT_EQ(FaultyIsolation::resets, attempt);
    }
    FaultyIsolation::fail_reset = false;
    // The reset now succeeds on the first muted hop. The next muted hop does not reset again,
    // which brings the total to exactly 3.
    EXPECT_TRUE(silent(run(p, signal.next(), muted)));
    EXPECT_TRUE(silent(run(p, signal.next(), muted)));
    EXPECT_EQ(FaultyIsolation::resets, 3);  // once on entry

    // An explicit `reset()` also goes through the stage's reset, so it fails while the switch is
    // on and succeeds once it is cleared.
    FaultyIsolation::fail_reset = true;
    auto reset = p.reset();
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error(), "Voice isolation reset failed");
    FaultyIsolation::fail_reset = false;
    ASSERT_TRUE(p.reset().ok());

    // The counters are saved so each failing hop below can be shown to add nothing to them.
    const std::uint64_t calls = p.neural_inference_calls();
    const std::uint64_t bypass = p.bypass_hops();
    struct Case {
        const char* name;
        bool fail_process;
        bool output_nan;
        float input;
        const char* text;
    };
    // Each row fails at a different point. The isolation error comes back with the stage's own
    // text. A NaN from isolation is caught at the dereverb input. An input near the float maximum
    // makes dereverb fail numerically.
    const Case cases[] = {
        {"isolation fails", true, false, 0.1f, "Voice isolation inference failed"},
        {"isolation output not finite", false, true, 0.1f, "Non-finite room dereverb input"},
        {"dereverb overflows", false, false, 3e38f, "Room dereverb numerical failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyIsolation::fail_process = c.fail_process;
        FaultyIsolation::output_nan = c.output_nan;
        Hop in;
        in.fill(c.input);
        auto r = p.process(in, out, on);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(p.neural_inference_calls(), calls);
        EXPECT_EQ(p.bypass_hops(), bypass);
    }
    // The static switches would otherwise stay set for later tests.
    FaultyIsolation::clear();
}

// A reset clears the delay line, so a new `DryReference` starting from zeros matches again, while
// the bypass counter keeps counting (6 + 7 = 13).
TEST(PipelineReset, RestartsTheDryPathAndKeepsCountersAndMix) {
    auto off = make_options(false);
    Pipeline p = build(off);
    Signal signal(7);
    for (int h = 0; h < 6; ++h) {
        run(p, signal.next(), off);
    }
    ASSERT_TRUE(p.reset().ok());
    DryReference dry;
    for (int h = 0; h < 7; ++h) {
        const Hop in = signal.next();
        ASSERT_EQ(run(p, in, off), dry.push(in)) << "hop " << h;
    }
    EXPECT_EQ(p.bypass_hops(), 13u);

    auto on = make_options(true);
    Pipeline q = build(on);
    run(q, signal.next(), on);
    // Resetting an enabled pipeline keeps the wet gain at 1, does not start a new settle, and
    // keeps the denoiser count.
    ASSERT_TRUE(q.reset().ok());
    EXPECT_EQ(q.wet_gain(), 1.0f);
    EXPECT_EQ(q.settle_samples(), 0u);
    EXPECT_EQ(q.neural_inference_calls(), 1u);
}

}  // namespace
