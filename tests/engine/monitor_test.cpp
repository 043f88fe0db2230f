// The Test Mode ring: generation-tagged slots, the writer rule and the reader's skip.
#include "monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using quorvane::monitor::Monitor;

std::vector<float> hop(float value, std::size_t n = 480) {
    return std::vector<float>(n, value);
}

TEST(MonitorRing, ReadsWhatWasWrittenForItsSubscriptionOnly) {
    auto ring = std::make_unique<Monitor>();
    ring->write_hop(hop(0.5f));  // inactive: nothing is written
    const auto g = ring->open();
    std::vector<float> out(8192, -1.0f);
    EXPECT_EQ(ring->read(g, out), 0u);  // a new subscription starts with no backlog
    ring->write_hop(std::vector<float>{1.7f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f});
    out.assign(8, -1.0f);
    EXPECT_EQ(ring->read(g, out), 4u);
    EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.25f, 0, 0, 0, 0}));

    // A second subscription silences the first; closing the first leaves the second alone.
    ring->write_hop(hop(0.1f));
    const auto second = ring->open();
    ring->write_hop(hop(0.2f));
    out.assign(480, -1.0f);
    EXPECT_EQ(ring->read(g, out), 0u);
    EXPECT_EQ(out[0], 0.0f);
    ring->close(g);
    EXPECT_TRUE(ring->active());
    EXPECT_EQ(ring->read(second, out), 480u);
    EXPECT_EQ(out[479], 0.2f);
    ring->close(second);
    EXPECT_FALSE(ring->active());
}

TEST(MonitorRing, BacklogBoundsAndSkip) {
    struct Case {
        std::size_t backlog;
        std::size_t count;
        std::size_t delivered;
        std::size_t left;
    };
    for (const Case c : {Case{4800, 8192, 4800, 0}, Case{4801, 8192, 1440, 0},
                         Case{1000, 256, 256, 744}}) {
        auto ring = std::make_unique<Monitor>();
        const auto g = ring->open();
        std::size_t written = 0;
        while (written < c.backlog) {
            const std::size_t n = std::min<std::size_t>(480, c.backlog - written);
            ring->write_hop(hop(0.3f, n));
            written += n;
        }
        std::vector<float> out(c.count);
        EXPECT_EQ(ring->read(g, out), c.delivered) << c.backlog;
        EXPECT_EQ(ring->backlog(), c.left) << c.backlog;
    }
    // A stalled reader: the writer fills exactly 8192 slots, then drops whole hops.
    auto ring = std::make_unique<Monitor>();
    const auto g = ring->open();
    for (int i = 0; i < 20; ++i) {
        ring->write_hop(hop(static_cast<float>(i) / 100.0f));
    }
    EXPECT_EQ(ring->backlog(), 8192u);
    std::vector<float> out(2000);
    EXPECT_EQ(ring->read(g, out), 1440u);
    EXPECT_FLOAT_EQ(out[1439], 0.17f);  // the newest sample that fitted (hop 17, partly)
}

TEST(MonitorRing, GenerationWrapsAndSwitchOffSilences) {
    auto ring = std::make_unique<Monitor>();
    ring->state() = static_cast<std::uint64_t>(0xFFFFFFFFu) << 32;
    const auto g = ring->open();
    EXPECT_EQ(g, 0u);
    ring->write_hop(hop(0.4f));
    ring->switch_off();
    std::vector<float> out(480, -1.0f);
    EXPECT_EQ(ring->read(g, out), 0u);
    EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
