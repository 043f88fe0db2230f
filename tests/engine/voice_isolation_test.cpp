/*
 * Tests the voice isolation stage at three levels: reading an enrollment recording (format and
 * length checks, decimation from 48 kHz to 16 kHz), the C session API (`tv_vi_create`,
 * `tv_vi_process`, `tv_vi_reset`, `tv_vi_destroy`) over an ONNX Runtime library and model files,
 * and the `VoiceIsolation` stage built from an asset root. Shipped assets come from the build's
 * share folder, and broken model variants come from `QUORVANE_VI_TEST_MODELS`. `Session` owns one
 * C handle. `run_stage` feeds whole hops and removes the lookahead, so `si_sdr_db` and
 * `band_power` can compare output with input sample for sample.
 */
#include "voice_isolation.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "pipeline.h"
#include "sound_files.h"
#include "synthetic_voice.h"
#include "temp_dir.h"
#include "vi_session.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::voice_isolation;

namespace {

// Expected text when the channel count or sample rate is refused; the stereo and 44.1 kHz cases
// both give it.
constexpr const char* kFormatText =
    "Choose a mono 16 or 48 kHz WAV containing 3–10 seconds of clean target speech";
// Expected text for a readable file that breaks the content rules: shorter than 3 s, longer than
// 10 s, a sample beyond full scale, or a NaN sample.
constexpr const char* kLengthText =
    "Enrollment must contain 3–10 seconds of finite, unclipped clean speech";
// The session's own bound is looser than the WAV reader's, 1–10 s at 16 kHz, which is 16000 to
// 160000 samples.
constexpr const char* kSessionLengthText =
    "Enrollment requires 1–10 seconds of clean target speech at 16 kHz";

// Root laid out by the build; `from_root` is given it directly, and the helpers below derive the
// library and model paths from it.
fs::path shipped_root() {
    return fs::path(QUORVANE_BUILD_SHARE_DIR) / "VoiceIsolation";
}
fs::path shipped_library() {
    return shipped_root() / kLibraryRelativePath;
}
fs::path shipped_models() {
    return shipped_root() / kModelsDirectory;
}

// Enrollment-rate voice for the session API and the 16 kHz WAV cases, with a 200 Hz default pitch.
std::vector<float> voice16k(double seconds, double pitch = 200.0) {
    return synthetic_voice(pitch, seconds, 16000);
}

// A root folder holding the shipped library and the models of `models_dir`.
void lay_out_root(const fs::path& root, const fs::path& models_dir) {
    // `create_symlink` needs the parent folders to exist, so they are made first.
    fs::create_directories(root / "runtime");
    fs::create_directories(root / kModelsDirectory);
    // Only the models vary between roots built here; the library always links to the shipped one.
    fs::create_symlink(shipped_library(), root / kLibraryRelativePath);
    for (const char* name : {kEnrollModel, kChunkModel}) {
        fs::create_symlink(models_dir / name, root / kModelsDirectory / name);
    }
}

// Owns one session handle; `handle` stays null when creation fails, and `error` then holds the
// library's message. Copying is deleted so each handle is destroyed once; a failed session passes
// null to `tv_vi_destroy`, which the bounds test also calls directly.
struct Session {
    tv_vi_handle* handle = nullptr;
    std::string error;
    Session(const fs::path& library, const fs::path& models, const std::vector<float>& enrollment) {
        // Zero-filled, so `error` reads empty when creation writes no message.
        std::array<char, 2048> buffer{};
        handle = tv_vi_create(library.c_str(), models.c_str(), enrollment.data(), enrollment.size(),
                              buffer.data(), buffer.size());
        // Reads up to the first NUL, which `tv_vi_create` must write within the buffer.
        error = buffer.data();
    }
    ~Session() { tv_vi_destroy(handle); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Runs `input` through the stage and returns the output lined up with it (the stage's lookahead
// removed).
std::vector<float> run_stage(VoiceIsolation& stage, const std::vector<float>& input) {
    constexpr std::size_t lookahead = pipeline::kVoiceIsolationDelaySamples;
    // Rounds up to whole hops and leaves room for the lookahead, so the delayed tail of the input
    // also comes out. For example, an input 10 hops long with a lookahead of 2.5 hops needs 13
    // hops.
    const std::size_t hops = (input.size() + lookahead + kHopSamples - 1) / kHopSamples;
    // The zeros after the input flush the stage's lookahead.
    std::vector<float> padded(hops * kHopSamples, 0.0f);
    std::copy(input.begin(), input.end(), padded.begin());
    std::vector<float> out(padded.size());
    for (std::size_t h = 0; h < hops; ++h) {
        // `process` takes exactly one hop in and writes exactly one hop out, each at the same
        // offset of its buffer.
        auto r = stage.process(
            std::span<const float, kHopSamples>(padded.data() + h * kHopSamples, kHopSamples),
            std::span<float, kHopSamples>(out.data() + h * kHopSamples, kHopSamples));
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a value.
        EXPECT_TRUE(r.ok()) << r.error();
    }
    // Output sample `lookahead + i` answers input sample `i`, so this slice lines the output up
    // with the input and keeps its length.
    return {out.begin() + lookahead, out.begin() + lookahead + input.size()};
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `reference`, in dB, over
// samples [from, to).
double si_sdr_db(const std::vector<float>& reference, const std::vector<float>& estimate,
                 std::size_t from, std::size_t to) {
    // `rr` is the reference energy; `re` is the projection of the estimate onto the reference.
    double rr = 0, re = 0;
    for (std::size_t i = from; i < to; ++i) {
        rr += double(reference[i]) * reference[i];
        re += double(reference[i]) * estimate[i];
    }
    // The optimal gain of the reference, which makes the ratio blind to output level: an estimate
    // equal to 2 × reference gives scale 2 and zero error.
    const double scale = re / rr;
    double target = 0, error = 0;
    for (std::size_t i = from; i < to; ++i) {
        // The part of the estimate explained by the reference; the remainder counts as distortion.
        // Equal energies of target and remainder give 0 dB.
        const double t = scale * reference[i];
        target += t * t;
        error += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / error);
}

// Mean power of `x` within `band` Hz of `centre_hz`, from DFTs of 4800-sample blocks (10 Hz bins).
double band_power(const std::vector<float>& x, double centre_hz, double band) {
    // At 48 kHz a 4800-sample block gives 10 Hz bins, so the 10 Hz frequency steps below fall on
    // bin centres when `centre_hz` is a multiple of 10.
    constexpr std::size_t block = 4800;
    double sum = 0;
    int count = 0;
    // Only whole blocks are used, and a trailing partial block is ignored. A 96000-sample signal
    // gives 20 blocks.
    for (std::size_t start = 0; start + block <= x.size(); start += block) {
        // A band of 100 Hz around `centre_hz` probes 21 frequencies per block.
        for (double f = centre_hz - band; f <= centre_hz + band; f += 10.0) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < block; ++i) {
                // A Hann window limits leakage from neighbouring frequencies; it scales both
                // signals alike, so it cancels in the ratios the tests take.
                const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / block);
                // The rate is fixed at 48 kHz, so only 48 kHz signals may be passed.
                const double a = 2.0 * std::numbers::pi * f * i / 48000.0;
                re += w * x[start + i] * std::cos(a);
                im -= w * x[start + i] * std::sin(a);
            }
            sum += re * re + im * im;
            ++count;
        }
    }
    // The mean over every block and frequency; the tests only compare such means between equally
    // long signals.
    return sum / count;
}

}  // namespace

// Rebuilds the expected taps independently: a windowed sinc centred on tap 31 with a Hamming
// window over 0..62, cut at 0.3π rad/sample. That cut is 0.15 of the rate, which is 7.2 kHz at 48
// kHz.
TEST(VoiceIsolationFilter, TapsFollowTheWindowedSincAndSumToTheirGain) {
    std::array<double, kFilterTaps> raw{};
    double raw_sum = 0.0;
    for (std::size_t i = 0; i < kFilterTaps; ++i) {
        const double k = static_cast<double>(i) - 31.0;
        // The centre tap uses the limit of sin(0.3πk)/(πk) as k goes to 0, which is 0.3.
        raw[i] = i == 31 ? 0.3
                         : std::sin(0.3 * M_PI * k) / (M_PI * k) *
                               (0.54 - 0.46 * std::cos(2.0 * M_PI * static_cast<double>(i) / 62.0));
        // Dividing by the raw sum and multiplying by `gain` makes the taps sum to `gain`, so the
        // DC gain is exactly `gain`; both 1 and 3 are checked.
        raw_sum += raw[i];
    }
    for (float gain : {1.0f, 3.0f}) {
        const auto h = filter_taps(gain);
        for (std::size_t i = 0; i < kFilterTaps; ++i) {
            EXPECT_NEAR(h[i], raw[i] * gain / raw_sum, 1e-6) << i;
        }
    }
    // A full-scale 1 kHz tone passes the decimator at unit gain; 10 kHz is stopped.
    for (const auto& [hz, low, high] : {std::tuple{1000.0, 0.97, 1.03}, {10000.0, 0.0, 0.01}}) {
        // Each tone gets a fresh unit-gain filter so the two tones do not share history.
        Fir fir(1.0f);
        double peak = 0.0;
        for (int i = 0; i < 4800; ++i) {
            const float y = fir.push(static_cast<float>(std::sin(2.0 * M_PI * hz * i / 48000.0)));
            // The first 200 outputs are skipped while the filter's delay line fills from zero.
            if (i > 200) {
                peak = std::max(peak, static_cast<double>(std::fabs(y)));
            }
        }
        // A 1 kHz tone must keep its peak within 3 %. A 10 kHz tone, above the 7.2 kHz cut, must
        // fall to at most 0.01 (−40 dB).
        EXPECT_GE(peak, low) << hz;
        EXPECT_LE(peak, high) << hz;
    }
}

TEST(VoiceIsolationEnrollment, RecordingsAreCheckedAndBroughtTo16kHz) {
    TempDir dir;
    const auto voice48 = synthetic_voice(200.0, 5.0, 48000);
    std::vector<float> stereo;
    // Interleaved left and right samples, 3 s at 16 kHz, so only the channel count is at fault.
    for (std::size_t i = 0; i < 3 * 16000; ++i) {
        stereo.push_back(0.1f);
        stereo.push_back(0.1f);
    }
    std::vector<float> clipped = voice16k(4.0);
    // One sample past full scale is enough to refuse the whole file.
    clipped[100] = 1.5f;
    const struct {
        const char* name;
        int format;
        int channels;
        int rate;
        std::vector<float> samples;
        std::string error;  // empty: accepted
        std::size_t length;
    } cases[] = {
        {"stereo", kWavFloat, 2, 16000, stereo, kFormatText, 0},
        {"44k1", kWavFloat, 1, 44100, std::vector<float>(44100 * 4, 0.1f), kFormatText, 0},
        {"2.9s", kWavFloat, 1, 16000, voice16k(2.9), kLengthText, 0},
        {"10.1s", kWavFloat, 1, 16000, voice16k(10.1), kLengthText, 0},
        {"clipped", kWavFloat, 1, 16000, clipped, kLengthText, 0},
        {"silent", kWavFloat, 1, 16000, std::vector<float>(5 * 16000, 0.0f),
         "Enrollment is too quiet", 0},
        {"3s at 16k", kWavFloat, 1, 16000, voice16k(3.0), "", 48000},
        {"10s at 16k", kWavFloat, 1, 16000, voice16k(10.0), "", 160000},
        {"3s at 48k", kWavFloat, 1, 48000, synthetic_voice(200.0, 3.0, 48000), "", 48000},
        {"5s at 48k", kWavFloat, 1, 48000, voice48, "", 80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".wav");
        // Each case is written to a real WAV file so `read_enrollment` runs through the sound
        // library.
        write_with_library(path, c.format, c.channels, c.rate, c.samples);
        auto got = read_enrollment(path);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->size(), c.length);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // 16-bit samples at full scale, 32767 and -32768, read as 32767/32768 and -1: not clipped.
    {
        SF_INFO info{};
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        info.channels = 1;
        info.samplerate = 16000;
        SNDFILE* file = sf_open((dir / "full.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<short> full(3 * 16000);
        for (std::size_t i = 0; i < full.size(); ++i) {
            // Alternating the extremes puts both full-scale values into the file.
            full[i] = i % 2 == 0 ? 32767 : -32768;
        }
        ASSERT_EQ(sf_write_short(file, full.data(), static_cast<sf_count_t>(full.size())),
                  static_cast<sf_count_t>(full.size()));
        sf_close(file);
        auto got = read_enrollment(dir / "full.wav");
        ASSERT_TRUE(got.ok()) << got.error();
        ASSERT_EQ(got->size(), full.size());
        EXPECT_EQ((*got)[0], 32767.0f / 32768.0f);
        EXPECT_EQ((*got)[1], -1.0f);
    }
    // NaN in a float file.
    auto nan = voice16k(4.0);
    // A single NaN is refused with the same text as a length fault.
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    write_with_library(dir / "nan.wav", kWavFloat, 1, 16000, nan);
    auto got = read_enrollment(dir / "nan.wav");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kLengthText);
    // The 48 kHz recording goes through the decimator: its tone keeps its level at 16 kHz.
    auto decimated = read_enrollment(dir / "5s at 48k.wav");
    ASSERT_TRUE(decimated.ok());
    const auto direct = voice16k(5.0);
    double e48 = 0.0, e16 = 0.0;
    // Edges are skipped where filter transients differ. An energy ratio within 10 % of 1 shows
    // that decimation kept the level.
    for (std::size_t i = 1000; i < 79000; ++i) {
        e48 += (*decimated)[i] * (*decimated)[i];
        e16 += direct[i] * direct[i];
    }
    EXPECT_NEAR(e48 / e16, 1.0, 0.1);
    // A missing file gives the library's text.
    auto missing = read_enrollment(dir / "none.wav");
    ASSERT_FALSE(missing.ok());
    // `rfind(prefix, 0) == 0` checks that the text starts with the prefix.
    EXPECT_EQ(missing.error().rfind("Cannot read enrollment WAV: ", 0), 0u) << missing.error();
    // The library's reason must follow the prefix.
    EXPECT_GT(missing.error().size(), std::string("Cannot read enrollment WAV: ").size());
}

TEST(VoiceIsolationSession, EnrollmentLengthBoundsAndLibraryFaults) {
    const struct {
        const char* name;
        fs::path library;
        std::size_t length;
        std::string error;  // empty: created; "*": any non-empty text
    } cases[] = {
        {"15999", shipped_library(), 15999, kSessionLengthText},
        {"160001", shipped_library(), 160001, kSessionLengthText},
        {"16000", shipped_library(), 16000, ""},
        {"160000", shipped_library(), 160000, ""},
        {"wrong library path", "/nonexistent/libonnxruntime.so", 48000, "*"},
        {"library without the entry point", QUORVANE_DPDF_STUB, 48000, "Missing OrtGetApiBase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length is converted to seconds so the generated enrollment has `c.length` samples.
        Session s(c.library, shipped_models(), voice16k(static_cast<double>(c.length) / 16000.0));
        if (c.error.empty()) {
            EXPECT_NE(s.handle, nullptr) << s.error;
        } else {
            EXPECT_EQ(s.handle, nullptr);
            if (c.error == "*") {
                EXPECT_NE(s.error.find("/nonexistent/libonnxruntime.so"), std::string::npos)
                    << s.error;
            } else {
                EXPECT_EQ(s.error, c.error);
            }
        }
    }
    // The message is cut to the buffer and terminated.
    std::array<char, 8> small{};
    small.fill('x');
    // 0.5 s = 8000 samples is below the 16000-sample minimum, so creation fails and writes its
    // length text.
    const auto enrollment = voice16k(0.5);
    EXPECT_EQ(tv_vi_create(shipped_library().c_str(), shipped_models().c_str(), enrollment.data(),
                           enrollment.size(), small.data(), small.size()),
              nullptr);
    // Seven characters of the message plus the terminator fill the eight bytes.
    EXPECT_EQ(std::string(small.data()), std::string(kSessionLengthText).substr(0, 7));
    // Destroying a null handle must be harmless.
    tv_vi_destroy(nullptr);
}

TEST(VoiceIsolationSession, ModelsThatBreakTheContractAreRefusedWithAText) {
    const fs::path models = QUORVANE_VI_TEST_MODELS;
    const struct {
        const char* variant;
        const char* fragment;
    } cases[] = {
        {"extra_output", "expected 3 outputs, found 4"},
        {"state_shape", "h is not a float tensor of the expected shape"},
        {"context_mismatch", "context does not match the enrollment model's output"},
        {"no_context", "expected 2 outputs, found 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // Each variant breaks the models' contract differently; the text must carry both a fixed
        // prefix and the specific finding.
        Session s(shipped_library(), models / c.variant, voice16k(3.0));
        EXPECT_EQ(s.handle, nullptr);
        EXPECT_NE(s.error.find(c.fragment), std::string::npos) << s.error;
        EXPECT_EQ(s.error.rfind("Invalid voice isolation model ", 0), 0u) << s.error;
    }
    // A missing model file fails with ONNX Runtime's text.
    TempDir empty;
    // An empty folder holds no model files, so loading fails inside ONNX Runtime.
    Session missing(shipped_library(), empty.path(), voice16k(3.0));
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_FALSE(missing.error.empty());
    // A model returning fewer frames than the stretch holds is caught at the run.
    Session short_frames(shipped_library(), models / "short_frames", voice16k(3.0));
    ASSERT_NE(short_frames.handle, nullptr) << short_frames.error;
    std::vector<float> chunk(640, 0.01f), out(768);
    EXPECT_EQ(tv_vi_process(short_frames.handle, chunk.data(), out.data(), out.size()),
              TV_VI_RUNTIME_FAILED);
}

TEST(VoiceIsolationSession, ChunksYield256Then640AndBadCallsChangeNothing) {
    // `s` receives the refused calls as well; `twin` receives only the valid ones. Equal outputs
    // from both prove the refusals had no effect.
    Session s(shipped_library(), shipped_models(), voice16k(4.0));
    ASSERT_NE(s.handle, nullptr) << s.error;
    Session twin(shipped_library(), shipped_models(), voice16k(4.0));
    ASSERT_NE(twin.handle, nullptr) << twin.error;
    const auto mic = synthetic_voice(200.0, 2.0, 16000, 0.2, 1.0);
    std::vector<float> out(768), twin_out(768);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after creation" : "after a reset");
        for (std::size_t k = 0; k < 6; ++k) {
            const float* chunk = mic.data() + 640 * k;
            // The third chunk is first offered with a NaN, then with room for 767 samples. The
            // second is refused even though this chunk would only produce 640, so the check is
            // against 768 and not against the actual count.
            if (k == 2) {
                std::vector<float> bad(chunk, chunk + 640);
                bad[17] = std::numeric_limits<float>::quiet_NaN();
                EXPECT_EQ(tv_vi_process(s.handle, bad.data(), out.data(), out.size()),
                          TV_VI_INPUT_NOT_FINITE);
                EXPECT_EQ(tv_vi_process(s.handle, chunk, out.data(), 767),
                          TV_VI_CAPACITY_TOO_SMALL);
            }
            const int32_t n = tv_vi_process(s.handle, chunk, out.data(), out.size());
            // The first chunk produces 256 samples and every later one 640.
            EXPECT_EQ(n, k == 0 ? 256 : 640);
            // The refused calls left every buffer and the state as they were.
            ASSERT_EQ(tv_vi_process(twin.handle, chunk, twin_out.data(), twin_out.size()), n);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[static_cast<std::size_t>(i)], twin_out[static_cast<std::size_t>(i)]);
                ASSERT_TRUE(std::isfinite(out[static_cast<std::size_t>(i)]));
            }
        }
        // After a reset both sessions must start over with 256, which the second round checks.
        ASSERT_EQ(tv_vi_reset(s.handle), 0);
        ASSERT_EQ(tv_vi_reset(twin.handle), 0);
    }
    // A null handle is reported as a runtime failure, not as a crash.
    EXPECT_EQ(tv_vi_reset(nullptr), TV_VI_RUNTIME_FAILED);
}

TEST(VoiceIsolationStage, MissingAssetsAreNamedByPathInOrder) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, voice16k(4.0));
    const fs::path root = dir / "root";
    fs::create_directories(root / "runtime");
    fs::create_directories(root / kModelsDirectory);
    const fs::path library = root / kLibraryRelativePath;
    const fs::path enroll = root / kModelsDirectory / kEnrollModel;
    const fs::path chunk = root / kModelsDirectory / kChunkModel;
    const std::string enrollment = (dir / "me.wav").string();

    // Assets are checked in a fixed order (library, enrollment model, chunk model) and the first
    // missing one is named. Each symlink added below moves the error on to the next asset.
    auto stage = VoiceIsolation::from_root(root, enrollment);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error(), "Missing voice isolation asset: " + library.string());
    fs::create_symlink(shipped_library(), library);
    stage = VoiceIsolation::from_root(root, enrollment);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error(), "Missing voice isolation asset: " + enroll.string());
    fs::create_symlink(shipped_models() / kEnrollModel, enroll);
    stage = VoiceIsolation::from_root(root, enrollment);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error(), "Missing voice isolation asset: " + chunk.string());
    fs::create_symlink(shipped_models() / kChunkModel, chunk);
    stage = VoiceIsolation::from_root(root, enrollment);
    EXPECT_TRUE(stage.ok()) << stage.error();
    // The enrollment is read first: a bad one is reported before any asset.
    auto bad = VoiceIsolation::from_root(dir / "nowhere", (dir / "none.wav").string());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Cannot read enrollment WAV: ", 0), 0u);
}

