// The Test Mode ring: processed audio offered to the Test Mode player. One per engine, written by
// the inference worker after every hop, shared by reference count with every reader. Each slot
// carries the generation it was written for; every subscription and every switch-off starts a
// new generation, so a reader never plays audio of another subscription.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace quorvane::monitor {

inline constexpr std::size_t kSlots = 8192;
inline constexpr std::size_t kMaxWrite = 480;  // one hop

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

    // The state word and indices, for the subscription side.
    std::atomic<std::uint64_t>& state() { return state_; }
    std::atomic<std::uint64_t>& read_index() { return read_index_; }
    std::atomic<std::uint64_t>& write_index() { return write_index_; }
    const std::atomic<std::uint64_t>& slot(std::uint64_t index) const {
        return slots_[index % kSlots];
    }

  private:
    std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
    std::atomic<std::uint64_t> read_index_{0};
    std::atomic<std::uint64_t> write_index_{0};
    std::atomic<std::uint64_t> state_{0};
};

}  // namespace quorvane::monitor
