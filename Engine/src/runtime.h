// The running engine: the record behind the Engine handle, the Shared block through which the
// real-time callbacks, the inference worker and the function interface meet, the callbacks
// themselves, the inference worker and the statistics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hal/clock.h"
#include "incoming.h"
#include "monitor.h"
#include "options.h"
#include "playback.h"
#include "resampler.h"
#include "result.h"
#include "ring.h"
#include "stream/stream.h"
#include "sys/thread.h"

namespace quorvane::runtime {

inline constexpr std::size_t kErrorSlotBytes = 512;
inline constexpr std::uint32_t kOutputRate = 48000;
inline constexpr std::size_t kOutputRingSamples = 9600;   // 200 ms at 48 kHz
inline constexpr std::uint32_t kDefaultReserve = 1440;    // 30 ms
inline constexpr std::uint32_t kIsolationReserve = 3840;  // 80 ms
inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 192000;
inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;
inline constexpr const char* kWorkerThreadName = "Open Tavik microphone Quality inference";

// A formatting sink over a fixed text area: keeps whole UTF-8 characters, and once one piece
// had to be cut nothing later is stored. Never fails, never allocates.
class ErrorWriter {
  public:
    ErrorWriter(char* area, std::size_t capacity) : area_(area), capacity_(capacity) {}
    void write(std::string_view piece) noexcept;
    std::size_t written() const { return written_; }
    bool truncated() const { return truncated_; }

  private:
    char* area_;
    std::size_t capacity_;
    std::size_t written_ = 0;
    bool truncated_ = false;
};

// One stream's first error: filled at most once, never cleared, without allocation, so that a
// real-time thread can fill it.
class ErrorSlot {
  public:
    // Writes `message` (at most 512 bytes, cut at a character boundary) unless the slot is
    // taken. Real-time safe.
    bool fill(std::string_view message) noexcept;
    // The text once its writer has finished it.
    std::optional<std::string> read() const;