TEST(VoiceIsolationStage, PrimedQueueCarriesTheFirstHopsAndTheModelRunsOnTheFourth) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 48000, synthetic_voice(200.0, 4.0, 48000));
    auto stage = VoiceIsolation::from_root(shipped_root(), (dir / "me.wav").string());
    ASSERT_TRUE(stage.ok()) << stage.error();
    const auto mic = synthetic_voice(200.0, 3.0, 48000, 0.2, 2.0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after construction" : "after a reset");
        std::array<float, kHopSamples> out{};
        std::size_t produced = 0;
        // Tracks the lowest fill of the queue, so the test can show it never runs dry.
        std::size_t smallest = kPrimingSamples;
        for (std::size_t hop = 0; hop < 200; ++hop) {
            std::span<const float, kHopSamples> in(mic.data() + (hop % 250) * kHopSamples,
                                                   kHopSamples);
            auto r = (*stage)->process(in, out);
            ASSERT_TRUE(r.ok()) << r.error();
            for (float v : out) {
                // The primed queue holds zeros, so the first `kPrimingSamples` output samples must
                // be silent.
                if (produced < kPrimingSamples) {
                    ASSERT_EQ(v, 0.0f) << "sample " << produced;
                }
                ++produced;
            }
            // Hops 1 to 3 only drain the queue; the fourth brings the model's first 256
            // samples back, tripled to 768.
            if (hop < 3) {
                EXPECT_EQ((*stage)->queued(), kPrimingSamples - (hop + 1) * kHopSamples);
            } else if (hop == 3) {
                // At 48 kHz the model's 256 samples at 16 kHz become 768, added to what the first
                // four hops left in the queue.
                EXPECT_EQ((*stage)->queued(), kPrimingSamples - 4 * kHopSamples + 768);
            }
            smallest = std::min(smallest, (*stage)->queued());
        }
        // At least 96 samples always stay queued, so output never waits on the model.
        EXPECT_GE(smallest, 96u);
        ASSERT_TRUE((*stage)->reset().ok());
        // A reset refills the queue to its primed length.
        EXPECT_EQ((*stage)->queued(), kPrimingSamples);
    }

    std::array<float, kHopSamples> in{}, out{};
    // One infinite sample makes the whole hop fail.
    in[5] = std::numeric_limits<float>::infinity();
    auto r = (*stage)->process(in, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Non-finite voice isolation input");
}

