#include "dpdfnet.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dpdf_loader.h"
#include "voice_isolation.h"

namespace fs = std::filesystem;
using quorvane::dpdfnet::DpdfNet;

namespace {

constexpr const char* kRefused = "DPDFNet requires a valid 48 kHz / 480-sample streaming model";

fs::path real_base() {
    return fs::path(QUORVANE_BUILD_SHARE_DIR) / "DPDFNet";
}
fs::path real_model() {
    return real_base() / "dpdfnet8_48khz_hr.onnx";
}

// A scratch folder removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-dpdf-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A resource folder whose runtime/ holds `library` as the denoiser library beside the real ONNX
// Runtime, and the real models.
void lay_out(const fs::path& base, const fs::path& library, bool with_runtime = true,
             bool with_models = true) {
    fs::create_directories(base / "runtime");
    fs::create_symlink(library, base / "runtime/libsherpa-onnx-c-api.so");
    if (with_runtime) {
        fs::create_symlink(real_base() / "runtime/libonnxruntime.so",
                           base / "runtime/libonnxruntime.so");
    }
    if (with_models) {
        for (int v = 0; v < 2; ++v) {
            fs::create_symlink(real_base() / quorvane::dpdfnet::model_file_name(v),
                               base / quorvane::dpdfnet::model_file_name(v));
        }
    }
}

// The scriptable stand-in library, loaded from a laid-out folder so that the loader under test
// and the test share one instance.
class StubLibrary {
  public:
    explicit StubLibrary(const char* stub = QUORVANE_DPDF_STUB, bool with_models = true) {
        lay_out(dir_.path, stub, true, with_models);
        handle_ = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        configure = sym<void (*)(int, int32_t, int32_t)>("stub_configure");
        push_step = sym<void (*)(int32_t, int32_t, int32_t, int32_t)>("stub_push_step");
        counts = sym<void (*)(int*, int*, int*, int*, int*, int*)>("stub_counts");
        config = sym<const unsigned char* (*)()>("stub_config");
        model_path = sym<const char* (*)()>("stub_model_path");
        provider = sym<const char* (*)()>("stub_provider");
        configure(0, 48000, 480);
    }
    ~StubLibrary() {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    fs::path base() const { return dir_.path; }
    std::string library_path() const {
        return (dir_.path / "runtime/libsherpa-onnx-c-api.so").string();
    }
    tv_dpdf_handle* create(std::string* error = nullptr) {
        char buffer[2048] = {};
        tv_dpdf_handle* h =
            tv_dpdf_create(library_path().c_str(), real_model().c_str(), buffer, sizeof(buffer));
        if (error != nullptr)
            *error = buffer;
        return h;
    }
    struct Counts {
        int creates, destroys, resets, runs, results, released;
    };
    Counts count() {
        Counts c{};
        counts(&c.creates, &c.destroys, &c.resets, &c.runs, &c.results, &c.released);
        return c;
    }

    void (*configure)(int, int32_t, int32_t) = nullptr;
    void (*push_step)(int32_t, int32_t, int32_t, int32_t) = nullptr;
    void (*counts)(int*, int*, int*, int*, int*, int*) = nullptr;
    const unsigned char* (*config)() = nullptr;
    const char* (*model_path)() = nullptr;
    const char* (*provider)() = nullptr;

  private:
    template <class F>
    F sym(const char* name) {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    TempDir dir_;
    void* handle_ = nullptr;
};

std::vector<float> hop_of(float value) {
    return std::vector<float>(480, value);
}

}  // namespace

// --- native loader against the stand-in library ----------------------------------------------

TEST(DpdfLoader, FirstEmptyRunIsSilenceThenAFaultUntilReset) {
    StubLibrary stub;  // an empty script: every run returns nothing
    tv_dpdf_handle* h = stub.create();
    ASSERT_NE(h, nullptr);
    auto in = hop_of(0.5f);
    auto out = hop_of(7.0f);
    EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), 0);
    EXPECT_EQ(out, hop_of(0.0f));
    EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), -1);
    tv_dpdf_reset(h);
    EXPECT_EQ(stub.count().resets, 1);
    EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), 0);
    EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), -1);
    tv_dpdf_destroy(h);
    EXPECT_EQ(stub.count().destroys, 1);
}

