/*
 * Plays the engine's processed audio on the current default physical output for Test Mode, and
 * checks that the output stays the one it started on. start probes the output and opens an engine
 * reader. settleAndStart waits until successive probes read the same, opens a playback stream and
 * judges the result, retrying at most kMaxRetries times within a 2.5-second budget. The stream
 * callback pulls mono samples through renderTestMode into every channel. poll later judges again
 * and leaves the output alone, restarts through settleAndStart, or stops; failures travel as
 * MonitorError up to start or poll, which stop everything and keep the message unless the request
 * was cancelled.
 */
#include "AudioMonitor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "DiagnosticsFiles.h"
#include "hal/clock.h"
#include "hal/hal.h"
#include "stream/stream.h"

namespace hal = quorvane::hal;
namespace stream = quorvane::stream;

namespace {

// User-facing texts, carried by MonitorError and returned from start or kept in error_ by poll.
const std::string kConnectOutput = "Connect a physical audio output to hear Test Mode.";
const std::string kSelectPhysical =
    "Select headphones or a physical speaker as your audio output before using Test Mode.";
const std::string kCannotReadFormat = "Could not read the selected audio output format.";
const std::string kCannotPlay = "The selected output cannot play Test Mode audio.";
const std::string kNoChannels = "The selected output has no playback channels.";
const std::string kNoReader = "Could not prepare processed audio playback.";
const std::string kCannotOpen = "Could not open the current physical output for Test Mode.";
const std::string kOutputChanged =
    "Audio output changed. Check your headphones, then turn Test Mode off and on.";
const std::string kStillChanging =
    "Audio output is still changing. Turn Test Mode off and on after your headphones connect.";

// Names and UIDs of outputs that loop audio back instead of playing it.
constexpr const char* kLoopbackWords[] = {"opentavik", "open tavik", "quorvane", "velmorine",
                                          "blackhole", "parrot",     "loopback"};

constexpr double kStartupBudgetSeconds = 2.5;
constexpr int kMaxRetries = 2;
constexpr int kSettleComparisons = 6;
// A short wait is 6 slices of 10 ms, about 60 ms, with a cancel check before each slice.
constexpr int kShortWaitSlices = 6;
constexpr std::uint64_t kSliceNanoseconds = 10'000'000;
// Upper bound on the stream configuration size that probeOutput will read.
constexpr std::uint32_t kMaxConfigurationBytes = 1'048'575;

// A failure of this player: the user-facing text.
struct MonitorError {
    std::string message;
};

// Returns nothing on any read error, so callers choose between skipping the part (identity) and
// failing (UID).
std::optional<std::string> readText(hal::ObjectID object, std::uint32_t selector) {
    std::string text;
    if (hal::read_string(object, hal::global(selector), &text) != hal::kNoError) {
        return std::nullopt;
    }
    return text;
}

// Picks the default output and rejects it when it is missing, dead, of unreadable transport,
// aggregate or virtual, or when its name or UID names a loopback. Example: name "Studio Loopback"
// and UID "X1" give the identity "studio loopback x1", which contains "loopback" and is rejected.
hal::ObjectID chooseOutputDevice() {
    std::uint32_t device = 0;
    if (hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &device) !=
            hal::kNoError ||
        device == 0) {
        throw MonitorError{kConnectOutput};
    }
    std::uint32_t alive = 0;
    if (hal::read_u32(device, hal::global(hal::kDeviceIsAlive), &alive) != hal::kNoError ||
        alive == 0) {
        throw MonitorError{kConnectOutput};
    }
    std::uint32_t transport = 0;
    if (hal::read_u32(device, hal::global(hal::kTransportType), &transport) != hal::kNoError) {
        throw MonitorError{kConnectOutput};
    }
    std::string identity;
    for (const auto& part : {readText(device, hal::kName), readText(device, hal::kDeviceUID)}) {
        if (part) {
            identity += (identity.empty() ? "" : " ") + *part;
        }
    }
    // Going through unsigned char keeps bytes above 127 valid for tolower.
    std::transform(identity.begin(), identity.end(), identity.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (transport == hal::kTransportAggregate || transport == hal::kTransportVirtual) {
        throw MonitorError{kSelectPhysical};
    }
    for (const char* word : kLoopbackWords) {
        if (identity.find(word) != std::string::npos) {
            throw MonitorError{kSelectPhysical};
        }
    }
    return device;
}

}  // namespace

