#include "sim/sim_host.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "hal/clock.h"

namespace quorvane::sim {

namespace {

constexpr std::uint32_t kMaxFrames = 8192;  // above the 4096 clients accept, to test them
constexpr std::size_t kMaxProcs = 16;

std::uint64_t frames_to_ns(std::uint64_t frames, double rate) {
    return rate > 0
               ? static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate))
               : 0;
}

bool address_matches(const PropertyAddress& listener, ObjectID listener_object, ObjectID object,
                     const PropertyAddress& changed) {
    if (listener_object != object) {
        return false;
    }
    bool selector = listener.selector == changed.selector ||
                    listener.selector == hal::kScopeWildcard ||
                    changed.selector == hal::kScopeWildcard;
    bool scope = listener.scope == changed.scope || listener.scope == hal::kScopeWildcard ||
                 changed.scope == hal::kScopeWildcard;
    bool element = listener.element == changed.element ||
                   listener.element == hal::kElementWildcard ||
                   changed.element == hal::kElementWildcard;
    return selector && scope && element;
}

hal::StreamDescription describe(SampleFormat format, double rate, std::uint32_t channels) {
    hal::StreamDescription d;
    d.sample_rate = rate;
    d.format_id = hal::kFormatLinearPCM;
    d.frames_per_packet = 1;
    d.channels_per_frame = channels;
    std::uint32_t bytes = 4;
    switch (format) {
        case SampleFormat::f32:
            d.format_flags = hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked;
            d.bits_per_channel = 32;
            break;
        case SampleFormat::i32:
            d.format_flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            d.bits_per_channel = 32;
            break;
        case SampleFormat::i16:
            d.format_flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            d.bits_per_channel = 16;
            bytes = 2;
            break;
        case SampleFormat::other:  // packed 24-bit integers
            d.format_flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            d.bits_per_channel = 24;
            bytes = 3;
            break;
    }
    d.bytes_per_frame = bytes * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    return d;
}

struct Payload {
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;  // when set, bytes hold this reference (the reader receives a new reference)
};

template <class T>
void put(Payload& p, const T& value) {
    auto at = p.bytes.size();
    p.bytes.resize(at + sizeof(T));
    std::memcpy(p.bytes.data() + at, &value, sizeof(T));
}

void put_ref(Payload& p, cf::Ref object) {
    p.ref = cf::Ptr::adopt(object);
    put(p, object);
}

// What a device played, with the play time of every frame: taps and room responses read it by
// time. Frames written continuously at one rate share one time base; a gap or a rate change
// starts a new one (older frames are then no longer found).
struct History {
    static constexpr std::uint64_t kFrames = 32768;  // 0.68 s at 48 kHz
    std::uint32_t channels = 0;
    std::vector<float> data;
    std::uint64_t written = 0;     // frames written so far
    std::uint64_t valid_from = 0;  // first frame of the current time base
    std::uint64_t base_ns = 0;     // play time of frame valid_from
    double rate = 0;

    void reset(std::uint32_t ch) {
        channels = ch;
        data.assign(kFrames * std::max(ch, 1u), 0.0f);
        written = valid_from = base_ns = 0;
        rate = 0;
    }

    // `src` holds n frames of src_channels (mono replicated) starting to play at start_ns.
    void append(const float* src, std::uint32_t n, std::uint32_t src_channels,
                std::uint64_t start_ns, double at_rate) {
        if (channels == 0 || data.empty()) {
            return;
        }
        const std::uint64_t expected = base_ns + frames_to_ns(written - valid_from, rate);
        const std::uint64_t gap = expected > start_ns ? expected - start_ns : start_ns - expected;
        if (rate != at_rate || written == valid_from || gap > frames_to_ns(1, at_rate)) {
            valid_from = written;
            base_ns = start_ns;
            rate = at_rate;
        }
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

    // The frame that played at time t (channel c; every channel's mean when c is none), or 0.
    float at(std::uint64_t t, std::optional<std::uint32_t> c = std::nullopt) const {
        if (channels == 0 || rate <= 0 || t < base_ns || written == valid_from) {
            return 0.0f;
        }
        const auto offset =
            static_cast<std::uint64_t>(std::llround(static_cast<double>(t - base_ns) * rate / 1e9));
        const std::uint64_t frame = valid_from + offset;
        if (frame >= written || written - frame > kFrames) {
            return 0.0f;
        }
        const float* f = &data[(frame % kFrames) * channels];
        if (c) {
            return f[*c % channels];
        }
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < channels; ++k) {
            sum += f[k];
        }
        return sum / static_cast<float>(channels);
    }
};

// A buffer list of up to 8 buffers, in the layout of hal::AudioBufferList (count, then 16-byte
// buffer records from offset 8), as the platform hands them.
class BufferList {
  public:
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
    void set(std::size_t b, hal::AudioBuffer buffer) {
        std::memcpy(bytes_ + kFirst + b * sizeof buffer, &buffer, sizeof buffer);
    }
    hal::AudioBuffer get(std::size_t b) const {
        hal::AudioBuffer buffer;
        std::memcpy(&buffer, bytes_ + kFirst + b * sizeof buffer, sizeof buffer);
        return buffer;
    }
    hal::AudioBufferList* list() {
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
    std::uint64_t total = 0;
    for (auto ch : layout) {
        total += ch;
    }
    return total == channels;
}

}  // namespace

// Per-device I/O state. Its mutex is held for a whole cycle; nothing else the engine locks is
// taken while the I/O procs run.
struct IO {
    ObjectID device = 0;
    std::mutex mu;
    std::condition_variable cv;
    struct Proc {
        hal::IOProcID id = 0;
        hal::IOProc fn = nullptr;
        void* client = nullptr;
        bool running = false;
        // Stream usage ('suse'): a proc that does not use a side gets no buffer data for it,
        // and one that does not use the input is not reading the device.
        bool uses_input = true;
        bool uses_output = true;
    };
    std::vector<Proc> procs;
    double rate = 48000;
    std::uint32_t in_ch = 0;
    std::uint32_t out_ch = 0;
    std::uint32_t frames = 512;
    Signal signal;
    bool host_time_valid = true;
    std::int64_t stamp_shift = 0;  // added to every time stamp handed to the procs
    bool stalled = false;
    bool loopback = false;
    bool real_pace = false;  // anchored on the monotonic clock, stamped with the process clock
    bool active = false;
    // Which start of the clock the real-pace thread serves: every start and stop moves it on,
    // so a thread that was told to stop never takes over a later start's cycles.
    std::uint64_t run_id = 0;
    std::uint64_t anchor = 0;
    std::uint64_t sample_time = 0;
    double sample_base = 0;  // sample time before the last re-anchoring
    std::vector<float> in, out, mix, loop;
    bool recording = false;
    std::size_t record_cap = 0;
    std::vector<float> record;
    // Other processes playing into this device (their signal goes on while muted, for taps).
    struct Source {
        ObjectID process = 0;
        Signal signal;
        bool muted = false;
        std::shared_ptr<History> played;  // every output channel, guarded by hist_mu
    };
    std::vector<Source> plays;
    // The sources' histories by process, for readers holding only hist_mu.
    std::vector<std::pair<ObjectID, std::shared_ptr<History>>> plays_view;
    std::vector<float> scratch;  // one cycle of one source, every output channel
    // What our own process's I/O procs played into this device, and the whole audible mix
    // (procs and unmuted processes), both guarded by hist_mu.
    History own_played;
    History mix_played;
    // Taken alone (never while waiting for another lock) by this device's cycle to write the
    // histories and by taps and room responses reading them.
    mutable std::mutex hist_mu;
    // An aggregate's taps: what each tapped device played, our own procs and the processes
    // the tap includes.
    struct TapFeed {
        std::uint32_t channels = 0;
        std::shared_ptr<IO> tapped;
        bool own_included = false;
        std::vector<ObjectID> processes;
    };
    std::vector<TapFeed> taps;
    // Acoustic paths from outputs' mixes into this device's input.
    struct Room {
        ObjectID output = 0;
        std::shared_ptr<IO> from;
        std::uint64_t delay_frames = 0;
        std::vector<float> impulse;
    };
    std::vector<Room> rooms;
    std::shared_ptr<IO> master;
    // What aggregates with this device as their main device played through it, waiting for
    // this device's next cycle to mix it in once (guarded by feed_mu, taken alone or inside an
    // aggregate's mu).
    std::mutex feed_mu;
    std::vector<float> feed;  // interleaved, out_ch channels
    sim::BufferLayout layout;
    std::vector<float> split_in, split_out;
    std::thread thread;
    // Set while the I/O procs of a cycle run without the mutex; done_cv tells when it ends.
    bool in_cycle = false;
    std::thread::id cycle_thread;
    std::condition_variable done_cv;
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<bool> input_running{false};

    void size_buffers() {
        in.assign(static_cast<std::size_t>(kMaxFrames) * std::max(in_ch, 1u), 0.0f);
        out.assign(static_cast<std::size_t>(kMaxFrames) * std::max(out_ch, 1u), 0.0f);
        mix.assign(out.size(), 0.0f);
        loop.assign(out.size(), 0.0f);
        scratch.assign(out.size(), 0.0f);
        std::lock_guard lock(hist_mu);
        own_played.reset(out_ch);
        mix_played.reset(out_ch);
    }

    bool any_running() const {
        return std::any_of(procs.begin(), procs.end(), [](const Proc& p) { return p.running; });
    }

    // Some running proc reads this device's input.
    bool any_reading() const {
        return in_ch > 0 && std::any_of(procs.begin(), procs.end(),
                                        [](const Proc& p) { return p.running && p.uses_input; });
    }

