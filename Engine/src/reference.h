// The speaker echo reference: one process-wide render ring that the speaker route (or the echo
// verification job) writes and the echo stage reads, aligned by host time.
//
// One writer at a time owns the ring through a RenderClaim. The writer publishes its position
// and time stamps under a sequence counter; readers never block and never write. Every claim,
// release and discontinuity of the render stream starts a new epoch; samples from before the
// current epoch are never handed out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio_format.h"
#include "result.h"

namespace quorvane::reference {

// Host time in nanoseconds: the process clock, which never goes back whichever hosts come and
// go. Real-time safe.
std::uint64_t process_clock_ns();

inline constexpr std::size_t kRingSamples = 96000;
inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 192000;
// Largest buffer push_render accepts; larger ones are ignored.
inline constexpr std::uint32_t kMaxRenderFrames = 4096;
// Samples of the echo stage's block: 10 ms at 48 kHz.
inline constexpr std::size_t kBlockSamples = kProcessingHop;

struct ReferenceBus {
    ReferenceBus();

    std::unique_ptr<std::atomic<float>[]> ring;  // sample n lives at ring[n % kRingSamples]
    std::atomic<std::uint64_t> write_pos{0};     // absolute position of the next sample
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> epoch_start{0};    // write_pos where the current epoch began
    std::atomic<std::uint64_t> last_write_ns{0};  // process clock of the last write + 1; 0 = none
    std::atomic<std::uint64_t> last_host_ns{0};   // host time at the end of the last buffer
    std::atomic<std::uint64_t> seq{0};            // odd while a publication is under way
    std::atomic<std::uint32_t> rate{0};
    std::atomic<bool> claimed{false};
};

// The process-wide bus, made on first use and never destroyed.
std::shared_ptr<ReferenceBus> shared_bus();

// Ownership of the bus's writing side; dropping it releases the bus and starts a new epoch.
class RenderClaim {
  public:
    RenderClaim() = default;
    explicit RenderClaim(std::shared_ptr<ReferenceBus> bus) : bus_(std::move(bus)) {}
    RenderClaim(RenderClaim&& other) noexcept = default;
    RenderClaim& operator=(RenderClaim&& other) noexcept;
    RenderClaim(const RenderClaim&) = delete;
    RenderClaim& operator=(const RenderClaim&) = delete;
    ~RenderClaim() { release(); }

    void release();
    bool held() const { return bus_ != nullptr; }

  private:
    std::shared_ptr<ReferenceBus> bus_;
};

// The writing side, used from the render stream's I/O thread only. It lives in its own heap
// block; its address is the render callback's context.
struct RenderWriter {
    std::shared_ptr<ReferenceBus> bus;
    std::uint64_t position = 0;      // stream position of the next sample
    std::uint64_t last_host_ns = 0;  // end host time of the previous buffer; 0 before the first
    std::atomic<std::uint64_t> callbacks{0};

    // Stores samples at the writer's position: a non-finite sample as 0, others clamped to
    // [-1, 1]. Nothing is visible to readers until finish_callback_at.
    void write(const float* samples, std::uint32_t frames);

    // Publishes what was written, host_ns being the host time at the end of the last sample. A
    // buffer that does not end where the previous one ended plus its own duration (within
    // 10 ms) starts a new epoch.
    void finish_callback_at(std::uint64_t host_ns);
};

struct RenderClaimed {
    RenderClaim claim;
    std::unique_ptr<RenderWriter> writer;
};

// Claims the writing side of the process-wide bus (or of the given one) for a render stream at
// rate Hz.
Result<RenderClaimed> claim_render(std::uint32_t rate);
Result<RenderClaimed> claim_render(const std::shared_ptr<ReferenceBus>& bus, std::uint32_t rate);

// The render callback: context is a RenderWriter. Writes and publishes one buffer of mono
// samples ending at end_host_ns. Real-time safe.
void push_render(void* context, const float* samples, std::uint32_t frames,
                 std::uint64_t end_host_ns);

// One read's result.
struct ReferenceStatus {
    std::uint64_t epoch = 0;
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    double delta_ms = 0.0;  // render end time minus capture end time
    std::uint32_t rate = 0;
    bool active = false;    // a writer owns the bus
    bool fresh = false;     // the ring was written less than 200 ms ago
    bool valid = false;     // a full block was produced
    bool resynced = false;  // continuity with the previous block is lost
    bool has_delta = false;
};

// The reading side: produces 480-sample blocks at 48 kHz that end at a given capture time,
// following the render stream with a fractional position and a small drift correction.
class ReferenceReader {
  public:
    explicit ReferenceReader(std::shared_ptr<ReferenceBus> bus);

    // Fills block (480 samples; zeros unless the status is valid).
    ReferenceStatus read_block(std::uint64_t capture_host_ns, float* block);

    // Forgets the position; the next read reports a resynchronisation.
    void resync();

    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t overruns() const { return overruns_; }

  private:
    std::shared_ptr<ReferenceBus> bus_;
    bool aligned_ = false;
    double position_ = 0.0;
    std::uint64_t last_epoch_ = UINT64_MAX;
    std::uint64_t underruns_ = 0;
    std::uint64_t overruns_ = 0;
};

}  // namespace quorvane::reference
