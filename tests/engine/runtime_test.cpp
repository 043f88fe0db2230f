// The live levels handed to tv_meter_levels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <limits>

#include "runtime.h"

namespace {

using quorvane::runtime::meter_levels;
using quorvane::runtime::kLevelsHoldNs;
using quorvane::runtime::Shared;

constexpr std::uint64_t kNow = 50'000'000'000;

TEST(MeterLevels, SanitisesStoredLevels) {
    struct Case {
        float stored;
        float read;
    };
    const Case cases[] = {
        {0.25f, 0.25f},
        {1.7f, 1.0f},
        {-0.2f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {std::numeric_limits<float>::infinity(), 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const auto& c : cases) {
        Shared shared;
        shared.input_peak = c.stored;
        shared.output_meter_level = c.stored;
        shared.levels_ns = kNow;
        float input = -1.0f;
        float output = -1.0f;
        EXPECT_TRUE(meter_levels(shared, input, output, kNow)) << c.stored;
        EXPECT_EQ(input, c.read) << c.stored;
        EXPECT_EQ(output, c.read) << c.stored;
    }
}

TEST(MeterLevels, NotLiveWhileSuspendedFailedOrStopping) {
    for (std::atomic<bool> Shared::*flag : {&Shared::suspended, &Shared::failed, &Shared::stop}) {
        Shared shared;
        shared.input_peak = 0.5f;
        shared.output_meter_level = 0.5f;
        shared.levels_ns = kNow;
        (shared.*flag) = true;
        float input = -1.0f;
        float output = -1.0f;
        EXPECT_FALSE(meter_levels(shared, input, output, kNow));
        EXPECT_EQ(input, 0.0f);
        EXPECT_EQ(output, 0.0f);
    }
}

// A paused source or a stream the daemon stopped delivers nothing more: its last level must not
// stay on the meters for the seconds before the engine calls it lost.
TEST(MeterLevels, LevelsOfABufferLongGoneReadAsSilence) {
    struct Case {
        std::uint64_t levels_ns;
        float read;
    };
    const Case cases[] = {
        {kNow, 0.5f},
        {kNow + 20'000'000, 0.5f},  // stamped ahead: a buffer's start can lie past "now"
        {kNow - kLevelsHoldNs, 0.5f},
        {kNow - kLevelsHoldNs - 1, 0.0f},
        {kNow - 8'000'000'000, 0.0f},
        {0, 0.0f},  // no buffer yet
    };
    for (const auto& c : cases) {
        Shared shared;
        shared.input_peak = 0.5f;
        shared.output_meter_level = 0.5f;
        shared.levels_ns = c.levels_ns;
        float input = -1.0f;
        float output = -1.0f;
        EXPECT_TRUE(meter_levels(shared, input, output, kNow)) << c.levels_ns;
        EXPECT_EQ(input, c.read) << c.levels_ns;
        EXPECT_EQ(output, c.read) << c.levels_ns;
    }
}

}  // namespace
