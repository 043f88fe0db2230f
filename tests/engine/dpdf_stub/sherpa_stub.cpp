// A scriptable stand-in for the speech denoiser library's C API, for the loader's edge cases that
// the real library never shows (no result twice, empty or malformed results, refused models),
// and for the engine's behaviour with a denoiser that gives its input back unchanged and may
// be slow (a hop that takes longer than the audio it holds, without blocking).
// Built twice: complete, and without SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

struct Audio {
    const float* samples;
    int32_t n;
    int32_t sample_rate;
};

struct Step {
    int32_t kind;  // 0 no result, 1 a result
    int32_t count;
    int32_t rate;
    int32_t nan_at;  // -1 none
};

struct State {
    bool create_fails = false;
    int32_t rate = 48000;
    int32_t frame_shift = 480;
    std::vector<Step> script;  // repeated from its last step
    size_t next = 0;
    int creates = 0, destroys = 0, resets = 0, runs = 0, results = 0, released = 0;
    unsigned char config[64] = {};
    char model_path[512] = {};
    char provider[16] = {};
    float buffer[1024] = {};
};

State state;
int denoiser_object = 0;
// How long each run (and each creation) keeps its thread busy (it never blocks), in
// microseconds; changed while runs go on.
std::atomic<std::int64_t> run_cost_us{0};

void keep_busy(std::int64_t us) {
    if (us <= 0) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

STUB_API void stub_configure(int create_fails, int32_t rate, int32_t frame_shift) {
    state = State{};
    state.create_fails = create_fails != 0;
    state.rate = rate;
    state.frame_shift = frame_shift;
}

// kind 0: no result; kind 1: a result of `count` samples at `rate` (sample i = i / 1000, NaN at
// nan_at when >= 0); kind 2: the run's input itself, at `rate`.
STUB_API void stub_push_step(int32_t kind, int32_t count, int32_t rate, int32_t nan_at) {
    state.script.push_back(Step{kind, count, rate, nan_at});
}

STUB_API void stub_set_run_cost(int64_t microseconds) {
    run_cost_us.store(microseconds);
}

STUB_API void stub_counts(int* creates, int* destroys, int* resets, int* runs, int* results,
                          int* released) {
    *creates = state.creates;
    *destroys = state.destroys;
    *resets = state.resets;
    *runs = state.runs;
    *results = state.results;
    *released = state.released;
}

// The configuration record as received (64 bytes) and the texts it pointed to.
STUB_API const unsigned char* stub_config() {
    return state.config;
}
STUB_API const char* stub_model_path() {
    return state.model_path;
}
STUB_API const char* stub_provider() {
    return state.provider;
}

STUB_API const void* SherpaOnnxCreateOnlineSpeechDenoiser(const void* config) {
    keep_busy(run_cost_us.load());  // loading a model is slow where runs are
    std::memcpy(state.config, config, sizeof(state.config));
    const char* model = nullptr;
    const char* provider = nullptr;
    std::memcpy(&model, state.config + 24, sizeof(model));
    std::memcpy(&provider, state.config + 16, sizeof(provider));
    if (model != nullptr)
        std::strncpy(state.model_path, model, sizeof(state.model_path) - 1);
    if (provider != nullptr)
        std::strncpy(state.provider, provider, sizeof(state.provider) - 1);
    if (state.create_fails) {
        return nullptr;
    }
    ++state.creates;
    return &denoiser_object;
}

STUB_API void SherpaOnnxDestroyOnlineSpeechDenoiser(const void*) {
    ++state.destroys;
}

STUB_API void SherpaOnnxOnlineSpeechDenoiserReset(const void*) {
    ++state.resets;
}

STUB_API const Audio* SherpaOnnxOnlineSpeechDenoiserRun(const void*, const float* samples,
                                                        int32_t n, int32_t) {
    keep_busy(run_cost_us.load());
    ++state.runs;
    if (state.script.empty()) {
        return nullptr;
    }
    const Step step =
        state.script[state.next < state.script.size() ? state.next++ : state.script.size() - 1];
    if (step.kind == 0) {
        return nullptr;
    }
    if (step.kind == 2) {
        const int32_t count = n < 1024 ? n : 1024;
        std::memcpy(state.buffer, samples, sizeof(float) * static_cast<size_t>(count));
        ++state.results;
        return new Audio{state.buffer, count, step.rate};
    }
    for (int32_t i = 0; i < step.count && i < 1024; ++i) {
        state.buffer[i] = i == step.nan_at ? std::numeric_limits<float>::quiet_NaN()
                                           : static_cast<float>(i) / 1000.0f;
    }
    ++state.results;
    return new Audio{state.buffer, step.count, step.rate};
}

STUB_API void SherpaOnnxDestroyDenoisedAudio(const Audio* audio) {
    ++state.released;
    delete audio;
}

STUB_API int32_t SherpaOnnxOnlineSpeechDenoiserGetSampleRate(const void*) {
    return state.rate;
}

#ifndef STUB_WITHOUT_FRAME_SHIFT
STUB_API int32_t SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples(const void*) {
    return state.frame_shift;
}
#endif
