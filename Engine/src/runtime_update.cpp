// Live update: new options applied to a running engine, or the reason a new engine is needed.
#include "runtime.h"

#include "runtime_internal.h"

namespace quorvane::runtime {

// --- live update ---

namespace {
constexpr const char* kIsolationNeedsEfficient =
    "Voice isolation requires Efficient processing on this build";
constexpr const char* kMicrophoneChanged = "restart_required: microphone changed";
constexpr const char* kVoiceProcessingChanged = "restart_required: voice processing changed";
}  // namespace

// Returns an error and changes nothing when the new options need a new engine; otherwise it
// replaces the stored options under the config mutex, so they are never half updated.
Result<void> configure(Engine& engine, options::ProcessingOptions next) {
    // This check runs before the lock is taken, so a rejected request leaves the engine untouched.
    if (next.voice_isolation_enabled &&
        next.performance_mode != options::PerformanceMode::Efficient) {
        return err(kIsolationNeedsEfficient);
    }
    Shared& s = *engine.shared;
    std::lock_guard lock(engine.config->mutex);
    options::ProcessingOptions& current = engine.config->options;
    // A non-empty uid decides whether the microphone changed, and the name counts only when the
    // uid is empty. If both are empty, the current microphone is kept.
    if (!next.input_uid.empty() ? next.input_uid != current.input_uid
                                : !next.input_name.empty() && next.input_name != current.input_name) {
        return err(kMicrophoneChanged);
    }
    if (next.room_reverb_enabled != current.room_reverb_enabled ||
        next.voice_isolation_enabled != current.voice_isolation_enabled ||
        next.enrollment_path != current.enrollment_path) {
        return err(kVoiceProcessingChanged);
    }
    if (next.incoming_enabled != current.incoming_enabled ||
        next.incoming_bundle_id != current.incoming_bundle_id) {
        s.incoming_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    if (next.echo_enabled != current.echo_enabled) {
        s.echo_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // The stored microphone fields carry over, so empty ones in `next` never erase them.
    next.input_uid = std::move(current.input_uid);
    next.input_name = std::move(current.input_name);
    current = std::move(next);
    s.enabled.store(current.enabled, std::memory_order_relaxed);
    // This is bumped last, after the options are replaced under the lock. A worker that sees the
    // new value and then takes the lock copies the complete new options.
    s.options_generation.fetch_add(1, std::memory_order_release);
    return {};
}

}  // namespace quorvane::runtime
