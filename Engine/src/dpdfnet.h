// One streaming DPDFNet model: finds its model file and run-time library in the resource
// directory, drives the native loader and checks every hop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "audio_format.h"
#include "result.h"

struct tv_dpdf_handle;

namespace quorvane::dpdfnet {

inline constexpr std::size_t kHopSamples = kProcessingHop;
inline constexpr std::uint32_t kSampleRate = kProcessingRate;
inline constexpr std::size_t kErrorCapacity = 2048;
// How far a model's output lags its input: the streaming denoiser returns each hop one hop
// later, and the models hold their enhanced spectra four more hops.
inline constexpr std::size_t kModelDelaySamples = 5 * kHopSamples;  // 2400, 50 ms

// Model 0 = DPDFNet8 ("quality"), model 1 = DPDFNet2 ("efficient").
inline constexpr int kModelCount = 2;
const char* model_file_name(int variant);  // "dpdfnet8_48khz_hr.onnx" / "dpdfnet2_48khz_hr.onnx"
const char* model_name(int variant);       // "DPDFNet8 48 kHz HR" / "DPDFNet2 48 kHz HR"
const char* model_profile(int variant);    // "quality" / "efficient"

// Resource layout inside the base directory.
inline constexpr const char* kLibraryRelativePath = "runtime/libsherpa-onnx-c-api.so";
inline constexpr const char* kRuntimeRelativePath = "runtime/libonnxruntime.so";

// The engine's resource folder `name` for an executable at `executable`: "../Resources/<name>"
// next to it inside an application bundle (Contents/MacOS), otherwise <name> in the install
// layout's share folder relative to the executable's folder (bin/../share/quorvane/<name>; the
// build tree has the same layout). Whether the folder exists is left to the caller.
Result<std::filesystem::path> resource_directory_for(const std::filesystem::path& executable,
                                                     const char* name);
// The denoiser's base directory: the resource folder "DPDFNet".
Result<std::filesystem::path> base_directory_for(const std::filesystem::path& executable);

// NUL-terminated UTF-8 text of a path (invalid sequences replaced); "Invalid model path" when
// the path contains a NUL byte.
Result<std::string> path_to_c_string(const std::filesystem::path& path);

// The text up to the first NUL byte (or `capacity` bytes), invalid UTF-8 sequences replaced.
std::string c_error_text(const char* buffer, std::size_t capacity);

class DpdfNet {
  public:
    // Loads model `variant` (0 or 1) from the resource directory of the running executable.
    static Result<DpdfNet> create(int variant);
    // Loads model `variant` from an explicit base directory (same checks and texts).
    static Result<DpdfNet> create_in(const std::filesystem::path& base, int variant);

    DpdfNet(DpdfNet&& other) noexcept;
    DpdfNet& operator=(DpdfNet&& other) noexcept;
    DpdfNet(const DpdfNet&) = delete;
    DpdfNet& operator=(const DpdfNet&) = delete;
    ~DpdfNet();

    // Denoises one 480-sample hop; output samples are clamped to [-1, 1].
    Result<void> process(const float* input, std::size_t input_len, float* output,
                         std::size_t output_len);

    // Returns the streaming model to its initial state.
    void reset();

  private:
    explicit DpdfNet(tv_dpdf_handle* handle) : handle_(handle) {}
    tv_dpdf_handle* handle_ = nullptr;
};

}  // namespace quorvane::dpdfnet
