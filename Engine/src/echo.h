// The echo stage: removes the echo of the computer's own speakers from the microphone, one hop of
// 480 samples (10 ms at 48 kHz, mono) at a time, against the speaker reference of the render
// ring. The output is the echo-cancelled capture, crossfaded with a dry copy delayed by the
// canceller's own algorithmic delay, so that switching cancellation on or off never changes the
// output's latency.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio_format.h"
#include "reference.h"
#include "result.h"

struct WebrtcAec;
struct WebrtcAecStats;

namespace quorvane::echo {

inline constexpr std::size_t kHop = kProcessingHop;
inline constexpr std::size_t kDiagHistory = 1500;  // one-millisecond points: 1.5 s
// Reference hops without sound after which the output returns to the dry path: as long as the
// echo of the last hop with sound can still reach the microphone (the canceller looks for echoes
// up to about half a second late, and a room rings on for a few hundred milliseconds more).
inline constexpr std::uint64_t kRenderHoldHops = 100;  // 1 s

enum class DiagState { Collecting, Found, Disabled };

// The canceller calls a stage makes on its handle: the bridge's own, or a test's stand-ins.
struct CancellerCalls {
    int (*reset)(WebrtcAec* aec);
    int (*process)(WebrtcAec* aec, const float* render, const float* capture, float* out,
                   std::int32_t delay_ms);
    int (*get_stats)(WebrtcAec* aec, WebrtcAecStats* out);
};

// tv_aec_reset, tv_aec_process and tv_aec_get_stats.
const CancellerCalls& bridge_calls();

class EchoStage {
  public:
    // A stage against the process-wide render reference.
    static Result<EchoStage> create();
    // A stage against the given bus.
    static Result<EchoStage> create(std::shared_ptr<reference::ReferenceBus> bus);
    // The same, making its canceller calls through `calls` (which must outlive the stage).
    static Result<EchoStage> create(std::shared_ptr<reference::ReferenceBus> bus,
                                    const CancellerCalls& calls);

    EchoStage(EchoStage&&) noexcept = default;
    EchoStage& operator=(EchoStage&&) noexcept = default;
    EchoStage(const EchoStage&) = delete;
    EchoStage& operator=(const EchoStage&) = delete;
    ~EchoStage();

    // One hop. capture: the 48 kHz mono hop; out: receives the hop to pass on (may be capture
    // itself); echo_active: whether cancellation is wanted on this hop; capture_host_ns: host time
    // in ns at the end of the hop's last sample, 0 when unknown. On error out is not written.
    // The canceller gets capture and reference clamped to [-1, 1]; the dry path keeps the
    // capture as it is.
    Result<void> process(const float* capture, float* out, bool echo_active,
                         std::uint64_t capture_host_ns);

    // Re-initialises the canceller and clears the dry path, the alignment and the diagnostics.
    Result<void> reset();

    // Reads the canceller's statistics into erle_db, residual_likelihood, estimated_delay_ms.
    void update_statistics();

    bool engaged() const { return engaged_; }
    const reference::ReferenceStatus& last_status() const { return last_status_; }
    std::optional<double> erle_db() const { return erle_db_; }
    std::optional<double> residual_likelihood() const { return residual_likelihood_; }
    std::optional<std::int32_t> estimated_delay_ms() const { return estimated_delay_ms_; }
    std::uint64_t reset_count() const { return reset_count_; }
    std::uint64_t valid_hops() const { return valid_hops_; }
    std::uint64_t missing_hops() const { return missing_hops_; }
    float mix() const { return mix_; }
    // The reference carried sound within the last second: the output is the cancelled signal
    // (after a fade) rather than the dry path.
    bool render_recent() const { return quiet_hops_ < kRenderHoldHops; }

    // Lag diagnostics (switched on by OPEN_TAVIK_ECHO_DIAGNOSTICS=1).
    bool diagnostics_enabled() const { return diag_state_ != DiagState::Disabled; }
    bool diagnostics_found() const { return diag_state_ == DiagState::Found; }
    std::int32_t diag_lag_ms() const { return diag_lag_ms_; }
    float diag_correlation() const { return diag_correlation_; }

  private:
    struct AecDeleter {
        void operator()(WebrtcAec* aec) const;
    };

    EchoStage(std::shared_ptr<reference::ReferenceBus> bus, WebrtcAec* aec,
              const CancellerCalls& calls);

    // Re-initialises the canceller alone; counts it and restarts the fade-in.
    Result<void> reset_canceller();
    void clear_diagnostics();
    void append_diagnostics(const float* capture);
    void search_lag();

    reference::ReferenceReader reader_;
    std::unique_ptr<WebrtcAec, AecDeleter> aec_;
    const CancellerCalls* calls_;
    std::vector<float> dry_delay_;  // circular, always the canceller's algorithmic delay long
    std::size_t dry_index_ = 0;
    std::vector<float> dry_;                // kHop
    std::vector<float> wet_;                // kHop
    std::vector<float> reference_;          // kHop
    std::vector<float> canceller_capture_;  // kHop: the capture clamped to full scale
    float mix_ = 0.0f;
    std::size_t canceller_samples_ = 0;  // fed to the canceller since it was last initialised
    std::uint64_t quiet_hops_ = kRenderHoldHops;  // hops since the reference last carried sound
    bool last_echo_active_ = false;
    bool engaged_ = false;
    reference::ReferenceStatus last_status_{};
    std::uint64_t reset_count_ = 0;
    std::uint64_t valid_hops_ = 0;
    std::uint64_t missing_hops_ = 0;
    std::optional<double> erle_db_;
    std::optional<double> residual_likelihood_;
    std::optional<std::int32_t> estimated_delay_ms_;

    std::vector<float> capture_history_;    // kDiagHistory
    std::vector<float> reference_history_;  // kDiagHistory
    std::vector<double> search_c_;          // kDiagHistory, lag search scratch
    std::vector<double> search_r_;          // kDiagHistory
    std::size_t diag_write_ = 0;
    std::size_t diag_filled_ = 0;
    std::uint64_t diag_hops_ = 0;
    DiagState diag_state_ = DiagState::Disabled;
    std::int32_t diag_lag_ms_ = 0;
    float diag_correlation_ = 0.0f;
};

}  // namespace quorvane::echo
