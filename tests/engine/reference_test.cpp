// The render reference: claims, epochs, the writer's rules and the reader's alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "hal/clock.h"
#include "reference.h"
#include "sim/scoped_host.h"

namespace quorvane::reference {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kT0 = 5'000'000'000;  // synthetic host time of the stream's start

std::shared_ptr<ReferenceBus> fresh_bus() {
    return std::make_shared<ReferenceBus>();
}

RenderClaimed claim(const std::shared_ptr<ReferenceBus>& bus, std::uint32_t rate) {
    auto claimed = claim_render(bus, rate);
    EXPECT_TRUE(claimed.ok()) << (claimed.ok() ? "" : claimed.error());
    return std::move(claimed.value());
}

// Pushes frames whose sample n (absolute, from the writer's position) is value(n).
template <class F>
void push(RenderWriter& writer, std::uint32_t frames, std::uint64_t end_host_ns, F value) {
    std::vector<float> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        samples[i] = value(writer.position + i);
    push_render(&writer, samples.data(), frames, end_host_ns);
}

float ring_at(const ReferenceBus& bus, std::uint64_t n) {
    return bus.ring[n % kRingSamples].load();
}

TEST(RenderClaim, RateLimits) {
    const struct {
        std::uint32_t rate;
        bool ok;
    } cases[] = {{7999, false}, {8000, true}, {48000, true}, {192000, true}, {192001, false}};
    for (const auto& c : cases) {
        auto bus = fresh_bus();
        auto claimed = claim_render(bus, c.rate);
        EXPECT_EQ(claimed.ok(), c.ok) << c.rate;
        if (!c.ok) {
            EXPECT_EQ(claimed.error(), "Unsupported render-reference rate");
            EXPECT_FALSE(bus->claimed.load());
        }
    }
}

TEST(RenderClaim, OneOwnerAtATimeAndEveryChangeIsAnEpoch) {
    auto bus = fresh_bus();
    auto first = claim(bus, 48000);
    const std::uint64_t epoch = bus->epoch.load();
    auto second = claim_render(bus, 44100);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A speaker route already owns the render reference");
    EXPECT_EQ(bus->rate.load(), 48000u);
    EXPECT_EQ(bus->epoch.load(), epoch);

    push(*first.writer, 480, kT0, [](std::uint64_t) { return 0.25f; });
    first.claim.release();
    EXPECT_FALSE(bus->claimed.load());
    EXPECT_EQ(bus->last_write_ns.load(), 0u);
    EXPECT_EQ(bus->epoch_start.load(), 480u);

    auto third = claim(bus, 44100);
    EXPECT_EQ(bus->epoch.load(), epoch + 2);
    EXPECT_EQ(third.writer->position, 480u);
    EXPECT_EQ(bus->rate.load(), 44100u);
}

TEST(RenderClaim, TheProcessWideBusIsShared) {
    auto claimed = claim_render(48000);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(claimed->writer->bus, shared_bus());
    EXPECT_TRUE(shared_bus()->claimed.load());
    auto again = claim_render(48000);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "A speaker route already owns the render reference");
    claimed->claim.release();
    EXPECT_FALSE(shared_bus()->claimed.load());
}

