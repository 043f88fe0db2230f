// The processing format every stage of the engine shares: 48 kHz mono 32-bit float, in hops of
// 480 samples (10 ms).
#pragma once

#include <cstddef>

namespace quorvane {

inline constexpr int kProcessingRate = 48000;
inline constexpr std::size_t kProcessingHop = 480;

}  // namespace quorvane
