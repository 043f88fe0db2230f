/*
 * Records a failed attempt: next becomes now plus 5 s doubled per earlier failure, capped at 60 s
 * (5, 10, 20, 40, then 60), saturating at UINT64_MAX.
 */
#include "retry.h"

#include <algorithm>

namespace quorvane::retry {

void RetryBackoff::failed(std::uint64_t now_ns) {
    constexpr std::uint64_t kSecond = 1'000'000'000;
    const std::uint64_t delay =
        std::min<std::uint64_t>(5 * (std::uint64_t{1} << std::min<std::uint32_t>(failures, 4)),
                                60) *
        kSecond;
    next = now_ns > UINT64_MAX - delay ? UINT64_MAX : now_ns + delay;
    if (failures != UINT32_MAX) {
        ++failures;
    }
}

}  // namespace quorvane::retry
