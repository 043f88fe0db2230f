/*
 * Implements the engine's error slots, its fault recorder, the power-state bits, shutdown and
 * start. start checks the devices and formats, builds the Shared block and the two rings, then
 * builds both streams and pauses them at once so that no callback runs early. Next it spawns the
 * inference worker and blocks on the worker's startup result. Only after that does it run the
 * first route ticks and play the streams. Shutdown reverses this: flags first, then routes, then
 * streams paused, then the worker woken and joined.
 */
#include "runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <utility>

#include "aec_bridge.h"
#include "devices.h"
#include "dpdfnet.h"
#include "echo.h"
#include "hal/hal.h"
#include "pipeline.h"
#include "property_listener.h"
#include "resampler.h"
#include "runtime_internal.h"
#include "selectable_denoiser.h"

namespace quorvane::runtime {

namespace {

// Error texts that start returns when it refuses to build an engine.
constexpr const char* kInstallVirtualMicrophone = "Install the virtual microphone first";
constexpr const char* kUnsupportedRate = "Unsupported audio sample rate";
constexpr const char* kVirtualFormat = "Virtual microphone must use 48 kHz float PCM";
constexpr const char* kNoChannel = "Selected capture channel is unavailable";
constexpr const char* kUnsupportedFormat = "Unsupported capture PCM format";
constexpr const char* kWorkerFailed = "Inference worker failed to initialize";

}  // namespace

// --- error slots ---

void ErrorWriter::write(std::string_view piece) noexcept {
    // Once a piece has been cut, later pieces are dropped whole, so the text never resumes after a
    // gap.
    if (truncated_) {
        return;
    }
    const std::size_t room = capacity_ - written_;
    std::size_t take = std::min(room, piece.size());
    if (take < piece.size()) {
        // Backs the cut off past UTF-8 continuation bytes (10xxxxxx) so no character is split.
        // Example: 3 bytes of room and the piece "abé" (61 62 C3 A9): take starts at 3, piece[3]
        // is A9, a continuation byte, so take drops to 2. Only "ab" is copied and the writer marks
        // itself truncated.
        while (take > 0 && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80) {
            --take;
        }
    }
    std::memcpy(area_ + written_, piece.data(), take);
    written_ += take;
    if (take < piece.size()) {
        truncated_ = true;
    }
}

bool ErrorSlot::fill(std::string_view message) noexcept {
    std::uint32_t empty = 0;
    // The compare-exchange from 0 to 1 lets exactly one caller write the slot; any later or
    // concurrent caller gets false and leaves the text alone.
    if (!state_.compare_exchange_strong(empty, 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return false;
    }
    ErrorWriter writer(text_.data(), text_.size());
    writer.write(message);
    length_.store(static_cast<std::uint32_t>(writer.written()), std::memory_order_relaxed);
    // The release store of 2 comes after the text and length are written, so a reader that sees 2
    // also sees both.
    state_.store(2, std::memory_order_release);
    return true;
}

std::optional<std::string> ErrorSlot::read() const {
    // While the state is 1 the text is still being written, so it reads as absent, just like an
    // empty slot.
    if (state_.load(std::memory_order_acquire) != 2) {
        return std::nullopt;
    }
    return std::string(text_.data(), length_.load(std::memory_order_relaxed));
}

// --- faults and power ---

void record_fault(Shared& shared, ReportCell& report, std::string message) {
    // Test Mode is switched off before anything else, even when an earlier fault already holds the
    // message slot.
    shared.monitor->switch_off();
    {
        std::lock_guard lock(report.mutex);
        // Only the first fault's message is kept; later faults still set the failed flag.
        if (!report.report.error) {
            report.report.error = first_scalars(std::move(message), kErrorSlotBytes);
        }
    }
    shared.failed.store(true, std::memory_order_release);
}

std::uint32_t power_state_bits() {
    std::uint32_t bits = 0;
    if (hal::power_source() == hal::PowerSource::battery) {
        bits |= 1u;
    }
    if (hal::low_power_mode()) {
        bits |= 2u;
    }
    // The thermal state is masked to two bits. Example: on battery with thermal state 2, the
    // result is 1 | (2 << 2) = 9.
    bits |= (hal::thermal_state() & 3u) << 2;
    return bits;
}

// --- start and shutdown ---

Engine::~Engine() {
    // The stop and suspended flags are raised before the routes are dropped and the streams are
    // paused. shared is checked because it can still be unset if start failed early.
    if (shared) {
        shared->monitor->switch_off();
        shared->stop.store(true, std::memory_order_release);
        shared->suspended.store(true, std::memory_order_release);
    }
    incoming::drop_route(incoming);
    playback::drop_route(echo);
    if (capture_stream) {
        (void)capture_stream->pause();
    }
    if (output_stream) {
        (void)output_stream->pause();
    }
    // Interrupting the sleeper wakes a worker that is waiting, so it sees stop without sleeping
    // out its wait.
    if (worker_sleeper) {
        worker_sleeper->interrupt();
    }
    if (worker.joinable()) {
        worker.join();
    }
    // The streams, and the callbacks they hold, are released only after the worker has been
    // joined.
    capture_stream.reset();
    output_stream.reset();
}

std::uint64_t host_now() {
    return hal::host_time_to_nanos(hal::host_time_now());
}

// The system-audio routes: incoming cleanup first, then the speaker echo reference (refused
// while an incoming route exists).
void route_ticks(Engine& engine, const options::ProcessingOptions& options) {
    const Shared& s = *engine.shared;
    // The incoming tick runs first, so incoming_route_active below reflects this tick's result.
    incoming::incoming_tick(engine.incoming,
                            {s.incoming_generation.load(std::memory_order_acquire),
                             options.incoming_enabled, options.incoming_bundle_id});
    playback::EchoTickInputs in;
    in.now_ns = host_now();
    in.echo_generation = s.echo_generation.load(std::memory_order_acquire);
    // The echo reference is wanted only while echo is enabled and the microphone is not muted.
    in.echo_wanted = options.echo_enabled && !options.muted;
    in.capture_suspended = s.suspended.load(std::memory_order_acquire);
    in.incoming_route_active = engine.incoming.incoming_route != nullptr;
    playback::echo_reference_tick(engine.echo, in);
}

namespace {

Result<stream::StreamConfig> default_config(const stream::Device& device, bool input) {
    auto config = input ? stream::default_input_config(device)
                        : stream::default_output_config(device);
    if (!config) {
        return err(config.error().description());
    }
    return *config;
}

// Inclusive at both ends: 8000 and 192000 are accepted.
bool rate_supported(std::uint32_t rate) {
    return rate >= kMinRate && rate <= kMaxRate;
}

}  // namespace

Result<std::unique_ptr<Engine>> start(options::ProcessingOptions options) {
    // Without the virtual microphone there is nothing to output to, so start refuses before
    // opening any device.
    const auto virtual_id = devices::device_id(devices::kVirtualMicUID);
    if (!virtual_id) {
        return err(kInstallVirtualMicrophone);
    }
    // Resolves by UID, or by name when no UID is given. The options are then overwritten with what
    // was resolved, so the stored configuration names the device actually opened.
    auto input = devices::resolve_input(options.input_uid.empty() ? options.input_name
                                                                  : options.input_uid);
    if (!input) {
        return err(input.error());
    }
    options.input_uid = input->uid;
    options.input_name = input->name;

    auto capture_device = devices::cpal_device(input->id);
    if (!capture_device) {
        return err(capture_device.error());
    }
    auto output_device = devices::cpal_device(*virtual_id);
    if (!output_device) {
        return err(output_device.error());
    }
    auto capture_config = default_config(*capture_device, true);
    if (!capture_config) {
        return err(capture_config.error());
    }
    auto output_config = default_config(*output_device, false);
    if (!output_config) {
        return err(output_config.error());
    }
    if (!rate_supported(capture_config->sample_rate) ||
        !rate_supported(output_config->sample_rate)) {
        return err(kUnsupportedRate);
    }
    // The output must be exactly 48 kHz f32; the playback callback and the output ring are sized
    // for that rate.
    if (output_config->sample_rate != kOutputRate ||
        output_config->sample_format != stream::SampleFormat::f32) {
        return err(kVirtualFormat);
    }
    if (capture_config->channels == 0 || output_config->channels == 0) {
        return err(kNoChannel);
    }

    const auto consumers = devices::consumer_count(devices::kVirtualMicName);
    // The engine starts suspended only when the reader count is known and zero; an unknown count
    // counts as demand.
    const bool idle = consumers.has_value() && *consumers == 0;

    auto engine = std::make_unique<Engine>();
    auto shared = std::make_shared<Shared>();
    shared->power_state_bits.store(power_state_bits(), std::memory_order_relaxed);
    shared->output_reserve.store(options.voice_isolation_enabled ? kIsolationReserve
                                                                 : kDefaultReserve,
                                 std::memory_order_relaxed);
    shared->output_reserve_in_effect.store(shared->output_reserve.load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    shared->enabled.store(options.enabled, std::memory_order_relaxed);
    shared->suspended.store(idle, std::memory_order_release);
    shared->capture_rate.store(capture_config->sample_rate, std::memory_order_relaxed);
    shared->capture_channels.store(capture_config->channels, std::memory_order_relaxed);
    shared->output_channels.store(output_config->channels, std::memory_order_relaxed);
    engine->shared = shared;

    // The capture ring holds 200 ms of mono samples at the capture rate, for example 44100 / 5 =
    // 8820.
    auto [capture_producer, capture_consumer] =
        ring::make<float>(capture_config->sample_rate / 5);
    auto [output_producer, output_consumer] = ring::make<float>(kOutputRingSamples);

    // Integer and float formats pass; any other capture format is refused before a stream is
    // built.
    switch (capture_config->sample_format) {
        case stream::SampleFormat::i16:
        case stream::SampleFormat::i32:
        case stream::SampleFormat::f32:
            break;
        case stream::SampleFormat::other:
            return err(kUnsupportedFormat);
    }
    stream::StreamConfig capture_stream_config = *capture_config;
    auto capture_stream = stream::build_input_stream(
        *capture_device, capture_stream_config,
        CaptureCallback(std::move(capture_producer), shared, capture_config->channels,
                        capture_config->sample_rate),
        StreamErrorCallback(shared, FailedStream::capture));
    if (!capture_stream) {
        return err(capture_stream.error().description());
    }
    engine->capture_stream = std::move(capture_stream).value();
    // Pausing right after the build keeps the callbacks quiet until the worker has reported its
    // startup.
    if (auto paused = engine->capture_stream->pause(); !paused) {
        return err(paused.error().description());
    }

    stream::StreamConfig output_stream_config{output_config->channels, kOutputRate,
                                              stream::SampleFormat::f32};
    auto output_stream = stream::build_output_stream(
        *output_device, output_stream_config,
        RenderCallback(std::move(output_consumer), shared, output_config->channels, kOutputRate),
        StreamErrorCallback(shared, FailedStream::output));
    if (!output_stream) {
        return err(output_stream.error().description());
    }
    engine->output_stream = std::move(output_stream).value();
    if (auto paused = engine->output_stream->pause(); !paused) {
        return err(paused.error().description());
    }

    engine->config = std::make_shared<ConfigCell>();
    engine->config->options = std::move(options);
    engine->report = std::make_shared<ReportCell>();
    engine->worker_sleeper = hal::make_sleeper();

    WorkerInputs inputs{std::move(capture_consumer), std::move(output_producer), shared,
                        engine->config, engine->report, engine->worker_sleeper, {}};
    // The future is taken before inputs is moved into the thread, because the worker fulfils this
    // promise.
    auto startup = inputs.startup.get_future();
    auto spawned = sys::Thread::spawn(
        kWorkerThreadName, kWorkerStackBytes,
        [inputs = std::make_shared<WorkerInputs>(std::move(inputs))]() mutable {
            inference_worker_main(std::move(*inputs));
        });
    if (!spawned) {
        return err(spawned.error());
    }
    engine->worker = std::move(spawned).value();

    engine->last_consumers = consumers;
    engine->last_housekeeping_ns = host_now();

    std::optional<std::string> failure;
    try {
        failure = startup.get();
    } catch (const std::future_error&) {
        failure = kWorkerFailed;
    }
    if (failure) {
        return err(*failure);  // the engine's destructor joins the worker
    }
    {
        // The options are copied under the mutex so the lock is not held while the route ticks
        // run.
        options::ProcessingOptions copy;
        {
            std::lock_guard lock(engine->config->mutex);
            copy = engine->config->options;
        }
        route_ticks(*engine, copy);
    }

    // An idle engine leaves capture paused until a reader appears; the output stream plays in both
    // cases.
    if (!idle) {
        if (auto played = engine->capture_stream->play(); !played) {
            return err(played.error().description());
        }
    }
    if (auto played = engine->output_stream->play(); !played) {
        return err(played.error().description());
    }
    return engine;
}

}  // namespace quorvane::runtime
