/*
 * Runs one simulated device's I/O. Each cycle renders the input from loopback, from taps of other
 * devices' play histories, or from a signal plus room echoes. It hands that input and an output
 * buffer to every running I/O proc with mu released, sums their output into mix, then adds queued
 * aggregate feed and other processes' sources. The result is recorded in History rings tied to
 * play times, so taps and rooms can read another device's output by time. run drives cycle on the
 * monotonic clock; cycle is entered with mu held, and a run_id change while procs run discards the
 * cycle.
 */
#include "sim/sim_io.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <new>

#include "hal/clock.h"

namespace quorvane::sim {

namespace {

// A buffer list of up to 8 buffers, in the layout of hal::AudioBufferList (count, then 16-byte
// buffer records from offset 8), as the platform hands them.
class BufferList {
  public:
    // Placement-new zeroes the list header so list() points at a real hal::AudioBufferList; the
    // setters below then patch its bytes with memcpy.
    BufferList() { new (bytes_) hal::AudioBufferList{}; }
    BufferList(const BufferList& other) : BufferList() {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
    BufferList& operator=(const BufferList&) = delete;
    void set_count(std::uint32_t count) { std::memcpy(bytes_, &count, sizeof count); }
    std::uint32_t count() const {
        std::uint32_t count = 0;
        std::memcpy(&count, bytes_, sizeof count);
        return count;
    }
    // b must be below 8, the room the bytes hold; split keeps layouts to at most 8 buffers, and
    // the default list uses only buffer 0.
    void set(std::size_t b, hal::AudioBuffer buffer) {
        std::memcpy(bytes_ + kFirst + b * sizeof buffer, &buffer, sizeof buffer);
    }
    hal::AudioBuffer get(std::size_t b) const {
        hal::AudioBuffer buffer;
        std::memcpy(&buffer, bytes_ + kFirst + b * sizeof buffer, sizeof buffer);
        return buffer;
    }
    hal::AudioBufferList* list() {
        // Returns the object placement-new built in bytes_, reached through launder since the
        // pointer is derived from the raw storage.
        return std::launder(reinterpret_cast<hal::AudioBufferList*>(bytes_));
    }

  private:
    static constexpr std::size_t kFirst = offsetof(hal::AudioBufferList, buffers);
    alignas(hal::AudioBufferList) unsigned char bytes_[kFirst + 8 * sizeof(hal::AudioBuffer)];
};

// A layout of buffers that can split `channels` (at most 8 buffers adding up to them).
bool split(const std::vector<std::uint32_t>& layout, std::uint32_t channels) {
    if (layout.empty() || layout.size() > 8) {
        return false;
    }
    // Summed in 64 bits so large entries cannot wrap; {2, 2} splits 4 channels, while {2, 1} does
    // not and the caller keeps one interleaved buffer.
    std::uint64_t total = 0;
    for (auto ch : layout) {
        total += ch;
    }
    return total == channels;
}

}  // namespace

// --- the play history ---

void History::append(const float* src, std::uint32_t n, std::uint32_t src_channels,
                     std::uint64_t start_ns, double at_rate) {
    // A history that was never reset has no channels or storage, so appending to it does nothing.
    if (channels == 0 || data.empty()) {
        return;
    }
    const std::uint64_t expected = base_ns + frames_to_ns(written - valid_from, rate);
    const std::uint64_t gap = expected > start_ns ? expected - start_ns : start_ns - expected;
    // A new time base starts on a rate change, on the first append, or when start_ns strays more
    // than one frame from where the frames so far end. At 48 kHz one frame is 20833 ns: with 480
    // frames since base_ns = 0, expected is 10,000,000, so a start of 10,020,000 continues the
    // base and 10,030,000 starts a new one.
    if (rate != at_rate || written == valid_from || gap > frames_to_ns(1, at_rate)) {
        valid_from = written;
        base_ns = start_ns;
        rate = at_rate;
    }
    // Frames go into the ring at written modulo kFrames; channel c reads source channel c %
    // src_channels, so mono fills every channel, and a source with 0 channels writes silence.
    for (std::uint32_t i = 0; i < n; ++i) {
        float* dst = &data[((written + i) % kFrames) * channels];
        for (std::uint32_t c = 0; c < channels; ++c) {
            dst[c] = src_channels
                         ? src[static_cast<std::size_t>(i) * src_channels + c % src_channels]
                         : 0.0f;
        }
    }
    written += n;
}

float History::at(std::uint64_t t, std::optional<std::uint32_t> c) const {
    if (channels == 0 || rate <= 0 || t < base_ns || written == valid_from) {
        return 0.0f;
    }
    // Rounds the elapsed time to the nearest frame: 10,000,000 ns after base_ns at 48 kHz is frame
    // valid_from + 480.
    const auto offset =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(t - base_ns) * rate / 1e9));
    const std::uint64_t frame = valid_from + offset;
    // Frames not yet written, or more than kFrames back and so overwritten in the ring, read as
    // silence.
    if (frame >= written || written - frame > kFrames) {
        return 0.0f;
    }
    const float* f = &data[(frame % kFrames) * channels];
    // A channel past the history's count wraps modulo channels.
    if (c) {
        return f[*c % channels];
    }
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < channels; ++k) {
        sum += f[k];
    }
    return sum / static_cast<float>(channels);
}