    Proc* find(hal::IOProcID id) {
        auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.id == id; });
        return it == procs.end() ? nullptr : &*it;
    }

    std::uint64_t next_due() const { return anchor + frames_to_ns(sample_time + frames, rate); }

    void set_rate(double next) {
        anchor += frames_to_ns(sample_time, rate);
        sample_base += static_cast<double>(sample_time);
        sample_time = 0;
        rate = next;
    }

    // An aggregate's cycle played `n` frames through this device: kept for this device's next
    // cycle (at most two buffers of the largest size; older frames give way).
    void queue_feed(const float* data, std::uint32_t n, std::uint32_t channels) {
        std::lock_guard lock(feed_mu);
        const std::uint32_t ch = std::max(out_ch, 1u);
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t c = 0; c < ch; ++c) {
                feed.push_back(channels ? data[i * channels + c % channels] : 0.0f);
            }
        }
        const std::size_t cap = static_cast<std::size_t>(2) * kMaxFrames * ch;
        if (feed.size() > cap) {
            feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(feed.size() - cap));
        }
    }

    // Adds up to n queued frames of the aggregates' output to this cycle's mix.
    void take_feed(float* mix_data, std::uint32_t n) {
        std::lock_guard lock(feed_mu);
        const std::uint32_t ch = std::max(out_ch, 1u);
        const std::size_t take = std::min<std::size_t>(feed.size() / ch, n) * ch;
        if (out_ch > 0) {
            for (std::size_t i = 0; i < take; ++i) {
                mix_data[i] += feed[i];
            }
        }
        feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(take));
    }

    void append_recording(const float* data, std::uint32_t n, std::uint32_t channels) {
        if (!recording || out_ch == 0) {
            return;
        }
        for (std::uint32_t i = 0; i < n && record.size() + out_ch <= record_cap * out_ch; ++i) {
            for (std::uint32_t c = 0; c < out_ch; ++c) {
                record.push_back(channels ? data[i * channels + c % channels] : 0.0f);
            }
        }
    }

    // Waits (mu held through lock) until no I/O proc of this device runs, unless the caller is
    // the cycle's own thread.
    void wait_idle(std::unique_lock<std::mutex>& lock) {
        if (cycle_thread != std::this_thread::get_id()) {
            done_cv.wait(lock, [this] { return !in_cycle; });
        }
    }

    // One I/O cycle, entered and left with mu held. The I/O procs run without it, so nothing a
    // proc waits for can be blocked behind this device's mutex.
    void cycle(std::unique_lock<std::mutex>& lock) {
        const std::uint32_t n = frames;
        const double st = sample_base + static_cast<double>(sample_time);
        // Real pace keeps its cadence on the monotonic clock; its stamps are process clock.
        const std::uint64_t stamp_base = anchor + (real_pace ? hal::real_time_offset() : 0);
        hal::TimeStamp input_time;
        input_time.sample_time = st;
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
        input_time.host_time += static_cast<std::uint64_t>(stamp_shift);
        now_time.host_time += static_cast<std::uint64_t>(stamp_shift);
        output_time.host_time += static_cast<std::uint64_t>(stamp_shift);
        if (!stalled) {
            if (in_ch > 0) {
                float* dst = in.data();
                if (loopback) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        for (std::uint32_t c = 0; c < in_ch; ++c) {
                            dst[i * in_ch + c] = out_ch ? loop[i * out_ch + c % out_ch] : 0.0f;
                        }
                    }
                } else if (!taps.empty()) {
                    std::fill(dst, dst + static_cast<std::size_t>(n) * in_ch, 0.0f);
                    std::uint32_t base = 0;
                    for (auto& tap : taps) {
                        if (tap.tapped) {
                            std::lock_guard hist(tap.tapped->hist_mu);
                            for (std::uint32_t i = 0; i < n; ++i) {
                                const std::uint64_t t = heard_ns + frames_to_ns(i, rate);
                                for (std::uint32_t c = 0; c < tap.channels && base + c < in_ch;
                                     ++c) {
                                    float v =
                                        tap.own_included ? tap.tapped->own_played.at(t, c) : 0.0f;
                                    for (const auto& [process, played] : tap.tapped->plays_view) {
                                        if (std::find(tap.processes.begin(), tap.processes.end(),
                                                      process) != tap.processes.end()) {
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
                                if (room.impulse[k] != 0.0f && t > back) {
                                    v += room.impulse[k] * heard.at(t - back);
                                }
                            }
                            for (std::uint32_t c = 0; c < in_ch; ++c) {
                                dst[i * in_ch + c] += v;
                            }
                        }
                    }
                }
            }
            BufferList input_list;
            input_list.set_count(in_ch > 0 ? 1 : 0);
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
                    const std::uint32_t frames_here = layout.short_input == b && n > 0 ? n - 1 : n;
                    input_list.set(b, {ch, frames_here * ch * 4, block});
                    first += ch;
                }
            }
            BufferList no_input_list = input_list;
            for (std::uint32_t b = 0; b < no_input_list.count(); ++b) {
                no_input_list.set(b, {no_input_list.get(b).channels, 0, nullptr});
            }
            const hal::AudioBufferList* input = input_list.list();
            const hal::AudioBufferList* no_input = no_input_list.list();
            const std::size_t out_len = static_cast<std::size_t>(n) * out_ch;
            std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(out_len), 0.0f);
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
            in_cycle = true;
            cycle_thread = std::this_thread::get_id();
            for (std::size_t k = 0; k < count && run_id == id; ++k) {
                // A proc stopped meanwhile (by an earlier proc of this cycle, or by a thread
                // that now waits for the cycle to end) is not called again.
                const Proc* found = find(running[k]);
                if (found == nullptr || !found->running) {
                    continue;
                }
                const Proc p = *found;
                lock.unlock();
                BufferList output_list;
                output_list.set_count(channels > 0 ? 1 : 0);
                const bool split_output = split(layout.output, channels);
                if (p.uses_output) {
                    std::fill(out_data, out_data + out_len, 0.0f);
                    output_list.set(
                        0, {channels, n * channels * 4, channels > 0 ? out_data : nullptr});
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
                        const bool given = p.uses_output && layout.missing_output != b;
                        output_list.set(
                            b, {ch, p.uses_output ? n * ch * 4 : 0, given ? block : nullptr});
                        first += ch;
                    }
                }
                p.fn(device, &now_time, p.uses_input ? input : no_input, &input_time,
                     output_list.list(), &output_time, p.client);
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
            in_cycle = false;
            cycle_thread = {};
            done_cv.notify_all();
            if (run_id != id) {
                return;  // stopped (and maybe started afresh) meanwhile: nothing here counts
            }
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
            if (loopback) {
                std::copy(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(out_len),
                          loop.begin());
            }
            append_recording(mix.data(), n, out_ch);
            if (master && master.get() != this) {
                master->queue_feed(mix.data(), n, out_ch);
            }
            cycles.fetch_add(1, std::memory_order_relaxed);
        }
        sample_time += n;
    }

    // Real-pace thread: one cycle each time a buffer's worth of wall-clock time has passed.
    void run(std::uint64_t id) {
        pthread_setname_np(pthread_self(), "sim-device-io");
        std::unique_lock lock(mu);
        bool catching_up = false;  // the last cycle ran late: pause before the next late one
        while (run_id == id) {
            wait_idle(lock);  // the thread of an earlier start may still be in its last cycle
            if (run_id != id) {
                break;
            }
            std::uint64_t due = next_due();
            std::uint64_t now = hal::monotonic_now();
            if (now < due) {
                cv.wait_for(lock, std::chrono::nanoseconds(due - now));
                continue;
            }
            // Behind (this thread was not scheduled for a while, or its procs take longer than
            // the buffer): the clock catches up, but with a pause between the cycles in which
            // the mutex is free. Back-to-back cycles would shut out every other thread that
            // needs this device (a start, a new aggregate) for as long as the machine stays
            // busy, since a mutex that is unlocked and at once locked again is seldom handed on.
            const std::uint64_t buffer_ns = frames_to_ns(frames, rate);
            if (now - due > buffer_ns && catching_up) {
                catching_up = false;
                cv.wait_for(lock, std::chrono::nanoseconds(buffer_ns / 4));
                continue;
            }
            catching_up = true;
            cycle(lock);
        }
    }
};

// The threads that own a virtual-time sleeper, kept in step with the virtual clock: a sleeper's
// thread wakes only when advance() releases the time of its deadline, and advance() moves the
// clock only once every such thread is asleep again (or interrupted, or its sleeper gone).
struct Lockstep {
    struct Participant {
        bool sleeping = false;
        bool interrupted = false;
        std::uint64_t deadline = 0;
    };

    std::mutex mu;
    std::condition_variable wake_cv;    // sleepers: more time released, or an interrupt
    std::condition_variable settle_cv;  // advance: a participant slept, was interrupted or left
    std::uint64_t released = 0;         // sleepers whose deadline is not later may wake
    std::vector<Participant*> participants;
    std::chrono::milliseconds timeout{60'000};

    // mu held.
    bool settled() const {
        return std::all_of(participants.begin(), participants.end(), [this](const Participant* p) {
            return p->interrupted || (p->sleeping && p->deadline > released);
        });
    }

    // Waits until every participant is settled; a participant that does not settle within the
    // timeout ends the process with a message rather than hanging it.
    void wait_settled() {
        std::unique_lock lock(mu);
        if (!settle_cv.wait_for(lock, timeout, [this] { return settled(); })) {
            std::fprintf(stderr,
                         "SimHost::advance: a thread with a virtual-time sleeper did not go back "
                         "to sleep within %lld ms (it never sleeps again, or it is waiting for "
                         "the thread that advances the clock)\n",
                         static_cast<long long>(timeout.count()));
            std::abort();
        }
    }

    // The earliest deadline of a sleeping participant, if any is not later than `limit`.
    std::optional<std::uint64_t> next_deadline(std::uint64_t limit) {
        std::lock_guard lock(mu);
        std::optional<std::uint64_t> next;
        for (const auto* p : participants) {
            if (p->sleeping && !p->interrupted && p->deadline <= limit &&
                (!next || p->deadline < *next)) {
                next = p->deadline;
            }
        }
        return next;
    }

    void release(std::uint64_t time) {
        {
            std::lock_guard lock(mu);
            released = std::max(released, time);
        }
        wake_cv.notify_all();
    }
};

namespace {

class VirtualSleeper final : public hal::Sleeper {
  public:
    VirtualSleeper(std::shared_ptr<Lockstep> lockstep, std::shared_ptr<hal::VirtualClock> clock,
                   bool real_timing)
        : lockstep_(std::move(lockstep)), clock_(std::move(clock)), real_timing_(real_timing) {
        std::lock_guard lock(lockstep_->mu);
        lockstep_->participants.push_back(&self_);
    }

    ~VirtualSleeper() override {
        {
            std::lock_guard lock(lockstep_->mu);
            auto& list = lockstep_->participants;
            list.erase(std::remove(list.begin(), list.end(), &self_), list.end());
        }
        lockstep_->settle_cv.notify_all();
    }

    std::uint64_t now() override { return real_timing_ ? hal::monotonic_now() : clock_->now(); }

    bool sleep_for(std::uint64_t ns) override {
        std::unique_lock lock(lockstep_->mu);
        if (self_.interrupted) {
            return false;
        }
        if (ns == 0) {
            return true;
        }
        const std::uint64_t start = clock_->now();
        self_.deadline = start > UINT64_MAX - ns ? UINT64_MAX : start + ns;
        self_.sleeping = true;
        lockstep_->settle_cv.notify_all();
        lockstep_->wake_cv.wait(
            lock, [this] { return self_.interrupted || lockstep_->released >= self_.deadline; });
        self_.sleeping = false;
        return !self_.interrupted;
    }

    void interrupt() override {
        {
            std::lock_guard lock(lockstep_->mu);
            self_.interrupted = true;
        }
        lockstep_->wake_cv.notify_all();
        lockstep_->settle_cv.notify_all();
    }

