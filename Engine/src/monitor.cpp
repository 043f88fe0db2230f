#include "monitor.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvane::monitor {

void Monitor::switch_off() noexcept {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    std::uint64_t next = 0;
    do {
        const auto generation = static_cast<std::uint32_t>(state >> 32) + 1u;
        next = static_cast<std::uint64_t>(generation) << 32;
    } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
}

void Monitor::write_hop(std::span<const float> hop) noexcept {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if ((state & kActive) == 0) {
        return;
    }
    const auto generation = static_cast<std::uint32_t>(state >> 32);
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_index_.load(std::memory_order_acquire);
    const std::uint64_t backlog = w - r;
    if (backlog >= kSlots) {
        return;
    }
    const std::size_t n =
        std::min({static_cast<std::size_t>(kSlots - backlog), kMaxWrite, hop.size()});
    for (std::size_t i = 0; i < n; ++i) {
        float s = hop[i];
        s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
        const std::uint64_t word =
            std::bit_cast<std::uint32_t>(s) | (static_cast<std::uint64_t>(generation) << 32);
        slots_[(w + i) % kSlots].store(word, std::memory_order_relaxed);
    }
    write_index_.store(w + n, std::memory_order_release);
}

}  // namespace quorvane::monitor
