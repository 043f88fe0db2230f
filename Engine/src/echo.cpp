#include "echo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aec_bridge.h"

namespace quorvane::echo {
namespace {

constexpr const char* kDiagnosticsVariable = "OPEN_TAVIK_ECHO_DIAGNOSTICS";
constexpr float kMixStep = 1.0f / 960.0f;  // a full fade back to the dry path takes 20 ms
// A reference hop whose mean square stays at or below this (-60 dBFS) carries no sound that could
// come back as echo: ten times quieter than the canceller's own limit for an active render
// (-50 dBFS), below which it neither adapts nor estimates an echo.
constexpr double kSilentRenderPower = 1e-6;
constexpr std::size_t kPointSamples = 48;  // one millisecond at 48 kHz
constexpr std::size_t kPointsPerHop = kHop / kPointSamples;
constexpr std::uint64_t kSearchEveryHops = 100;
constexpr std::size_t kWindowStart = 250;
constexpr std::size_t kWindowPoints = 1000;
constexpr int kMaxLagMs = 200;
constexpr double kMinVariance = 1e-9;

bool diagnostics_requested() {
    const char* value = std::getenv(kDiagnosticsVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool carries_sound(const float* block) {
    double power = 0.0;
    for (std::size_t i = 0; i < kHop; ++i) {
        power += static_cast<double>(block[i]) * block[i];
    }
    return power > kSilentRenderPower * static_cast<double>(kHop);
}

std::string with_code(const char* text, int code) {
    return std::string(text) + " (" + std::to_string(code) + ")";
}

// The canceller refuses samples beyond full scale, which a loud microphone (after the live
// resampler) or a loud speaker buffer can carry. A sample that is not finite stays as it is, so
// that the canceller refuses the hop.
void clamp_to_full_scale(const float* in, float* out) {
    for (std::size_t i = 0; i < kHop; ++i) {
        const float v = in[i];
        out[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : v;
    }
}

}  // namespace

const CancellerCalls& bridge_calls() {
    static constexpr CancellerCalls calls{&tv_aec_reset, &tv_aec_process, &tv_aec_get_stats};
    return calls;
}

void EchoStage::AecDeleter::operator()(WebrtcAec* aec) const {
    tv_aec_destroy(aec);
}

Result<EchoStage> EchoStage::create() {
    return create(reference::shared_bus());
}

Result<EchoStage> EchoStage::create(std::shared_ptr<reference::ReferenceBus> bus) {
    return create(std::move(bus), bridge_calls());
}

Result<EchoStage> EchoStage::create(std::shared_ptr<reference::ReferenceBus> bus,
                                    const CancellerCalls& calls) {
    WebrtcAec* aec = tv_aec_create();
    if (aec == nullptr) {
        return err("Could not initialize WebRTC AEC3");
    }
    return EchoStage(std::move(bus), aec, calls);
}

EchoStage::EchoStage(std::shared_ptr<reference::ReferenceBus> bus, WebrtcAec* aec,
                     const CancellerCalls& calls)
    : reader_(std::move(bus)),
      aec_(aec),
      calls_(&calls),
      dry_delay_(tv_aec_algorithmic_delay_samples(), 0.0f),
      dry_(kHop, 0.0f),
      wet_(kHop, 0.0f),
      reference_(kHop, 0.0f),
      canceller_capture_(kHop, 0.0f) {
    if (diagnostics_requested()) {
        diag_state_ = DiagState::Collecting;
        capture_history_.assign(kDiagHistory, 0.0f);
        reference_history_.assign(kDiagHistory, 0.0f);
        search_c_.assign(kDiagHistory, 0.0);
        search_r_.assign(kDiagHistory, 0.0);
    }
}

EchoStage::~EchoStage() = default;

Result<void> EchoStage::reset_canceller() {
    const int code = calls_->reset(aec_.get());
    if (code != 0) {
        return err(with_code("WebRTC AEC reset failed", code));
    }
    ++reset_count_;
    mix_ = 0.0f;
    canceller_samples_ = 0;
    return {};
}

Result<void> EchoStage::reset() {
    if (Result<void> reset = reset_canceller(); !reset) {
        return reset;
    }
    reader_.resync();
    std::fill(dry_delay_.begin(), dry_delay_.end(), 0.0f);
    dry_index_ = 0;
    if (diag_state_ != DiagState::Disabled) {
        clear_diagnostics();
    }
    engaged_ = false;
    quiet_hops_ = kRenderHoldHops;
    erle_db_.reset();
    return {};
}

Result<void> EchoStage::process(const float* capture, float* out, bool echo_active,
                                std::uint64_t capture_host_ns) {
    if (echo_active != last_echo_active_) {
        Result<void> reset_result = reset();
        if (!reset_result) {
            return reset_result;
        }
        last_echo_active_ = echo_active;
    }

    // Dry path: the capture exactly as many samples earlier as the canceller delays its output.
    const std::size_t delay = dry_delay_.size();
    for (std::size_t i = 0; i < kHop; ++i) {
        dry_[i] = dry_delay_[dry_index_];
        dry_delay_[dry_index_] = capture[i];
        dry_index_ = dry_index_ + 1 == delay ? 0 : dry_index_ + 1;
    }

    const reference::ReferenceStatus status =
        reader_.read_block(capture_host_ns, reference_.data());
    last_status_ = status;

    if (status.resynced && (engaged_ || status.valid)) {
        if (Result<void> reset = reset_canceller(); !reset) {
            return reset;
        }
    }

    engaged_ = echo_active && status.valid;

    if (diag_state_ != DiagState::Disabled) {
        if (status.resynced || !engaged_) {
            clear_diagnostics();
        }
        if (engaged_) {
            append_diagnostics(capture);
        }
    }

    // The cancelled signal is used only while the speakers play or their echo may still be
    // ringing. The canceller is not transparent even over a silent reference (its output matches
    // white noise at its input to about 10 dB, with the lows and highs half a dB down), so then
    // the output is the dry path, exactly what echo cancellation switched off gives. The
    // canceller keeps running all the same, so that it stays adapted for when the speakers start
    // again.
    if (engaged_ && carries_sound(reference_.data())) {
        quiet_hops_ = 0;
    } else if (quiet_hops_ < kRenderHoldHops) {
        ++quiet_hops_;
    }

    const float* wet = dry_.data();
    // The first sample of this hop from which the cancelled signal may be faded in.
    std::size_t wet_from = kHop;
    if (engaged_) {
        ++valid_hops_;
        clamp_to_full_scale(capture, canceller_capture_.data());
        clamp_to_full_scale(reference_.data(), reference_.data());
        const int code = calls_->process(aec_.get(), reference_.data(), canceller_capture_.data(),
                                         wet_.data(), /*delay_ms=*/0);
        if (code != 0) {
            return err(with_code("WebRTC AEC processing failed", code));
        }
        wet = wet_.data();
        // After a re-initialisation the canceller's output starts with its own delay of silence.
        if (quiet_hops_ < kRenderHoldHops) {
            wet_from = canceller_samples_ >= delay ? 0 : delay - canceller_samples_;
        }
        canceller_samples_ = std::min(canceller_samples_ + kHop, delay);
    } else {
        ++missing_hops_;
    }

    // Into the cancelled signal within the stage's own delay, so that the fade is complete
    // before the first capture sample that came with the reference hop reaches the output; back
    // to the dry path over 20 ms.
    const float onset_step = 1.0f / static_cast<float>(delay);
    for (std::size_t i = 0; i < kHop; ++i) {
        const float target = i >= wet_from ? 1.0f : 0.0f;
        mix_ += std::clamp(target - mix_, -kMixStep, onset_step);
        out[i] = dry_[i] * (1.0f - mix_) + wet[i] * mix_;
    }
    return {};
}

void EchoStage::update_statistics() {
    WebrtcAecStats stats{};
    if (calls_->get_stats(aec_.get(), &stats) != 0) {
        erle_db_.reset();
        residual_likelihood_.reset();
        estimated_delay_ms_.reset();
        return;
    }
    erle_db_ = std::isfinite(stats.echo_return_loss_enhancement)
                   ? std::optional<double>(stats.echo_return_loss_enhancement)
                   : std::nullopt;
    residual_likelihood_ = std::isfinite(stats.residual_echo_likelihood)
                               ? std::optional<double>(stats.residual_echo_likelihood)
                               : std::nullopt;
    estimated_delay_ms_ =
        stats.delay_ms >= 0 ? std::optional<std::int32_t>(stats.delay_ms) : std::nullopt;
}

void EchoStage::clear_diagnostics() {
    diag_state_ = DiagState::Collecting;
    diag_filled_ = 0;
    diag_hops_ = 0;
}

void EchoStage::append_diagnostics(const float* capture) {
    for (std::size_t k = 0; k < kPointsPerHop; ++k) {
        float c = 0.0f;
        float r = 0.0f;
        for (std::size_t i = 0; i < kPointSamples; ++i) {
            c += capture[k * kPointSamples + i];
            r += reference_[k * kPointSamples + i];
        }
        capture_history_[diag_write_] = c / static_cast<float>(kPointSamples);
        reference_history_[diag_write_] = r / static_cast<float>(kPointSamples);
        diag_write_ = (diag_write_ + 1) % kDiagHistory;
        diag_filled_ = std::min(diag_filled_ + 1, kDiagHistory);
    }
    ++diag_hops_;
    if (diag_filled_ == kDiagHistory && diag_hops_ % kSearchEveryHops == 0) {
        search_lag();
    }
}

// Finds the lag (in whole milliseconds, -200..200) at which the reference best matches the
// capture; a positive lag means the capture follows the render.
void EchoStage::search_lag() {
    for (std::size_t i = 0; i < kDiagHistory; ++i) {
        const std::size_t slot = (diag_write_ + i) % kDiagHistory;  // oldest first
        search_c_[i] = capture_history_[slot];
        search_r_[i] = reference_history_[slot];
    }
    diag_state_ = DiagState::Collecting;

    const double n = static_cast<double>(kWindowPoints);
    double sum_c = 0.0;
    double sum_cc = 0.0;
    for (std::size_t i = kWindowStart; i < kWindowStart + kWindowPoints; ++i) {
        sum_c += search_c_[i];
        sum_cc += search_c_[i] * search_c_[i];
    }
    const double var_c = sum_cc - sum_c * sum_c / n;
    if (var_c < kMinVariance) {
        return;
    }

    double best = 0.0;
    for (int lag = -kMaxLagMs; lag <= kMaxLagMs; ++lag) {
        const std::size_t r0 = static_cast<std::size_t>(static_cast<int>(kWindowStart) - lag);
        double sum_r = 0.0;
        double sum_rr = 0.0;
        double sum_cr = 0.0;
        for (std::size_t i = 0; i < kWindowPoints; ++i) {
            const double c = search_c_[kWindowStart + i];
            const double r = search_r_[r0 + i];
            sum_r += r;
            sum_rr += r * r;
            sum_cr += c * r;
        }
        const double var_r = sum_rr - sum_r * sum_r / n;
        if (var_r < kMinVariance) {
            continue;
        }
        const double cov = sum_cr - sum_c * sum_r / n;
        const double corr = std::clamp(cov / std::sqrt(var_c * var_r), -1.0, 1.0);
        if (std::fabs(corr) > best) {
            best = std::fabs(corr);
            diag_state_ = DiagState::Found;
            diag_lag_ms_ = lag;
            diag_correlation_ = static_cast<float>(corr);
        }
    }
}

}  // namespace quorvane::echo
