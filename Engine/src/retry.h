// The back-off between attempts to rebuild a route: 5, 10, 20, 40 and then 60 seconds after
// consecutive failures, on the host clock.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::retry {

struct RetryBackoff {
    std::optional<std::uint64_t> next;  // host time (ns) of the earliest next attempt
    std::uint32_t failures = 0;

    // Records a failure at now_ns: the next attempt waits min(5 s x 2^min(failures, 4), 60 s).
    void failed(std::uint64_t now_ns);
    void reset() {
        next.reset();
        failures = 0;
    }
    // An attempt has to wait at now_ns.
    bool waiting(std::uint64_t now_ns) const { return next && *next > now_ns; }
};

}  // namespace quorvane::retry
