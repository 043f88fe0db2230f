// PipeWire's own xrun count: the daemon's profiler (libpipewire-module-profiler) reports, every
// graph cycle, each driver's running count of xruns; this keeps the latest of each driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::pipewire {

class XrunCounter {
  public:
    // Connects to the session's daemon; check ok().
    XrunCounter();
    ~XrunCounter();
    XrunCounter(const XrunCounter&) = delete;
    XrunCounter& operator=(const XrunCounter&) = delete;

    // False without a daemon or without its profiler.
    bool ok() const;
    // The sum over all drivers of their xrun counts so far (the daemon's own count).
    std::uint64_t total() const;
    // Profiler reports seen so far (0 means the profiler is silent).
    std::uint64_t reports() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::pipewire