TEST(VoiceIsolationStage, AFailingModelRunBecomesTheStageText) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, voice16k(4.0));
    lay_out_root(dir / "root", fs::path(QUORVANE_VI_TEST_MODELS) / "short_frames");
    auto stage = VoiceIsolation::from_root(dir / "root", (dir / "me.wav").string());
    ASSERT_TRUE(stage.ok()) << stage.error();
    std::array<float, kHopSamples> in{}, out{};
    // The first three hops only drain the primed queue, so they succeed even with this broken
    // model.
    for (int hop = 0; hop < 3; ++hop) {
        ASSERT_TRUE((*stage)->process(in, out).ok());
    }
    // The fourth hop runs the model, and the session's failure code appears in the stage's text.
    auto r = (*stage)->process(in, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Target-speaker inference failed (-1)");
}

TEST(VoiceIsolationStage, ChainBuildsTheStageFromTheEnrollment) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, voice16k(4.0));
    options::ProcessingOptions o;
    o.voice_isolation_enabled = true;
    o.performance_mode = options::PerformanceMode::Efficient;
    o.enrollment_path = (dir / "me.wav").string();
    auto chain = pipeline::Pipeline::create(o);
    ASSERT_TRUE(chain.ok()) << chain.error();
    EXPECT_TRUE(chain->has_voice_isolation());
    // In Efficient mode the chain's settle length must equal the sum 2400 + 2748.
    EXPECT_EQ(chain->settle_length(), 2400u + 2748u);

    o.enrollment_path = (dir / "none.wav").string();
    // A missing enrollment makes building the chain fail with the reader's text.
    auto missing = pipeline::Pipeline::create(o);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Cannot read enrollment WAV: ", 0), 0u) << missing.error();
}