TEST(DpdfLoader, ResultRecordsGiveTheirCodesAndAreAlwaysReleased) {
    struct Case {
        const char* name;
        int32_t count, rate, nan_at;
        int32_t code;
        int copied;  // leading samples that must hold the library's values
    };
    const Case cases[] = {
        {"full hop", 480, 48000, -1, 0, 480},   {"empty result is silence", 0, 48000, -1, 0, 0},
        {"other rate", 480, 44100, -1, -2, 0},  {"short result", 479, 48000, -1, -2, 0},
        {"long result", 481, 48000, -1, -2, 0}, {"non-finite sample", 480, 48000, 5, -3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubLibrary stub;
        stub.push_step(1, 480, 48000, -1);  // a normal hop first: produced is set
        stub.push_step(1, c.count, c.rate, c.nan_at);
        tv_dpdf_handle* h = stub.create();
        ASSERT_NE(h, nullptr);
        auto in = hop_of(0.1f);
        auto out = hop_of(9.0f);
        ASSERT_EQ(tv_dpdf_process(h, in.data(), out.data()), 0);
        out = hop_of(9.0f);
        EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), c.code);
        for (int i = 0; i < c.copied; ++i) {
            ASSERT_FLOAT_EQ(out[i], static_cast<float>(i) / 1000.0f) << i;
        }
        if (c.count == 0) {
            EXPECT_EQ(out, hop_of(0.0f));
        }
        const auto counts = stub.count();
        EXPECT_EQ(counts.results, 2);
        EXPECT_EQ(counts.released, 2);
        tv_dpdf_destroy(h);
    }
}

TEST(DpdfLoader, EmptyResultIsSilenceEvenAfterTheFirstRun) {
    StubLibrary stub;
    stub.push_step(0, 0, 0, -1);
    stub.push_step(1, 0, 48000, -1);
    tv_dpdf_handle* h = stub.create();
    ASSERT_NE(h, nullptr);
    auto in = hop_of(0.1f);
    auto out = hop_of(3.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tv_dpdf_process(h, in.data(), out.data()), 0);
        EXPECT_EQ(out, hop_of(0.0f));
    }
    tv_dpdf_destroy(h);
}

TEST(DpdfLoader, PassesAZeroFilledConfigurationRecordOfSixtyFourBytes) {
    StubLibrary stub;
    tv_dpdf_handle* h = stub.create();
    ASSERT_NE(h, nullptr);
    const unsigned char* record = stub.config();
    const void* other_model = nullptr;
    int32_t threads = 0, debug = -1;
    std::memcpy(&other_model, record, 8);
    std::memcpy(&threads, record + 8, 4);
    std::memcpy(&debug, record + 12, 4);
    EXPECT_EQ(other_model, nullptr);
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(debug, 0);
    EXPECT_STREQ(stub.provider(), "cpu");
    EXPECT_EQ(stub.model_path(), real_model().string());
    for (int i = 32; i < 64; ++i) {
        EXPECT_EQ(record[i], 0) << "byte " << i;
    }
    tv_dpdf_destroy(h);
}

TEST(DpdfLoader, RefusedModelsFailWithTheFixedTextAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        int create_fails;
        int32_t rate, frame_shift;
    };
    const Case cases[] = {
        {"not created", 1, 48000, 480},
        {"16 kHz", 0, 16000, 480},
        {"frame shift 256", 0, 48000, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubLibrary stub;
        stub.configure(c.create_fails, c.rate, c.frame_shift);
        std::string error;
        EXPECT_EQ(stub.create(&error), nullptr);
        EXPECT_EQ(error, kRefused);
        const auto counts = stub.count();
        EXPECT_EQ(counts.creates, counts.destroys);
    }
}

