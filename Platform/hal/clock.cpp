#include "hal/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorvane::hal {

// Virtual clocks are never freed, only handed out again: a reader of host time that loaded a
// clock just before the process's host changed may still read it (and then retries).
struct VirtualClockPool {
    std::mutex mu;
    std::vector<VirtualClock*> spare;

    static VirtualClockPool& instance() {
        static auto* pool = new VirtualClockPool;  // outlives every clock, never destroyed
        return *pool;
    }

    std::shared_ptr<VirtualClock> take(std::uint64_t start) {
        VirtualClock* clock = nullptr;
        {
            std::lock_guard lock(mu);
            if (!spare.empty()) {
                clock = spare.back();
                spare.pop_back();
            }
        }
        if (clock == nullptr) {
            clock = new VirtualClock;
        }
        clock->value_.store(start, std::memory_order_seq_cst);
        return std::shared_ptr<VirtualClock>(clock, [](VirtualClock* done) {
            auto& pool = instance();
            std::lock_guard lock(pool.mu);
            pool.spare.push_back(done);
        });
    }
};

namespace {

// The process clock's state. A switch of clocks makes `generation` odd while it runs; readers
// retry when it was odd or changed under them, so a value is always read from one clock.
std::atomic<std::uint64_t> g_generation{0};
std::atomic<const VirtualClock*> g_active{nullptr};
std::atomic<std::uint64_t> g_offset{0};
std::mutex g_switch_mutex;
std::shared_ptr<VirtualClock> g_active_owner;  // keeps the active clock out of the pool

}  // namespace

std::uint64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t real_time_offset() {
    return g_offset.load(std::memory_order_seq_cst);
}

std::uint64_t real_time_now() {
    return monotonic_now() + real_time_offset();
}

std::uint64_t host_time_now() {
    while (true) {
        const std::uint64_t generation = g_generation.load(std::memory_order_seq_cst);
        if ((generation & 1u) != 0) {
            continue;
        }
        const VirtualClock* clock = g_active.load(std::memory_order_seq_cst);
        const std::uint64_t value = clock != nullptr ? clock->now() : real_time_now();
        if (g_generation.load(std::memory_order_seq_cst) == generation) {
            return value;
        }
    }
}

std::shared_ptr<VirtualClock> VirtualClock::create() {
    return VirtualClockPool::instance().take(host_time_now());
}

std::uint64_t VirtualClock::advance_to(std::uint64_t time) {
    std::uint64_t current = value_.load(std::memory_order_seq_cst);
    while (current < time &&
           !value_.compare_exchange_weak(current, time, std::memory_order_seq_cst)) {
    }
    return std::max(current, time);
}

void use_virtual_clock(std::shared_ptr<VirtualClock> clock) {
    std::lock_guard lock(g_switch_mutex);
    if (clock == g_active_owner) {
        return;
    }
    g_generation.fetch_add(1, std::memory_order_seq_cst);  // odd: readers wait
    const VirtualClock* current = g_active.load(std::memory_order_seq_cst);
    const std::uint64_t now = current != nullptr ? current->now() : real_time_now();
    if (clock) {
        clock->advance_to(now);
    } else {
        // Real time goes on from the virtual clock's value; the offset only grows.
        const std::uint64_t monotonic = monotonic_now();
        if (now > monotonic + g_offset.load(std::memory_order_seq_cst)) {
            g_offset.store(now - monotonic, std::memory_order_seq_cst);
        }
    }
    g_active.store(clock.get(), std::memory_order_seq_cst);
    g_active_owner = std::move(clock);
    g_generation.fetch_add(1, std::memory_order_seq_cst);
}

namespace {

class RealSleeper final : public Sleeper {
  public:
    std::uint64_t now() override { return host_time_now(); }

    bool sleep_for(std::uint64_t ns) override {
        std::unique_lock lock(mu_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        return !cv_.wait_until(lock, deadline, [this] { return interrupted_; });
    }

    void interrupt() override {
        {
            std::lock_guard lock(mu_);
            interrupted_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<Sleeper> make_real_sleeper() {
    return std::make_unique<RealSleeper>();
}

}  // namespace quorvane::hal
