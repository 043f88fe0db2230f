/*
 * Implements the Test Mode ring's lock-free protocol around one state word: the generation sits in
 * the high 32 bits and the active flag in bit 0. switch_off, open and close change that word by
 * compare-and-swap, and every step to a new generation also clears the active flag. write_hop tags
 * each stored sample with the generation it read. read keeps only samples whose tag matches the
 * subscription, then checks the state again. The read and write indices grow without bound and are
 * taken modulo kSlots, so their difference is the unread backlog.
 */
#include "monitor.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvane::monitor {

void Monitor::switch_off() noexcept {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    std::uint64_t next = 0;
    do {
        // Unsigned arithmetic wraps the generation at 2^32. The low bits of next are all zero, so
        // the active flag is cleared as well.
        const auto generation = static_cast<std::uint32_t>(state >> 32) + 1u;
        next = static_cast<std::uint64_t>(generation) << 32;
    } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
}

std::uint32_t Monitor::open() noexcept {
    // Off with a new generation first, so that no writer or reader of the old one goes on.
    std::uint64_t state = state_.load(std::memory_order_acquire);
    std::uint64_t off = 0;
    do {
        off = static_cast<std::uint64_t>(static_cast<std::uint32_t>(state >> 32) + 1u) << 32;
    } while (!state_.compare_exchange_weak(state, off, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    // The new subscription starts with an empty backlog, so it sees only hops written after this
    // point.
    read_index_.store(write_index_.load(std::memory_order_acquire), std::memory_order_release);
    // A switch-off between the two steps wins: the subscription is then stale from the start.
    std::uint64_t expected = off;
    state_.compare_exchange_strong(expected, off | kActive, std::memory_order_acq_rel,
                                   std::memory_order_acquire);
    return static_cast<std::uint32_t>(off >> 32);
}

void Monitor::close(std::uint32_t generation) noexcept {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    // compare_exchange_weak reloads state on failure, so the loop ends as soon as another caller
    // has moved past this generation.
    while (static_cast<std::uint32_t>(state >> 32) == generation) {
        const std::uint64_t next = static_cast<std::uint64_t>(generation + 1u) << 32;
        if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            return;
        }
    }
}

std::size_t Monitor::read(std::uint32_t generation, std::span<float> destination) noexcept {
    std::fill(destination.begin(), destination.end(), 0.0f);
    const auto current = [&] {
        const std::uint64_t state = state_.load(std::memory_order_acquire);
        return (state & kActive) != 0 && static_cast<std::uint32_t>(state >> 32) == generation;
    };
    if (!current()) {
        return 0;
    }
    const std::uint64_t w = write_index_.load(std::memory_order_acquire);
    const std::uint64_t seen = read_index_.load(std::memory_order_acquire);
    if (seen > w) {
        return 0;  // a new subscription moved the read position meanwhile
    }
    std::uint64_t r = seen;
    std::uint64_t take = w - r;
    // Example: w 10000 and seen 4000 give take 6000, which is more than 4800, so r becomes 8560
    // and take 1440. A 480-sample destination then consumes positions 8560..9039 and leaves the
    // read index at 9040.
    if (take > kSkipBacklog) {
        r = w - kKeepAfterSkip;
        take = kKeepAfterSkip;
    }
    take = std::min<std::uint64_t>(take, destination.size());
    for (std::uint64_t i = 0; i < take; ++i) {
        const std::uint64_t word = slots_[(r + i) % kSlots].load(std::memory_order_relaxed);
        // Slots that still hold samples of another generation stay zero in destination.
        if (static_cast<std::uint32_t>(word >> 32) == generation) {
            destination[i] = std::bit_cast<float>(static_cast<std::uint32_t>(word));
        }
    }
    // A new subscription's position (set by open() meanwhile) wins over this older read.
    std::uint64_t expected = seen;
    read_index_.compare_exchange_strong(expected, r + take, std::memory_order_release,
                                        std::memory_order_relaxed);
    // A switch-off or a new open during the copy makes the copied samples stale, so they are
    // zeroed and reported as nothing consumed.
    if (!current()) {
        std::fill(destination.begin(), destination.end(), 0.0f);
        return 0;
    }
    return static_cast<std::size_t>(take);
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
    // Example: a backlog of 8000 leaves room for 192 slots, so only the first 192 samples of a
    // 480-sample hop are stored and the rest are dropped.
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