  private:
    std::shared_ptr<Lockstep> lockstep_;
    std::shared_ptr<hal::VirtualClock> clock_;
    const bool real_timing_;
    Lockstep::Participant self_;
};

}  // namespace

struct SimHost::Impl {
    struct DeviceRec {
        DeviceSpec spec;
        bool virtual_mic = false;
        bool aggregate = false;
        std::vector<ObjectID> taps;
        std::string master_uid;
        RateChangeBehaviour rate_behaviour;
        Status refuse = 0;
        std::shared_ptr<IO> io;
    };
    struct ProcessRec {
        ProcessSpec spec;
        bool own = false;
    };
    struct Listener {
        ObjectID object;
        PropertyAddress address;
        hal::PropertyListenerProc proc;
        void* client;
        hal::ListenerBlock block;
    };
    struct Task {
        std::chrono::steady_clock::time_point due;
        ObjectID object = 0;
        PropertyAddress address;
        std::function<void()> action;
    };

    Options options;
    mutable std::mutex mu;
    std::map<ObjectID, DeviceRec> devices;
    std::vector<ObjectID> order;
    std::map<ObjectID, ProcessRec> processes;
    std::map<ObjectID, hal::TapDescription> taps;
    ObjectID next_id = 100;
    ObjectID own = 0;
    ObjectID default_input = 0;
    ObjectID default_output = 0;
    ObjectID vm = 0;
    bool process_list = true;
    std::optional<std::int64_t> status_answer;
    CompatibilityBehaviour compatibility;
    std::int32_t compatibility_value = 0;
    // A written mode the transport has yet to follow: the host time it does, and the transport.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> compatibility_switch;
    std::uint64_t compatibility_writes = 0;
    std::map<std::pair<ObjectID, std::uint32_t>, Fault> faults;
    std::map<std::pair<ObjectID, std::uint32_t>, Status> write_faults;
    Status refuse_add = 0;
    Status refuse_remove = 0;
    // Refusals for one object (selector 0) or one property of it: add and remove statuses.
    std::map<std::pair<ObjectID, std::uint32_t>, std::pair<Status, Status>> refusals;
    std::vector<Listener> listeners;
    std::atomic<std::uint64_t> removals{0};
    std::map<hal::IOProcID, ObjectID> proc_devices;
    hal::IOProcID next_proc = 1;
    std::uint32_t next_uuid = 1;
    bool taps_supported = true;
    Status refuse_aggregates = 0;
    hal::PowerSource power = hal::PowerSource::mains;
    bool low_power = false;
    std::uint32_t thermal = 0;
    std::shared_ptr<hal::VirtualClock> clock;  // virtual time only
    std::shared_ptr<Lockstep> lockstep;        // virtual time only
    std::mutex advance_mu;                     // one advance() at a time

    // Listener thread and its queue (q_mu is taken after mu, never before).
    std::mutex q_mu;
    std::condition_variable q_cv;
    std::condition_variable idle_cv;
    std::deque<Task> queue;
    bool hold = false;
    bool delivering = false;
    bool quit = false;
    std::chrono::milliseconds delay{0};
    unsigned repeat = 1;
    std::thread listener_thread;

    // The clock devices are paced by: the virtual clock, or the monotonic one in real pace.
    std::uint64_t pace_now() const {
        return options.virtual_time ? clock->now() : hal::monotonic_now();
    }

    // --- notifications (mu held or not; takes q_mu) ---
    void enqueue(ObjectID object, std::uint32_t selector, std::uint32_t scope = hal::kScopeGlobal) {
        std::lock_guard lock(q_mu);
        for (unsigned i = 0; i < std::max(repeat, 1u); ++i) {
            Task t;
            t.due = std::chrono::steady_clock::now() + delay;
            t.object = object;
            t.address = PropertyAddress{selector, scope, hal::kElementMain};
            queue.push_back(std::move(t));
        }
        q_cv.notify_all();
    }

    void schedule(std::chrono::milliseconds after, std::function<void()> action) {
        std::lock_guard lock(q_mu);
        Task t;
        t.due = std::chrono::steady_clock::now() + after;
        t.action = std::move(action);
        queue.push_back(std::move(t));
        q_cv.notify_all();
    }

    void listener_loop() {
        pthread_setname_np(pthread_self(), "sim-listeners");
        std::unique_lock lock(q_mu);
        while (true) {
            if (quit) {
                return;
            }
            auto now = std::chrono::steady_clock::now();
            auto ready = queue.end();
            auto earliest = std::chrono::steady_clock::time_point::max();
            if (!hold) {
                for (auto it = queue.begin(); it != queue.end(); ++it) {
                    if (it->due <= now) {
                        ready = it;
                        break;
                    }
                    earliest = std::min(earliest, it->due);
                }
            }
            if (ready == queue.end()) {
                if (!delivering) {
                    idle_cv.notify_all();
                }
                if (earliest == std::chrono::steady_clock::time_point::max()) {
                    q_cv.wait(lock);
                } else {
                    q_cv.wait_until(lock, earliest);
                }
                continue;
            }
            Task task = std::move(*ready);
            queue.erase(ready);
            delivering = true;
            lock.unlock();
            if (task.action) {
                task.action();
            } else {
                deliver(task.object, task.address);
            }
            lock.lock();
            delivering = false;
            if (queue.empty()) {
                idle_cv.notify_all();
            }
        }
    }

    void deliver(ObjectID object, const PropertyAddress& address) {
        std::vector<Listener> targets;
        {
            std::lock_guard lock(mu);
            for (const auto& l : listeners) {
                if (address_matches(l.address, l.object, object, address)) {
                    targets.push_back(l);
                }
            }
        }
        for (const auto& l : targets) {
            // A listener removed meanwhile (by an earlier listener of this delivery, or by
            // another thread) is not called.
            {
                std::lock_guard lock(mu);
                const bool registered =
                    std::any_of(listeners.begin(), listeners.end(), [&](const Listener& r) {
                        return r.object == l.object && r.address == l.address && r.proc == l.proc &&
                               r.client == l.client && r.block == l.block;
                    });
                if (!registered) {
                    continue;
                }
            }
            if (l.proc != nullptr) {
                l.proc(object, 1, &address, l.client);
            } else if (l.block) {
                (*l.block)(object, 1, &address);
            }
        }
    }