// The enrolled talker by itself comes through nearly unchanged, also when its pitch leaves the
// range it had while enrolling: nothing in it may pass for another voice.
TEST(VoiceIsolationStage, TheEnrolledTalkerAlonePassesNearlyUnchanged) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 48000,
                       synthetic_voice(200.0, 5.0, 48000, 0.2, 3.0));
    auto stage = VoiceIsolation::from_root(shipped_root(), (dir / "me.wav").string());
    ASSERT_TRUE(stage.ok()) << stage.error();
    const struct {
        const char* name;
        double pitch;
        double wobble;
        double at_least_db;
    } cases[] = {{"as enrolled", 200.0, 0.05, 30.0},
                 {"a little lower", 185.0, 0.05, 30.0},
                 {"gliding 25 % up and down", 200.0, 0.25, 15.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting before each case keeps one case's state out of the next.
        ASSERT_TRUE((*stage)->reset().ok());
        const auto mic = synthetic_voice(c.pitch, 4.0, 48000, 0.2, 1.0, c.wobble);
        const auto out = run_stage(**stage, mic);
        // 4800 samples (100 ms at 48 kHz) are left out at each end, away from the start-up and
        // flush edges.
        EXPECT_GE(si_sdr_db(mic, out, 4800, mic.size() - 4800), c.at_least_db);
    }
}