// The sample buffer is sized once, for the largest frame count, so rendering never allocates.
MonitorRenderState::MonitorRenderState(EngineCalls& engine, Reader* reader_)
    : calls(engine), reader(reader_), samples(kMaxFrames, 0.0f) {}

// Runs when the last shared owner lets go, which may be a stream callback's copy rather than the
// monitor.
MonitorRenderState::~MonitorRenderState() {
    calls.monitorDisable(reader);
}

// Zeroes every buffer first, so a rejected frame count or a buffer that is too small plays
// silence. Otherwise it reads `frames` mono samples, scales them by kGain and writes each into
// every channel. Example: 256 stereo frames need 256 × 2 × 4 = 2048 bytes.
void renderTestMode(MonitorRenderState& state, std::uint32_t frames,
                    hal::AudioBufferList* buffers) {
    if (buffers == nullptr) {
        return;
    }
    for (std::uint32_t b = 0; b < buffers->count; ++b) {
        auto& buffer = buffers->buffers[b];
        if (buffer.data != nullptr) {
            std::memset(buffer.data, 0, buffer.byte_size);
        }
    }
    if (frames < 1 || frames > MonitorRenderState::kMaxFrames) {
        return;
    }
    state.calls.monitorRead(state.reader, state.samples.data(), frames);
    for (std::uint32_t b = 0; b < buffers->count; ++b) {
        auto& buffer = buffers->buffers[b];
        // 64-bit product, so a large frame or channel count cannot wrap.
        const std::uint64_t needed = std::uint64_t{frames} * buffer.channels * sizeof(float);
        if (buffer.data == nullptr || buffer.channels == 0 || buffer.byte_size < needed) {
            continue;
        }
        auto* out = static_cast<float*>(buffer.data);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float sample = state.samples[i] * MonitorRenderState::kGain;
            for (std::uint32_t c = 0; c < buffer.channels; ++c) {
                // Interleaved layout: frame 3, channel 1 of a stereo buffer lands at index 7.
                out[std::size_t{i} * buffer.channels + c] = sample;
            }
        }
    }
}

// The player graph: a playback stream of the platform's stream layer bound to one device,
// pulling 48 kHz float through renderTestMode (converted to the device's rate by the stream).
struct AudioMonitor::Graph {
    hal::ObjectID device = 0;
    std::unique_ptr<stream::Stream> stream;
    // The error callback holds its own copy of this flag, so setting it stays valid however the
    // graph and the stream are released.
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);

    // The device the graph is bound to while it exists and is alive; 0 otherwise.
    hal::ObjectID boundDevice() const {
        // A dead or unreadable device counts as 0, which judge reads as "unit missing".
        std::uint32_t alive = 0;
        if (!stream ||
            hal::read_u32(device, hal::global(hal::kDeviceIsAlive), &alive) != hal::kNoError ||
            alive == 0) {
            return 0;
        }
        return device;
    }
    // Started, not stopped, its device not lost and running its cycles.
    bool running() const {
        std::uint32_t runs = 0;
        // Requires the stream to be playing, no stream error, and the device to report that it is
        // running.
        return stream && stream->is_playing() && !lost->load() &&
               hal::read_u32(device, hal::global(hal::kDeviceIsRunning), &runs) == hal::kNoError &&
               runs != 0;
    }
};

AudioMonitor::AudioMonitor(EngineCalls& engine, Diagnostics diagnostics)
    : calls_(engine), diagnosticsSettings_(std::move(diagnostics)) {}

AudioMonitor::~AudioMonitor() {
    stop();
}

bool AudioMonitor::playing() const {
    return playback_ && playback_->running();
}