    // --- lookups (mu held) ---
    DeviceRec* device(ObjectID id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    DeviceRec* device_by_uid(std::string_view uid) {
        for (auto id : order) {
            if (devices[id].spec.uid == uid) {
                return &devices[id];
            }
        }
        return nullptr;
    }
    ObjectID id_of_uid(std::string_view uid) {
        for (auto id : order) {
            if (devices[id].spec.uid == uid) {
                return id;
            }
        }
        return 0;
    }

    bool own_reads(ObjectID device_id) {
        auto d = device(device_id);
        return d && d->io && d->spec.input_channels > 0 &&
               d->io->input_running.load(std::memory_order_acquire);
    }

    std::vector<ObjectID> own_input_devices() {
        std::vector<ObjectID> ids;
        for (auto id : order) {
            if (own_reads(id)) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    std::vector<ObjectID> process_inputs(const ProcessRec& p) {
        if (p.own) {
            return own_input_devices();
        }
        std::vector<ObjectID> ids;
        for (const auto& uid : p.spec.input_device_uids) {
            if (auto id = id_of_uid(uid)) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    bool process_running_input(const ProcessRec& p) {
        return p.own ? !own_input_devices().empty() : p.spec.running_input;
    }

    std::int64_t readers_of_vm(std::int32_t except_pid) {
        std::int64_t count = 0;
        for (auto& [id, p] : processes) {
            if (p.spec.pid == except_pid || !process_running_input(p)) {
                continue;
            }
            auto inputs = process_inputs(p);
            if (std::find(inputs.begin(), inputs.end(), vm) != inputs.end()) {
                ++count;
            }
        }
        return count;
    }

    // The tapped device's format changed: its taps say so ('tfmt'), and with `rate` the
    // aggregates built on them (without a main device of their own) follow its rate (mu held).
    void tapped_device_changed(const std::string& uid, bool rate);

    // Process audio routed to devices and taps; rebuilt whenever processes, taps or aggregates
    // change (never on the I/O thread).
    void rebuild_sources() {
        std::vector<std::pair<const hal::TapDescription*, bool>> tap_active;  // tap, aggregate runs
        for (auto id : order) {
            auto& d = devices[id];
            if (!d.aggregate) {
                continue;
            }
            bool runs = false;
            {
                std::lock_guard lock(d.io->mu);
                runs = d.io->active;
            }
            for (auto t : d.taps) {
                auto it = taps.find(t);
                if (it != taps.end()) {
                    tap_active.emplace_back(&it->second, runs);
                }
            }
        }
        auto included = [&](const hal::TapDescription& tap, ObjectID process) {
            bool listed = std::find(tap.processes.begin(), tap.processes.end(), process) !=
                          tap.processes.end();
            return tap.exclusive ? !listed : listed;
        };
        std::vector<std::thread> stopped;
        for (auto id : order) {
            auto& d = devices[id];
            std::lock_guard lock(d.io->mu);
            std::vector<IO::Source> previous = std::move(d.io->plays);
            d.io->plays.clear();
            std::vector<IO::Source> plays;
            std::vector<IO::TapFeed> feeds;
            for (auto& [pid_obj, p] : processes) {
                if (p.own || !p.spec.running_output || p.spec.output_device_uid != d.spec.uid) {
                    continue;
                }
                IO::Source s;
                // A process that keeps playing the same signal goes on where it was.
                auto kept = std::find_if(previous.begin(), previous.end(), [&](const auto& o) {
                    return o.process == pid_obj &&
                           o.signal.spec().kind == p.spec.output_signal.kind &&
                           o.signal.spec().frequency == p.spec.output_signal.frequency &&
                           o.signal.spec().amplitude == p.spec.output_signal.amplitude &&
                           o.signal.spec().seed == p.spec.output_signal.seed &&
                           o.signal.spec().path == p.spec.output_signal.path;
                });
                if (kept != previous.end()) {
                    s = std::move(*kept);
                } else {
                    s.process = pid_obj;
                    s.signal.load(p.spec.output_signal);
                    s.played = std::make_shared<History>();
                    s.played->reset(std::max(d.spec.output_channels, 1u));
                }
                s.muted = false;
                for (auto& [tap, runs] : tap_active) {
                    if (tap->device_uid == d.spec.uid && included(*tap, pid_obj) &&
                        (tap->mute_behavior == 1 || (tap->mute_behavior == 2 && runs))) {
                        s.muted = true;
                    }
                }
                plays.push_back(std::move(s));
            }
            if (d.aggregate) {
                for (auto t : d.taps) {
                    auto it = taps.find(t);
                    if (it == taps.end()) {
                        continue;
                    }
                    IO::TapFeed feed;
                    auto tapped = device_by_uid(it->second.device_uid);
                    feed.channels = tapped ? tapped->spec.output_channels : 0;
                    if (tapped) {
                        feed.tapped = tapped->io;
                    }
                    for (auto& [pid_obj, p] : processes) {
                        if (included(it->second, pid_obj)) {
                            if (p.own) {
                                feed.own_included = true;
                            } else {
                                feed.processes.push_back(pid_obj);
                            }
                        }
                    }
                    feeds.push_back(std::move(feed));
                }
            }
            std::vector<std::pair<ObjectID, std::shared_ptr<History>>> view;
            for (const auto& source : plays) {
                view.emplace_back(source.process, source.played);
            }
            d.io->plays = std::move(plays);
            d.io->taps = std::move(feeds);
            {
                std::lock_guard hist(d.io->hist_mu);
                d.io->plays_view = std::move(view);
            }
            // A device with processes playing into it runs its clock.
            stopped.push_back(update_activity(d.io));
        }
        // Only devices without running procs stop here, so their threads call nothing that
        // could wait for this one.
        join(stopped);
    }

    // Starts or stops a device's clock to match its procs and recording (io->mu held). A thread
    // to be joined (outside every lock) is handed back.
    std::thread update_activity(const std::shared_ptr<IO>& io_ptr) {
        IO& io = *io_ptr;
        bool should = io.any_running() || io.recording || !io.plays.empty();
        std::thread finished;
        if (should && !io.active) {
            io.active = true;
            {
                std::lock_guard feed(io.feed_mu);
                io.feed.clear();
            }
            io.anchor = pace_now();
            io.sample_time = 0;
            io.sample_base = 0;
            std::fill(io.loop.begin(), io.loop.end(), 0.0f);
            const std::uint64_t id = ++io.run_id;
            if (!options.virtual_time) {
                io.thread = std::thread([io_ptr, id] { io_ptr->run(id); });
            }
        } else if (!should && io.active) {
            io.active = false;
            ++io.run_id;
            io.cv.notify_all();
            finished = std::move(io.thread);
        }
        io.input_running.store(io.any_reading(), std::memory_order_release);
        return finished;
    }

    // Ends a device thread handed back by update_activity (outside every lock). A proc may
    // stop its own device from inside its cycle: that thread is never joined by itself; it
    // ends on its own once the cycle returns.
    static void finish(std::thread& thread) {
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    static void join(std::vector<std::thread>& threads) {
        for (auto& t : threads) {
            finish(t);
        }
        threads.clear();
    }

    void pick_defaults(std::vector<std::pair<ObjectID, std::uint32_t>>& changed) {
        auto pick = [&](bool input) -> ObjectID {
            for (auto id : order) {
                auto& d = devices[id];
                if (!d.aggregate && !d.virtual_mic &&
                    (input ? d.spec.input_channels : d.spec.output_channels) > 0) {
                    return id;
                }
            }
            return 0;
        };
        if (default_input == 0 || !devices.count(default_input)) {
            ObjectID next = pick(true);
            if (next != default_input) {
                default_input = next;
                changed.emplace_back(hal::kSystemObject, hal::kDefaultInputDevice);
            }
        }
        if (default_output == 0 || !devices.count(default_output)) {
            ObjectID next = pick(false);
            if (next != default_output) {
                default_output = next;
                changed.emplace_back(hal::kSystemObject, hal::kDefaultOutputDevice);
            }
        }
    }

    ObjectID add_device_locked(const DeviceSpec& spec, bool virtual_mic, bool aggregate) {
        ObjectID id = next_id++;
        DeviceRec rec;
        rec.spec = spec;
        rec.spec.buffer_frames = std::clamp(spec.buffer_frames, 1u, kMaxFrames);
        rec.virtual_mic = virtual_mic;
        rec.aggregate = aggregate;
        rec.io = std::make_shared<IO>();
        rec.io->device = id;
        rec.io->rate = spec.sample_rate;
        rec.io->in_ch = spec.input_channels;
        rec.io->out_ch = spec.output_channels;
        rec.io->frames = rec.spec.buffer_frames;
        rec.io->loopback = virtual_mic;
        rec.io->real_pace = !options.virtual_time;
        rec.io->signal.load(spec.signal);
        rec.io->size_buffers();
        devices.emplace(id, std::move(rec));
        order.push_back(id);
        std::vector<std::pair<ObjectID, std::uint32_t>> changed;
        pick_defaults(changed);
        for (auto& [o, s] : changed) {
            enqueue(o, s);
        }
        enqueue(hal::kSystemObject, hal::kDevices);
        rebuild_sources();
        return id;
    }

    // Removes a device (mu held); its I/O thread is handed back for joining.
    void remove_device_locked(ObjectID id, std::vector<std::thread>& to_join) {
        auto it = devices.find(id);
        if (it == devices.end()) {
            return;
        }
        auto io = it->second.io;
        bool was_vm = id == vm;
        {
            std::lock_guard lock(io->mu);
            for (auto& p : io->procs) {
                p.running = false;
            }
            io->recording = false;
            io->plays.clear();
            io->taps.clear();
            io->rooms.clear();
            to_join.push_back(update_activity(io));
        }
        for (auto pit = proc_devices.begin(); pit != proc_devices.end();) {
            pit = pit->second == id ? proc_devices.erase(pit) : std::next(pit);
        }
        for (auto& [other, d] : devices) {
            std::lock_guard lock(d.io->mu);
            if (d.io->master == io) {
                d.io->master.reset();
            }
            auto& rooms = d.io->rooms;
            rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                                       [&](const IO::Room& r) { return r.output == id; }),
                        rooms.end());
        }
        devices.erase(it);
        order.erase(std::remove(order.begin(), order.end(), id), order.end());
        if (was_vm) {
            vm = 0;
        }
        enqueue(id, hal::kDeviceIsAlive);
        enqueue(hal::kSystemObject, hal::kDevices);
        std::vector<std::pair<ObjectID, std::uint32_t>> changed;
        if (default_input == id) {
            default_input = 0;
        }
        if (default_output == id) {
            default_output = 0;
        }
        pick_defaults(changed);
        for (auto& [o, s] : changed) {
            enqueue(o, s);
        }
        rebuild_sources();
    }

    void notify_input_state(ObjectID process, bool vm_involved) {
        enqueue(process, hal::kProcessIsRunningInput);
        enqueue(process, hal::kProcessDevices, hal::kScopeInput);
        if (vm_involved && vm != 0) {
            enqueue(vm, hal::kVirtualMicStatus);
        }
    }

    // --- the driver's compatibility mode (mu held) ---
    static std::uint32_t compatibility_transport(std::int32_t value) {
        return value == 1 ? hal::kTransportUSB : hal::kTransportVirtual;
    }

    // The transport follows a written mode once its time has come (looked at whenever the
    // device is read, so that it follows virtual time as well as real time).
    void settle_compatibility() {
        auto d = device(vm);
        if (d == nullptr || !compatibility_switch || pace_now() < compatibility_switch->first) {
            return;
        }
        d->spec.transport = compatibility_switch->second;
        compatibility_switch.reset();
        enqueue(vm, hal::kTransportType);
    }

    Status write_compatibility(DeviceRec& d, std::uint32_t size, const void* data) {
        if (!d.virtual_mic || !compatibility.present) {
            return hal::kUnknownPropertyError;
        }
        if (!compatibility.settable) {
            return hal::kUnsupportedOperationError;
        }
        cf::Ref number = nullptr;
        if (size != sizeof number || data == nullptr) {
            return hal::kBadPropertySizeError;
        }
        std::memcpy(&number, data, sizeof number);
        std::int32_t value = 0;
        if (!cf::is_number(number) || cf::number_is_float(number) ||
            !cf::number_get_i32(number, &value) || (value != 0 && value != 1)) {
            return hal::kIllegalOperationError;
        }
        compatibility_value = value;
        enqueue(vm, hal::kVirtualMicCompatibility);
        if (!compatibility.switch_delay) {
            compatibility_switch.reset();  // this driver never follows
            return hal::kNoError;
        }
        const auto delay = static_cast<std::uint64_t>(
            std::max<std::int64_t>(compatibility.switch_delay->count(), 0));
        compatibility_switch.emplace(pace_now() + delay, compatibility_transport(value));
        settle_compatibility();
        return hal::kNoError;
    }

    // --- property reads (mu held) ---
    // `in` is the caller's data buffer for the properties that take input through it ('suse').
    Status read(ObjectID object, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                Payload& p, const void* in = nullptr, std::uint32_t in_size = 0) {
        using namespace hal;
        if (object == kSystemObject) {
            switch (a.selector) {
                case kDevices:
                    for (auto id : order) {
                        put(p, id);
                    }
                    return kNoError;
                case kDefaultInputDevice:
                    put(p, default_input);
                    return kNoError;
                case kDefaultOutputDevice:
                    put(p, default_output);
                    return kNoError;
                case kProcessObjectList:
                    if (!process_list) {
                        return kUnknownPropertyError;
                    }
                    for (auto& [id, proc] : processes) {
                        put(p, id);
                    }
                    return kNoError;
                case kTapList:
                    for (auto& [id, tap] : taps) {
                        put(p, id);
                    }
                    return kNoError;
                case kTranslatePIDToProcessObject: {
                    if (qsize != sizeof(std::int32_t) || q == nullptr) {
                        return kBadPropertySizeError;
                    }
                    std::int32_t pid = 0;
                    std::memcpy(&pid, q, sizeof pid);
                    ObjectID found = 0;
                    for (auto& [id, proc] : processes) {
                        if (proc.spec.pid == pid) {
                            found = id;
                            break;
                        }
                    }
                    put(p, found);
                    return kNoError;
                }
                case kTranslateUIDToDevice: {
                    cf::Ref uid = nullptr;
                    if (qsize != sizeof uid || q == nullptr) {
                        return kBadPropertySizeError;
                    }
                    std::memcpy(&uid, q, sizeof uid);
                    auto text = cf::string_value(uid);
                    put(p, text ? id_of_uid(*text) : ObjectID{0});
                    return kNoError;
                }
                case kName:
                    put_ref(p, cf::string_create("Simulated audio system"));
                    return kNoError;
                default:
                    return kUnknownPropertyError;
            }
        }
        if (auto d = device(object)) {
            const auto& s = d->spec;
            auto channels_of = [&](std::uint32_t scope) {
                return scope == kScopeInput ? s.input_channels : s.output_channels;
            };
            switch (a.selector) {
                case kName:
                    put_ref(p, cf::string_create(s.name));
                    return kNoError;
                case kDeviceUID:
                    put_ref(p, cf::string_create(s.uid));
                    return kNoError;
                case kDeviceIsAlive:
                    put(p, std::uint32_t{s.alive ? 1u : 0u});
                    return kNoError;
                case kTransportType:
                    if (d->virtual_mic) {
                        settle_compatibility();
                    }
                    put(p, d->spec.transport);
                    return kNoError;
                case kNominalSampleRate:
                    put(p, s.sample_rate);
                    return kNoError;
                case kAvailableNominalSampleRates:
                    if (!s.rate_ranges.empty()) {
                        for (const auto& r : s.rate_ranges) {
                            put(p, r);
                        }
                        return kNoError;
                    }
                    if (s.available_rates.empty()) {
                        put(p, ValueRange{s.sample_rate, s.sample_rate});
                    }
                    for (double r : s.available_rates) {
                        put(p, ValueRange{r, r});
                    }
                    return kNoError;
                case kStreamConfiguration: {
                    std::uint32_t ch = channels_of(a.scope);
                    std::uint32_t count = ch > 0 ? 1 : 0;
                    put(p, count);
                    put(p, std::uint32_t{0});
                    if (count) {
                        put(p, AudioBuffer{ch, 0, nullptr});
                    }
                    return kNoError;
                }
                case kStreamFormat: {
                    std::uint32_t ch = channels_of(a.scope);
                    if (ch == 0) {
                        return kUnknownPropertyError;
                    }
                    put(p, describe(a.scope == kScopeInput ? s.input_format : s.output_format,
                                    s.sample_rate, ch));
                    return kNoError;
                }
                case kBufferFrameSize:
                    put(p, s.buffer_frames);
                    return kNoError;
                case kIOProcStreamUsage: {
                    if (a.scope != kScopeInput && a.scope != kScopeOutput) {
                        return kUnknownPropertyError;
                    }
                    const bool input = a.scope == kScopeInput;
                    IOProcStreamUsage usage;
                    usage.stream_count = channels_of(a.scope) > 0 ? 1 : 0;
                    usage.stream_is_on[0] = 1;
                    if (in != nullptr) {  // a read names its proc in the data
                        if (in_size < io_proc_stream_usage_size(0)) {
                            return kBadPropertySizeError;
                        }
                        std::memcpy(&usage.proc, in, sizeof usage.proc);
                        std::lock_guard lock(d->io->mu);
                        const auto* proc = d->io->find(usage.proc);
                        if (proc == nullptr) {
                            return kIllegalOperationError;
                        }
                        usage.stream_is_on[0] = (input ? proc->uses_input : proc->uses_output);
                    }
                    p.bytes.resize(io_proc_stream_usage_size(usage.stream_count));
                    std::memcpy(p.bytes.data(), &usage, p.bytes.size());
                    return kNoError;
                }
                case kDeviceIsRunning: {
                    // Running means its clock runs and its procs are called.
                    std::lock_guard lock(d->io->mu);
                    put(p, std::uint32_t{d->io->active && !d->io->stalled ? 1u : 0u});
                    return kNoError;
                }
                case kVirtualMicCompatibility: {
                    if (!d->virtual_mic || !compatibility.present) {
                        return kUnknownPropertyError;
                    }
                    if (compatibility.float_answer) {
                        put_ref(p, cf::number_create_f64(*compatibility.float_answer));
                    } else if (compatibility.integer_answer) {
                        put_ref(p, cf::number_create_i64(*compatibility.integer_answer));
                    } else {
                        put_ref(p, cf::number_create_i32(compatibility_value));
                    }
                    return kNoError;
                }
                case kVirtualMicStatus: {
                    if (!d->virtual_mic) {
                        return kUnknownPropertyError;
                    }
                    std::int32_t asker = -1;
                    if (q != nullptr) {
                        cf::Ref number = nullptr;
                        if (qsize != sizeof number) {
                            return kBadPropertySizeError;
                        }
                        std::memcpy(&number, q, sizeof number);
                        if (!cf::number_get_i32(number, &asker)) {
                            return kIllegalOperationError;
                        }
                    }
                    std::int64_t value = status_answer ? *status_answer : readers_of_vm(asker);
                    put_ref(p, cf::number_create_i64(value));
                    return kNoError;
                }
                default:
                    return kUnknownPropertyError;
            }
        }
        if (auto it = processes.find(object); it != processes.end()) {
            auto& proc = it->second;
            switch (a.selector) {
                case kProcessPID:
                    put(p, proc.spec.pid);
                    return kNoError;
                case kProcessBundleID:
                    put_ref(p, cf::string_create(proc.spec.bundle_id));
                    return kNoError;
                case kProcessIsRunningInput:
                    put(p, std::uint32_t{process_running_input(proc) ? 1u : 0u});
                    return kNoError;
                case kProcessIsRunningOutput:
                    put(p, std::uint32_t{proc.spec.running_output ? 1u : 0u});
                    return kNoError;
                case kProcessDevices: {
                    if (a.scope != kScopeOutput) {
                        for (auto id : process_inputs(proc)) {
                            put(p, id);
                        }
                    }
                    if (a.scope != kScopeInput && !proc.own) {
                        if (auto id = id_of_uid(proc.spec.output_device_uid)) {
                            put(p, id);
                        }
                    }
                    return kNoError;
                }
                default:
                    return kUnknownPropertyError;
            }
        }
        if (auto it = taps.find(object); it != taps.end()) {
            auto& tap = it->second;
            switch (a.selector) {
                case kTapFormat: {
                    auto tapped = device_by_uid(tap.device_uid);
                    if (!tapped) {
                        return kBadDeviceError;
                    }
                    put(p, describe(tapped->spec.output_format, tapped->spec.sample_rate,
                                    tapped->spec.output_channels));
                    return kNoError;
                }
                case kTapUID:
                    put_ref(p, cf::string_create(tap.uuid));
                    return kNoError;
                case kName:
                    put_ref(p, cf::string_create(tap.name));
                    return kNoError;
                default:
                    return kUnknownPropertyError;
            }
        }
        return kBadObjectError;
    }

    const Fault* fault_for(ObjectID object, std::uint32_t selector) const {
        auto it = faults.find({object, selector});
        return it == faults.end() ? nullptr : &it->second;
    }

    // A property read as the injected faults have it (mu held): a fault with a status fails
    // the read; `fault` tells the caller about a size fault.
    Status faulty_read(ObjectID object, const PropertyAddress& address,
                       std::uint32_t qualifier_size, const void* qualifier, Payload& p,
                       const Fault*& fault, const void* in = nullptr, std::uint32_t in_size = 0) {
        fault = fault_for(object, address.selector);
        if (fault && fault->status) {
            return *fault->status;
        }
        return read(object, address, qualifier_size, qualifier, p, in, in_size);
    }

    // Sets one proc's use of the streams of one direction ('suse'; mu held).
    Status set_stream_usage(ObjectID device_id, DeviceRec& d, const PropertyAddress& address,
                            std::uint32_t size, const void* data) {
        if (address.scope != hal::kScopeInput && address.scope != hal::kScopeOutput) {
            return hal::kUnknownPropertyError;
        }
        const bool input = address.scope == hal::kScopeInput;
        hal::IOProcStreamUsage usage;
        if (data == nullptr || size < hal::io_proc_stream_usage_size(0)) {
            return hal::kBadPropertySizeError;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::memcpy(&usage.proc, bytes, sizeof usage.proc);
        std::memcpy(&usage.stream_count, bytes + sizeof usage.proc, sizeof usage.stream_count);
        const std::uint32_t streams =
            (input ? d.spec.input_channels : d.spec.output_channels) > 0 ? 1 : 0;
        if (usage.stream_count != streams || size < hal::io_proc_stream_usage_size(streams)) {
            return hal::kBadPropertySizeError;
        }
        bool on = true;
        if (streams > 0) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + hal::io_proc_stream_usage_size(0), sizeof word);
            on = word != 0;
        }
        bool was_reading = false;
        bool is_reading = false;
        {
            std::lock_guard lock(d.io->mu);
            auto* proc = d.io->find(usage.proc);
            if (proc == nullptr) {
                return hal::kIllegalOperationError;
            }
            (input ? proc->uses_input : proc->uses_output) = on;
            was_reading = d.io->input_running.load();
            is_reading = d.io->any_reading();
            d.io->input_running.store(is_reading, std::memory_order_release);
        }
        if (was_reading != is_reading) {
            notify_input_state(own, device_id == vm);
        }
        return hal::kNoError;
    }
};

// ------------------------------------------------------------------------------------------

SimHost::SimHost(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->process_list = options.process_list;
    if (options.virtual_time) {
        impl_->clock = hal::VirtualClock::create();
        impl_->lockstep = std::make_shared<Lockstep>();
        impl_->lockstep->released = impl_->clock->now();
        impl_->lockstep->timeout = options.participant_timeout;
    }
    ProcessSpec own;
    own.pid = static_cast<std::int32_t>(getpid());
    own.bundle_id = "org.quorvane.Quorvane";
    Impl::ProcessRec rec{own, true};
    impl_->own = impl_->next_id++;
    impl_->processes.emplace(impl_->own, std::move(rec));
    impl_->listener_thread = std::thread([this] { impl_->listener_loop(); });
}

std::shared_ptr<SimHost> SimHost::create(Options options) {
    std::shared_ptr<SimHost> host(new SimHost(options));
    if (options.virtual_microphone) {
        host->set_driver_installed(true);
    }
    return host;
}

SimHost::~SimHost() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        for (auto& [id, d] : impl_->devices) {
            std::lock_guard io_lock(d.io->mu);
            for (auto& p : d.io->procs) {
                p.running = false;
            }
            d.io->recording = false;
            d.io->plays.clear();
            d.io->taps.clear();
            d.io->rooms.clear();
            threads.push_back(impl_->update_activity(d.io));
        }
    }
    Impl::join(threads);
    {
        std::lock_guard lock(impl_->q_mu);
        impl_->quit = true;
        impl_->q_cv.notify_all();
    }
    impl_->listener_thread.join();
}

// --- devices ---

ObjectID SimHost::add_device(const DeviceSpec& spec) {
    std::lock_guard lock(impl_->mu);
    return impl_->add_device_locked(spec, false, false);
}

void SimHost::remove_device(ObjectID device) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        impl_->remove_device_locked(device, threads);
    }
    Impl::join(threads);
}

