/*
 * Implements the process-wide render ring that one writer fills and any number of readers follow
 * without locking. claim_render takes the bus's claimed flag, starts an epoch and hands out a
 * RenderWriter. push_render, given that writer as context, stores clamped samples into the ring
 * and then publishes write_pos and time stamps under an odd/even sequence counter.
 * ReferenceReader::read_block takes a consistent snapshot of those values and finds the fractional
 * ring position whose block ends at the capture time. It resamples to 48 kHz with linear
 * interpolation and a small drift correction, then rechecks epoch and write position so that
 * blocks the writer may have overwritten are dropped. Claims, releases and timing discontinuities
 * bump the epoch, and readers realign on every bump.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

#include "hal/clock.h"

namespace quorvane::reference {
namespace {

// Rate of the reader's blocks; ratio = rate / 48000, so a 44100 Hz ring is walked 0.91875 samples
// per output sample.
constexpr double kOutputRate = 48000.0;
// A ring not written for 200 ms counts as stale and yields no block.
constexpr std::uint64_t kFreshNs = 200'000'000;
// Largest mismatch between the expected and the reported end time of a buffer before a new epoch
// starts.
constexpr std::uint64_t kDiscontinuityNs = 10'000'000;
// A block must start less than this many samples behind the newest written one.
constexpr double kRingReach = static_cast<double>(kRingSamples) - 2.0;
// Bounds the retries so a reader never spins on a busy writer; if every attempt fails, read_block
// treats the bus as not ready.
constexpr int kSnapshotAttempts = 4;

struct Snapshot {
    std::uint64_t write_pos = 0;
    std::uint64_t last_host_ns = 0;
    std::uint64_t last_write_ns = 0;
};

// Seqlock read: an odd counter means the writer is mid-publication, so that attempt is skipped.
// The values are accepted only if the counter is unchanged after they are read.
bool take_snapshot(const ReferenceBus& bus, Snapshot& out) {
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
        const std::uint64_t before = bus.seq.load(std::memory_order_acquire);
        if (before & 1u) {
            continue;
        }
        // Acquire loads keep the second counter read after them.
        out.write_pos = bus.write_pos.load(std::memory_order_acquire);
        out.last_host_ns = bus.last_host_ns.load(std::memory_order_acquire);
        out.last_write_ns = bus.last_write_ns.load(std::memory_order_acquire);
        // A changed counter means the writer published in between and the three values may mix two
        // publications.
        if (bus.seq.load(std::memory_order_relaxed) == before) {
            return true;
        }
    }
    return false;
}

// Starts a new epoch at the current write position (claim, release).
void restart_epoch(ReferenceBus& bus) {
    // epoch_start at write_pos keeps readers off samples written before this point. last_write_ns
    // of 0 makes readers treat the bus as unwritten until the next publication.
    bus.epoch_start.store(bus.write_pos.load(std::memory_order_acquire), std::memory_order_release);
    bus.last_write_ns.store(0, std::memory_order_release);
    bus.epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Clamps at the maximum instead of wrapping, e.g. UINT64_MAX - 5 plus 10 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::uint64_t process_clock_ns() {
    return hal::host_time_to_nanos(hal::host_time_now());
}

// Zeroed so that reads before any write see silence.
ReferenceBus::ReferenceBus() : ring(new std::atomic<float>[kRingSamples]) {
    for (std::size_t i = 0; i < kRingSamples; ++i) {
        ring[i].store(0.0f, std::memory_order_relaxed);
    }
}

std::shared_ptr<ReferenceBus> shared_bus() {
    // Deliberately never destroyed: writers and readers may outlive static destruction order.
    static auto* bus = new std::shared_ptr<ReferenceBus>(std::make_shared<ReferenceBus>());
    return *bus;
}

// The current claim is released first, so its bus gets a new epoch and is freed before this object
// takes over the other claim.
RenderClaim& RenderClaim::operator=(RenderClaim&& other) noexcept {
    if (this != &other) {
        release();
        bus_ = std::move(other.bus_);
    }
    return *this;
}

// Does nothing on an empty or moved-from claim, so repeated releases change nothing.
void RenderClaim::release() {
    if (!bus_) {
        return;
    }
    // The new epoch is in place before the bus is free, so a claim that follows at once cannot
    // have its fresh stream cut short by this release.
    restart_epoch(*bus_);
    bus_->claimed.store(false, std::memory_order_release);
    bus_.reset();
}

Result<RenderClaimed> claim_render(std::uint32_t rate) {
    return claim_render(shared_bus(), rate);
}

Result<RenderClaimed> claim_render(const std::shared_ptr<ReferenceBus>& bus, std::uint32_t rate) {
    // The rate is checked before the claim, so a bad rate never takes the bus. The
    // compare-exchange lets only one claim hold the bus at a time.
    if (rate < kMinRate || rate > kMaxRate) {
        return err("Unsupported render-reference rate");
    }
    bool expected = false;
    if (!bus->claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return err("A speaker route already owns the render reference");
    }
    // Stored before the epoch bump, so a reader that acquires the new epoch also sees this rate.
    bus->rate.store(rate, std::memory_order_release);
    restart_epoch(*bus);
    auto writer = std::make_unique<RenderWriter>();
    writer->bus = bus;
    // The writer continues the absolute count from where the new epoch begins.
    writer->position = bus->write_pos.load(std::memory_order_acquire);
    return RenderClaimed{RenderClaim(bus), std::move(writer)};
}

void RenderWriter::write(const float* samples, std::uint32_t frames) {
    // Release stores: a reader that sees any sample of this buffer also sees the publication of
    // the previous one (free on x86, and no fences, which the thread sanitizer cannot follow).
    ReferenceBus& b = *bus;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float s = samples[i];
        // A NaN or infinity becomes 0 and 1.5 becomes 1.0. Frames are not bounded here;
        // push_render caps them.
        const float value = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
        b.ring[position % kRingSamples].store(value, std::memory_order_release);
        ++position;
    }
}

// Example: 480 frames at 48 kHz take 10 ms, so the buffer should end at last_host_ns + 10 ms. If
// it ends 35 ms after last_host_ns, the gap of 25 ms exceeds the tolerance and a new epoch starts.
void RenderWriter::finish_callback_at(std::uint64_t host_ns) {
    ReferenceBus& b = *bus;
    const std::uint64_t published = b.write_pos.load(std::memory_order_acquire);
    const std::uint32_t rate = b.rate.load(std::memory_order_acquire);

    // The first buffer after a claim has nothing to compare with.
    if (last_host_ns != 0) {
        // A zero host time or rate cannot be checked, so either one counts as a break.
        bool discontinuity = host_ns == 0 || rate == 0;
        if (!discontinuity) {
            const std::uint64_t frames = position > published ? position - published : 0;
            // The 128-bit product keeps frames x 1e9 from overflowing.
            const unsigned __int128 span =
                static_cast<unsigned __int128>(frames) * 1'000'000'000u / rate;
            const std::uint64_t duration =
                span > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(span);
            const std::uint64_t expected = saturating_add(last_host_ns, duration);
            const std::uint64_t gap = expected > host_ns ? expected - host_ns : host_ns - expected;
            discontinuity = gap > kDiscontinuityNs;
        }
        if (discontinuity) {
            // The new epoch starts at the last published position, so the buffer just written
            // belongs to it.
            b.epoch_start.store(published, std::memory_order_release);
            b.last_write_ns.store(0, std::memory_order_release);
            b.epoch.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // Kept even after a break, so the next buffer is measured from this one.
    last_host_ns = host_ns;

    const std::uint64_t seq = b.seq.load(std::memory_order_relaxed);
    // Odd while publishing; release stores keep the odd counter ahead of the values.
    b.seq.store(seq + 1, std::memory_order_relaxed);
    b.write_pos.store(position, std::memory_order_release);
    b.last_host_ns.store(host_ns, std::memory_order_release);
    // The +1 keeps 0 meaning never written, even if the clock reads 0.
    b.last_write_ns.store(process_clock_ns() + 1, std::memory_order_release);
    // Even again; the release makes every value above visible to a reader that sees this count.
    b.seq.store(seq + 2, std::memory_order_release);
}

void push_render(void* context, const float* samples, std::uint32_t frames,
                 std::uint64_t end_host_ns) {
    auto* writer = static_cast<RenderWriter*>(context);
    // Oversized buffers are dropped whole. This keeps each publication within kMaxRenderFrames,
    // which read_block's recheck assumes.
    if (writer == nullptr || samples == nullptr || frames > kMaxRenderFrames) {
        return;
    }
    writer->write(samples, frames);
    writer->finish_callback_at(end_host_ns);
    writer->callbacks.fetch_add(1, std::memory_order_relaxed);
}

ReferenceReader::ReferenceReader(std::shared_ptr<ReferenceBus> bus) : bus_(std::move(bus)) {}

// UINT64_MAX differs from the current epoch in practice, so the next read reports resynced.
void ReferenceReader::resync() {
    aligned_ = false;
    last_epoch_ = UINT64_MAX;
}

ReferenceStatus ReferenceReader::read_block(std::uint64_t capture_host_ns, float* block) {
    // Zeroed first so every early return hands back silence.
    std::fill(block, block + kBlockSamples, 0.0f);
    const ReferenceBus& b = *bus_;
    const std::uint64_t epoch = b.epoch.load(std::memory_order_acquire);
    const std::uint32_t rate = b.rate.load(std::memory_order_acquire);
    const bool claimed = b.claimed.load(std::memory_order_acquire);

    ReferenceStatus status;
    status.epoch = epoch;
    status.rate = rate;
    status.active = claimed;
    auto done = [&]() {
        status.underruns = underruns_;
        status.overruns = overruns_;
        return status;
    };

    Snapshot snap;
    if (!take_snapshot(b, snap) || !claimed || snap.last_write_ns == 0) {
        // On a bus that is not ready, resynced is reported only for a new epoch or a lost
        // alignment, not for every silent block.
        if (epoch != last_epoch_) {
            last_epoch_ = epoch;
            status.resynced = true;
        } else if (aligned_) {
            status.resynced = true;
        }
        aligned_ = false;
        return done();
    }

    const std::uint64_t now = process_clock_ns() + 1;
    const std::uint64_t age = now > snap.last_write_ns ? now - snap.last_write_ns : 0;
    status.fresh = age < kFreshNs;

    if (epoch != last_epoch_) {
        aligned_ = false;
        last_epoch_ = epoch;
        status.resynced = true;
    }
    if (rate == 0 || !status.fresh) {
        if (aligned_) {
            status.resynced = true;
        }
        aligned_ = false;
        return done();
    }

    const double ratio = static_cast<double>(rate) / kOutputRate;
    // Without host times no block is placed; alignment is left as it was.
    if (capture_host_ns == 0 || snap.last_host_ns == 0) {
        return done();
    }

    // The unsigned difference becomes negative when the capture ends after the render's last
    // buffer.
    const auto delta_ns = static_cast<std::int64_t>(snap.last_host_ns - capture_host_ns);
    status.delta_ms = static_cast<double>(delta_ns) / 1e6;
    status.has_delta = true;
    const double write_pos = static_cast<double>(snap.write_pos);
    // Example: write_pos 100000, rate 48000 and delta 5 ms give 100000 - 240 - 480 = 99280. The
    // block covers 99280 to 99759 and ends 240 samples before the newest sample.
    const double target = write_pos -
                          static_cast<double>(rate) * static_cast<double>(delta_ns) / 1e9 -
                          static_cast<double>(kBlockSamples) * ratio;
    const double epoch_start = static_cast<double>(b.epoch_start.load(std::memory_order_acquire));

    // The negated comparison also counts a NaN reach as an overrun.
    if (target < epoch_start || target < 0.0 || !(write_pos - std::floor(target) < kRingReach)) {
        ++overruns_;
        status.resynced = true;
        aligned_ = false;
        return done();
    }

    double pos = aligned_ ? position_ : target;
    double error = 0.0;
    // A jump of more than 20 ms of samples (960 at 48 kHz) is taken at once rather than corrected
    // slowly.
    if (std::fabs(target - pos) > 0.02 * rate || pos < epoch_start) {
        ++overruns_;
        status.resynced = true;
        pos = target;
    } else {
        error = target - pos;
    }

    // Error over 50 ms of samples, clamped to ±0.2%: at 48 kHz, 24 samples behind gives 0.01,
    // clamped to 0.002, so step 1.002.
    const double correction = std::clamp(error / (0.05 * rate), -0.002, 0.002);
    const double step = ratio * (1.0 + correction);

    // The last interpolated sample must lie before write_pos; otherwise the render stream has not
    // yet written far enough.
    if (pos < 0.0 || pos + static_cast<double>(kBlockSamples - 1) * step >= write_pos) {
        ++underruns_;
        aligned_ = false;
        status.resynced = true;
        return done();
    }

    double p = pos;
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
        const auto j = static_cast<std::uint64_t>(std::floor(p));
        // Acquire loads keep the re-check below after the copy.
        const float a = b.ring[j % kRingSamples].load(std::memory_order_acquire);
        // At the newest published sample, a is reused instead of reading past it.
        const float c = j + 1 < snap.write_pos
                            ? b.ring[(j + 1) % kRingSamples].load(std::memory_order_acquire)
                            : a;
        block[i] = a + (c - a) * static_cast<float>(p - static_cast<double>(j));
        p += step;
    }

    // Discard the block if the writer may have overwritten any of it while it was copied. The
    // writer stores up to one buffer beyond its published position before publishing, so that
    // buffer counts as written already.
    const std::uint64_t write_pos_after = b.write_pos.load(std::memory_order_acquire);
    const std::uint64_t epoch_after = b.epoch.load(std::memory_order_acquire);
    // Example: pos 10000 and write_pos_after 100000 give reach 94096, just below 95998. Any higher
    // means an early sample may already have been overwritten.
    const double reach = static_cast<double>(write_pos_after) + kMaxRenderFrames - std::floor(pos);
    if (epoch_after != epoch || !(reach < kRingReach)) {
        std::fill(block, block + kBlockSamples, 0.0f);
        aligned_ = false;
        status.resynced = true;
        ++overruns_;
        return done();
    }

    // The next block starts where this one's step ended.
    aligned_ = true;
    position_ = p;
    status.valid = true;
    return done();
}

}  // namespace quorvane::reference