TEST(RenderWriter, StoresFiniteClampedSamples) {
    auto bus = fresh_bus();
    auto claimed = claim(bus, 48000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {nan, 2.0f, -2.0f, 0.5f, inf, -inf, 1.0f, -0.25f};
    const std::vector<float> stored = {0.0f, 1.0f, -1.0f, 0.5f, 0.0f, 0.0f, 1.0f, -0.25f};
    push_render(claimed.writer.get(), in.data(), static_cast<std::uint32_t>(in.size()), kT0);
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(ring_at(*bus, i), stored[i]) << i;
    EXPECT_EQ(bus->write_pos.load(), in.size());
    EXPECT_EQ(bus->last_host_ns.load(), kT0);
    EXPECT_NE(bus->last_write_ns.load(), 0u);
    EXPECT_EQ(claimed.writer->callbacks.load(), 1u);

    // Oversized buffers and missing arguments are ignored.
    std::vector<float> big(kMaxRenderFrames + 1, 0.5f);
    push_render(claimed.writer.get(), big.data(), kMaxRenderFrames + 1, kT0 + 100 * kMs);
    push_render(claimed.writer.get(), nullptr, 10, kT0 + 100 * kMs);
    push_render(nullptr, big.data(), 10, kT0 + 100 * kMs);
    EXPECT_EQ(bus->write_pos.load(), in.size());
    EXPECT_EQ(claimed.writer->callbacks.load(), 1u);
}

TEST(RenderWriter, BuffersThatDoNotFollowOnStartANewEpoch) {
    const struct {
        std::int64_t late_ns;  // second buffer's end time beyond the first's end + its duration
        bool new_epoch;
    } cases[] = {{0, false},
                 {9 * 1'000'000, false},
                 {-9 * 1'000'000, false},
                 {11 * 1'000'000, true},
                 {-11 * 1'000'000, true}};
    for (const auto& c : cases) {
        auto bus = fresh_bus();
        auto claimed = claim(bus, 48000);
        const std::uint64_t epoch = bus->epoch.load();
        push(*claimed.writer, 480, kT0, [](std::uint64_t) { return 0.1f; });
        push(*claimed.writer, 480, kT0 + 10 * kMs + c.late_ns, [](std::uint64_t) { return 0.1f; });
        EXPECT_EQ(bus->epoch.load(), c.new_epoch ? epoch + 1 : epoch) << c.late_ns;
        EXPECT_EQ(bus->epoch_start.load(), c.new_epoch ? 480u : 0u) << c.late_ns;
        EXPECT_EQ(bus->write_pos.load(), 960u);
    }
    // A missing end time after the first buffer is a discontinuity too.
    auto bus = fresh_bus();
    auto claimed = claim(bus, 48000);
    push(*claimed.writer, 480, kT0, [](std::uint64_t) { return 0.1f; });
    const std::uint64_t epoch = bus->epoch.load();
    push(*claimed.writer, 480, 0, [](std::uint64_t) { return 0.1f; });
    EXPECT_EQ(bus->epoch.load(), epoch + 1);
}

// A render stream of 10 ms buffers at rate whose sample n is value(n), ending at end_ns.
struct Stream {
    std::shared_ptr<ReferenceBus> bus = fresh_bus();
    RenderClaimed claimed;
    std::uint32_t rate;
    std::uint64_t end_ns = kT0;

    explicit Stream(std::uint32_t r) : claimed(claim(bus, r)), rate(r) {}

    static float value(std::uint64_t n) { return static_cast<float>(n % 50000) * 1e-5f; }

    void write_ms(int ms) {
        const std::uint32_t frames = rate / 100;
        for (int i = 0; i < ms / 10; ++i) {
            end_ns += 10 * kMs;
            push(*claimed.writer, frames, end_ns, value);
        }
    }
};

TEST(ReferenceReader, BlockEndsAtTheCaptureTimeAndResamples) {
    for (std::uint32_t rate : {48000u, 44100u, 16000u, 96000u}) {
        Stream s(rate);
        s.write_ms(500);
        ReferenceReader reader(s.bus);
        std::vector<float> block(kBlockSamples);
        // Capture ended 100 ms before the newest render sample.
        const auto status = reader.read_block(s.end_ns - 100 * kMs, block.data());
        ASSERT_TRUE(status.valid) << rate;
        EXPECT_TRUE(status.resynced);  // the first read always resynchronises
        EXPECT_TRUE(status.active);
        EXPECT_TRUE(status.fresh);
        EXPECT_TRUE(status.has_delta);
        EXPECT_DOUBLE_EQ(status.delta_ms, 100.0);
        const double ratio = rate / 48000.0;
        const double start = static_cast<double>(rate) * 0.4 - 480 * ratio;
        for (std::size_t i = 0; i < kBlockSamples; i += 479) {
            EXPECT_NEAR(block[i], (start + i * ratio) * 1e-5, 1e-5) << rate << " sample " << i;
        }
        // The next block continues where this one ended.
        s.write_ms(10);
        const auto next = reader.read_block(s.end_ns - 100 * kMs, block.data());
        ASSERT_TRUE(next.valid);
        EXPECT_FALSE(next.resynced);
        EXPECT_NEAR(block[0], (start + 480 * ratio) * 1e-5, 1e-5) << rate;
        EXPECT_EQ(next.overruns + next.underruns, 0u);
    }
}

// Freshness is measured on host time, so the same steps give the same answer whichever host
// ran before in the process: a real-pace one first, then a virtual one, and the other way round.
TEST(ReferenceReader, FreshnessFollowsHostTimeWhateverRanBefore) {
    for (bool real_first : {true, false, true}) {
        SCOPED_TRACE(real_first ? "real-pace host first" : "virtual host first");
        {
            sim::ScopedHost earlier({.virtual_time = !real_first});
            earlier->advance(std::chrono::seconds(5));
            (void)process_clock_ns();
        }
        sim::ScopedHost host({.virtual_time = true});
        auto bus = fresh_bus();
        auto claimed = claim(bus, 48000);
        push(*claimed.writer, 480, hal::host_time_now(), Stream::value);
        ReferenceReader reader(bus);
        std::vector<float> block(kBlockSamples);
        EXPECT_TRUE(reader.read_block(hal::host_time_now(), block.data()).fresh);
        host->advance(std::chrono::milliseconds(199));
        EXPECT_TRUE(reader.read_block(hal::host_time_now(), block.data()).fresh);
        host->advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(reader.read_block(hal::host_time_now(), block.data()).fresh);
    }
}

TEST(ReferenceReader, RefusedBlocksAreCountedAndSilent) {
    const struct {
        const char* name;
        int written_ms;
        std::int64_t capture_before_end_ms;  // capture end time relative to the newest render end
        bool underrun;
    } cases[] = {
        {"ends beyond the newest sample", 1000, -1, true},
        {"starts 2 s behind the newest sample", 3000, 1990, false},
        {"starts before the stream", 1000, 995, false},
    };
    for (const auto& c : cases) {
        Stream s(48000);
        s.write_ms(c.written_ms);
        ReferenceReader reader(s.bus);
        std::vector<float> block(kBlockSamples, 9.0f);
        const auto status = reader.read_block(
            s.end_ns - static_cast<std::uint64_t>(c.capture_before_end_ms * 1'000'000),
            block.data());
        EXPECT_FALSE(status.valid) << c.name;
        EXPECT_TRUE(status.resynced) << c.name;
        EXPECT_EQ(status.underruns, c.underrun ? 1u : 0u) << c.name;
        EXPECT_EQ(status.overruns, c.underrun ? 0u : 1u) << c.name;
        EXPECT_EQ(block, std::vector<float>(kBlockSamples, 0.0f)) << c.name;
    }
}

TEST(ReferenceReader, NeverReadsSamplesOlderThanTheEpochStart) {
    Stream s(48000);
    s.write_ms(500);
    // The stream jumps by 50 ms: everything before belongs to the previous epoch.
    s.end_ns += 50 * kMs;
    const std::uint64_t boundary = s.claimed.writer->position;
    s.write_ms(100);
    ASSERT_EQ(s.bus->epoch_start.load(), boundary);

    ReferenceReader reader(s.bus);
    std::vector<float> block(kBlockSamples);
    // 95 ms behind: the block would start 5 ms before the boundary.
    auto status = reader.read_block(s.end_ns - 95 * kMs, block.data());
    EXPECT_FALSE(status.valid);
    EXPECT_EQ(status.overruns, 1u);
    EXPECT_EQ(block, std::vector<float>(kBlockSamples, 0.0f));
    // 90 ms behind: the block starts exactly at the boundary.
    status = reader.read_block(s.end_ns - 90 * kMs, block.data());
    ASSERT_TRUE(status.valid);
    EXPECT_NEAR(block[0], Stream::value(boundary), 1e-7);

    // A release empties the reference: nothing is read until a new stream is written.
    s.claimed.claim.release();
    status = reader.read_block(s.end_ns - 50 * kMs, block.data());
    EXPECT_FALSE(status.valid);
    EXPECT_FALSE(status.active);
    EXPECT_TRUE(status.resynced);
}

TEST(ReferenceReader, JumpsWhenThePositionIsOffByMoreThan20Ms) {
    Stream s(48000);
    s.write_ms(500);
    ReferenceReader reader(s.bus);
    std::vector<float> block(kBlockSamples);
    ASSERT_TRUE(reader.read_block(s.end_ns - 100 * kMs, block.data()).valid);
    s.write_ms(10);
    // The capture clock moved 15 ms: within reach, followed smoothly.
    auto status = reader.read_block(s.end_ns - 115 * kMs, block.data());
    EXPECT_TRUE(status.valid);
    EXPECT_FALSE(status.resynced);
    EXPECT_EQ(status.overruns, 0u);
    s.write_ms(10);
    // Another 30 ms: the reader jumps to the new position and still delivers.
    status = reader.read_block(s.end_ns - 145 * kMs, block.data());
    EXPECT_TRUE(status.valid);
    EXPECT_TRUE(status.resynced);
    EXPECT_EQ(status.overruns, 1u);
    EXPECT_NEAR(block[0], (48000 * (0.520 - 0.145) - 480) * 1e-5, 1e-5);
}

TEST(ReferenceReader, NoCaptureTimeLeavesTheReaderAlone) {
    Stream s(48000);
    s.write_ms(500);
    ReferenceReader reader(s.bus);
    std::vector<float> block(kBlockSamples);
    ASSERT_TRUE(reader.read_block(s.end_ns - 100 * kMs, block.data()).valid);
    s.write_ms(10);
    const auto status = reader.read_block(0, block.data());
    EXPECT_FALSE(status.valid);
    EXPECT_FALSE(status.resynced);
    EXPECT_FALSE(status.has_delta);
    s.write_ms(10);
    const auto next = reader.read_block(s.end_ns - 110 * kMs, block.data());
    EXPECT_TRUE(next.valid);
    EXPECT_FALSE(next.resynced);
}

// A fast writer against a reader that follows it at several distances, up to the
// edge of the ring: every block handed out is a clean stretch of the render stream, never a mix
// of old and overwritten samples.
TEST(ReferenceReader, ConcurrentWriterNeverTearsABlock) {
    auto bus = fresh_bus();
    auto claimed = claim(bus, 48000);
    auto value = [](std::uint64_t n) { return static_cast<float>(n % 65536) / 65536.0f; };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::uint64_t end_ns = kT0;
        for (int i = 0; i < 2000; ++i) {
            end_ns += 10 * kMs;
            push(*claimed.writer, 480, end_ns, value);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
    });
    ReferenceReader reader(bus);
    std::vector<float> block(kBlockSamples);
    const std::uint64_t behind_ms[] = {10, 700, 1900, 1985};
    std::size_t valid = 0;
    for (std::size_t round = 0; !done.load(); ++round) {
        const std::uint64_t last = bus->last_host_ns.load(std::memory_order_acquire);
        if (last == 0)
            continue;
        // Every read aligns afresh: a reader that stays aligned corrects its rate, and its
        // interpolation across the ramp's wrap would look like a torn block when a loaded
        // machine holds the reader back for just the distance between two rounds.
        reader.resync();
        const auto status = reader.read_block(last - behind_ms[round % 4] * kMs, block.data());
        if (!status.valid)
            continue;
        ++valid;
        for (std::size_t i = 1; i < kBlockSamples; ++i) {
            const float d = block[i] - block[i - 1];
            const bool ramp = std::fabs(d - 1.0f / 65536.0f) < 0.05f / 65536.0f;
            ASSERT_TRUE(ramp || d < -0.99f) << "torn block at sample " << i << " round " << round;
        }
    }
    writer.join();
    EXPECT_GT(valid, 0u);
}

}  // namespace
}  // namespace quorvane::reference
