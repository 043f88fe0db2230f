/*
 * Captures what every process except this one plays on the default output device, through an
 * exclusive process tap wrapped in a private aggregate device, and passes each buffer to the
 * owner's callback as mono samples stamped with the host time at its end. tv_playback_tap_create
 * runs build, which reads the output's UID and name, rejects virtual or aggregate outputs,
 * excludes this process, checks the tap's format and creates the aggregate. tv_playback_tap_start
 * registers and starts the I/O proc on that aggregate. The I/O proc writes atomics that the error
 * and metrics queries read from other threads. tv_playback_tap_destroy undoes whichever steps
 * succeeded, keyed on nonzero ids and the started flag.
 */
#include "playback_tap.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf.h"
#include "hal/hal.h"
#include "route_text.h"
#include "tap_aggregate.h"

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;
using quorvane::native::copy_message;
using quorvane::native::create_tap_aggregate;

namespace {

// Bounds the I/O proc's stack buffer; a longer buffer is not processed and sets
// TV_PLAYBACK_TAP_ERR_OVERSIZED instead.
constexpr std::uint32_t kMaxFrames = 4096;
// Requested after the aggregate exists; build ignores the status of that request, so the device
// may run at another size.
constexpr std::uint32_t kAggregateBufferFrames = 256;
// Includes the terminating NUL, so a name keeps at most 255 bytes.
constexpr std::size_t kNameBytes = 256;
constexpr const char* kTapName = "Open Tavik speaker echo reference";
constexpr const char* kAggregateName = "Open Tavik private echo reference";
// Outputs whose UID is in this list are refused in build, as they cannot be tapped as physical
// speakers.
constexpr std::string_view kVirtualMicUIDs[] = {"OpenTavik2ch_UID", "OpenTavik2ch_2_UID"};

}  // namespace

// Fields the I/O proc writes and the metrics read are relaxed atomics: the record may mix two
// consecutive buffers, but no read tears.
struct PlaybackTapHandle {
    // The ids stay 0 for any step build did not reach, and destroy skips those steps.
    std::uint32_t output_device_id = 0;
    std::uint32_t tap_id = 0;
    std::uint32_t aggregate_device_id = 0;
    std::uint32_t excluded_process_id = 0;
    std::uint32_t excluded_pid = 0;
    hal::IOProcID io_proc_id = 0;
    hal::StreamDescription format{};
    PlaybackTapCallback callback = nullptr;
    void* context = nullptr;
    // Set only after device_start succeeds, so destroy stops only a device that is running.
    bool started = false;
    // Stays empty when the output's name cannot be read.
    char name[kNameBytes] = {};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> nonzero_samples{0};
    std::atomic<std::uint64_t> raw_samples{0};
    std::atomic<std::uint64_t> raw_nonzero_samples{0};
    std::atomic<std::uint64_t> last_end_ns{0};
    std::atomic<std::uint64_t> last_arrival_ns{0};
    std::atomic<std::int64_t> timestamp_age_ns{0};
    std::atomic<float> peak{0.0f};
    std::atomic<float> rms{0.0f};
    std::atomic<float> raw_peak{0.0f};
    std::atomic<float> raw_rms{0.0f};
    std::atomic<std::uint32_t> frames{0};
    std::atomic<std::uint32_t> channels{0};
    // Stored with release by the I/O proc and loaded with acquire by tv_playback_tap_error.
    std::atomic<std::int32_t> status{0};
};

