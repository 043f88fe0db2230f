// The recordings of the offline jobs: what a job accepts as input, and how it writes its outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "audio_format.h"
#include "result.h"

namespace quorvane::offline {

inline constexpr std::uint32_t kSampleRate = kProcessingRate;
// Two minutes at 48 kHz.
inline constexpr std::size_t kMaxSamples = 5'760'000;

inline constexpr const char* kFormatError = "Provide mono 48 kHz float32 WAV";
inline constexpr const char* kRecordingError = "Invalid recording or longer than two minutes";

// Reads a mono 48 kHz 32-bit float WAV file of 1 to kMaxSamples finite samples in [-1, 1].
Result<std::vector<float>> read_wav(const std::filesystem::path& path);

// Writes a mono 48 kHz 32-bit float WAV file with the 68-byte extensible header. A file whose
// write fails part-way is removed.
Result<void> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace quorvane::offline