void SimHost::set_alive(ObjectID device, bool alive) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device); d && d->spec.alive != alive) {
        d->spec.alive = alive;
        impl_->enqueue(device, hal::kDeviceIsAlive);
    }
}

void SimHost::Impl::tapped_device_changed(const std::string& uid, bool rate) {
    auto tapped = device_by_uid(uid);
    if (!tapped) {
        return;
    }
    std::vector<ObjectID> changed_taps;
    for (auto& [id, tap] : taps) {
        if (tap.device_uid == uid) {
            changed_taps.push_back(id);
            enqueue(id, hal::kTapFormat);
        }
    }
    if (!rate) {
        return;
    }
    const double next = tapped->spec.sample_rate;
    for (auto id : order) {
        auto& d = devices[id];
        if (!d.aggregate || !d.master_uid.empty() || d.spec.sample_rate == next ||
            std::none_of(d.taps.begin(), d.taps.end(), [&](ObjectID t) {
                return std::find(changed_taps.begin(), changed_taps.end(), t) != changed_taps.end();
            })) {
            continue;
        }
        d.spec.sample_rate = next;
        {
            std::lock_guard lock(d.io->mu);
            d.io->set_rate(next);
        }
        enqueue(id, hal::kNominalSampleRate);
    }
}

namespace {
void apply_rate(SimHost::Impl& impl, ObjectID device, double rate) {
    if (auto d = impl.device(device); d && d->spec.sample_rate != rate) {
        d->spec.sample_rate = rate;
        {
            std::lock_guard lock(d->io->mu);
            d->io->set_rate(rate);
        }
        impl.enqueue(device, hal::kNominalSampleRate);
        if (!d->aggregate) {
            impl.tapped_device_changed(d->spec.uid, true);
        }
    }
}
}  // namespace