// The 7.2 kHz resampling around the model rolls off the top of the band; the model lifts it
// back, so noise (which the stage passes) keeps its level up to 7 kHz.
TEST(VoiceIsolationStage, TheTopOfTheBandKeepsItsLevel) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, voice16k(4.0));
    auto stage = VoiceIsolation::from_root(shipped_root(), (dir / "me.wav").string());
    ASSERT_TRUE(stage.ok()) << stage.error();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // Two seconds of Gaussian noise, with σ = 0.05, at 48 kHz.
    std::vector<float> mic(48000 * 2);
    for (float& v : mic) {
        v = noise(rng);
    }
    const auto out = run_stage(**stage, mic);
    const auto change_db = [&](double hz) {
        return 10.0 * std::log10(band_power(out, hz, 100.0) / band_power(mic, hz, 100.0));
    };
    // The stage must pass 1 kHz within ±1 dB. The higher bands are then judged against that level,
    // within ±1.5 dB.
    const double reference = change_db(1000.0);
    EXPECT_NEAR(reference, 0.0, 1.0);
    for (double hz : {5000.0, 6000.0, 6600.0, 7000.0}) {
        EXPECT_NEAR(change_db(hz) - reference, 0.0, 1.5) << hz << " Hz";
    }
}

// The graph acts only once it is sure that another voice is there: at the stream's start both
// talkers pass as they came in, and once the other voice has been heard for a while it is
// lowered. (A lone talker's frames that look like another voice's for a moment cost nothing.)
TEST(VoiceIsolationStage, PassesUntilAnotherVoiceHasBeenHeardThenLowersIt) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 48000,
                       synthetic_voice(200.0, 5.0, 48000, 0.2, 3.0));
    auto stage = VoiceIsolation::from_root(shipped_root(), (dir / "me.wav").string());
    ASSERT_TRUE(stage.ok()) << stage.error();
    const auto target = synthetic_voice(200.0, 4.0, 48000, 0.2, 1.0);
    const auto other = synthetic_voice(110.0, 4.0, 48000, 0.2, 2.0);
    std::vector<float> mix(target.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        mix[i] = target[i] + other[i];
    }
    const auto out = run_stage(**stage, mix);

    // The first 60 ms: the input (less what lies above the stage's 8 kHz band), not the target.
    EXPECT_GE(si_sdr_db(mix, out, 480, 2880), 12.0);
    EXPECT_LT(si_sdr_db(target, out, 480, 2880), 3.0);
    // From the second second on: the output fitted as a x target + b x other.
    double tt = 0, oo = 0, to = 0, yt = 0, yo = 0;
    for (std::size_t i = 48000; i < mix.size(); ++i) {
        tt += double(target[i]) * target[i];
        oo += double(other[i]) * other[i];
        to += double(target[i]) * other[i];
        yt += double(out[i]) * target[i];
        yo += double(out[i]) * other[i];
    }
    // Cramer's rule on the 2×2 normal equations [tt to; to oo]·[a b] = [yt yo].
    const double det = tt * oo - to * to;
    const double a = (yt * oo - yo * to) / det;
    const double b = (yo * tt - yt * to) / det;
    EXPECT_GT(a, 0.5);
    // b/a < 0.7 means the other voice comes through about 3 dB lower relative to the target, since
    // 20·log10(0.7) ≈ −3.1.
    EXPECT_LT(b / a, 0.7) << "the other voice against the target";  // -3 dB
}