namespace {

// The message carries either a platform status or one of the TV_PLAYBACK_TAP_ERR codes returned by
// build.
std::string unavailable_message(std::int32_t code) {
    return "Speaker echo cancellation unavailable (" + std::to_string(code) +
           "). Allow Open Tavik in System Settings > Privacy & Security > Screen & System Audio "
           "Recording, and select physical speakers as the system output.";
}

// Returns a minus b as a signed value, clamped to the int64 range. For example, a = 5 and b = 10
// give -5, and a = 2^64 - 1 with b = 0 gives INT64_MAX.
std::int64_t saturated_difference(std::uint64_t a, std::uint64_t b) {
    if (a >= b) {
        const std::uint64_t d = a - b;
        return d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(d);
    }
    const std::uint64_t d = b - a;
    return d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::min()
               : -static_cast<std::int64_t>(d);
}

// Checks only the sample type and rate; channel count is not checked, and the I/O proc reads each
// buffer as interleaved 4-byte floats.
bool format_usable(const hal::StreamDescription& f) {
    return f.format_id == hal::kFormatLinearPCM && (f.format_flags & hal::kFormatFlagIsFloat) &&
           f.bits_per_channel == 32 && f.sample_rate >= 8000.0 && f.sample_rate <= 192000.0;
}

hal::Status playback_tap_ioproc(hal::ObjectID, const hal::TimeStamp*,
                                const hal::AudioBufferList* input, const hal::TimeStamp* input_time,
                                hal::AudioBufferList*, const hal::TimeStamp*, void* client_data) {
    auto* h = static_cast<PlaybackTapHandle*>(client_data);
    // Returning no error for these cases keeps the device running without recording a fault.
    if (h == nullptr || input == nullptr || input->count == 0 || h->callback == nullptr) {
        return hal::kNoError;
    }
    // The host time is needed to stamp the buffer's end; without it the buffer is dropped and the
    // status records the fault.
    if (input_time == nullptr || !(input_time->flags & hal::kTimeStampHostTimeValid)) {
        h->status.store(TV_PLAYBACK_TAP_ERR_TIMESTAMP, std::memory_order_release);
        return hal::kNoError;
    }
    const hal::AudioBuffer* buffers = input->buffers;
    // Starts at the maximum so the minimum over buffers gives the shortest one. For example, 4096
    // bytes with 2 channels of 4-byte floats gives 512 frames.
    std::uint32_t frames = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t channels = 0;
    bool any = false;
    for (std::uint32_t b = 0; b < input->count; ++b) {
        const auto& buffer = buffers[b];
        if (buffer.data == nullptr || buffer.channels == 0) {
            continue;
        }
        frames = std::min(frames, buffer.byte_size / (buffer.channels * 4u));
        channels += buffer.channels;
        any = true;
    }
    // Every buffer was null or had no channels, so there is nothing to mix.
    if (!any || frames == 0) {
        return hal::kNoError;
    }
    if (frames > kMaxFrames) {
        h->status.store(TV_PLAYBACK_TAP_ERR_OVERSIZED, std::memory_order_release);
        return hal::kNoError;
    }
    const std::uint64_t arrival_ns = hal::host_time_to_nanos(hal::host_time_now());

    // This is 16 KiB on the I/O thread's stack, which kMaxFrames keeps bounded.
    float mono[kMaxFrames];
    float peak = 0.0f;
    float raw_peak = 0.0f;
    double sum = 0.0;
    double raw_sum = 0.0;
    std::uint64_t nonzero = 0;
    std::uint64_t raw_nonzero = 0;
    // Each mono sample is the mean of all channels in all buffers; for example, 0.6 and 0.8 give
    // 0.7. The raw figures count only finite inputs, but a non-finite input still reaches total
    // and turns that frame's mono sample into 0.
    for (std::uint32_t i = 0; i < frames; ++i) {
        float total = 0.0f;
        for (std::uint32_t b = 0; b < input->count; ++b) {
            const auto& buffer = buffers[b];
            if (buffer.data == nullptr || buffer.channels == 0) {
                continue;
            }
            const auto* data = static_cast<const float*>(buffer.data);
            for (std::uint32_t c = 0; c < buffer.channels; ++c) {
                const float x = data[static_cast<std::size_t>(i) * buffer.channels + c];
                total += x;
                if (std::isfinite(x)) {
                    raw_peak = std::max(raw_peak, std::fabs(x));
                    raw_sum += static_cast<double>(x) * x;
                    raw_nonzero += x != 0.0f ? 1 : 0;
                }
            }
        }
        // channels is nonzero here because at least one buffer contributed.
        float m = total / static_cast<float>(channels);
        m = std::isfinite(m) ? std::clamp(m, -1.0f, 1.0f) : 0.0f;
        mono[i] = m;
        peak = std::max(peak, std::fabs(m));
        sum += static_cast<double>(m) * m;
        nonzero += m != 0.0f ? 1 : 0;
    }

    const std::uint64_t start_ns = hal::host_time_to_nanos(input_time->host_time);
    // The length comes from the tap's rate; for example, 512 frames at 48000 Hz give 10,666,666
    // ns.
    const auto duration_ns =
        static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / h->format.sample_rate);
    const std::uint64_t end_host_ns = start_ns + duration_ns;
    // The callback runs before the figures are stored, and mono lives on this stack, so the
    // samples are valid only during the call.
    h->callback(h->context, mono, frames, end_host_ns);