// --- the device's buffers and the aggregates' feed ---

void IO::size_buffers() {
    // max(..., 1) keeps every buffer non-empty for a side with no channels; each buffer holds the
    // largest cycle, kMaxFrames frames.
    in.assign(static_cast<std::size_t>(kMaxFrames) * std::max(in_ch, 1u), 0.0f);
    out.assign(static_cast<std::size_t>(kMaxFrames) * std::max(out_ch, 1u), 0.0f);
    mix.assign(out.size(), 0.0f);
    loop.assign(out.size(), 0.0f);
    scratch.assign(out.size(), 0.0f);
    // Resetting drops everything played so far; it is done under hist_mu because taps and rooms of
    // other devices read these histories from their own cycles.
    std::lock_guard lock(hist_mu);
    own_played.reset(out_ch);
    mix_played.reset(out_ch);
}

void IO::queue_feed(const float* data, std::uint32_t n, std::uint32_t channels) {
    std::lock_guard lock(feed_mu);
    // Frames are stored at out_ch channels (at least one), each channel taken from source channel
    // c % channels, or silence when the source has none.
    const std::uint32_t ch = std::max(out_ch, 1u);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t c = 0; c < ch; ++c) {
            feed.push_back(channels ? data[i * channels + c % channels] : 0.0f);
        }
    }
    // Keeps at most two largest buffers: with out_ch 2 the cap is 32768 samples, and anything
    // beyond it is dropped from the oldest end.
    const std::size_t cap = static_cast<std::size_t>(2) * kMaxFrames * ch;
    if (feed.size() > cap) {
        feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(feed.size() - cap));
    }
}

void IO::take_feed(float* mix_data, std::uint32_t n) {
    std::lock_guard lock(feed_mu);
    const std::uint32_t ch = std::max(out_ch, 1u);
    // Only whole frames are taken: with 300 frames queued and n 512, the first 300 frames of mix
    // get the feed and the rest keep only the procs' output.
    const std::size_t take = std::min<std::size_t>(feed.size() / ch, n) * ch;
    // With no output channels the frames are still consumed, so the queue does not build up.
    if (out_ch > 0) {
        for (std::size_t i = 0; i < take; ++i) {
            mix_data[i] += feed[i];
        }
    }
    feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(take));
}

void IO::append_recording(const float* data, std::uint32_t n, std::uint32_t channels) {
    if (!recording || out_ch == 0) {
        return;
    }
    // record_cap counts frames; a frame is appended only if it fits whole, and once the cap is
    // reached later frames are dropped.
    for (std::uint32_t i = 0; i < n && record.size() + out_ch <= record_cap * out_ch; ++i) {
        for (std::uint32_t c = 0; c < out_ch; ++c) {
            record.push_back(channels ? data[i * channels + c % channels] : 0.0f);
        }
    }
}

// --- the cycle ---