// False when no request is held.
bool AudioMonitor::cancelled() const {
    return request_ && request_->isCancelled();
}

double AudioMonitor::uptime() const {
    return static_cast<double>(hal::host_time_now()) / 1e9;
}

// Uses sleeper_, which exists only while start or poll runs, and returns early on cancel.
void AudioMonitor::shortWait() {
    for (int slice = 0; slice < kShortWaitSlices; ++slice) {
        if (cancelled()) {
            return;
        }
        sleeper_->sleep_for(kSliceNanoseconds);
    }
}

// Reads the UID, the nominal rate and the total output channels; each failure throws its
// user-facing message. The configuration is fetched in two steps, size first.
MonitorOutputSnapshot AudioMonitor::probeOutput() const {
    MonitorOutputSnapshot snapshot;
    snapshot.device = chooseOutputDevice();
    auto uid = readText(snapshot.device, hal::kDeviceUID);
    if (!uid) {
        throw MonitorError{kCannotReadFormat};
    }
    snapshot.uid = std::move(*uid);
    if (hal::read_f64(snapshot.device, hal::global(hal::kNominalSampleRate),
                      &snapshot.sampleRate) != hal::kNoError ||
        !(snapshot.sampleRate > 0)) {
        throw MonitorError{kCannotReadFormat};
    }
    const hal::PropertyAddress layout{hal::kStreamConfiguration, hal::kScopeOutput,
                                      hal::kElementMain};
    std::uint32_t size = 0;
    if (hal::get_property_data_size(snapshot.device, layout, 0, nullptr, &size) != hal::kNoError ||
        size == 0 || size > kMaxConfigurationBytes) {
        throw MonitorError{kCannotPlay};
    }
    std::vector<std::uint8_t> bytes(size, 0);
    if (hal::get_property_data(snapshot.device, layout, 0, nullptr, &size, bytes.data()) !=
        hal::kNoError) {
        throw MonitorError{kCannotReadFormat};
    }
    // A count at offset 0, then 16-byte buffer records from offset 8 (channels first).
    std::uint32_t count = 0;
    // The read may report fewer bytes than requested; only those filled are parsed.
    const std::size_t filled = std::min<std::size_t>(size, bytes.size());
    if (filled >= sizeof count) {
        std::memcpy(&count, bytes.data(), sizeof count);
    }
    std::uint64_t channels = 0;
    // Sums channels over the buffers, stopping at a record that would run past the filled bytes;
    // two stereo buffers give 4.
    for (std::uint32_t b = 0; b < count; ++b) {
        const std::size_t at = 8 + std::size_t{b} * sizeof(hal::AudioBuffer);
        if (at + sizeof(std::uint32_t) > filled) {
            break;
        }
        std::uint32_t c = 0;
        std::memcpy(&c, bytes.data() + at, sizeof c);
        channels += c;
    }
    if (channels == 0) {
        throw MonitorError{kNoChannels};
    }
    // Clamped so an oversized sum cannot wrap in 32 bits.
    snapshot.channels = static_cast<std::uint32_t>(std::min<std::uint64_t>(channels, UINT32_MAX));
    return snapshot;
}

std::uint32_t AudioMonitor::unitDevice() const {
    return playback_ ? playback_->boundDevice() : 0;
}