TEST(DpdfLoader, LibraryFaultsNameTheirCause) {
    {
        StubLibrary stub(QUORVANE_DPDF_STUB_NO_FRAME_SHIFT);
        std::string error;
        EXPECT_EQ(stub.create(&error), nullptr);
        EXPECT_EQ(error,
                  "Missing runtime API: SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples");
    }
    {
        char buffer[2048] = {};
        EXPECT_EQ(tv_dpdf_create("/nonexistent/libsherpa-onnx-c-api.so", real_model().c_str(),
                                 buffer, sizeof(buffer)),
                  nullptr);
        const std::string error = buffer;
        EXPECT_EQ(error.rfind("Cannot load bundled DPDFNet runtime: ", 0), 0u) << error;
        EXPECT_NE(error.find("/nonexistent/libsherpa-onnx-c-api.so"), std::string::npos);
    }
    {
        // The message is cut to the caller's buffer and stays terminated.
        char buffer[17];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(tv_dpdf_create("/nonexistent.so", real_model().c_str(), buffer, 16), nullptr);
        EXPECT_STREQ(buffer, "Cannot load bun");
        EXPECT_EQ(buffer[16], 'x');
    }
    tv_dpdf_destroy(nullptr);
}

// --- DpdfNet against the real library --------------------------------------------------------

TEST(DpdfNet, MissingAssetsAreNamedInOrder) {
    struct Case {
        const char* name;
        bool runtime, models;
        fs::path missing;  // relative to the base
    };
    const Case cases[] = {
        {"model", true, false, "dpdfnet8_48khz_hr.onnx"},
        {"ONNX Runtime", false, true, "runtime/libonnxruntime.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_out(dir.path, QUORVANE_DPDF_STUB, c.runtime, c.models);
        // The dynamic loader knows a library by its file, and other tests keep the stand-in
        // loaded (the loader opens it for good), so the probe below needs a file of its own: a
        // copy that only this test could have loaded.
        const fs::path library = dir.path / "runtime/libsherpa-onnx-c-api.so";
        fs::remove(library);
        fs::copy_file(QUORVANE_DPDF_STUB, library);
        auto model = DpdfNet::create_in(dir.path, 0);
        ASSERT_FALSE(model.ok());
        EXPECT_EQ(model.error(),
                  "Missing bundled DPDFNet asset: " + (dir.path / c.missing).string());
        // Nothing was loaded: the denoiser library is not in the process.
        EXPECT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    TempDir empty;
    auto model = DpdfNet::create_in(empty.path, 0);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error(),
              "Missing bundled DPDFNet asset: " + (empty.path / "dpdfnet8_48khz_hr.onnx").string());
}

// A folder without its models is a broken install: each model is reported missing where it was
// looked for, never taken from the build tree (which an installed program must not know).
TEST(DpdfNet, AMissingModelIsReportedNeverTakenFromTheBuildTree) {
    StubLibrary stub(QUORVANE_DPDF_STUB, /*with_models=*/false);
    for (int variant : {0, 1}) {
        auto denoiser = DpdfNet::create_in(stub.base(), variant);
        ASSERT_FALSE(denoiser.ok());
        EXPECT_EQ(denoiser.error(),
                  "Missing bundled DPDFNet asset: " +
                      (stub.base() / quorvane::dpdfnet::model_file_name(variant)).string());
    }
}

// Each model is opened with the real library in a child process: the library ends the process
// (status 255) on most of them and corrupts its heap on the short window, so the child must come
// back with the refusal text instead. A model that is accepted runs a few hops, where the damage
// shows; a hang is cut by the alarm.
TEST(DpdfNet, ModelsTheLibraryWouldRefuseFailWithoutEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const models[] = {
        "hop256.onnx",                   // frame shift 256
        "unknown_profile.onnx",          // profile outside the 48 kHz exports
        "missing_key.onnx",              // erb_norm_init left out
        "three_inputs.onnx",             // a third input
        "spectrum_frames_dynamic.onnx",  // spectrum [1, "T", 481, 2]: a non-streaming export
        "spectrum_bins_dynamic.onnx",    // spectrum [1, 1, "F", 2]
        "state_dynamic.onnx",            // state ["S"]
        "state_out_dynamic.onnx",        // next state ["S"]
        "center_2.onnx",                 // center = 2
        "normalized_2.onnx",             // normalized = 2
        "version_negative.onnx",         // version = -1
        "window_shorter.onnx",           // window_length 900 < n_fft 960
        "window_longer.onnx",            // window_length 1920 > n_fft 960
        "window_type_unknown.onnx",      // a window the library does not know
        "fft_4096.onnx",                 // a 4096-point transform
    };
    for (const char* name : models) {
        SCOPED_TRACE(name);
        TempDir dir;
        lay_out(dir.path, real_base() / "runtime/libsherpa-onnx-c-api.so", true, false);
        fs::create_symlink(fs::path(QUORVANE_DPDF_TEST_MODELS) / name,
                           dir.path / "dpdfnet8_48khz_hr.onnx");
        EXPECT_EXIT(
            {
                alarm(30);
                std::string outcome = "accepted";
                {
                    auto model = DpdfNet::create_in(dir.path, 0);
                    if (model.ok()) {
                        auto in = hop_of(0.25f);
                        auto out = hop_of(0.0f);
                        for (int hop = 0; hop < 10; ++hop) {
                            (void)model->process(in.data(), 480, out.data(), 480);
                        }
                    } else {
                        outcome = "refused: " + model.error();
                    }
                }
                std::error_code ec;
                fs::remove_all(dir.path, ec);  // the child skips the destructors
                std::fprintf(stderr, "[%s]\n", outcome.c_str());
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), std::string("\\[refused: ") + kRefused + "\\]");
    }
}

TEST(DpdfNet, HopChecks) {
    auto model = DpdfNet::create(0);
    ASSERT_TRUE(model.ok()) << model.error();
    auto in = hop_of(0.0f);
    std::vector<float> out(481);
    EXPECT_EQ(model->process(in.data(), 479, out.data(), 480).error(),
              "DPDFNet requires 480-sample hops");
    EXPECT_EQ(model->process(in.data(), 480, out.data(), 481).error(),
              "DPDFNet requires 480-sample hops");
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        in[200] = bad;
        EXPECT_EQ(model->process(in.data(), 480, out.data(), 480).error(),
                  "Non-finite DPDFNet input");
    }
    in[200] = 0.0f;
    EXPECT_TRUE(model->process(in.data(), 480, out.data(), 480).ok());
}