// What this cycle's input captures (in_ch > 0): what it plays itself (the loopback), what its
// taps hear, or its signal with what its room responses bring back, heard from `heard_ns` on.
void IO::render_input(std::uint32_t n, std::uint64_t heard_ns) {
    float* dst = in.data();
    // loop holds the mix copied at the end of the previous cycle, so loopback input lags what
    // plays by one cycle.
    if (loopback) {
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t c = 0; c < in_ch; ++c) {
                dst[i * in_ch + c] = out_ch ? loop[i * out_ch + c % out_ch] : 0.0f;
            }
        }
    } else if (!taps.empty()) {
        std::fill(dst, dst + static_cast<std::size_t>(n) * in_ch, 0.0f);
        // Taps fill consecutive input channels in order; base advances by each tap's width even
        // when it has no tapped device, and channels past in_ch are left out.
        std::uint32_t base = 0;
        for (auto& tap : taps) {
            if (tap.tapped) {
                // Only the tapped device's hist_mu is taken, while this device's mu is held.
                // Frames are read at their true hear time, summing own_played (if included) and
                // the history of each listed process.
                std::lock_guard hist(tap.tapped->hist_mu);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint64_t t = heard_ns + frames_to_ns(i, rate);
                    for (std::uint32_t c = 0; c < tap.channels && base + c < in_ch; ++c) {
                        float v = tap.own_included ? tap.tapped->own_played.at(t, c) : 0.0f;
                        for (const auto& [process, played] : tap.tapped->plays_view) {
                            if (std::find(tap.processes.begin(), tap.processes.end(), process) !=
                                tap.processes.end()) {
                                v += played->at(t, c);
                            }
                        }
                        dst[i * in_ch + base + c] += v;
                    }
                }
            }
            base += tap.channels;
        }
    } else {
        // Room responses are added onto the rendered signal; each one convolves the source
        // device's whole mix with impulse, starting delay_frames back.
        signal.render(dst, n, in_ch, rate);
        for (const auto& room : rooms) {
            if (!room.from) {
                continue;
            }
            std::lock_guard hist(room.from->hist_mu);
            const History& heard = room.from->mix_played;
            const std::uint64_t delay_ns = frames_to_ns(room.delay_frames, rate);
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t t = heard_ns + frames_to_ns(i, rate);
                float v = 0.0f;
                for (std::size_t k = 0; k < room.impulse.size(); ++k) {
                    const std::uint64_t back = delay_ns + frames_to_ns(k, rate);
                    // t > back keeps the subtraction from wrapping. With delay 480 at 48 kHz and
                    // impulse {1, 0.5}, v is the mix at t - 10 ms plus half the mix one frame
                    // earlier.
                    if (room.impulse[k] != 0.0f && t > back) {
                        v += room.impulse[k] * heard.at(t - back);
                    }
                }
                // The echo is mono: the same value goes onto every input channel.
                for (std::uint32_t c = 0; c < in_ch; ++c) {
                    dst[i * in_ch + c] += v;
                }
            }
        }
    }
}

