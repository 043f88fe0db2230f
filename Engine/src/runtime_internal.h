// What the pieces of the running engine share inside the engine: its time constants, two
// lock-free helpers, the worker's inputs and thread body, and the route ticks that both the
// start and the housekeeping run.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "hal/clock.h"
#include "options.h"
#include "ring.h"
#include "runtime.h"

namespace quorvane::runtime {

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ull;
inline constexpr std::size_t kHop = kProcessingHop;
inline constexpr std::size_t kMaxDiscard = kOutputRingSamples;

inline void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) noexcept {
    std::uint64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen &&
           !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

inline std::uint64_t saturate(__int128 value) {
    if (value < 0) {
        return 0;
    }
    if (value > static_cast<__int128>(UINT64_MAX)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(value);
}

// The first `count` Unicode scalars of a UTF-8 text.
inline std::string first_scalars(std::string text, std::size_t count) {
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (scalars == count) {
                text.resize(i);
                break;
            }
            ++scalars;
        }
    }
    return text;
}

using StartupPromise = std::promise<std::optional<std::string>>;

// Everything the inference worker owns or shares, handed over at start.
struct WorkerInputs {
    ring::Consumer<float> capture;
    ring::Producer<float> output;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ConfigCell> config;
    std::shared_ptr<ReportCell> report;
    std::shared_ptr<hal::Sleeper> sleeper;
    StartupPromise startup;
};

// The inference worker's thread body (runtime_worker.cpp).
void inference_worker_main(WorkerInputs inputs);

std::uint64_t host_now();

// The system-audio routes: incoming cleanup first, then the speaker echo reference (refused
// while an incoming route exists).
void route_ticks(Engine& engine, const options::ProcessingOptions& options);

}  // namespace quorvane::runtime
