// Checks a streaming DPDFNet model through ONNX Runtime before the denoiser library sees it: the
// library ends the whole process on a model whose signature or metadata it refuses.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TV_DPDF_CHECK_OK = 0,
    TV_DPDF_CHECK_INVALID_MODEL = -1,       // the model would be refused (reason in the buffer)
    TV_DPDF_CHECK_RUNTIME_UNAVAILABLE = -2  // ONNX Runtime could not be loaded (loader's text)
};

// Loads ONNX Runtime from runtime_path (by path), opens model_path and checks its two inputs and
// two outputs and its metadata. Returns one of the codes above; on failure a NUL-terminated
// reason is written into reason (at most capacity bytes).
int tv_dpdf_check_model(const char* runtime_path, const char* model_path, char* reason,
                        size_t capacity);

#ifdef __cplusplus
}
#endif