// Compares a fresh probe with the prepared snapshot and the stream's bound device. A UID change
// fails at once. A new device object for the same UID is retried when the unit is gone or bound to
// either object, and fails when the unit is bound elsewhere. A format change or stopped playback
// is retried.
AudioMonitor::Judgement AudioMonitor::judge(const MonitorOutputSnapshot& now, bool running) {
    const MonitorOutputSnapshot& expected = startup_->prepared;
    const std::uint32_t unit = unitDevice();
    // Retries within budget and count, else fails with the same reason. Example: start at uptime
    // 100 sets the deadline at 102.5, so a third retry-worthy judgement, or any after 102.5,
    // fails.
    auto retryRule = [&](const char* reason) {
        if (uptime() <= startup_->deadline && startup_->retries < kMaxRetries) {
            ++startup_->retries;
            return Judgement{Outcome::retry, reason};
        }
        return Judgement{Outcome::fail, reason};
    };
    if (expected.uid.empty() || now.uid != expected.uid) {
        return {Outcome::fail, "default_device_changed"};
    }
    if (now.device != expected.device &&
        (unit == 0 || unit == expected.device || unit == now.device)) {
        return retryRule("output_object_changed");
    }
    // Same device object, but the stream has lost its binding.
    if (now.device == expected.device && unit == 0) {
        return retryRule("unit_device_missing");
    }
    if (unit != now.device) {
        return {Outcome::fail, "unit_device_changed"};
    }
    if (now.sampleRate != expected.sampleRate || now.channels != expected.channels) {
        return retryRule("output_format_changed");
    }
    if (running) {
        return {Outcome::healthy, nullptr};
    }
    return retryRule("playback_stopped");
}

// Returns nothing on success or cancellation, otherwise the message. Any previous session is
// stopped first.
std::optional<std::string> AudioMonitor::start(const std::shared_ptr<MonitorStartRequest>& request,
                                               const OpenReader& openReader) {
    stop();
    error_.reset();
    if (request->isCancelled()) {
        return std::nullopt;
    }
    sleeper_ = hal::make_sleeper();
    struct EndOfStart {
        AudioMonitor* monitor;
        ~EndOfStart() { monitor->sleeper_.reset(); }
    } end{this};
    try {
        const MonitorOutputSnapshot probe = probeOutput();
        record("before_capture_wake", &probe);
        // Opening the reader may wake capture and disturb the output. The second probe records
        // that, while settling still compares against the first probe's UID.
        Reader* reader = openReader();
        if (reader == nullptr) {
            if (request->isCancelled()) {
                return std::nullopt;
            }
            throw MonitorError{kNoReader};
        }
        // These must be set before settleAndStart: judge reads startup_, and cancelled reads
        // request_.
        renderState_ = std::make_shared<MonitorRenderState>(calls_, reader);
        request_ = request;
        outputDevice_ = probe.device;
        // Starts the 2.5-second budget with no retries used.
        startup_ = Startup{probe, uptime() + kStartupBudgetSeconds, 0};
        const MonitorOutputSnapshot woken = probeOutput();
        record("after_capture_wake", &woken);
        settleAndStart(probe);
        return std::nullopt;
    } catch (const MonitorError& failure) {
        // Recorded before stop, so the entry still shows the playback and unit state at the
        // failure.
        record("startup_error", nullptr, &failure.message);
        stop();
        if (request->isCancelled()) {
            return std::nullopt;
        }
        error_ = failure.message;
        return error_;
    }
}