  private:
    std::array<char, kErrorSlotBytes> text_{};
    std::atomic<std::uint32_t> state_{0};  // 0 empty, 1 being written, 2 written
    std::atomic<std::uint32_t> length_{0};
};

enum class FailedStream : std::uint32_t { none = 0, capture = 1, output = 2 };

// Everything the real-time callbacks share with the engine's other threads: atomics, the two
// error slots and the Test Mode ring. Built whole before any other thread sees it.
struct Shared {
    std::shared_ptr<monitor::Monitor> monitor = std::make_shared<monitor::Monitor>();
    std::atomic<std::uint64_t> incoming_generation{0};
    std::atomic<std::uint64_t> echo_generation{0};
    std::atomic<std::uint64_t> input_overruns{0};
    std::atomic<std::uint64_t> output_underruns{0};
    std::atomic<std::uint64_t> output_overruns{0};
    std::atomic<std::uint64_t> hops{0};
    std::atomic<std::uint64_t> hop_time_sum_ns{0};
    std::atomic<std::uint64_t> longest_hop_ns{0};
    std::atomic<std::uint64_t> deadline_misses{0};
    std::atomic<std::uint64_t> input_samples{0};
    std::atomic<std::uint64_t> input_callbacks{0};
    std::atomic<std::uint64_t> output_callbacks{0};
    std::atomic<std::uint64_t> max_input_callback{0};
    // The capture timestamp: a sequence lock (odd while written) over the total pushed into
    // the capture ring and the host time at the end of the last pushed sample.
    std::atomic<std::uint64_t> capture_sequence{0};
    std::atomic<std::uint64_t> capture_pushed_total{0};
    std::atomic<std::uint64_t> capture_end_ns{0};
    std::atomic<std::uint64_t> suspend_generation{1};
    std::atomic<std::uint64_t> options_generation{0};
    std::atomic<std::uint32_t> power_state_bits{0};
    std::atomic<std::uint32_t> output_reserve{kDefaultReserve};
    // The reserve the playback callback keeps for the buffers it is asked for (see
    // output_backlog_limits); reported as "output_reserve_ms".
    std::atomic<std::uint32_t> output_reserve_in_effect{kDefaultReserve};
    ErrorSlot capture_error;
    ErrorSlot output_error;
    std::atomic<std::uint32_t> first_failed_stream{0};
    std::atomic<float> input_peak{0.0f};
    std::atomic<float> output_peak{0.0f};
    std::atomic<float> output_meter_level{0.0f};
    // Host time of the capture buffer the levels come from: both meters follow the capture (the
    // output level is the last hop's), so when the buffers stop the levels are old news.
    std::atomic<std::uint64_t> levels_ns{0};
    std::atomic<std::uint32_t> capture_rate{0};
    std::atomic<std::uint32_t> capture_channels{0};
    std::atomic<std::uint32_t> queued{0};
    std::atomic<float> input_mean_square{0.0f};
    std::atomic<float> output_mean_square{0.0f};
    std::atomic<std::uint32_t> output_rate{kOutputRate};
    std::atomic<std::uint32_t> output_channels{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> failed{false};
    std::atomic<bool> suspended{false};
};

// The engine's options behind the configuration mutex, shared with the worker.
struct ConfigCell {
    std::mutex mutex;
    options::ProcessingOptions options;
};

// The worker's published figures and the engine's first error (outside the real-time threads).
struct WorkerReport {
    std::string model_name;
    std::string active_profile;
    // What the worker was given when it asked for its scheduling class (statistics
    // "worker_priority"); empty where the host has no classes.
    std::string worker_priority;
    std::optional<std::string> error;
    std::uint64_t profile_switches = 0;
    std::uint64_t neural_inference_calls = 0;
    std::uint64_t bypass_hops = 0;
    std::uint64_t algorithmic_delay_samples = 0;
    float processing_load = 0.0f;
    bool performance_transitioning = false;
    std::optional<double> erle_db;
    std::optional<double> residual_likelihood;
    std::optional<std::uint32_t> estimated_delay_ms;
    std::uint64_t reset_count = 0;
    std::uint64_t valid_hops = 0;
    std::uint64_t missing_hops = 0;
    bool engaged = false;
    bool reference_valid = false;
    bool reference_active = false;
    double reference_delta_ms = 0.0;
    std::uint64_t reference_underruns = 0;
    std::uint64_t reference_overruns = 0;
    std::uint64_t reference_epoch = 0;
    bool lag_diagnostics_enabled = false;
    std::optional<std::int32_t> reference_lag_ms;
    std::optional<float> reference_correlation;
};

struct ReportCell {
    std::mutex mutex;
    WorkerReport report;
};

// The engine's recorder of faults met outside the real-time callbacks: Test Mode off, the
// first message kept (cut to 512 Unicode scalars), the failed flag set.
void record_fault(Shared& shared, ReportCell& report, std::string message);

// Bit 0 on battery, bit 1 low-power mode, bits 2-3 thermal state.
std::uint32_t power_state_bits();

// The playback backlog's limits for the buffers the host has delivered so far: the reserve holds
// at least the largest playback buffer and one hop, and a trim waits until the backlog is a
// whole capture buffer, a playback buffer and a hop above it (never less than the configured
// reserve, or 30 ms), so that one late hop or one large cycle is absorbed by the drift
// correction instead of being cut. With buffers of 480 frames or fewer these are the
// configured reserve and twice it. Sizes in samples at 48 kHz.
struct OutputBacklogLimits {
    std::size_t reserve = 0;
    std::size_t trim_above = 0;  // a backlog above this is trimmed to the reserve
};
OutputBacklogLimits output_backlog_limits(std::size_t configured_reserve,
                                          std::size_t largest_output_callback,
                                          std::size_t largest_capture_callback) noexcept;

// The capture backlog above which the worker resynchronises: 100 ms of the capture rate, or the
// wait threshold and two of the largest capture buffers when that is more (one buffer that came
// late on top of the one just delivered), within the capture ring.
std::size_t capture_resync_threshold(std::uint32_t rate, std::size_t wait_threshold,
                                     std::size_t largest_capture_callback) noexcept;

// The drift correction's view of the playback backlog. On one graph clock the backlog at the
// start of a callback swings by up to a hop with the pattern in which capture buffers, hops and
// playback buffers meet, and after priming it sits anywhere in that swing; reading faster or
// slower on every swing (or to pull that starting level onto the reserve) moves what the call
// hears back and forth by milliseconds, which turns the clean result into a different signal
// sample by sample. So the correction follows the backlog's average over a window of one
// second, against the level it settled at in the first window after priming (no higher than
// `highest_level`, so that latency a burst left behind is taken back): it starts once
// the average is more than half a hop away, keeps the rate rule of clamp(deviation / 96000,
// +-0.002), and ends when the average is back within a millisecond. Only a real difference
// between the capture clock and the playback clock keeps it busy.
class BacklogDrift {
  public:
    static constexpr double kStartAbove = 240.0;  // samples at 48 kHz: half a hop
    static constexpr double kSettledWithin = 48.0;

    // Forgets the level (at priming).
    void restart() noexcept;
    // Takes one primed callback's backlog (at its start) and length; returns the drift to read
    // with, which changes only at the end of a window of `window_frames` frames.
    double update(std::size_t queued, std::size_t frames, std::size_t highest_level,
                  std::size_t window_frames) noexcept;

  private:
    double sum_ = 0.0;
    std::size_t frames_ = 0;
    double target_ = -1.0;  // negative until the first window ends
    double drift_ = 0.0;
    bool correcting_ = false;
};

// The capture callback (one per capture stream): mixes every frame to mono, sanitises it,
// pushes it into the capture ring and publishes the capture timestamp. Real-time safe.
class CaptureCallback {
  public:
    CaptureCallback(ring::Producer<float> ring, std::shared_ptr<Shared> shared,
                    std::uint32_t channels, std::uint32_t rate);
    void operator()(const stream::InputData& data, const stream::InputInfo& info) noexcept;

  private:
    template <class T>
    void run(const T* samples, std::size_t len, const stream::InputInfo& info) noexcept;

