// Host time: one nanosecond clock for the whole process, serving capture buffers, tap buffers
// and "now". Converting host time to nanoseconds is the identity.
//
// The process clock never goes back, whichever hosts are created, installed or removed. It runs
// as the monotonic clock plus an offset that only grows; while a host running on virtual time is
// the process's host, it is that host's virtual clock instead. A virtual clock starts at the
// process clock's value when it is made and is moved up to the process clock when its host is
// installed; when the process clock leaves a virtual clock, the offset grows so that real time
// goes on from where the virtual clock was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvane::hal {

// The process clock. Lock-free; safe on real-time threads (it retries while another thread
// switches the process's host, which takes a few hundred nanoseconds).
std::uint64_t host_time_now();

inline std::uint64_t host_time_to_nanos(std::uint64_t host_time) {
    return host_time;
}

// The monotonic clock itself (CLOCK_MONOTONIC), whatever the host.
std::uint64_t monotonic_now();

// The process clock as it runs in real time: monotonic_now() + real_time_offset(). Real-pace
// hosts stamp their buffers with it. Lock-free.
std::uint64_t real_time_now();
std::uint64_t real_time_offset();

// A clock that moves only when told to, and never back. Made through create(); its storage
// belongs to this module, so a reader of host time never touches a freed clock.
class VirtualClock {
  public:
    // Starts at host_time_now().
    static std::shared_ptr<VirtualClock> create();

    std::uint64_t now() const { return value_.load(std::memory_order_seq_cst); }
    // Moves the clock to `time` unless it is there or later already; returns its value after.
    std::uint64_t advance_to(std::uint64_t time);

    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

  private:
    friend struct VirtualClockPool;
    VirtualClock() = default;
    std::atomic<std::uint64_t> value_{0};
};

// Makes host_time_now() follow this clock (null: real time), never letting it go back.
// install_host() calls it for the host it installs.
void use_virtual_clock(std::shared_ptr<VirtualClock> clock);

// Timed waits and time measurement of one engine thread, on the installed host's clock.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Nanoseconds, the clock this thread measures with.
    virtual std::uint64_t now() = 0;
    // Waits `ns` nanoseconds; true when the time passed, false (at once) after interrupt().
    virtual bool sleep_for(std::uint64_t ns) = 0;
    // Any thread: ends the current wait and every later one.
    virtual void interrupt() = 0;
};

// A sleeper from the process's host (hal::host()): a host on virtual time hands out sleepers
// that wait for its virtual clock; otherwise make_real_sleeper().
std::unique_ptr<Sleeper> make_sleeper();
// Real time: now() is host_time_now(); sleep_for waits on the monotonic clock.
std::unique_ptr<Sleeper> make_real_sleeper();

}  // namespace quorvane::hal
