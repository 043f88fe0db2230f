#include "runtime.h"

#include <cmath>

namespace quorvane::runtime {

namespace {

float sanitise_level(float value) {
    if (!std::isfinite(value) || value < 0.0f) {
        return 0.0f;
    }
    return value > 1.0f ? 1.0f : value;
}

}  // namespace

Result<std::unique_ptr<Engine>> start(const options::ProcessingOptions&) {
    // The live engine (capture, inference worker, virtual-microphone output) is not part of
    // this build yet; refuse instead of pretending to run.
    return err("The live microphone engine is not available in this build");
}

void stop(std::unique_ptr<Engine> engine) {
    if (engine) {
        engine->shared->stop.store(true, std::memory_order_release);
    }
}

bool meter_levels(const Shared& shared, float& input, float& output) {
    input = 0.0f;
    output = 0.0f;
    if (shared.suspended.load(std::memory_order_acquire) ||
        shared.failed.load(std::memory_order_acquire) ||
        shared.stop.load(std::memory_order_acquire)) {
        return false;
    }
    input = sanitise_level(shared.input_level.load(std::memory_order_relaxed));
    output = sanitise_level(shared.output_level.load(std::memory_order_relaxed));
    return true;
}

}  // namespace quorvane::runtime