// Noise alone comes out clearly quieter; a speech-like tone (a voice's harmonics at 150 Hz in
// syllable-rate bursts) in the same noise keeps its level. Levels are measured after 1 s, once
// the noise estimate has settled.
TEST(DpdfNet, RealModelsReduceNoiseAndKeepTheSignal) {
    constexpr int kHops = 300;  // 3 s
    constexpr float kPi = 3.14159265f;
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 0.02f);
    std::vector<float> noise(kHops * 480), burst_gate(kHops * 480), tone(kHops * 480);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = gauss(rng);
        const float t = static_cast<float>(i) / 48000.0f;
        burst_gate[i] = std::fmod(t, 0.5f) < 0.25f ? 1.0f : 0.0f;  // 250 ms on, 250 ms off
        float voiced = 0.0f;
        for (int k = 1; k <= 8; ++k) {
            voiced +=
                std::sin(2.0f * kPi * 150.0f * static_cast<float>(k) * t) / static_cast<float>(k);
        }
        tone[i] = 0.12f * voiced * burst_gate[i];
    }
    auto run = [](DpdfNet& model, const std::vector<float>& x) {
        std::vector<float> y(x.size());
        for (int h = 0; h < kHops; ++h) {
            auto done = model.process(&x[h * 480], 480, &y[h * 480], 480);
            EXPECT_TRUE(done.ok()) << done.error();
        }
        y.erase(y.begin(), y.begin() + quorvane::dpdfnet::kModelDelaySamples);
        y.resize(x.size(), 0.0f);
        return y;
    };
    // The lag, in samples, at which the output best matches the input: the chain's dry path is
    // delayed by exactly the model delay, so the two must line up for the wet/dry crossfade.
    auto best_lag = [](DpdfNet& model, const std::vector<float>& x) {
        std::vector<float> y(x.size());
        for (int h = 0; h < kHops; ++h) {
            EXPECT_TRUE(model.process(&x[h * 480], 480, &y[h * 480], 480).ok());
        }
        std::size_t best = 0;
        double best_score = -1.0;
        for (std::size_t lag = 0; lag <= 4800; ++lag) {
            double score = 0.0;
            for (std::size_t i = 48000; i + lag < x.size(); ++i) {
                score += static_cast<double>(x[i]) * y[i + lag];
            }
            if (score > best_score) {
                best_score = score;
                best = lag;
            }
        }
        return best;
    };
    auto level_db = [](const std::vector<float>& x, const std::vector<float>* gate, float on) {
        double sum = 0.0;
        size_t n = 0;
        for (size_t i = 48000; i + 480 < x.size(); ++i) {
            if (gate == nullptr || (*gate)[i] == on) {
                sum += static_cast<double>(x[i]) * x[i];
                ++n;
            }
        }
        return 10.0 * std::log10(sum / static_cast<double>(n) + 1e-20);
    };
    std::vector<float> mix(noise.size());
    for (size_t i = 0; i < mix.size(); ++i)
        mix[i] = noise[i] + tone[i];

    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        auto model = DpdfNet::create(variant);
        ASSERT_TRUE(model.ok()) << model.error();
        const auto quiet = run(*model, noise);
        EXPECT_LT(level_db(quiet, nullptr, 0), level_db(noise, nullptr, 0) - 8.0);
        model->reset();
        const auto kept = run(*model, mix);
        EXPECT_NEAR(level_db(kept, &burst_gate, 1.0f), level_db(tone, &burst_gate, 1.0f), 1.0);
        model->reset();
        EXPECT_EQ(best_lag(*model, mix), quorvane::dpdfnet::kModelDelaySamples);
    }
}