    ring::Producer<float> ring_;
    std::shared_ptr<Shared> shared_;
    std::uint32_t channels_;
    std::uint32_t rate_;
    std::uint64_t pushed_ = 0;
};

// The playback callback of the virtual microphone: primes to the reserve, corrects drift,
// trims a too-large backlog, fades in and notes underruns. Real-time safe.
//
// The drift correction (see BacklogDrift) reads between samples with a band-limited
// interpolator, so what the call hears is what the worker made (while it rests it reads the
// samples themselves). Priming takes the two samples around the read position and the interpolator's
// look-ahead after them (kPrimeSamples in all, 0.35 ms at 48 kHz).
class RenderCallback {
  public:
    static constexpr std::size_t kPrimeSamples = 2 + resampler::SincInterpolator::kLookahead;

    RenderCallback(ring::Consumer<float> ring, std::shared_ptr<Shared> shared,
                   std::uint32_t channels, std::uint32_t rate);
    void operator()(stream::OutputData& data, const stream::OutputInfo& info) noexcept;

  private:
    ring::Consumer<float> ring_;
    std::shared_ptr<Shared> shared_;
    std::uint32_t channels_;
    std::uint32_t rate_;
    double base_step_;
    std::uint64_t last_generation_ = 0;
    double phase_ = 0.0;
    std::size_t largest_callback_ = 0;    // frames, of the callbacks before this one
    resampler::SincInterpolator reader_;  // "a", "b" and the look-ahead
    BacklogDrift drift_;
    std::size_t owed_ = 0;         // samples of the time line an underrun played as silence
    bool after_underrun_ = false;  // unprimed by an underrun (not a trim or a new generation)
    float fade_ = 0.0f;
    bool primed_ = false;
};

// A stream's error callback: records the stream layer's error in the stream's slot, marks the
// first failed stream, switches Test Mode off and sets the failed flag. Lock-free, so it may
// run on a real-time thread as well as on the listener thread.
class StreamErrorCallback {
  public:
    StreamErrorCallback(std::shared_ptr<Shared> shared, FailedStream which)
        : shared_(std::move(shared)), which_(which) {}
    void operator()(const stream::Error& error) noexcept;

  private:
    std::shared_ptr<Shared> shared_;
    FailedStream which_;
};

// The running engine. Owned by the caller of the function interface; destroying it is the
// shutdown (Test Mode off, stop, routes down, streams paused, worker joined).
struct Engine {
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    std::unique_ptr<stream::Stream> capture_stream;
    std::unique_ptr<stream::Stream> output_stream;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ConfigCell> config;
    std::shared_ptr<ReportCell> report;
    std::shared_ptr<hal::Sleeper> worker_sleeper;
    sys::Thread worker;

    // Housekeeping.
    std::optional<std::uint32_t> last_consumers;
    std::uint64_t last_housekeeping_ns = 0;
    std::optional<std::uint64_t> idle_since_ns;
    // A device format that differs from the streams', with when it was first seen: a fault only
    // once it has held for a whole tick (a device being removed loses its ports one by one).
    struct FormatSighting {
        std::uint32_t rate = 0;
        std::uint32_t channels = 0;
        std::uint64_t since_ns = 0;
    };
    std::optional<FormatSighting> capture_format_change;
    std::optional<FormatSighting> output_format_change;

    // System-audio routes: the speaker echo reference and incoming cleanup.
    playback::EchoRouteState echo;
    incoming::IncomingRouteState incoming;
};

// Starts an engine with the given options (capture, processing, virtual-microphone output).
Result<std::unique_ptr<Engine>> start(options::ProcessingOptions options);

// Applies new options to the running engine without a restart, or refuses (nothing changed)
// with the reason a new engine is needed.
Result<void> configure(Engine& engine, options::ProcessingOptions options);

// The engine's supervision, run first by every statistics call: power state, the device-format
// watch, idle suspension after 2 s without a reader of the virtual microphone (and Test Mode
// off) and resumption when one opens, and the system-audio route ticks.
void housekeeping_tick(Engine& engine);

// Resumes a suspended capture at once while Test Mode is on, and makes the next statistics
// call run the housekeeping tick.
void refresh_demand(Engine& engine);

// Opens a Test Mode subscription (null for a failed or stopping engine, or when the capture
// cannot be resumed).
std::unique_ptr<monitor::Reader> monitor_enable(Engine& engine);

// The statistics object of tv_stats (runs the housekeeping tick first).
nlohmann::json stats(Engine& engine);

// The live levels of tv_meter_levels: false (both 0.0) while suspended, failed or stopping.
// Levels from a capture buffer more than kLevelsHoldNs before `now_ns` read as silence: a
// source that stopped delivering shows no sound that is not there.
// A buffer's time is its first frame's, a cycle and the device's delay before its callback,
// and the meters are read between callbacks: one second covers the largest graph cycles (8192
// frames, 171 ms) and their delays.
inline constexpr std::uint64_t kLevelsHoldNs = 1'000'000'000;
bool meter_levels(const Shared& shared, float& input, float& output, std::uint64_t now_ns);
bool meter_levels(const Shared& shared, float& input, float& output);

}  // namespace quorvane::runtime