    constexpr auto relaxed = std::memory_order_relaxed;
    h->peak.store(peak, relaxed);
    // The mono RMS is taken over frames, while the raw RMS is taken over frames times channels
    // samples.
    h->rms.store(static_cast<float>(std::sqrt(sum / frames)), relaxed);
    h->raw_peak.store(raw_peak, relaxed);
    h->raw_rms.store(
        static_cast<float>(std::sqrt(raw_sum / (static_cast<double>(frames) * channels))), relaxed);
    h->frames.store(frames, relaxed);
    h->channels.store(channels, relaxed);
    h->last_end_ns.store(end_host_ns, relaxed);
    h->last_arrival_ns.store(arrival_ns, relaxed);
    // Negative when the buffer's end lies after the moment this call started.
    h->timestamp_age_ns.store(saturated_difference(arrival_ns, end_host_ns), relaxed);
    h->samples.fetch_add(frames, relaxed);
    h->nonzero_samples.fetch_add(nonzero, relaxed);
    h->raw_samples.fetch_add(static_cast<std::uint64_t>(frames) * channels, relaxed);
    h->raw_nonzero_samples.fetch_add(raw_nonzero, relaxed);
    h->callbacks.fetch_add(1, relaxed);
    return hal::kNoError;
}

// Creation after the allocation: none on success, else the code for the message.
std::optional<std::int32_t> build(PlaybackTapHandle& h) {
    // A failed read leaves the id 0, and the UID read on that id then returns its failing status.
    hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &h.output_device_id);

    std::string uid;
    {
        cf::Ref value = nullptr;
        std::uint32_t size = sizeof value;
        const hal::Status status = hal::get_property_data(
            h.output_device_id, hal::global(hal::kDeviceUID), 0, nullptr, &size, &value);
        // The value is adopted only when the read succeeded with the expected size, so an owned
        // reference is released on every path below.
        cf::Ptr owned =
            cf::Ptr::adopt(status == hal::kNoError && size == sizeof value ? value : nullptr);
        if (status != hal::kNoError) {
            return status;
        }
        auto text = cf::string_value(owned.get());
        if (!text) {
            // A UID that is not a string returns code 0 to the message.
            return 0;
        }
        uid = *text;
    }

    std::string name;
    if (hal::read_string(h.output_device_id, hal::global(hal::kName), &name) == hal::kNoError) {
        // At most 255 bytes, cut at a character boundary.
        std::size_t n = std::min(name.size(), kNameBytes - 1);
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands before a
        // character's lead byte. If the name fits, n equals its size and nothing is trimmed.
        while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u) {
            --n;
        }
        std::memcpy(h.name, name.data(), n);
        h.name[n] = '\0';
    }

    std::uint32_t transport = 0;
    // Refused when the transport cannot be read, when the UID is a listed virtual microphone, or
    // when the transport is aggregate or virtual.
    if (hal::read_u32(h.output_device_id, hal::global(hal::kTransportType), &transport) !=
            hal::kNoError ||
        std::find(std::begin(kVirtualMicUIDs), std::end(kVirtualMicUIDs), uid) !=
            std::end(kVirtualMicUIDs) ||
        transport == hal::kTransportAggregate || transport == hal::kTransportVirtual) {
        return TV_PLAYBACK_TAP_ERR_NOT_PHYSICAL;
    }

    const auto pid = static_cast<std::int32_t>(getpid());
    hal::ObjectID process = 0;
    std::uint32_t size = sizeof process;
    // Translates this process's pid into its audio process object, which the exclusive tap leaves
    // out.
    const hal::Status translated =
        hal::get_property_data(hal::kSystemObject, hal::global(hal::kTranslatePIDToProcessObject),
                               sizeof pid, &pid, &size, &process);
    if (translated != hal::kNoError) {
        return translated;
    }
    // No process object for the pid returns code 0 to the message.
    if (process == 0) {
        return 0;
    }
    h.excluded_process_id = process;
    h.excluded_pid = static_cast<std::uint32_t>(pid);

    hal::TapDescription tap;
    tap.processes = {process};
    tap.exclusive = true;
    tap.device_uid = uid;
    tap.stream = 0;
    tap.name = kTapName;
    tap.is_private = true;
    tap.mute_behavior = 0;
    if (const hal::Status s = hal::create_process_tap(tap, &h.tap_id); s != hal::kNoError) {
        // Reset so destroy does not remove a tap that was never created.
        h.tap_id = 0;
        return s;
    }

    size = sizeof h.format;
    if (const hal::Status s = hal::get_property_data(h.tap_id, hal::global(hal::kTapFormat), 0,
                                                     nullptr, &size, &h.format);
        s != hal::kNoError) {
        return s;
    }
    // A short read of the format is treated as an unusable format.
    if (size != sizeof h.format || !format_usable(h.format)) {
        return TV_PLAYBACK_TAP_ERR_FORMAT;
    }

    if (const hal::Status s =
            create_tap_aggregate(kAggregateName, tap.uuid, {}, &h.aggregate_device_id);
        s != hal::kNoError) {
        return s;
    }

    const std::uint32_t frames = kAggregateBufferFrames;
    // The status of this call is ignored; buffers up to kMaxFrames are still handled.
    hal::set_property_data(h.aggregate_device_id, hal::global(hal::kBufferFrameSize), 0, nullptr,
                           sizeof frames, &frames);
    // Nothing is cleaned up here; on any failure above, the caller's destroy removes what was
    // made.
    return std::nullopt;
}

}  // namespace