void SimHost::set_nominal_rate(ObjectID device, double rate) {
    std::lock_guard lock(impl_->mu);
    apply_rate(*impl_, device, rate);
}

void SimHost::set_rate_change_behaviour(ObjectID device, RateChangeBehaviour behaviour) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->rate_behaviour = behaviour;
    }
}

void SimHost::set_channels(ObjectID device, std::uint32_t input, std::uint32_t output) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.input_channels = input;
        d->spec.output_channels = output;
        {
            std::unique_lock io_lock(d->io->mu);
            d->io->wait_idle(io_lock);
            d->io->in_ch = input;
            d->io->out_ch = output;
            d->io->size_buffers();
        }
        impl_->enqueue(device, hal::kStreamConfiguration, hal::kScopeWildcard);
        impl_->tapped_device_changed(d->spec.uid, false);
        impl_->rebuild_sources();
    }
}

void SimHost::set_formats(ObjectID device, SampleFormat input, SampleFormat output) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.input_format = input;
        d->spec.output_format = output;
        impl_->enqueue(device, hal::kStreamFormat, hal::kScopeWildcard);
        impl_->tapped_device_changed(d->spec.uid, false);
    }
}

void SimHost::set_name(ObjectID device, const std::string& name) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.name = name;
        impl_->enqueue(device, hal::kName);
    }
}

void SimHost::set_transport(ObjectID device, std::uint32_t transport) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.transport = transport;
        impl_->enqueue(device, hal::kTransportType);
    }
}

void SimHost::set_default_input(ObjectID device) {
    std::lock_guard lock(impl_->mu);
    impl_->default_input = device;
    impl_->enqueue(hal::kSystemObject, hal::kDefaultInputDevice);
}

void SimHost::set_default_output(ObjectID device) {
    std::lock_guard lock(impl_->mu);
    impl_->default_output = device;
    impl_->enqueue(hal::kSystemObject, hal::kDefaultOutputDevice);
}

std::optional<ObjectID> SimHost::find_device(std::string_view uid) const {
    std::lock_guard lock(impl_->mu);
    auto id = impl_->id_of_uid(uid);
    return id ? std::optional<ObjectID>(id) : std::nullopt;
}

std::vector<ObjectID> SimHost::device_list() const {
    std::lock_guard lock(impl_->mu);
    return impl_->order;
}

// --- the virtual microphone driver ---

ObjectID SimHost::set_driver_installed(bool installed) {
    std::vector<std::thread> threads;
    ObjectID id = 0;
    {
        std::lock_guard lock(impl_->mu);
        if (installed && impl_->vm == 0) {
            DeviceSpec spec;
            spec.uid = std::string(kVirtualMicUID);
            spec.name = std::string(kVirtualMicName);
            spec.transport = Impl::compatibility_transport(impl_->compatibility_value);
            spec.sample_rate = 48000;
            spec.input_channels = 2;
            spec.output_channels = 2;
            impl_->compatibility_switch.reset();
            impl_->vm = impl_->add_device_locked(spec, true, false);
        } else if (!installed && impl_->vm != 0) {
            impl_->remove_device_locked(impl_->vm, threads);
        }
        id = impl_->vm;
    }
    Impl::join(threads);
    return id;
}

void SimHost::follow_driver_state(ObjectID object, const PropertyAddress& address) {
    if (!options_.driver_state || object != hal::kSystemObject ||
        (address.selector != hal::kDevices && address.selector != hal::kTranslateUIDToDevice)) {
        return;
    }
    const bool installed = options_.driver_state();
    if (installed != (virtual_microphone() != 0)) {
        set_driver_installed(installed);
    }
}

ObjectID SimHost::virtual_microphone() const {
    std::lock_guard lock(impl_->mu);
    return impl_->vm;
}

void SimHost::set_driver_status_answer(std::optional<std::int64_t> value) {
    std::lock_guard lock(impl_->mu);
    impl_->status_answer = value;
    if (impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
}

void SimHost::set_compatibility_behaviour(CompatibilityBehaviour behaviour) {
    std::lock_guard lock(impl_->mu);
    impl_->compatibility = behaviour;
}

void SimHost::set_compatibility_mode(std::int32_t value) {
    std::lock_guard lock(impl_->mu);
    impl_->compatibility_value = value;
    impl_->compatibility_switch.reset();
    if (auto d = impl_->device(impl_->vm)) {
        d->spec.transport = Impl::compatibility_transport(value);
        impl_->enqueue(impl_->vm, hal::kVirtualMicCompatibility);
        impl_->enqueue(impl_->vm, hal::kTransportType);
    }
}

std::int32_t SimHost::compatibility_mode() const {
    std::lock_guard lock(impl_->mu);
    return impl_->compatibility_value;
}

std::uint64_t SimHost::compatibility_writes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->compatibility_writes;
}

// --- processes ---

ObjectID SimHost::add_process(const ProcessSpec& spec) {
    std::lock_guard lock(impl_->mu);
    ObjectID id = impl_->next_id++;
    impl_->processes.emplace(id, Impl::ProcessRec{spec, false});
    impl_->enqueue(hal::kSystemObject, hal::kProcessObjectList);
    if (spec.running_input && impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
    impl_->rebuild_sources();
    return id;
}

void SimHost::remove_process(ObjectID process) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    impl_->processes.erase(it);
    impl_->enqueue(hal::kSystemObject, hal::kProcessObjectList);
    if (impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
    impl_->rebuild_sources();
}

void SimHost::set_process_pid(ObjectID process, std::int32_t pid) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.pid = pid;
    impl_->enqueue(process, hal::kProcessPID);
}

void SimHost::set_process_input(ObjectID process, bool running,
                                std::vector<std::string> device_uids) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.running_input = running;
    it->second.spec.input_device_uids = std::move(device_uids);
    impl_->notify_input_state(process, true);
}

void SimHost::set_process_output(ObjectID process, bool running, std::string device_uid) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.running_output = running;
    it->second.spec.output_device_uid = std::move(device_uid);
    impl_->enqueue(process, hal::kProcessIsRunningOutput);
    impl_->enqueue(process, hal::kProcessDevices, hal::kScopeOutput);
    impl_->rebuild_sources();
}

void SimHost::set_process_list_present(bool present) {
    std::lock_guard lock(impl_->mu);
    impl_->process_list = present;
}

ObjectID SimHost::own_process() const {
    std::lock_guard lock(impl_->mu);
    return impl_->own;
}

// --- faults ---

void SimHost::set_fault(ObjectID object, std::uint32_t selector, Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults[{object, selector}] = fault;
}

void SimHost::clear_fault(ObjectID object, std::uint32_t selector) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.erase({object, selector});
}

void SimHost::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    impl_->write_faults.clear();
}

void SimHost::set_write_fault(ObjectID object, std::uint32_t selector, Status status) {
    std::lock_guard lock(impl_->mu);
    if (status == 0) {
        impl_->write_faults.erase({object, selector});
    } else {
        impl_->write_faults[{object, selector}] = status;
    }
}

void SimHost::refuse_start(ObjectID device, Status status) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->refuse = status;
    }
}

void SimHost::refuse_aggregate_starts(Status status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse_aggregates = status;
}

void SimHost::set_room_response(ObjectID output, ObjectID input, std::uint64_t delay_frames,
                                std::vector<float> impulse) {
    std::lock_guard lock(impl_->mu);
    auto from = impl_->device(output);
    auto to = impl_->device(input);
    if (!from || !to) {
        return;
    }
    std::lock_guard io_lock(to->io->mu);
    auto& rooms = to->io->rooms;
    rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                               [&](const IO::Room& r) { return r.output == output; }),
                rooms.end());
    if (!impulse.empty()) {
        rooms.push_back({output, from->io, delay_frames, std::move(impulse)});
    }
}

void SimHost::refuse_listeners(Status add_status, Status remove_status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse_add = add_status;
    impl_->refuse_remove = remove_status;
}

void SimHost::refuse_listeners_for(ObjectID object, std::uint32_t selector, Status add_status,
                                   Status remove_status) {
    std::lock_guard lock(impl_->mu);
    if (add_status == 0 && remove_status == 0) {
        impl_->refusals.erase({object, selector});
    } else {
        impl_->refusals[{object, selector}] = {add_status, remove_status};
    }
}

void SimHost::set_host_time_valid(ObjectID device, bool valid) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::lock_guard io_lock(d->io->mu);
        d->io->host_time_valid = valid;
    }
}

void SimHost::jump_time_stamps(ObjectID device, std::int64_t ns) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::lock_guard io_lock(d->io->mu);
        d->io->stamp_shift += ns;
    }
}

void SimHost::set_stalled(ObjectID device, bool stalled) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        bool changed = false;
        {
            std::lock_guard io_lock(d->io->mu);
            changed = d->io->active && d->io->stalled != stalled;
            d->io->stalled = stalled;
        }
        if (changed) {
            impl_->enqueue(device, hal::kDeviceIsRunning);
        }
    }
}

void SimHost::set_buffer_layout(ObjectID device, BufferLayout layout) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::unique_lock io_lock(d->io->mu);
        d->io->wait_idle(io_lock);
        d->io->layout = std::move(layout);
    }
}

// --- listeners ---

void SimHost::notify(ObjectID object, PropertyAddress address) {
    impl_->enqueue(object, address.selector, address.scope);
}

void SimHost::set_listener_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->q_mu);
    impl_->delay = delay;
}

void SimHost::set_listener_repeat(unsigned times) {
    std::lock_guard lock(impl_->q_mu);
    impl_->repeat = std::max(times, 1u);
}

void SimHost::hold_listeners(bool hold) {
    std::lock_guard lock(impl_->q_mu);
    impl_->hold = hold;
    impl_->q_cv.notify_all();
    impl_->idle_cv.notify_all();
}

void SimHost::wait_listeners_idle() {
    std::unique_lock lock(impl_->q_mu);
    impl_->idle_cv.wait(
        lock, [&] { return impl_->hold || (impl_->queue.empty() && !impl_->delivering); });
}

