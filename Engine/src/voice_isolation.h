// Voice isolation: keeps only the enrolled speaker's voice. The model session works at 16 kHz in
// chunks of 640 samples; this stage brings the chain's 48 kHz, 480-sample hops down 3:1 and back
// up 1:3 with one 63-tap low-pass design, collects four hops into a chunk and plays the result
// from an output queue primed with silence, so that every hop gets 480 samples.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pipeline.h"
#include "result.h"

struct tv_vi_handle;

namespace quorvane::voice_isolation {

inline constexpr std::size_t kHopSamples = pipeline::kHopSamples;
inline constexpr std::size_t kChunkSamples = 640;     // 40 ms at 16 kHz
inline constexpr std::size_t kResultCapacity = 768;   // what the session asks of a result buffer
inline constexpr std::size_t kPrimingSamples = 2688;  // output queue's silence at the start
inline constexpr std::size_t kFilterTaps = 63;
inline constexpr std::size_t kErrorCapacity = 2048;

// Asset layout under the root.
inline constexpr const char* kLibraryRelativePath = "runtime/libonnxruntime.so";
inline constexpr const char* kModelsDirectory = "models";
inline constexpr const char* kEnrollModel = "enroll.onnx";
inline constexpr const char* kChunkModel = "chunk_int8_full.onnx";

// The 63 taps of the Hamming-windowed sinc low-pass (cut-off 0.3 pi), scaled to sum to `gain`.
std::array<float, kFilterTaps> filter_taps(float gain);

// A 63-tap FIR filter with a circular history, fed one sample at a time.
class Fir {
  public:
    explicit Fir(float gain) : taps_(filter_taps(gain)) {}
    float push(float x);
    void clear();

  private:
    std::array<float, kFilterTaps> taps_;
    std::array<float, kFilterTaps> history_{};
    std::size_t newest_ = kFilterTaps - 1;
};

// The 48 kHz output queue: a ring of samples that keeps its capacity (4096 to start with, grown
// only if a push finds it full).
class SampleQueue {
  public:
    SampleQueue() : data_(4096) {}
    std::size_t size() const { return size_; }
    void clear() { head_ = size_ = 0; }
    void push(float x);
    float pop();

  private:
    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Reads and checks an enrollment recording; returns its samples at 16 kHz.
Result<std::vector<float>> read_enrollment(const std::filesystem::path& path);

// The asset root for an executable at `executable`: the engine's resource folder
// "VoiceIsolation" (dpdfnet::resource_directory_for).
Result<std::filesystem::path> root_for(const std::filesystem::path& executable);

class VoiceIsolation final : public pipeline::VoiceIsolationStage {
  public:
    static Result<std::unique_ptr<VoiceIsolation>> from_enrollment(
        const std::string& enrollment_path);
    static Result<std::unique_ptr<VoiceIsolation>> from_root(const std::filesystem::path& root,
                                                             const std::string& enrollment_path);
    ~VoiceIsolation() override;
    VoiceIsolation(const VoiceIsolation&) = delete;
    VoiceIsolation& operator=(const VoiceIsolation&) = delete;

    Result<void> process(std::span<const float, kHopSamples> input,
                         std::span<float, kHopSamples> output) override;
    Result<void> reset() override;

    std::size_t queued() const { return queue_.size(); }

  private:
    explicit VoiceIsolation(tv_vi_handle* session);
    void prime();

    tv_vi_handle* session_ = nullptr;
    Fir decimator_{1.0f};
    Fir interpolator_{3.0f};
    std::vector<float> chunk_;
    std::array<float, kResultCapacity> result_{};
    SampleQueue queue_;
};

}  // namespace quorvane::voice_isolation