// Each pass settles, opens and judges; it returns when the output is healthy or the request is
// cancelled, and throws when judge says fail.
void AudioMonitor::settleAndStart(const MonitorOutputSnapshot& expected) {
    if (cancelled()) {
        stop();
        return;
    }
    for (;;) {
        // Settle: the output must read the same twice in a row, a short wait apart.
        MonitorOutputSnapshot current = probeOutput();
        // Counts only differing readings. Example: A, B, B settles on B after one difference; a
        // sixth difference throws.
        int comparisonsLeft = kSettleComparisons;
        for (;;) {
            static const std::string kDeviceChanged = "default_device_changed";
            if (current.uid.empty() || current.uid != expected.uid) {
                record("settle_failed", &current, &kDeviceChanged);
                throw MonitorError{kOutputChanged};
            }
            if (cancelled()) {
                break;
            }
            shortWait();
            MonitorOutputSnapshot next = probeOutput();
            if (next.uid.empty() || next.uid != expected.uid) {
                record("settle_failed", &next, &kDeviceChanged);
                throw MonitorError{kOutputChanged};
            }
            if (next == current) {
                break;
            }
            record("format_settling", &next);
            if (--comparisonsLeft == 0) {
                throw MonitorError{kStillChanging};
            }
            current = next;
        }
        const MonitorOutputSnapshot stable = current;
        if (cancelled()) {
            stop();
            return;
        }
        // The old stream is released before a new one opens, so only one plays.
        tearDownPlayback();
        std::optional<std::string> openFailure;
        try {
            openPlayback(stable);
        } catch (const MonitorError& failure) {
            openFailure = failure.message;
        }
        if (openFailure) {
            const MonitorOutputSnapshot now = probeOutput();
            // With running false, a matching output still ends in a "playback_stopped" retry, so
            // an open failure is retried only within budget; otherwise its own message is thrown.
            const Judgement judgement = judge(now, false);
            record("playback_start_error", &now, &*openFailure);
            if (judgement.outcome != Outcome::retry) {
                throw MonitorError{*openFailure};
            }
            const std::string reason = judgement.reason;
            record("startup_retry", &now, &reason);
            if (cancelled()) {
                stop();
                return;
            }
            continue;
        }
        // Later judgements compare against the format actually opened, not the one start probed.
        startup_->prepared = stable;
        if (cancelled()) {
            stop();
            return;
        }
        // Gives the new stream about 60 ms to begin its cycles before running is judged.
        shortWait();
        if (cancelled()) {
            stop();
            return;
        }
        const MonitorOutputSnapshot now = probeOutput();
        const Judgement judgement = judge(now, playback_ && playback_->running());
        if (judgement.outcome == Outcome::healthy) {
            record("ready", &now);
            return;
        }
        const std::string reason = judgement.reason;
        if (judgement.outcome == Outcome::fail) {
            record("startup_failed", &now, &reason);
            throw MonitorError{kOutputChanged};
        }
        record("startup_retry", &now, &reason);
        if (cancelled()) {
            stop();
            return;
        }
    }
}

// Builds a 48 kHz float stream on the device with at most two channels; the stream converts to the
// device's rate.
void AudioMonitor::openPlayback(const MonitorOutputSnapshot& snapshot) {
    auto graph = std::make_unique<Graph>();
    // Binding the output to the device: it must still be there.
    std::uint32_t alive = 0;
    if (hal::read_u32(snapshot.device, hal::global(hal::kDeviceIsAlive), &alive) != hal::kNoError ||
        alive == 0) {
        throw MonitorError{kCannotOpen};
    }
    graph->device = snapshot.device;
    auto hardware = stream::default_output_config(stream::Device{snapshot.device, true});
    if (!hardware || hardware->channels == 0 || hardware->sample_rate == 0) {
        throw MonitorError{kCannotPlay};
    }
    // 48 kHz float, two channels where the device has them.
    stream::StreamConfig render;
    render.channels = std::min<std::uint32_t>(2, hardware->channels);
    render.sample_rate = 48000;
    render.sample_format = stream::SampleFormat::f32;
    // The callback captures its own render state and channel count, not the monitor.
    auto state = renderState_;
    auto lost = graph->lost;
    const std::uint32_t channels = render.channels;
    auto built = stream::build_output_stream(
        stream::Device{snapshot.device, true}, render,
        [state, channels](stream::OutputData& data, const stream::OutputInfo&) {
            hal::AudioBufferList list;
            list.count = 1;
            list.buffers[0].channels = channels;
            list.buffers[0].byte_size = static_cast<std::uint32_t>(data.len * sizeof(float));
            list.buffers[0].data = data.data;
            // The interleaved length divided by channels gives frames: 960 floats in stereo are
            // 480 frames.
            renderTestMode(*state, static_cast<std::uint32_t>(data.len / channels), &list);
        },
        [lost](const stream::Error&) { lost->store(true); });
    if (!built) {
        throw MonitorError{kCannotOpen};
    }
    graph->stream = std::move(built).value();
    // Stored before play, so after a play failure the stream is still held and the next
    // tearDownPlayback releases it.
    playback_ = std::move(graph);
    outputDevice_ = snapshot.device;
    if (auto started = playback_->stream->play(); !started) {
        throw MonitorError{started.error().description()};
    }
    record("playback_started", &snapshot);
}

