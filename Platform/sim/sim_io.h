// The simulated host's per-device I/O: the buffers and clock of one device, the cycle that
// calls its I/O procs, and the play history that process taps and room responses hear. Private
// to the simulated host (sim_*.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "hal/hal.h"
#include "sim/signal.h"
#include "sim/sim_host.h"

namespace quorvane::sim {

inline constexpr std::uint32_t kMaxFrames = 8192;  // above the 4096 clients accept, to test them
inline constexpr std::size_t kMaxProcs = 16;

inline std::uint64_t frames_to_ns(std::uint64_t frames, double rate) {
    return rate > 0
               ? static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate))
               : 0;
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
                std::uint64_t start_ns, double at_rate);
    // The frame that played at time t (channel c; every channel's mean when c is none), or 0.
    float at(std::uint64_t t, std::optional<std::uint32_t> c = std::nullopt) const;
};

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

    void size_buffers();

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
    void queue_feed(const float* data, std::uint32_t n, std::uint32_t channels);
    // Adds up to n queued frames of the aggregates' output to this cycle's mix.
    void take_feed(float* mix_data, std::uint32_t n);
    void append_recording(const float* data, std::uint32_t n, std::uint32_t channels);

    // Waits (mu held through lock) until no I/O proc of this device runs, unless the caller is
    // the cycle's own thread.
    void wait_idle(std::unique_lock<std::mutex>& lock) {
        if (cycle_thread != std::this_thread::get_id()) {
            done_cv.wait(lock, [this] { return !in_cycle; });
        }
    }

    // What this cycle's input captures (mu held).
    void render_input(std::uint32_t n, std::uint64_t heard_ns);
    // One I/O cycle, entered and left with mu held. The I/O procs run without it, so nothing a
    // proc waits for can be blocked behind this device's mutex.
    void cycle(std::unique_lock<std::mutex>& lock);
    // Real-pace thread: one cycle each time a buffer's worth of wall-clock time has passed.
    void run(std::uint64_t id);
};

}  // namespace quorvane::sim
