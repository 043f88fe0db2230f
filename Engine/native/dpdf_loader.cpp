// Native loader of the streaming speech denoiser (sherpa-onnx C API, loaded by path).
#include "dpdf_loader.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "dpdf_model_check.h"

namespace {

// The only rate and frame shift accepted. Create refuses a model that reports others, and every
// run is passed both, so each call handles 480 samples, which is 10 ms at 48 kHz.
constexpr int32_t kRate = 48000;
constexpr int32_t kHop = 480;
constexpr const char* kInvalidModel =
    "DPDFNet requires a valid 48 kHz / 480-sample streaming model";

// The library's denoised-audio record.
struct DenoisedAudio {
    // Owned by the library: process copies the samples out and then hands the record back through
    // destroy_audio.
    const float* samples;
    int32_t n;
    int32_t sample_rate;
};

// The library's configuration record. The first 40 bytes carry the model paths, thread count,
// debug flag and provider; this library version reads three more text pointers after them (and
// dereferences those that are not null), so the record is passed zero-filled at 64 bytes.
struct DenoiserConfig {
    const char* other_model;  // model path of another model family, left empty
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    const char* dpdfnet_model;
    unsigned char reserved_32[8];  // attenuation limit, ignored by the streaming denoiser
    const char* reserved_40;
    const char* reserved_48;
    const char* reserved_56;
};
// These checks pin the layout: num_threads sits at 8, debug at 12, provider at 16, the model path
// at 24, the 8 ignored bytes at 32 and the three text pointers at 40, 48 and 56. A reordered field
// or new padding fails the build instead of passing misplaced pointers.
static_assert(sizeof(DenoiserConfig) == 64);
static_assert(offsetof(DenoiserConfig, num_threads) == 8);
static_assert(offsetof(DenoiserConfig, debug) == 12);
static_assert(offsetof(DenoiserConfig, provider) == 16);
static_assert(offsetof(DenoiserConfig, dpdfnet_model) == 24);
static_assert(offsetof(DenoiserConfig, reserved_40) == 40);

using CreateFn = const void* (*)(const DenoiserConfig*);
using DestroyFn = void (*)(const void*);
using ResetFn = void (*)(const void*);
using RunFn = const DenoisedAudio* (*)(const void*, const float*, int32_t, int32_t);
using DestroyAudioFn = void (*)(const DenoisedAudio*);
using GetIntFn = int32_t (*)(const void*);

// With a null buffer or zero capacity the message is dropped, so callers may pass no buffer at
// all.
void write_error(char* buffer, size_t capacity, const char* format, ...) {
    if (buffer == nullptr || capacity == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, capacity, format, args);  // cuts to fit and always terminates
    va_end(args);
}

}  // namespace

// Owns one reference to the loaded library and one denoiser. The function pointers are resolved
// once at creation. produced stays 0 until the first run after creation or reset, so one empty
// result can be tolerated then.
struct tv_dpdf_handle {
    void* library;
    const void* denoiser;
    DestroyFn destroy;
    ResetFn reset;
    RunFn run;
    DestroyAudioFn destroy_audio;
    uint32_t produced;
};