// Does nothing unless a session is fully set up.
void AudioMonitor::poll() {
    if (!playback_ || !renderState_ || !request_ || !startup_) {
        return;
    }
    // Kept because stop clears request_, yet cancellation must still be checked afterwards.
    const auto request = request_;
    sleeper_ = hal::make_sleeper();
    struct EndOfPoll {
        AudioMonitor* monitor;
        ~EndOfPoll() { monitor->sleeper_.reset(); }
    } end{this};
    try {
        const MonitorOutputSnapshot now = probeOutput();
        const Judgement judgement = judge(now, playback_->running());
        if (judgement.outcome == Outcome::healthy) {
            return;
        }
        const std::string reason = judgement.reason;
        if (judgement.outcome == Outcome::retry) {
            record("poll_retry", &now, &reason);
            // A retry settles again against the prepared snapshot, using the same budget and retry
            // count as start.
            settleAndStart(startup_->prepared);
            return;
        }
        record("poll_failed", &now, &reason);
        throw MonitorError{kOutputChanged};
    } catch (const MonitorError& failure) {
        record("poll_error", nullptr, &failure.message);
        stop();
        // A cancelled session stops without an error.
        if (!request->isCancelled()) {
            error_ = failure.message;
        }
    }
}

// Pauses before releasing; the pause result is ignored.
void AudioMonitor::tearDownPlayback() {
    if (playback_ && playback_->stream) {
        (void)playback_->stream->pause();
    }
    playback_.reset();  // the stream goes, and with it its hold on the render state
}

void AudioMonitor::stop() {
    // Holds the render state until the other members are cleared, so its destructor's
    // monitorDisable runs last.
    auto keep = renderState_;
    tearDownPlayback();
    renderState_.reset();
    request_.reset();
    startup_.reset();
    outputDevice_ = 0;
    keep.reset();  // may end the engine's subscription
}

void AudioMonitor::record(const char* stage, const MonitorOutputSnapshot* measurement,
                          const std::string* reason) {
    // The settings callback, when given, overrides diagnosticsRequested.
    const bool enabled =
        diagnosticsSettings_.enabled ? diagnosticsSettings_.enabled() : diagnosticsRequested();
    if (!enabled) {
        return;
    }
    nlohmann::json event = {
        {"stage", stage},
        {"uptime", uptime()},
        {"playback_running", playback_ && playback_->running()},
        {"expected_device", outputDevice_},
        {"retry_count", startup_ ? startup_->retries : 0},
    };
    if (reason != nullptr) {
        event["reason"] = *reason;
    }
    if (const std::uint32_t unit = unitDevice(); playback_ && unit != 0) {
        event["unit_device"] = unit;
    }
    if (measurement != nullptr) {
        event["default_device"] = measurement->device;
        event["output_uid"] = measurement->uid;
        event["sample_rate"] = measurement->sampleRate;
        event["channels"] = measurement->channels;
    }
    // Stored as dumped text; a dump failure drops only this entry.
    try {
        diagnostics_.push_back(
            event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (...) {
        return;
    }
    // Keeps only the newest kDiagnosticsKept entries.
    if (diagnostics_.size() > kDiagnosticsKept) {
        diagnostics_.erase(diagnostics_.begin(),
                           diagnostics_.end() - static_cast<std::ptrdiff_t>(kDiagnosticsKept));
    }
    // Joins the stored texts into one JSON array instead of parsing them again.
    std::string array = "[";
    for (std::size_t i = 0; i < diagnostics_.size(); ++i) {
        array += (i == 0 ? "" : ",") + diagnostics_[i];
    }
    array += "]";
    const QString directory = diagnosticsSettings_.directory.isEmpty()
                                  ? defaultDiagnosticsDirectory()
                                  : diagnosticsSettings_.directory;
    writeDiagnosticsFile(directory, QString::fromLatin1(kDiagnosticsFileName), array);
}