void IO::cycle(std::unique_lock<std::mutex>& lock) {
    const std::uint32_t n = frames;
    const double st = sample_base + static_cast<double>(sample_time);
    // Real pace keeps its cadence on the monotonic clock; its stamps are process clock.
    const std::uint64_t stamp_base = anchor + (real_pace ? hal::real_time_offset() : 0);
    hal::TimeStamp input_time;
    input_time.sample_time = st;
    // Input is stamped at the cycle's first frame, and now/output at the frame after its last: at
    // 48 kHz with 512 frames, output's host time is 10,666,667 ns after input's.
    input_time.host_time = stamp_base + frames_to_ns(sample_time, rate);
    input_time.flags =
        hal::kTimeStampSampleTimeValid | (host_time_valid ? hal::kTimeStampHostTimeValid : 0u);
    hal::TimeStamp now_time = input_time;
    now_time.sample_time = st + n;
    now_time.host_time = stamp_base + frames_to_ns(sample_time + n, rate);
    hal::TimeStamp output_time = now_time;
    // The true times of this cycle's frames (what plays and is heard when); the stamps the
    // procs see may be shifted by an injected jump.
    const std::uint64_t heard_ns = input_time.host_time;
    const std::uint64_t played_ns = output_time.host_time;
    // A negative stamp_shift, cast to unsigned, wraps, so the addition moves the stamps back.
    input_time.host_time += static_cast<std::uint64_t>(stamp_shift);
    now_time.host_time += static_cast<std::uint64_t>(stamp_shift);
    output_time.host_time += static_cast<std::uint64_t>(stamp_shift);
    // A stalled device renders nothing and calls no proc, yet sample_time still advances below, so
    // its clock keeps moving.
    if (!stalled) {
        if (in_ch > 0) {
            render_input(n, heard_ns);
        }
        BufferList input_list;
        input_list.set_count(in_ch > 0 ? 1 : 0);
        // Byte sizes are frames times channels times 4, one float per sample; a device without
        // input gets count 0.
        input_list.set(0, {in_ch, n * in_ch * 4, in_ch > 0 ? in.data() : nullptr});
        if (split(layout.input, in_ch)) {
            // Each buffer holds its own channels, interleaved, one after another.
            split_in.assign(static_cast<std::size_t>(n) * in_ch, 0.0f);
            input_list.set_count(static_cast<std::uint32_t>(layout.input.size()));
            std::uint32_t first = 0;
            for (std::size_t b = 0; b < layout.input.size(); ++b) {
                const std::uint32_t ch = layout.input[b];
                float* block = split_in.data() + static_cast<std::size_t>(n) * first;
                for (std::uint32_t i = 0; i < n; ++i) {
                    for (std::uint32_t c = 0; c < ch; ++c) {
                        block[i * ch + c] = in[i * in_ch + first + c];
                    }
                }
                // The buffer picked by short_input reports one frame fewer than the others.
                const std::uint32_t frames_here = layout.short_input == b && n > 0 ? n - 1 : n;
                input_list.set(b, {ch, frames_here * ch * 4, block});
                first += ch;
            }
        }
        // Procs not using the input get the same buffer and channel counts but no data.
        BufferList no_input_list = input_list;
        for (std::uint32_t b = 0; b < no_input_list.count(); ++b) {
            no_input_list.set(b, {no_input_list.get(b).channels, 0, nullptr});
        }
        const hal::AudioBufferList* input = input_list.list();
        const hal::AudioBufferList* no_input = no_input_list.list();
        const std::size_t out_len = static_cast<std::size_t>(n) * out_ch;
        std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(out_len), 0.0f);
        // The set of procs to call is fixed here, up to kMaxProcs; one started during the cycle
        // waits for the next cycle.
        std::array<hal::IOProcID, kMaxProcs> running{};
        std::size_t count = 0;
        for (auto& p : procs) {
            if (p.running && count < running.size()) {
                running[count++] = p.id;
            }
        }
        const std::uint32_t channels = out_ch;
        float* out_data = out.data();
        float* mix_data = mix.data();
        const std::uint64_t id = run_id;
        // in_cycle makes wait_idle on other threads block until the procs are done; cycle_thread
        // lets a proc that calls back into this device on this thread skip that wait instead of
        // deadlocking.
        in_cycle = true;
        cycle_thread = std::this_thread::get_id();
        for (std::size_t k = 0; k < count && run_id == id; ++k) {
            // A proc stopped meanwhile (by an earlier proc of this cycle, or by a thread
            // that now waits for the cycle to end) is not called again.
            const Proc* found = find(running[k]);
            if (found == nullptr || !found->running) {
                continue;
            }
            // Copied before mu is released, so the call uses fields that stay fixed while other
            // threads edit procs.
            const Proc p = *found;
            lock.unlock();
            BufferList output_list;
            output_list.set_count(channels > 0 ? 1 : 0);
            const bool split_output = split(layout.output, channels);
            if (p.uses_output) {
                std::fill(out_data, out_data + out_len, 0.0f);
                // Zeroed before each proc so out_data holds only that proc's output when it is
                // added to mix.
                output_list.set(0, {channels, n * channels * 4, channels > 0 ? out_data : nullptr});
            } else {
                output_list.set(0, {channels, 0, nullptr});
            }
            if (split_output) {
                split_out.assign(out_len, 0.0f);
                output_list.set_count(static_cast<std::uint32_t>(layout.output.size()));
                std::uint32_t first = 0;
                for (std::size_t b = 0; b < layout.output.size(); ++b) {
                    const std::uint32_t ch = layout.output[b];
                    float* block = split_out.data() + static_cast<std::size_t>(n) * first;
                    // The buffer named by missing_output keeps its byte size but gets no data
                    // pointer.
                    const bool given = p.uses_output && layout.missing_output != b;
                    output_list.set(b,
                                    {ch, p.uses_output ? n * ch * 4 : 0, given ? block : nullptr});
                    first += ch;
                }
            }
            p.fn(device, &now_time, p.uses_input ? input : no_input, &input_time,
                 output_list.list(), &output_time, p.client);
            // Split output is interleaved back into out_data at each buffer's channel offset.
            if (p.uses_output && split_output) {
                std::uint32_t first = 0;
                for (const std::uint32_t ch : layout.output) {
                    const float* block = split_out.data() + static_cast<std::size_t>(n) * first;
                    for (std::uint32_t i = 0; i < n; ++i) {
                        for (std::uint32_t c = 0; c < ch; ++c) {
                            out_data[i * channels + first + c] = block[i * ch + c];
                        }
                    }
                    first += ch;
                }
            }
            if (p.uses_output) {
                for (std::size_t i = 0; i < out_len; ++i) {
                    mix_data[i] += out_data[i];
                }
            }
            lock.lock();
        }
        // done_cv wakes threads in wait_idle, including the run thread of a later start.
        in_cycle = false;
        cycle_thread = {};
        done_cv.notify_all();
        // Returning here also leaves sample_time, the histories and the feed untouched.
        if (run_id != id) {
            return;  // stopped (and maybe started afresh) meanwhile: nothing here counts
        }
        // own_played thus holds the procs' sum plus any aggregate feed, appended before other
        // processes' sources are mixed in.
        take_feed(mix_data, n);
        // What plays from this cycle on starts at the output time stamp.
        const std::uint64_t play_ns = played_ns;
        std::unique_lock hist(hist_mu);
        own_played.append(mix.data(), n, out_ch, play_ns, rate);
        for (auto& source : plays) {
            // Every channel of the device; a multi-channel WAV maps its channels in turn.
            const std::uint32_t ch = std::max(out_ch, 1u);
            source.signal.render(scratch.data(), n, ch, rate);
            if (!source.muted) {
                for (std::size_t i = 0; i < out_len; ++i) {
                    mix[i] += scratch[i];
                }
            }
            if (source.played) {
                source.played->append(scratch.data(), n, ch, play_ns, rate);
            }
        }
        mix_played.append(mix.data(), n, out_ch, play_ns, rate);
        hist.unlock();
        // Saved for the next cycle's loopback input.
        if (loopback) {
            std::copy(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(out_len),
                      loop.begin());
        }
        append_recording(mix.data(), n, out_ch);
        // An aggregate hands its mix to its main device's feed; skipped when master is this
        // device, so a device never feeds itself.
        if (master && master.get() != this) {
            master->queue_feed(mix.data(), n, out_ch);
        }
        cycles.fetch_add(1, std::memory_order_relaxed);
    }
    // Advanced for stalled cycles too, so next_due moves on by one buffer each time.
    sample_time += n;
}