extern "C" {

tv_dpdf_handle* tv_dpdf_create(const char* library_path, const char* model_path, char* error_buffer,
                               size_t error_capacity) {
    // calloc zero-fills the handle, so tv_dpdf_destroy on a half-built handle releases only what
    // was set; the denoiser stays null until creation succeeds.
    auto* handle = static_cast<tv_dpdf_handle*>(std::calloc(1, sizeof(tv_dpdf_handle)));
    if (handle == nullptr) {
        write_error(error_buffer, error_capacity, "%s", "Cannot allocate DPDFNet engine");
        return nullptr;
    }
    if (library_path == nullptr || model_path == nullptr) {
        write_error(error_buffer, error_capacity, "%s", kInvalidModel);
        std::free(handle);
        return nullptr;
    }

    // The run-time libraries stay mapped once loaded (ONNX Runtime is not built to be unloaded
    // and reopening after a model switch is then free); dlclose only drops our reference.
    handle->library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle->library == nullptr) {
        const char* reason = dlerror();
        write_error(error_buffer, error_capacity, "Cannot load bundled DPDFNet runtime: %s",
                    reason != nullptr ? reason : "unknown error");
        std::free(handle);
        return nullptr;
    }

    // The order of these names fixes the symbols indices cast below. A new name must keep those
    // indices in step.
    static constexpr const char* kNames[] = {
        "SherpaOnnxCreateOnlineSpeechDenoiser",
        "SherpaOnnxDestroyOnlineSpeechDenoiser",
        "SherpaOnnxOnlineSpeechDenoiserReset",
        "SherpaOnnxOnlineSpeechDenoiserRun",
        "SherpaOnnxDestroyDenoisedAudio",
        "SherpaOnnxOnlineSpeechDenoiserGetSampleRate",
        "SherpaOnnxOnlineSpeechDenoiserGetFrameShiftInSamples",
    };
    // Any missing symbol closes the library and frees the handle, so a partly resolved table is
    // never kept.
    void* symbols[std::size(kNames)] = {};
    for (size_t i = 0; i < std::size(kNames); ++i) {
        symbols[i] = dlsym(handle->library, kNames[i]);
        if (symbols[i] == nullptr) {
            write_error(error_buffer, error_capacity, "Missing runtime API: %s", kNames[i]);
            dlclose(handle->library);
            std::free(handle);
            return nullptr;
        }
    }
    auto create = reinterpret_cast<CreateFn>(symbols[0]);
    handle->destroy = reinterpret_cast<DestroyFn>(symbols[1]);
    handle->reset = reinterpret_cast<ResetFn>(symbols[2]);
    handle->run = reinterpret_cast<RunFn>(symbols[3]);
    handle->destroy_audio = reinterpret_cast<DestroyAudioFn>(symbols[4]);
    auto sample_rate = reinterpret_cast<GetIntFn>(symbols[5]);
    auto frame_shift = reinterpret_cast<GetIntFn>(symbols[6]);

    // The library ends the process on a model it refuses, so the model is checked through
    // ONNX Runtime (beside the library) before it is handed over.
    char runtime_path[4096];
    // The runtime is looked up in the library's folder. "/opt/x/libsherpa.so" gives dir_length 6
    // and "/opt/x/libonnxruntime.so". With no slash, precision 1 of "." gives
    // "./libonnxruntime.so".
    const char* slash = std::strrchr(library_path, '/');
    const int dir_length = slash == nullptr ? 1 : static_cast<int>(slash - library_path);
    const int written = std::snprintf(runtime_path, sizeof(runtime_path), "%.*s/libonnxruntime.so",
                                      dir_length, slash == nullptr ? "." : library_path);
    char reason[512] = {};
    // A failed or truncated path (4096 bytes or more) counts as an invalid model, and the runtime
    // is then never loaded.
    const int check = written > 0 && static_cast<size_t>(written) < sizeof(runtime_path)
                          ? tv_dpdf_check_model(runtime_path, model_path, reason, sizeof(reason))
                          : TV_DPDF_CHECK_INVALID_MODEL;
    if (check == TV_DPDF_CHECK_RUNTIME_UNAVAILABLE) {
        write_error(error_buffer, error_capacity, "Cannot load bundled DPDFNet runtime: %s",
                    reason);
        // From here on the library is open, so the full destroy releases it. The denoiser is still
        // null at this point.
        tv_dpdf_destroy(handle);
        return nullptr;
    }
    if (check != 0) {
        write_error(error_buffer, error_capacity, "%s", kInvalidModel);
        tv_dpdf_destroy(handle);
        return nullptr;
    }

    // Value-initialisation zeroes every field, including the three trailing pointers the library
    // dereferences when they are not null. other_model stays null.
    DenoiserConfig config{};
    config.num_threads = 1;
    config.debug = 0;
    config.provider = "cpu";
    config.dpdfnet_model = model_path;
    handle->denoiser = create(&config);
    // A model can be accepted by the library and still report another rate or shift. It is refused
    // here because process hard-codes both.
    if (handle->denoiser == nullptr || sample_rate(handle->denoiser) != kRate ||
        frame_shift(handle->denoiser) != kHop) {
        write_error(error_buffer, error_capacity, "%s", kInvalidModel);
        tv_dpdf_destroy(handle);
        return nullptr;
    }
    handle->produced = 0;
    return handle;
}

// Expects a handle from tv_dpdf_create and input and output of kHop floats each.
int32_t tv_dpdf_process(tv_dpdf_handle* handle, const float* input, float* output) {
    const DenoisedAudio* result = handle->run(handle->denoiser, input, kHop, kRate);
    if (result == nullptr) {
        // Only the first run since creation or reset may return nothing; it yields silence and 0.
        // Every later empty run is -1.
        if (handle->produced == 0) {
            handle->produced = 1;
            std::memset(output, 0, sizeof(float) * kHop);
            return 0;
        }
        return -1;
    }
    handle->produced = 1;
    int32_t code = 0;
    // On a wrong rate or length the output is left untouched. On -3 the samples before the
    // non-finite one have already been copied.
    if (result->sample_rate != kRate) {
        code = -2;
    } else if (result->n == 0) {
        std::memset(output, 0, sizeof(float) * kHop);
    } else if (result->n == kHop && result->samples != nullptr) {
        for (int32_t i = 0; i < kHop; ++i) {
            const float sample = result->samples[i];
            if (!std::isfinite(sample)) {
                code = -3;
                break;
            }
            output[i] = sample;
        }
    } else {
        code = -2;
    }
    // Every non-null result is released here, after the copy, whatever the code.
    handle->destroy_audio(result);
    return code;
}

void tv_dpdf_reset(tv_dpdf_handle* handle) {
    if (handle == nullptr) {
        return;
    }
    if (handle->denoiser != nullptr) {
        handle->reset(handle->denoiser);
    }
    // Clearing produced lets the next run return nothing again without an error.
    handle->produced = 0;
}

void tv_dpdf_destroy(tv_dpdf_handle* handle) {
    if (handle == nullptr) {
        return;
    }
    // The denoiser is destroyed through a pointer into the library, so this must come before
    // dlclose.
    if (handle->denoiser != nullptr) {
        handle->destroy(handle->denoiser);
    }
    if (handle->library != nullptr) {
        dlclose(handle->library);
    }
    std::free(handle);
}

}  // extern "C"
