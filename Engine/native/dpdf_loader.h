// Native loader of the streaming speech denoiser: loads the sherpa-onnx C API library at run time
// by path, looks up its functions by name and drives one streaming denoiser.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_dpdf_handle tv_dpdf_handle;

// Returns a handle, or null with a NUL-terminated message written into error_buffer (at most
// error_capacity bytes, cut to fit).
tv_dpdf_handle* tv_dpdf_create(const char* library_path, const char* model_path, char* error_buffer,
                               size_t error_capacity);

// Denoises 480 samples at 48 kHz. 0 on success; -1 no output from a run that is not the first
// since creation or reset; -2 output at another rate or of another length; -3 a non-finite
// output sample.
int32_t tv_dpdf_process(tv_dpdf_handle* handle, const float* input, float* output);

// Returns the streaming model to its initial state; the next run may again return nothing.
void tv_dpdf_reset(tv_dpdf_handle* handle);

// Null is ignored.
void tv_dpdf_destroy(tv_dpdf_handle* handle);

#ifdef __cplusplus
}
#endif
