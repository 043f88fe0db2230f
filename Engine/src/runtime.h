// The running engine: the record behind the Engine handle and the Shared block through which
// the real-time callbacks, the engine's threads and the function interface meet.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "options.h"
#include "result.h"

namespace quorvane::runtime {

// Atomic flags and levels shared with the real-time callbacks. Grows with the live engine.
struct Shared {
    std::atomic<bool> suspended{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::atomic<float> input_level{0.0f};
    std::atomic<float> output_level{0.0f};
};

struct Engine {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Starts an engine with the given options (capture, processing, virtual-microphone output).
Result<std::unique_ptr<Engine>> start(const options::ProcessingOptions& options);

// Shuts the engine down; blocks until its worker has ended.
void stop(std::unique_ptr<Engine> engine);

// The live levels of tv_meter_levels: false (both 0.0) while suspended, failed or stopping.
bool meter_levels(const Shared& shared, float& input, float& output);

}  // namespace quorvane::runtime