extern "C" {

PlaybackTapHandle* tv_playback_tap_create(std::uint32_t* out_rate, char* err, std::size_t err_len) {
    try {
        if (!hal::process_taps_supported()) {
            copy_message("Speaker echo cancellation requires macOS 14.2 or later.", err, err_len);
            return nullptr;
        }
        // catch(...) below covers exceptions thrown inside build, such as failed string
        // allocations.
        auto* h = new (std::nothrow) PlaybackTapHandle();
        if (h == nullptr) {
            copy_message("Cannot allocate playback reference.", err, err_len);
            return nullptr;
        }
        if (const auto code = build(*h)) {
            copy_message(unavailable_message(*code), err, err_len);
            // Destroy frees the partly built handle, because the ids of steps that were not
            // reached are still 0.
            tv_playback_tap_destroy(h);
            return nullptr;
        }
        if (out_rate != nullptr) {
            *out_rate = static_cast<std::uint32_t>(std::lround(h->format.sample_rate));
        }
        return h;
    } catch (...) {
        copy_message("Cannot allocate playback reference.", err, err_len);
        return nullptr;
    }
}

std::int32_t tv_playback_tap_start(PlaybackTapHandle* handle, PlaybackTapCallback callback,
                                   void* context) {
    if (handle == nullptr) {
        return hal::kIllegalOperationError;
    }
    // Set before the I/O proc is created, so the proc never runs with a stale callback.
    handle->callback = callback;
    handle->context = context;
    if (const hal::Status s = hal::create_io_proc(handle->aggregate_device_id, &playback_tap_ioproc,
                                                  handle, &handle->io_proc_id);
        s != hal::kNoError) {
        handle->io_proc_id = 0;
        return s;
    }
    if (const hal::Status s = hal::device_start(handle->aggregate_device_id, handle->io_proc_id);
        s != hal::kNoError) {
        // io_proc_id stays set while started stays false, so destroy removes the proc without
        // stopping the device.
        return s;
    }
    handle->started = true;
    return 0;
}

// Any failed read counts as a mismatch, and the rate must be within 0.1 Hz of the tap's format.
std::int32_t tv_playback_tap_matches_output(PlaybackTapHandle* handle) {
    if (handle == nullptr) {
        return 0;
    }
    std::uint32_t device = 0;
    if (hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &device) !=
            hal::kNoError ||
        device != handle->output_device_id) {
        return 0;
    }
    double rate = 0;
    if (hal::read_f64(device, hal::global(hal::kNominalSampleRate), &rate) != hal::kNoError) {
        return 0;
    }
    return std::fabs(rate - handle->format.sample_rate) < 0.1 ? 1 : 0;
}

