// A bounded lock-free single-producer single-consumer ring of samples: the capture ring between
// the capture callback and the inference worker, and the output ring between the worker and the
// playback callback. Each end publishes its own position with a release store and reads the
// other side's with an acquire load; each end caches the other side's position and re-reads it
// only when the cached value says the ring is full (or empty). Slices move in at most two
// contiguous copies (before and after the wrap). Every operation is wait-free and
// allocation-free: real-time safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace quorvane::ring {

namespace detail {

// Kept on separate cache lines so the two ends do not share one.
template <class T>
struct Block {
    explicit Block(std::size_t capacity) : capacity(capacity), slots(new T[capacity]()) {}
    const std::size_t capacity;
    const std::unique_ptr<T[]> slots;
    alignas(64) std::atomic<std::uint64_t> head{0};  // read position (consumer)
    alignas(64) std::atomic<std::uint64_t> tail{0};  // write position (producer)
};

}  // namespace detail

template <class T>
class Producer {
  public:
    Producer() = default;
    explicit Producer(std::shared_ptr<detail::Block<T>> block) : block_(std::move(block)) {}

    std::size_t capacity() const { return block_->capacity; }

    // Appends one value; false when the ring is full even after re-reading the consumer's
    // position. Real-time safe.
    bool push(T value) noexcept {
        const std::uint64_t tail = block_->tail.load(std::memory_order_relaxed);
        if (tail - head_ == block_->capacity) {
            head_ = block_->head.load(std::memory_order_acquire);
            if (tail - head_ == block_->capacity) {
                return false;
            }
        }
        block_->slots[tail % block_->capacity] = value;
        block_->tail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Appends as many values of `values` as fit; returns how many. Real-time safe.
    std::size_t push_slice(std::span<const T> values) noexcept {
        const std::uint64_t tail = block_->tail.load(std::memory_order_relaxed);
        head_ = block_->head.load(std::memory_order_acquire);
        const std::size_t n = std::min(values.size(), free_at(tail));
        // At most two contiguous pieces: up to the end of the slots, then from their start.
        const std::size_t at = static_cast<std::size_t>(tail % block_->capacity);
        const std::size_t first = std::min(n, block_->capacity - at);
        std::copy_n(values.data(), first, block_->slots.get() + at);
        std::copy_n(values.data() + first, n - first, block_->slots.get());
        block_->tail.store(tail + n, std::memory_order_release);
        return n;
    }

    // Values written and not yet read, the consumer's position re-read. Real-time safe.
    std::size_t occupancy() noexcept {
        head_ = block_->head.load(std::memory_order_acquire);
        return static_cast<std::size_t>(block_->tail.load(std::memory_order_relaxed) - head_);
    }

  private:
    std::size_t free_at(std::uint64_t tail) const {
        return block_->capacity - static_cast<std::size_t>(tail - head_);
    }

    std::shared_ptr<detail::Block<T>> block_;
    std::uint64_t head_ = 0;  // the consumer's position as last read
};

template <class T>
class Consumer {
  public:
    Consumer() = default;
    explicit Consumer(std::shared_ptr<detail::Block<T>> block) : block_(std::move(block)) {}

    std::size_t capacity() const { return block_->capacity; }

    // Takes the oldest value; false when the ring is empty even after re-reading the producer's
    // position. Real-time safe.
    bool pop(T& value) noexcept {
        const std::uint64_t head = block_->head.load(std::memory_order_relaxed);
        if (head == tail_) {
            tail_ = block_->tail.load(std::memory_order_acquire);
            if (head == tail_) {
                return false;
            }
        }
        value = block_->slots[head % block_->capacity];
        block_->head.store(head + 1, std::memory_order_release);
        return true;
    }

    // Takes up to destination.size() values; returns how many. Real-time safe.
    std::size_t pop_slice(std::span<T> destination) noexcept {
        const std::uint64_t head = block_->head.load(std::memory_order_relaxed);
        tail_ = block_->tail.load(std::memory_order_acquire);
        const std::size_t n = std::min(destination.size(), static_cast<std::size_t>(tail_ - head));
        const std::size_t at = static_cast<std::size_t>(head % block_->capacity);
        const std::size_t first = std::min(n, block_->capacity - at);
        std::copy_n(block_->slots.get() + at, first, destination.data());
        std::copy_n(block_->slots.get(), n - first, destination.data() + first);
        block_->head.store(head + n, std::memory_order_release);
        return n;
    }

    // Discards up to `limit` values; returns how many. Real-time safe.
    std::size_t discard(std::size_t limit) noexcept {
        const std::uint64_t head = block_->head.load(std::memory_order_relaxed);
        tail_ = block_->tail.load(std::memory_order_acquire);
        const std::size_t n = std::min(limit, static_cast<std::size_t>(tail_ - head));
        block_->head.store(head + n, std::memory_order_release);
        return n;
    }

    // Values written and not yet read, the producer's position re-read. Real-time safe.
    std::size_t occupancy() noexcept {
        tail_ = block_->tail.load(std::memory_order_acquire);
        return static_cast<std::size_t>(tail_ - block_->head.load(std::memory_order_relaxed));
    }

  private:
    std::shared_ptr<detail::Block<T>> block_;
    std::uint64_t tail_ = 0;  // the producer's position as last read
};

// A new ring of `capacity` values (at least 1), as its two ends.
template <class T>
std::pair<Producer<T>, Consumer<T>> make(std::size_t capacity) {
    auto block = std::make_shared<detail::Block<T>>(std::max<std::size_t>(capacity, 1));
    return {Producer<T>(block), Consumer<T>(block)};
}

}  // namespace quorvane::ring