// Runs a whole signal through a model and returns the output aligned to the input.
std::vector<float> denoise_aligned(DpdfNet& model, const std::vector<float>& x) {
    std::vector<float> padded(x);
    padded.resize((x.size() / 480 + 6) * 480, 0.0f);
    std::vector<float> y(padded.size());
    for (std::size_t h = 0; h < padded.size() / 480; ++h) {
        auto done = model.process(&padded[h * 480], 480, &y[h * 480], 480);
        EXPECT_TRUE(done.ok()) << done.error();
    }
    y.erase(y.begin(), y.begin() + quorvane::dpdfnet::kModelDelaySamples);
    y.resize(x.size());
    return y;
}

// The first `seconds` of a signal.
std::vector<float> prefix(const std::vector<float>& x, double seconds) {
    const auto n = std::min(x.size(), static_cast<std::size_t>(seconds * 48000.0));
    return {x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)};
}

double level_db(const std::vector<float>& x, double from_s, double to_s) {
    const auto a = static_cast<std::size_t>(from_s * 48000.0);
    const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * 48000.0));
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(b - a) + 1e-20);
}

// A noise that switches on during a call (a fan, a vacuum cleaner) is taken down within a
// second and a half, while speech held that long over steady noise (a sung vowel: a harmonic
// complex with vibrato) keeps its level: the rising floor is told from held speech by being
// steady and broadband.
TEST(DpdfNet, RealModelsFollowARisingNoiseFloorButKeepAHeldVowel) {
    constexpr double kPi = 3.14159265358979;
    std::mt19937 rng(9);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const std::size_t n = 8 * 48000;
    const std::size_t onset = 4 * 48000;
    std::vector<float> step(n), vowel_mix(n), vowel(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        step[i] = gauss(rng) * (i < onset ? 0.001f : 0.016f);
        // 2 s of a vowel-like harmonic complex (f0 around 125 Hz, falling 1/k) from 3 s on.
        phase += 2.0 * kPi * 125.0 * (1.0 + 0.02 * std::sin(2.0 * kPi * 3.0 * t)) / 48000.0;
        double v = 0.0;
        if (t >= 3.0 && t < 5.0) {
            for (int k = 1; k <= 30; ++k) {
                v += std::sin(k * phase) / k;
            }
        }
        vowel[i] = static_cast<float>(0.05 * v);
        vowel_mix[i] = vowel[i] + gauss(rng) * 0.01f;
    }
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        auto model = DpdfNet::create(variant);
        ASSERT_TRUE(model.ok()) << model.error();
        // Each run ends with the window it is judged on (the model's transform runs on every
        // hop, so a shorter signal is a quicker test).
        const auto stepped = denoise_aligned(*model, prefix(step, 6.5));
        EXPECT_LT(level_db(stepped, 5.5, 6.5), level_db(step, 5.5, 6.5) - 15.0);
        model->reset();
        const auto kept = denoise_aligned(*model, prefix(vowel_mix, 4.9));
        EXPECT_NEAR(level_db(kept, 4.4, 4.9), level_db(vowel, 4.4, 4.9), 2.0);
    }
}

