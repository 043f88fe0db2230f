// The Test Mode ring: processed audio offered to the Test Mode player. One per engine, written by
// the inference worker after every hop, shared by reference count with every reader. Each slot
// carries the generation it was written for; every subscription and every switch-off starts a
// new generation, so a reader never plays audio of another subscription.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvane::monitor {

inline constexpr std::size_t kSlots = 8192;
inline constexpr std::size_t kMaxWrite = 480;        // one hop
inline constexpr std::uint64_t kSkipBacklog = 4800;  // a reader further behind skips ahead
inline constexpr std::uint64_t kKeepAfterSkip = 1440;

class Monitor {
  public:
    // The generation (high 32 bits) and the active flag (bit 0) live in one word, so that a
    // switch-off and an open can never interleave into an active ring of a stale generation.
    static constexpr std::uint64_t kActive = 1;

    bool active() const { return (state_.load(std::memory_order_acquire) & kActive) != 0; }
    std::uint32_t generation() const {
        return static_cast<std::uint32_t>(state_.load(std::memory_order_acquire) >> 32);
    }

    // Inactive, generation + 1: every open reader delivers silence from now on. Lock-free.
    void switch_off() noexcept;

    // Writes one processed hop by the writer rule: only while active, at most 480 samples and
    // never over unread slots (what does not fit is dropped), each sample tagged with the
    // generation; NaN and infinities become 0.0, everything else is clamped to [-1, 1].
    // Real-time safe.
    void write_hop(std::span<const float> hop) noexcept;

    // Opens a subscription: a new generation whose reads start at the current write position.
    // Returns the generation.
    std::uint32_t open() noexcept;

    // Switches the ring off only while `generation` is still the current one; an older
    // subscription leaves a newer one alone. Lock-free.
    void close(std::uint32_t generation) noexcept;

    // Reads up to `destination.size()` samples of subscription `generation` into destination
    // (zeros where nothing of that subscription is delivered); returns the positions consumed.
    // A reader more than 100 ms behind skips to the newest 30 ms. Real-time safe.
    std::size_t read(std::uint32_t generation, std::span<float> destination) noexcept;

    std::atomic<std::uint64_t>& state() { return state_; }
    std::uint64_t backlog() const {
        return write_index_.load(std::memory_order_acquire) -
               read_index_.load(std::memory_order_acquire);
    }

  private:
    std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
    std::atomic<std::uint64_t> read_index_{0};
    std::atomic<std::uint64_t> write_index_{0};
    std::atomic<std::uint64_t> state_{0};
};

// One Test Mode subscription: keeps the ring alive, also after its engine has stopped.
struct Reader {
    std::shared_ptr<Monitor> ring;
    std::uint32_t generation = 0;
};

}  // namespace quorvane::monitor
