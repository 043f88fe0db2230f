// The scheduling a processing thread asks for on a desktop, the way audio clients do: real-time
// round-robin-free FIFO scheduling below the audio server's data threads, from the kernel
// directly where the process may (root, CAP_SYS_NICE or an RLIMIT_RTPRIO), else from
// RealtimeKit on the system bus; a lower nice level when real-time is refused. Never call it
// from a real-time callback: it may wait on the message bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::sys {

// The audio server gives its clients' data threads this real-time priority (or the most the
// system allows, when that is lower).
inline constexpr int kAudioDataThreadPriority = 88;
// Ours stays ten below them, and below whatever ceiling they met.
inline constexpr int kWorkerRealtimePriority = kAudioDataThreadPriority - 10;
// The nice level audio clients take when real-time is not to be had.
inline constexpr int kWorkerNiceLevel = -11;

inline constexpr const char* kRealtimeKitService = "org.freedesktop.RealtimeKit1";
inline constexpr const char* kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";

struct PriorityRequest {
    int realtime_priority = kWorkerRealtimePriority;
    int nice_level = kWorkerNiceLevel;
    // Ask the kernel first; off, only RealtimeKit is asked.
    bool direct = true;
    // The bus RealtimeKit answers on (empty: the system bus) and how long it may take in all.
    std::string bus_address;
    std::chrono::milliseconds timeout{500};
};

struct PriorityGrant {
    enum class Kind { unchanged, realtime, nice };
    Kind kind = Kind::unchanged;
    int level = 0;  // the real-time priority, or the nice level
    bool through_realtime_kit = false;
    // What refused the better choices, for the log.
    std::string refusals;
};

// "real-time priority 78 (SCHED_FIFO)", "nice -11 through RealtimeKit", "normal priority", each
// followed by what refused the better choices.
std::string describe(const PriorityGrant& grant);

// Raises the calling thread: real-time at min(request.realtime_priority, ceiling - 1), where the
// ceiling is RLIMIT_RTPRIO or RealtimeKit's MaxRealtimePriority (so that the audio server's
// threads, which meet the same ceiling, stay above); else the nice level (no lower than
// RLIMIT_NICE or RealtimeKit's MinNiceLevel allow). RealtimeKit grants real-time only to a
// process whose RLIMIT_RTTIME is at most its RTTimeUSecMax: a process without such a limit is
// asked first as it is; only when that is refused is the limit lowered for a second request,
// and put back (where the process may) when that is refused too.
// The thread's children start at normal priority.
PriorityGrant raise_current_thread(const PriorityRequest& request = {});

// How long a real-time thread of this process may run without blocking before the kernel
// signals the process (its soft RLIMIT_RTTIME, the hard one ends it); none when unlimited.
std::optional<std::uint64_t> realtime_run_limit_ns();

}  // namespace quorvane::sys