std::size_t SimHost::listener_count(ObjectID object, std::uint32_t selector) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(
        impl_->listeners.begin(), impl_->listeners.end(),
        [&](const auto& l) { return l.object == object && l.address.selector == selector; }));
}

std::uint64_t SimHost::listener_removals() const {
    return impl_->removals.load();
}

// --- signals and recordings ---

void SimHost::set_signal(ObjectID device, const SignalSpec& signal) {
    Signal loaded;
    loaded.load(signal);
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.signal = signal;
        std::lock_guard io_lock(d->io->mu);
        d->io->signal = std::move(loaded);
    }
}

void SimHost::start_recording(ObjectID device, std::size_t max_frames) {
    std::thread finished;
    {
        std::lock_guard lock(impl_->mu);
        if (auto d = impl_->device(device)) {
            std::lock_guard io_lock(d->io->mu);
            d->io->record.clear();
            d->io->record.reserve(max_frames * std::max(d->io->out_ch, 1u));
            d->io->record_cap = max_frames;
            d->io->recording = true;
            finished = impl_->update_activity(d->io);
        }
    }
    Impl::finish(finished);
}

std::vector<float> SimHost::recording(ObjectID device) const {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::lock_guard io_lock(d->io->mu);
        return d->io->record;
    }
    return {};
}

std::uint64_t SimHost::io_cycles(ObjectID device) const {
    std::lock_guard lock(impl_->mu);
    auto d = impl_->device(device);
    return d ? d->io->cycles.load() : 0;
}

// --- time ---

std::size_t SimHost::sleeping_threads() const {
    if (!impl_->lockstep) {
        return 0;
    }
    std::lock_guard lock(impl_->lockstep->mu);
    const auto& all = impl_->lockstep->participants;
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto* p) { return p->sleeping; }));
}

void SimHost::advance(std::chrono::nanoseconds duration) {
    if (!options_.virtual_time) {
        return;
    }
    std::lock_guard serial(impl_->advance_mu);
    hal::VirtualClock& clock = *impl_->clock;
    Lockstep& lockstep = *impl_->lockstep;
    const std::uint64_t target = clock.now() + static_cast<std::uint64_t>(duration.count());
    auto devices = [&] {
        std::vector<std::shared_ptr<IO>> ios;
        std::lock_guard lock(impl_->mu);
        for (auto id : impl_->order) {
            ios.push_back(impl_->devices[id].io);
        }
        return ios;
    };
    // The running device whose next cycle is due first, if one is due by `limit`.
    auto next_cycle = [&](std::uint64_t limit) {
        std::pair<std::shared_ptr<IO>, std::uint64_t> best{nullptr, 0};
        for (auto& io : devices()) {
            std::lock_guard lock(io->mu);
            if (io->active) {
                const auto due = io->next_due();
                if (due <= limit && (!best.first || due < best.second)) {
                    best = {io, due};
                }
            }
        }
        return best;
    };
    while (true) {
        lockstep.wait_settled();
        // The next event: a device cycle or a sleeper's deadline.
        auto event = lockstep.next_deadline(target);
        if (auto cycle = next_cycle(event.value_or(target)); cycle.first) {
            event = cycle.second;
        }
        if (!event) {
            break;
        }
        clock.advance_to(*event);
        // Every cycle due by then runs before the sleepers of that instant wake.
        while (true) {
            auto [io, due] = next_cycle(*event);
            if (!io) {
                break;
            }
            std::unique_lock lock(io->mu);
            io->wait_idle(lock);
            if (io->active && io->next_due() == due) {
                io->cycle(lock);
            }
        }
        lockstep.release(*event);
    }
    clock.advance_to(target);
    lockstep.release(target);
}

std::uint64_t SimHost::host_time_now() {
    return options_.virtual_time ? impl_->clock->now() : hal::real_time_now();
}

std::shared_ptr<hal::VirtualClock> SimHost::virtual_clock() const {
    return impl_->clock;
}

std::unique_ptr<hal::Sleeper> SimHost::make_sleeper() {
    if (!options_.virtual_time) {
        return hal::make_real_sleeper();
    }
    return std::make_unique<VirtualSleeper>(impl_->lockstep, impl_->clock, options_.real_timing);
}

// --- system facts ---

void SimHost::set_process_taps_supported(bool supported) {
    std::lock_guard lock(impl_->mu);
    impl_->taps_supported = supported;
}
void SimHost::set_power_source(hal::PowerSource source) {
    std::lock_guard lock(impl_->mu);
    impl_->power = source;
}
void SimHost::set_low_power_mode(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->low_power = on;
}
void SimHost::set_thermal_state(std::uint32_t state) {
    std::lock_guard lock(impl_->mu);
    impl_->thermal = state & 3u;
}
bool SimHost::process_taps_supported() {
    std::lock_guard lock(impl_->mu);
    return impl_->taps_supported;
}
hal::PowerSource SimHost::power_source() {
    std::lock_guard lock(impl_->mu);
    return impl_->power;
}
bool SimHost::low_power_mode() {
    std::lock_guard lock(impl_->mu);
    return impl_->low_power;
}
std::uint32_t SimHost::thermal_state() {
    std::lock_guard lock(impl_->mu);
    return impl_->thermal;
}

// --- hal::Host: properties ---

Status SimHost::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t qualifier_size, const void* qualifier,
                                       std::uint32_t* out_size) {
    if (out_size == nullptr) {
        return hal::kIllegalOperationError;
    }
    follow_driver_state(object, address);
    std::lock_guard lock(impl_->mu);
    const Fault* fault = nullptr;
    Payload p;
    Status status = impl_->faulty_read(object, address, qualifier_size, qualifier, p, fault);
    if (status != hal::kNoError) {
        return status;
    }
    *out_size = fault && fault->size ? *fault->size : static_cast<std::uint32_t>(p.bytes.size());
    return hal::kNoError;
}

Status SimHost::get_property_data(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t qualifier_size, const void* qualifier,
                                  std::uint32_t* io_size, void* data) {
    if (io_size == nullptr || (data == nullptr && *io_size > 0)) {
        return hal::kIllegalOperationError;
    }
    follow_driver_state(object, address);
    std::lock_guard lock(impl_->mu);
    const Fault* fault = nullptr;
    Payload p;
    Status status =
        impl_->faulty_read(object, address, qualifier_size, qualifier, p, fault, data, *io_size);
    if (status != hal::kNoError) {
        return status;
    }
    const auto actual = static_cast<std::uint32_t>(p.bytes.size());
    std::uint32_t reported = fault && fault->size ? *fault->size : actual;
    if (fault) {
        reported += fault->grow_after_size_query;
    }
    if (!fault && *io_size < actual) {
        return hal::kBadPropertySizeError;
    }
    std::uint32_t copied = std::min({*io_size, actual, reported});
    if (copied > 0) {
        std::memcpy(data, p.bytes.data(), copied);
    }
    if (p.ref && copied == sizeof(cf::Ref) && reported == sizeof(cf::Ref)) {
        p.ref.leak();  // the caller owns it now
    }
    *io_size = reported;
    return hal::kNoError;
}