// Noise that stops in digital silence (a file's end, a device muted or stopped) is taken down
// to its end: the frames before the silence are not let through because the model's lookahead
// sees nothing after them.
TEST(DpdfNet, QualityModelKeepsNoiseDownUpToADropToDigitalSilence) {
    std::mt19937 rng(21);
    std::normal_distribution<float> gauss(0.0f, 0.02f);
    struct Case {
        const char* name;
        double silent_from, silent_to;  // seconds; the signal is 4 s long
    };
    for (const Case c : {Case{"file end", 3.0, 4.0}, Case{"mute", 2.5, 3.0}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(4 * 48000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            x[i] = t >= c.silent_from && t < c.silent_to ? 0.0f : gauss(rng);
        }
        auto model = DpdfNet::create(0);
        ASSERT_TRUE(model.ok()) << model.error();
        const auto y = denoise_aligned(*model, x);
        const double steady = level_db(y, c.silent_from - 0.5, c.silent_from - 0.1);
        EXPECT_LT(level_db(y, c.silent_from - 0.06, c.silent_from), steady + 6.0);
        EXPECT_LT(steady, level_db(x, c.silent_from - 0.5, c.silent_from - 0.1) - 20.0);
    }
}

// Key strokes (a few milliseconds of broadband click with a short ring) over quiet noise, in and
// between held harmonic bursts: the clicks are taken well down, while the bursts, onsets included,
// keep their level.
TEST(DpdfNet, RealModelsTakeDownClicksButKeepOnsets) {
    constexpr double kPi = 3.14159265358979;
    std::mt19937 rng(13);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const std::size_t n = 6 * 48000;
    std::vector<float> clicks(n, 0.0f), speech(n, 0.0f), mix(n), onset_gate(n, 0.0f);
    // 300 ms bursts every 600 ms from 2 s on; a burst's first 30 ms count as its onset.
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        phase += 2.0 * kPi * 140.0 / 48000.0;
        const double in_burst = std::fmod(t, 0.6);
        if (t >= 2.0 && in_burst < 0.3) {
            double v = 0.0;
            for (int k = 1; k <= 20; ++k) {
                v += std::sin(k * phase) / k;
            }
            speech[i] = static_cast<float>(0.05 * v);
            onset_gate[i] = in_burst < 0.03 ? 1.0f : 0.0f;
        }
    }
    std::uniform_real_distribution<double> gap(0.12, 0.3);
    std::vector<std::size_t> at;
    for (double t = 2.05; t < 5.8; t += gap(rng)) {
        const auto start = static_cast<std::size_t>(t * 48000.0);
        at.push_back(start);
        for (std::size_t k = 0; k < 480 && start + k < n; ++k) {
            const double decay = std::exp(-static_cast<double>(k) / 48.0);  // 1 ms
            clicks[start + k] += static_cast<float>(0.5 * decay) * gauss(rng);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        mix[i] = speech[i] + clicks[i] + 0.002f * gauss(rng);
    }
    auto click_energy = [&](const std::vector<float>& x) {
        double sum = 0.0;
        for (std::size_t start : at) {
            for (std::size_t k = 0; k < 480 && start + k < n; ++k) {
                sum += static_cast<double>(x[start + k]) * x[start + k];
            }
        }
        return 10.0 * std::log10(sum + 1e-20);
    };
    auto gated_db = [&](const std::vector<float>& x) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += onset_gate[i] * static_cast<double>(x[i]) * x[i];
        }
        return 10.0 * std::log10(sum + 1e-20);
    };
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        auto model = DpdfNet::create(variant);
        ASSERT_TRUE(model.ok()) << model.error();
        const auto y = denoise_aligned(*model, mix);
        EXPECT_LT(click_energy(y), click_energy(mix) - 10.0);
        model->reset();
        const auto kept = denoise_aligned(*model, speech);
        EXPECT_NEAR(gated_db(kept), gated_db(speech), 1.0);
    }
}