const char* tv_playback_tap_name(PlaybackTapHandle* handle) {
    return handle == nullptr ? "" : handle->name;
}

std::int32_t tv_playback_tap_error(PlaybackTapHandle* handle) {
    return handle == nullptr ? 0 : handle->status.load(std::memory_order_acquire);
}

void tv_playback_tap_metrics(PlaybackTapHandle* handle, TapMetrics* out) {
    if (out == nullptr) {
        return;
    }
    *out = TapMetrics{};
    if (handle == nullptr) {
        return;
    }
    constexpr auto relaxed = std::memory_order_relaxed;
    const PlaybackTapHandle& h = *handle;
    out->callbacks = h.callbacks.load(relaxed);
    out->samples = h.samples.load(relaxed);
    out->nonzero_samples = h.nonzero_samples.load(relaxed);
    out->raw_samples = h.raw_samples.load(relaxed);
    out->raw_nonzero_samples = h.raw_nonzero_samples.load(relaxed);
    out->last_end_ns = h.last_end_ns.load(relaxed);
    out->last_arrival_ns = h.last_arrival_ns.load(relaxed);
    out->timestamp_age_ns = h.timestamp_age_ns.load(relaxed);
    out->peak = h.peak.load(relaxed);
    out->rms = h.rms.load(relaxed);
    out->raw_peak = h.raw_peak.load(relaxed);
    out->raw_rms = h.raw_rms.load(relaxed);
    out->frames = h.frames.load(relaxed);
    out->channels = h.channels.load(relaxed);
    // Comes from the format read at creation, not from the current device.
    out->sample_rate = static_cast<std::uint32_t>(std::lround(h.format.sample_rate));
    out->output_device_id = h.output_device_id;
    out->tap_id = h.tap_id;
    out->aggregate_device_id = h.aggregate_device_id;
    out->excluded_process_id = h.excluded_process_id;
    out->excluded_pid = h.excluded_pid;
    out->stream_index = 0;
}

void tv_playback_tap_destroy(PlaybackTapHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    // Teardown runs in this order: stop, remove the I/O proc, remove the aggregate, then remove
    // the tap that the aggregate was built on.
    if (handle->started) {
        hal::device_stop(handle->aggregate_device_id, handle->io_proc_id);
    }
    if (handle->io_proc_id != 0) {
        hal::destroy_io_proc(handle->aggregate_device_id, handle->io_proc_id);
    }
    if (handle->aggregate_device_id != 0) {
        hal::destroy_aggregate_device(handle->aggregate_device_id);
    }
    if (handle->tap_id != 0 && hal::process_taps_supported()) {
        hal::destroy_process_tap(handle->tap_id);
    }
    delete handle;
}

}  // extern "C"