Status SimHost::set_property_data(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t qualifier_size, const void* qualifier,
                                  std::uint32_t size, const void* data) {
    (void)qualifier_size;
    (void)qualifier;
    std::lock_guard lock(impl_->mu);
    if (address.selector == hal::kVirtualMicCompatibility && object == impl_->vm) {
        ++impl_->compatibility_writes;
    }
    const Fault* fault = impl_->fault_for(object, address.selector);
    if (fault && fault->status) {
        return *fault->status;
    }
    if (auto it = impl_->write_faults.find({object, address.selector});
        it != impl_->write_faults.end()) {
        return it->second;
    }
    if (object == hal::kSystemObject) {
        if (address.selector == hal::kDefaultInputDevice ||
            address.selector == hal::kDefaultOutputDevice) {
            if (size != sizeof(ObjectID) || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            ObjectID id = 0;
            std::memcpy(&id, data, sizeof id);
            if (!impl_->device(id)) {
                return hal::kBadDeviceError;
            }
            (address.selector == hal::kDefaultInputDevice ? impl_->default_input
                                                          : impl_->default_output) = id;
            impl_->enqueue(hal::kSystemObject, address.selector);
            return hal::kNoError;
        }
        return hal::kUnknownPropertyError;
    }
    auto d = impl_->device(object);
    if (!d) {
        return impl_->processes.count(object) || impl_->taps.count(object)
                   ? hal::kUnsupportedOperationError
                   : hal::kBadObjectError;
    }
    switch (address.selector) {
        case hal::kNominalSampleRate: {
            if (size != sizeof(double) || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            double rate = 0;
            std::memcpy(&rate, data, sizeof rate);
            const auto& rates = d->spec.available_rates;
            bool offered = rates.empty()
                               ? rate == d->spec.sample_rate
                               : std::find(rates.begin(), rates.end(), rate) != rates.end();
            for (const auto& r : d->spec.rate_ranges) {
                offered = offered || (rate >= r.minimum && rate <= r.maximum);
            }
            if (!offered) {
                return hal::kUnsupportedFormatError;
            }
            auto behaviour = d->rate_behaviour;
            if (behaviour.mode == RateChangeBehaviour::Mode::never) {
                return hal::kNoError;
            }
            double lands = behaviour.mode == RateChangeBehaviour::Mode::other_rate
                               ? behaviour.other_rate
                               : rate;
            Impl* impl = impl_.get();
            impl_->schedule(behaviour.delay, [impl, object, lands] {
                std::lock_guard inner(impl->mu);
                apply_rate(*impl, object, lands);
            });
            return hal::kNoError;
        }
        case hal::kBufferFrameSize: {
            if (size != sizeof(std::uint32_t) || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::uint32_t frames = 0;
            std::memcpy(&frames, data, sizeof frames);
            if (frames < 1 || frames > kMaxFrames) {
                return hal::kIllegalOperationError;
            }
            d->spec.buffer_frames = frames;
            {
                std::lock_guard io_lock(d->io->mu);
                d->io->frames = frames;
            }
            impl_->enqueue(object, hal::kBufferFrameSize);
            return hal::kNoError;
        }
        case hal::kIOProcStreamUsage:
            return impl_->set_stream_usage(object, *d, address, size, data);
        case hal::kVirtualMicCompatibility:
            return impl_->write_compatibility(*d, size, data);
        default: {
            Payload p;
            Status status = impl_->read(object, address, 0, nullptr, p);
            return status == hal::kNoError ? hal::kUnsupportedOperationError : status;
        }
    }
}

bool SimHost::has_property(ObjectID object, const PropertyAddress& address) {
    std::lock_guard lock(impl_->mu);
    Payload p;
    Status status = impl_->read(object, address, 0, nullptr, p);
    return status != hal::kUnknownPropertyError && status != hal::kBadObjectError;
}

Status SimHost::is_property_settable(ObjectID object, const PropertyAddress& address,
                                     bool* out_settable) {
    if (out_settable == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    Payload p;
    Status status = impl_->read(object, address, 0, nullptr, p);
    if (status == hal::kUnknownPropertyError || status == hal::kBadObjectError) {
        return status;
    }
    if (object == hal::kSystemObject) {
        *out_settable = address.selector == hal::kDefaultInputDevice ||
                        address.selector == hal::kDefaultOutputDevice;
    } else {
        *out_settable =
            impl_->device(object) != nullptr &&
            (address.selector == hal::kNominalSampleRate ||
             address.selector == hal::kBufferFrameSize ||
             address.selector == hal::kIOProcStreamUsage ||
             (address.selector == hal::kVirtualMicCompatibility && impl_->compatibility.settable));
    }
    return hal::kNoError;
}

// --- hal::Host: listeners ---

namespace {
bool object_exists(SimHost::Impl& impl, ObjectID object) {
    return object == hal::kSystemObject || impl.devices.count(object) ||
           impl.processes.count(object) || impl.taps.count(object);
}
}  // namespace

namespace {
// The refusal (add, remove) that applies to one object and property, if any (mu held).
std::pair<Status, Status> refusal(const SimHost::Impl& impl, ObjectID object,
                                  std::uint32_t selector) {
    for (std::uint32_t key : {selector, 0u}) {
        auto it = impl.refusals.find({object, key});
        if (it != impl.refusals.end()) {
            return it->second;
        }
    }
    return {impl.refuse_add, impl.refuse_remove};
}

Status add_listener(SimHost::Impl& impl, SimHost::Impl::Listener listener) {
    std::lock_guard lock(impl.mu);
    if (Status refused = refusal(impl, listener.object, listener.address.selector).first;
        refused != 0) {
        return refused;
    }
    if (!object_exists(impl, listener.object)) {
        return hal::kBadObjectError;
    }
    impl.listeners.push_back(std::move(listener));
    return hal::kNoError;
}

// Removes the first listener that `matches`; a listener of an object that is gone is removed
// too, but the answer is then kBadObjectError.
template <class Match>
Status remove_listener(SimHost::Impl& impl, ObjectID object, std::uint32_t selector,
                       Match matches) {
    impl.removals.fetch_add(1);
    std::lock_guard lock(impl.mu);
    if (Status refused = refusal(impl, object, selector).second; refused != 0) {
        return refused;
    }
    auto& ls = impl.listeners;
    auto it = std::find_if(ls.begin(), ls.end(), matches);
    const bool exists = object_exists(impl, object);
    if (it == ls.end()) {
        return exists ? hal::kIllegalOperationError : hal::kBadObjectError;
    }
    ls.erase(it);
    return exists ? hal::kNoError : hal::kBadObjectError;
}
}  // namespace

Status SimHost::add_property_listener(ObjectID object, const PropertyAddress& address,
                                      hal::PropertyListenerProc proc, void* client_data) {
    if (proc == nullptr) {
        return hal::kIllegalOperationError;
    }
    return add_listener(*impl_, {object, address, proc, client_data, nullptr});
}

Status SimHost::remove_property_listener(ObjectID object, const PropertyAddress& address,
                                         hal::PropertyListenerProc proc, void* client_data) {
    return remove_listener(*impl_, object, address.selector, [&](const Impl::Listener& l) {
        return l.object == object && l.address == address && l.proc == proc &&
               l.client == client_data;
    });
}

Status SimHost::add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                            const hal::ListenerBlock& block) {
    if (!block) {
        return hal::kIllegalOperationError;
    }
    return add_listener(*impl_, {object, address, nullptr, nullptr, block});
}

Status SimHost::remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                               const hal::ListenerBlock& block) {
    return remove_listener(*impl_, object, address.selector, [&](const Impl::Listener& l) {
        return l.object == object && l.address == address && l.proc == nullptr && l.block == block;
    });
}

// --- hal::Host: I/O ---

Status SimHost::create_io_proc(ObjectID device, hal::IOProc proc, void* client_data,
                               hal::IOProcID* out_id) {
    if (proc == nullptr || out_id == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    auto d = impl_->device(device);
    if (!d) {
        return hal::kBadObjectError;
    }
    hal::IOProcID id = impl_->next_proc++;
    {
        std::lock_guard io_lock(d->io->mu);
        d->io->procs.push_back({id, proc, client_data, false});
    }
    impl_->proc_devices[id] = device;
    *out_id = id;
    return hal::kNoError;
}

Status SimHost::destroy_io_proc(ObjectID device, hal::IOProcID id) {
    std::thread finished;
    std::shared_ptr<IO> io;
    {
        std::lock_guard lock(impl_->mu);
        auto d = impl_->device(device);
        if (!d) {
            return hal::kBadObjectError;
        }
        std::lock_guard io_lock(d->io->mu);
        auto& procs = d->io->procs;
        auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.id == id; });
        if (it == procs.end()) {
            return hal::kIllegalOperationError;
        }
        procs.erase(it);
        impl_->proc_devices.erase(id);
        finished = impl_->update_activity(d->io);
        io = d->io;
    }
    Impl::finish(finished);
    std::unique_lock io_lock(io->mu);
    io->wait_idle(io_lock);  // the proc's client data may go once this returns
    return hal::kNoError;
}

namespace {
Status set_running(SimHost::Impl& impl, ObjectID device, hal::IOProcID id, bool running) {
    std::thread finished;
    std::shared_ptr<IO> io;
    {
        std::lock_guard lock(impl.mu);
        auto d = impl.device(device);
        if (!d) {
            return hal::kBadObjectError;
        }
        if (running && d->refuse != 0) {
            return d->refuse;
        }
        if (running && d->aggregate && impl.refuse_aggregates != 0) {
            return impl.refuse_aggregates;
        }
        if (running && !d->spec.alive) {
            return hal::kBadDeviceError;
        }
        bool was_input = false;
        bool is_input = false;
        bool activity_changed = false;
        {
            std::lock_guard io_lock(d->io->mu);
            auto& procs = d->io->procs;
            auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.id == id; });
            if (it == procs.end()) {
                return id == 0 ? hal::kNoError : hal::kIllegalOperationError;
            }
            was_input = d->io->input_running.load();
            bool was_active = d->io->active;
            it->running = running;
            finished = impl.update_activity(d->io);
            is_input = d->io->input_running.load();
            activity_changed = was_active != d->io->active;
        }
        if (was_input != is_input) {
            impl.notify_input_state(impl.own, device == impl.vm);
        }
        if (activity_changed) {
            impl.enqueue(device, hal::kDeviceIsRunning);
            if (d->aggregate) {
                impl.rebuild_sources();
            }
        }
        io = d->io;
    }
    SimHost::Impl::finish(finished);
    if (!running) {
        // After a stop returns the proc is not called again.
        std::unique_lock io_lock(io->mu);
        io->wait_idle(io_lock);
    }
    return hal::kNoError;
}
}  // namespace

Status SimHost::device_start(ObjectID device, hal::IOProcID id) {
    return set_running(*impl_, device, id, true);
}

Status SimHost::device_stop(ObjectID device, hal::IOProcID id) {
    return set_running(*impl_, device, id, false);
}

// --- hal::Host: taps and aggregates ---

Status SimHost::create_process_tap(hal::TapDescription& description, ObjectID* out_tap) {
    if (out_tap == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    if (!impl_->taps_supported) {
        return hal::kUnsupportedOperationError;
    }
    auto tapped = impl_->device_by_uid(description.device_uid);
    if (!tapped || tapped->spec.output_channels == 0) {
        return hal::kBadDeviceError;
    }
    for (auto p : description.processes) {
        if (!impl_->processes.count(p)) {
            return hal::kBadObjectError;
        }
    }
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "5A1D7A90-0000-4000-8000-%012X", impl_->next_uuid++);
    description.uuid = uuid;
    ObjectID id = impl_->next_id++;
    impl_->taps.emplace(id, description);
    impl_->enqueue(hal::kSystemObject, hal::kTapList);
    *out_tap = id;
    return hal::kNoError;
}

Status SimHost::destroy_process_tap(ObjectID tap) {
    std::lock_guard lock(impl_->mu);
    if (impl_->taps.erase(tap) == 0) {
        return hal::kBadObjectError;
    }
    impl_->enqueue(hal::kSystemObject, hal::kTapList);
    impl_->rebuild_sources();
    return hal::kNoError;
}

Status SimHost::create_aggregate_device(cf::Ref description, ObjectID* out_device) {
    if (out_device == nullptr || !cf::is_dictionary(description)) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    DeviceSpec spec;
    spec.uid = cf::string_value(cf::dictionary_get(description, "uid")).value_or("");
    spec.name = cf::string_value(cf::dictionary_get(description, "name")).value_or("");
    spec.transport = hal::kTransportAggregate;
    if (spec.uid.empty() || impl_->device_by_uid(spec.uid)) {
        return hal::kIllegalOperationError;
    }
    std::vector<ObjectID> tap_ids;
    double rate = 0;
    cf::Ref taps = cf::dictionary_get(description, "taps");
    for (std::size_t i = 0; i < cf::array_count(taps); ++i) {
        auto uuid = cf::string_value(cf::dictionary_get(cf::array_get(taps, i), "uid"));
        auto it = std::find_if(impl_->taps.begin(), impl_->taps.end(),
                               [&](auto& t) { return uuid && t.second.uuid == *uuid; });
        if (it == impl_->taps.end()) {
            return hal::kIllegalOperationError;
        }
        tap_ids.push_back(it->first);
        if (auto tapped = impl_->device_by_uid(it->second.device_uid)) {
            spec.input_channels += tapped->spec.output_channels;
            if (rate == 0) {
                rate = tapped->spec.sample_rate;
            }
        }
    }
    std::string master = cf::string_value(cf::dictionary_get(description, "master")).value_or("");
    std::shared_ptr<IO> master_io;
    if (!master.empty()) {
        auto m = impl_->device_by_uid(master);
        if (!m) {
            return hal::kBadDeviceError;
        }
        spec.output_channels = m->spec.output_channels;
        rate = m->spec.sample_rate;
        master_io = m->io;
    }
    spec.sample_rate = rate > 0 ? rate : 48000;
    ObjectID id = impl_->add_device_locked(spec, false, true);
    auto& rec = impl_->devices[id];
    rec.taps = tap_ids;
    rec.master_uid = master;
    {
        std::lock_guard io_lock(rec.io->mu);
        rec.io->master = master_io;
    }
    impl_->rebuild_sources();
    *out_device = id;
    return hal::kNoError;
}

Status SimHost::destroy_aggregate_device(ObjectID device) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        auto d = impl_->device(device);
        if (!d || !d->aggregate) {
            return hal::kBadObjectError;
        }
        impl_->remove_device_locked(device, threads);
    }
    Impl::join(threads);
    return hal::kNoError;
}

}  // namespace quorvane::sim
