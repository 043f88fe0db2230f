// The voice-isolation model session: loads ONNX Runtime by path, runs the enrollment model once on
// the enrolled speech and then the streaming chunk model on each 640-sample chunk of 16 kHz audio,
// joining the returned 512-sample frames (hop 128) by weighted overlap-add.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_vi_handle tv_vi_handle;

enum {
    TV_VI_CHUNK_SAMPLES = 640,
    TV_VI_MIN_CAPACITY = 768,
    TV_VI_RUNTIME_FAILED = -1,      // an ONNX Runtime call or an allocation failed
    TV_VI_CAPACITY_TOO_SMALL = -2,  // capacity below 768
    TV_VI_INPUT_NOT_FINITE = -3,    // a chunk sample is not finite
    TV_VI_OUTPUT_NOT_FINITE = -4    // an output sample came out not finite
};

// `enrollment` holds `length` samples at 16 kHz (16000 ... 160000). Returns a handle, or null with
// a NUL-terminated message in error_buffer (at most error_size bytes, cut to fit).
tv_vi_handle* tv_vi_create(const char* library_path, const char* models_dir,
                           const float* enrollment, size_t length, char* error_buffer,
                           size_t error_size);

// Consumes 640 samples of `chunk`; returns how many 16 kHz samples were written to `output`
// (256 on the first call after a reset, then 640), or one of the negative codes above.
int32_t tv_vi_process(tv_vi_handle* handle, const float* chunk, float* output, size_t capacity);

// Back to the streaming start with the same enrollment: 0, or -1 when ONNX Runtime failed.
int32_t tv_vi_reset(tv_vi_handle* handle);

// Null is ignored.
void tv_vi_destroy(tv_vi_handle* handle);

#ifdef __cplusplus
}
#endif