void IO::run(std::uint64_t id) {
    pthread_setname_np(pthread_self(), "sim-device-io");
    std::unique_lock lock(mu);
    bool catching_up = false;  // the last cycle ran late: pause before the next late one
    while (run_id == id) {
        wait_idle(lock);  // the thread of an earlier start may still be in its last cycle
        if (run_id != id) {
            break;
        }
        // Due when the clock reaches the end of the buffer about to run, measured from anchor.
        std::uint64_t due = next_due();
        std::uint64_t now = hal::monotonic_now();
        if (now < due) {
            // A wake-up before the due time, by notification or spurious, just loops back and
            // checks run_id again.
            cv.wait_for(lock, std::chrono::nanoseconds(due - now));
            continue;
        }
        // Behind (this thread was not scheduled for a while, or its procs take longer than
        // the buffer): the clock catches up, but with a pause between the cycles in which
        // the mutex is free. Back-to-back cycles would shut out every other thread that
        // needs this device (a start, a new aggregate) for as long as the machine stays
        // busy, since a mutex that is unlocked and at once locked again is seldom handed on.
        const std::uint64_t buffer_ns = frames_to_ns(frames, rate);
        // Only every other late cycle pauses: after a pause catching_up is false, so the next pass
        // runs a cycle at once. With 512 frames at 48 kHz the pause is 2.67 ms between 10.67 ms
        // buffers.
        if (now - due > buffer_ns && catching_up) {
            catching_up = false;
            cv.wait_for(lock, std::chrono::nanoseconds(buffer_ns / 4));
            continue;
        }
        catching_up = true;
        cycle(lock);
    }
}

}  // namespace quorvane::sim