// --- path helpers ----------------------------------------------------------------------------

TEST(DpdfNetPaths, CTextsAreCheckedAndRepaired) {
    using quorvane::dpdfnet::c_error_text;
    using quorvane::dpdfnet::path_to_c_string;
    EXPECT_EQ(*path_to_c_string("/a/b.onnx"), "/a/b.onnx");
    EXPECT_EQ(path_to_c_string(fs::path(std::string("/a\0b", 4))).error(), "Invalid model path");
    EXPECT_EQ(*path_to_c_string(fs::path(std::string("/a\xff"
                                                     "b"))),
              "/a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(*path_to_c_string(fs::path("/caf\xC3\xA9")), "/caf\xC3\xA9");

    const char buffer[8] = {'o', 'k', '\xC3', '\0', 'x', 'y', 'z', 'w'};
    EXPECT_EQ(c_error_text(buffer, sizeof(buffer)), "ok\xEF\xBF\xBD");
    EXPECT_EQ(c_error_text("abcdef", 3), "abc");  // no NUL within the capacity
}

TEST(DpdfNetPaths, BaseDirectoryFollowsTheLayout) {
    using quorvane::dpdfnet::base_directory_for;
    TempDir dir;
    fs::create_directories(dir.path / "App.app/Contents/MacOS");
    EXPECT_EQ(*base_directory_for(dir.path / "App.app/Contents/MacOS/quorvane"),
              dir.path / "App.app/Contents/MacOS/../Resources/DPDFNet");

    fs::create_directories(dir.path / "prefix/bin");
    fs::create_directories(dir.path / "prefix/share/quorvane/DPDFNet");
    EXPECT_EQ(*base_directory_for(dir.path / "prefix/bin/quorvane"),
              dir.path / "prefix/bin/../share/quorvane/DPDFNet");

    // Outside an install layout nothing falls back to the build tree: the missing folder is
    // the caller's error to report.
    fs::create_directories(dir.path / "elsewhere");
    EXPECT_EQ(*base_directory_for(dir.path / "elsewhere/quorvane"),
              dir.path / "elsewhere/../share/quorvane/DPDFNet");
    EXPECT_EQ(*quorvane::voice_isolation::root_for(dir.path / "elsewhere/quorvane"),
              dir.path / "elsewhere/../share/quorvane/VoiceIsolation");
    EXPECT_EQ(
        quorvane::dpdfnet::DpdfNet::create_in(dir.path / "elsewhere/../share/quorvane/DPDFNet", 1)
            .error()
            .rfind("Missing bundled DPDFNet asset: ", 0),
        0u);

    EXPECT_EQ(base_directory_for(dir.path / "gone/quorvane").error(), "Cannot locate executable");
    EXPECT_EQ(base_directory_for("quorvane").error(), "Cannot locate executable");
}
