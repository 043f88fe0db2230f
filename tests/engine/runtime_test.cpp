// The live levels handed to tv_meter_levels.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "runtime.h"

namespace {

using quorvane::runtime::meter_levels;
using quorvane::runtime::Shared;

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
        float input = -1.0f;
        float output = -1.0f;
        EXPECT_TRUE(meter_levels(shared, input, output)) << c.stored;
        EXPECT_EQ(input, c.read) << c.stored;
        EXPECT_EQ(output, c.read) << c.stored;
    }
}

TEST(MeterLevels, NotLiveWhileSuspendedFailedOrStopping) {
    for (std::atomic<bool> Shared::*flag : {&Shared::suspended, &Shared::failed, &Shared::stop}) {
        Shared shared;
        shared.input_peak = 0.5f;
        shared.output_meter_level = 0.5f;
        (shared.*flag) = true;
        float input = -1.0f;
        float output = -1.0f;
        EXPECT_FALSE(meter_levels(shared, input, output));
        EXPECT_EQ(input, 0.0f);
        EXPECT_EQ(output, 0.0f);
    }
}

}  // namespace
