// Offline verification: the two headless jobs that run recorded audio through the same chain
// as the live engine and leave the processed WAV files and a JSON report in a directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_format.h"
#include "offline_wav.h"
#include "options.h"
#include "pipeline.h"
#include "result.h"
#include "selectable_denoiser.h"

namespace quorvane::offline {

inline constexpr std::size_t kHop = kProcessingHop;
// A hop that takes this long or longer misses its real-time deadline.
inline constexpr double kDeadlineMs = 10.0;

inline constexpr const char* kLengthError = "Render and capture lengths differ";
inline constexpr const char* kOutputError = "Invalid engine output";

// How many samples the chain's output lags its input for these options: the dry path plus the
// optional stages the chain builds from them.
std::size_t model_delay_samples(const options::ProcessingOptions& options);

// Hops needed to push n samples through a chain of the given delay.
std::size_t hop_count(std::size_t samples, std::size_t delay);

// Hop time figures of the single-file report, from the timing list (milliseconds per hop).
struct HopTimes {
    double mean_ms = 0.0;
    double p95_ms = 0.0;
    double p99_ms = 0.0;
    double max_ms = 0.0;
    std::uint64_t deadline_misses = 0;
};
HopTimes summarize_hop_times(std::vector<double> times_ms);

// The single-file job chooses its model as the live worker does, without power pressure.
using ModelControl = selectable_denoiser::ModelControl;

// The monotonic clock that times the single-file job's hops.
std::chrono::steady_clock::time_point monotonic_now();

// What the single-file job takes from outside its own code, replaceable in tests: the builder
// of the voice isolation stage and the clock that times each hop.
struct FileJobParts {
    pipeline::VoiceIsolationBuilder build_voice_isolation = &pipeline::build_voice_isolation;
    std::chrono::steady_clock::time_point (*now)() = &monotonic_now;
};

// The single-file job: "processed.wav" and "test.json" in output_dir.
Result<nlohmann::json> file_test(const std::filesystem::path& input,
                                 const std::filesystem::path& output_dir,
                                 const options::ProcessingOptions& options,
                                 const FileJobParts& parts = {});

// The echo job: "echo.wav", "processed.wav" and "echo-test.json" in output_dir.
Result<nlohmann::json> echo_file_test(const std::filesystem::path& render,
                                      const std::filesystem::path& capture,
                                      const std::filesystem::path& output_dir,
                                      const options::ProcessingOptions& options);

}  // namespace quorvane::offline
