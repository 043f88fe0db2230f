/*
 * Diverts the audio of chosen processes into a private process tap and aggregate device built on
 * the default output. Each block is handed to a caller's callback, and its result is written to
 * the aggregate's output. tv_incoming_create_many allocates the handle. build then checks the
 * processes and the output, creates the tap, the aggregate and the IO proc, starts the device and
 * spawns a watchdog. The real-time IO proc and the watchdog share the handle through atomics:
 * heartbeat_ns, the first-wins fault and stop. After a fault the IO proc emits only silence and
 * the watchdog tears the route down. The caller polls tv_incoming_error and ends with
 * tv_incoming_destroy, which joins the watchdog before tearing down.
 */
#include "incoming_tap.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf.h"
#include "hal/hal.h"
#include "route_text.h"
#include "sys/thread.h"
#include "tap_aggregate.h"

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;
namespace sys = quorvane::sys;
using quorvane::native::copy_message;
using quorvane::native::create_tap_aggregate;

namespace {

// Rates are compared with a tolerance of 0.1 Hz.
constexpr double kRate = 48000.0;
// The watchdog wakes every 20 ms. It reports a stall when no IO proc call has been seen for 250
// ms, about twelve passes.
constexpr std::uint64_t kWatchdogPeriodNs = 20'000'000;
constexpr std::uint64_t kStallNs = 250'000'000;
constexpr const char* kTapName = "Open Tavik incoming cleanup";
constexpr const char* kAggregateName = "Open Tavik private incoming route";
// build refuses any output whose UID appears in this list.
constexpr std::string_view kVirtualMicUIDs[] = {"OpenTavik2ch_UID", "OpenTavik2ch_2_UID"};

}  // namespace

// A zero ID means the platform object was not created; teardown relies on this to release only
// what exists.
struct IncomingRouteHandle {
    std::uint32_t output_device_id = 0;
    std::uint32_t first_process = 0;
    std::uint32_t tap_id = 0;
    std::uint32_t aggregate_device_id = 0;
    // The first count entries hold each process object and the pid it had at build. The watchdog
    // rereads the pid to notice a process that ended or an object now naming another process.
    std::uint32_t process_ids[kIncomingMaxProcesses] = {};
    std::int32_t pids[kIncomingMaxProcesses] = {};
    std::uint64_t count = 0;
    hal::IOProcID io_proc_id = 0;
    IncomingCallback callback = nullptr;
    void* context = nullptr;
    sys::Thread watchdog;
    // The watchdog's waits, on the host clock (a lock-step participant on a virtual-time host).
    std::unique_ptr<hal::Sleeper> sleeper;
    bool watchdog_started = false;
    bool device_started = false;
    // stop is set only by destroy. fault is written by the IO proc and the watchdog and read by
    // the caller. heartbeat_ns is written by the IO proc and read by the watchdog.
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> fault{0};
    std::atomic<std::uint64_t> heartbeat_ns{0};
};

namespace {

// The first fault wins: stored only while no fault is set.
void raise_fault(IncomingRouteHandle& h, std::int32_t code) {
    // The exchange succeeds only from 0, so later codes are dropped and a handle's fault never
    // returns to 0.
    std::int32_t expected = 0;
    h.fault.compare_exchange_strong(expected, code, std::memory_order_acq_rel,
                                    std::memory_order_acquire);
}

// Accepts only two-channel 32-bit float linear PCM within 0.1 Hz of 48 kHz.
bool is_stereo_float_48k(const hal::StreamDescription& f) {
    return std::fabs(f.sample_rate - kRate) < 0.1 && f.channels_per_frame == 2 &&
           f.format_id == hal::kFormatLinearPCM && (f.format_flags & hal::kFormatFlagIsFloat) &&
           f.bits_per_channel == 32;
}

bool read_pid(hal::ObjectID process, std::int32_t* pid) {
    std::uint32_t size = sizeof *pid;
    // True only when the read succeeds and returns exactly the four bytes of a pid.
    return hal::get_property_data(process, hal::global(hal::kProcessPID), 0, nullptr, &size, pid) ==
               hal::kNoError &&
           size == sizeof *pid;
}

bool rate_is_48k(hal::ObjectID device) {
    double rate = 0;
    return hal::read_f64(device, hal::global(hal::kNominalSampleRate), &rate) == hal::kNoError &&
           std::fabs(rate - kRate) < 0.1;
}

hal::Status incoming_ioproc(hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList* input,
                            const hal::TimeStamp*, hal::AudioBufferList* output,
                            const hal::TimeStamp*, void* client_data) {
    // Runs on the device's IO thread. The heartbeat is stored before any other check, so even a
    // faulted or output-less call counts as alive for the stall check.
    auto* h = static_cast<IncomingRouteHandle*>(client_data);
    if (h == nullptr) {
        return hal::kNoError;
    }
    h->heartbeat_ns.store(hal::host_time_to_nanos(hal::host_time_now()), std::memory_order_release);
    if (output == nullptr) {
        return hal::kNoError;
    }
    // Silence first, through the buffers that exist only, each by its own size.
    for (std::uint32_t b = 0; b < output->count; ++b) {
        auto& buffer = output->buffers[b];
        if (buffer.data != nullptr) {
            std::fill_n(static_cast<float*>(buffer.data), buffer.byte_size / sizeof(float), 0.0f);
        }
    }
    // Once a fault is set the route only outputs silence until it is torn down.
    if (input == nullptr || h->fault.load(std::memory_order_acquire) != 0) {
        return hal::kNoError;
    }
    std::uint32_t frames = 0;
    bool counted = false;
    std::uint32_t in_channels = 0;
    // Frames come from byte sizes: a stereo buffer of 3840 bytes holds 3840 / (2 × 4) = 480
    // frames. Every non-empty input buffer must agree.
    for (std::uint32_t b = 0; b < input->count; ++b) {
        const auto& buffer = input->buffers[b];
        if (buffer.data == nullptr || buffer.channels == 0) {
            continue;
        }
        const std::uint32_t n = buffer.byte_size / (buffer.channels * 4u);
        if (counted && n != frames) {
            raise_fault(*h, TV_INCOMING_ERR_FRAME_MISMATCH);
            return hal::kNoError;
        }
        frames = n;
        counted = true;
        in_channels += buffer.channels;
    }
    std::uint32_t out_channels = 0;
    for (std::uint32_t b = 0; b < output->count; ++b) {
        out_channels += output->buffers[b].channels;
    }
    // The callback always sees exactly two interleaved channels, whether from one stereo buffer or
    // two mono ones. The frame bound keeps the stack blocks below large enough.
    if (frames < 1 || frames > kIncomingMaxFrames || in_channels != 2 || out_channels != 2) {
        raise_fault(*h, TV_INCOMING_ERR_LAYOUT);
        return hal::kNoError;
    }

    float in_block[kIncomingMaxFrames * 2];
    float out_block[kIncomingMaxFrames * 2];
    std::uint32_t slot = 0;
    // slot runs across buffers, so two mono buffers become left and right. Non-finite input
    // samples reach the callback as 0.
    for (std::uint32_t b = 0; b < input->count; ++b) {
        const auto& buffer = input->buffers[b];
        if (buffer.data == nullptr || buffer.channels == 0) {
            continue;
        }
        const auto* data = static_cast<const float*>(buffer.data);
        for (std::uint32_t c = 0; c < buffer.channels; ++c, ++slot) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                const float x = data[static_cast<std::size_t>(i) * buffer.channels + c];
                in_block[i * 2 + slot] = std::isfinite(x) ? x : 0.0f;
            }
        }
    }
    // A refusal leaves this block silent, because the output was zeroed above.
    if (!h->callback(h->context, in_block, out_block, frames)) {
        raise_fault(*h, TV_INCOMING_ERR_REFUSED);
        return hal::kNoError;
    }
    slot = 0;
    // The callback's interleaved block is spread back over the output buffers in the same channel
    // order. A buffer too small for the frames faults after the earlier buffers have already been
    // written.
    for (std::uint32_t b = 0; b < output->count; ++b) {
        auto& buffer = output->buffers[b];
        if (buffer.channels == 0) {
            continue;
        }
        if (buffer.data == nullptr ||
            buffer.byte_size < static_cast<std::uint64_t>(frames) * 4u * buffer.channels) {
            raise_fault(*h, TV_INCOMING_ERR_OUTPUT_BUFFER);
            return hal::kNoError;
        }
        auto* data = static_cast<float*>(buffer.data);
        for (std::uint32_t c = 0; c < buffer.channels; ++c, ++slot) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                data[static_cast<std::size_t>(i) * buffer.channels + c] = out_block[i * 2 + slot];
            }
        }
    }
    return hal::kNoError;
}

// Stops and removes the platform objects; idempotent.
void incoming_teardown(IncomingRouteHandle& h) {
    // The order is stop, then IO proc, then aggregate, then tap, each ID zeroed once released. The
    // watchdog runs this on a fault, and destroy runs it only after joining the watchdog, so the
    // two never run together.
    if (h.device_started) {
        hal::device_stop(h.aggregate_device_id, h.io_proc_id);
        h.device_started = false;
    }
    if (h.io_proc_id != 0) {
        hal::destroy_io_proc(h.aggregate_device_id, h.io_proc_id);
        h.io_proc_id = 0;
    }
    if (h.aggregate_device_id != 0) {
        hal::destroy_aggregate_device(h.aggregate_device_id);
        h.aggregate_device_id = 0;
    }
    if (h.tap_id != 0) {
        // The tap is destroyed only where process taps are supported; its ID is cleared either
        // way.
        if (hal::process_taps_supported()) {
            hal::destroy_process_tap(h.tap_id);
        }
        h.tap_id = 0;
    }
}

// One pass of the watchdog: the fault it finds, or 0. A stall wins over a changed route.
std::int32_t watchdog_check(IncomingRouteHandle& h) {
    std::int32_t code = 0;
    std::uint32_t output = 0;
    std::int32_t first_pid = 0;
    // The route counts as changed when the default output differs from the one at build or has
    // left 48 kHz, or when the first process no longer reports a valid pid.
    if (hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &output) !=
            hal::kNoError ||
        output != h.output_device_id || !rate_is_48k(output) ||
        !read_pid(h.first_process, &first_pid) || first_pid < 1) {
        code = TV_INCOMING_ERR_ROUTE_CHANGED;
    }
    // Every recorded process object must still report the pid it had at build.
    for (std::uint64_t i = 0; i < h.count && code == 0; ++i) {
        std::int32_t pid = 0;
        if (!read_pid(h.process_ids[i], &pid) || pid != h.pids[i]) {
            code = TV_INCOMING_ERR_ROUTE_CHANGED;
        }
    }
    const std::uint64_t now = hal::host_time_to_nanos(hal::host_time_now());
    const std::uint64_t beat = h.heartbeat_ns.load(std::memory_order_acquire);
    // A heartbeat ahead of now is not counted as a stall. A stall overrides a route-change code
    // found above.
    if (now > beat && now - beat > kStallNs) {
        code = TV_INCOMING_ERR_STALLED;
    }
    return code;
}

void incoming_watchdog(IncomingRouteHandle& h) {
    // A false sleep_for means the sleeper was interrupted by destroy, and the loop ends. After a
    // fault the watchdog tears the route down itself and exits.
    while (!h.stop.load(std::memory_order_acquire)) {
        if (!h.sleeper->sleep_for(kWatchdogPeriodNs)) {
            break;
        }
        if (const std::int32_t code = watchdog_check(h); code != 0) {
            raise_fault(h, code);
        }
        if (h.fault.load(std::memory_order_acquire) != 0) {
            incoming_teardown(h);
            break;
        }
    }
    // Leaves the lock-step of a virtual-time host: this thread sleeps no more.
    h.sleeper->interrupt();
}

// The output's UID, or a status.
hal::Status read_uid(hal::ObjectID device, std::string* uid) {
    // The UID arrives as a CF reference, adopted so it is released on every path. It is adopted
    // only when the read succeeded with the full size. A value that is not a string gives
    // TV_INCOMING_ERR_ARGUMENT.
    cf::Ref value = nullptr;
    std::uint32_t size = sizeof value;
    const hal::Status status =
        hal::get_property_data(device, hal::global(hal::kDeviceUID), 0, nullptr, &size, &value);
    cf::Ptr owned =
        cf::Ptr::adopt(status == hal::kNoError && size == sizeof value ? value : nullptr);
    if (status != hal::kNoError) {
        return status;
    }
    auto text = cf::string_value(owned.get());
    if (!text) {
        return TV_INCOMING_ERR_ARGUMENT;
    }
    *uid = *text;
    return hal::kNoError;
}

// Creation after the allocation: none on success, else the code for the message.
std::optional<std::int32_t> build(IncomingRouteHandle& h, const std::uint32_t* process_ids,
                                  std::size_t count) {
    // Each early return leaves whatever was created in the handle, for tv_incoming_destroy to
    // release.
    if (count < 1 || count > kIncomingMaxProcesses || process_ids == nullptr ||
        h.callback == nullptr) {
        return TV_INCOMING_ERR_ARGUMENT;
    }
    hal::read_u32(hal::kSystemObject, hal::global(hal::kDefaultOutputDevice), &h.output_device_id);
    h.first_process = process_ids[0];

    const auto own_pid = static_cast<std::int32_t>(getpid());
    std::vector<hal::ObjectID> processes;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t pid = 0;
        // A process without a positive pid, or this process itself, is refused.
        if (!read_pid(process_ids[i], &pid) || pid < 1 || pid == own_pid) {
            return TV_INCOMING_ERR_ARGUMENT;
        }
        processes.push_back(process_ids[i]);
        h.process_ids[i] = process_ids[i];
        h.pids[i] = pid;
    }
    h.count = count;

    std::uint32_t transport = 0;
    // Aggregate and virtual outputs are refused, as is an output whose transport cannot be read.
    if (hal::read_u32(h.output_device_id, hal::global(hal::kTransportType), &transport) !=
            hal::kNoError ||
        transport == hal::kTransportAggregate || transport == hal::kTransportVirtual) {
        return TV_INCOMING_ERR_ARGUMENT;
    }
    if (!rate_is_48k(h.output_device_id)) {
        return TV_INCOMING_ERR_RATE;
    }
    std::string uid;
    if (read_uid(h.output_device_id, &uid) != hal::kNoError) {
        return TV_INCOMING_ERR_ARGUMENT;
    }
    if (std::find(std::begin(kVirtualMicUIDs), std::end(kVirtualMicUIDs), uid) !=
        std::end(kVirtualMicUIDs)) {
        return TV_INCOMING_ERR_OUTPUT;
    }

    hal::TapDescription tap;
    tap.processes = processes;
    tap.exclusive = false;
    tap.device_uid = uid;
    tap.stream = 0;
    tap.name = kTapName;
    tap.is_private = true;
    tap.mute_behavior = 2;
    if (const hal::Status s = hal::create_process_tap(tap, &h.tap_id); s != hal::kNoError) {
        // The ID is cleared so that teardown never destroys a tap that was not created.
        h.tap_id = 0;
        return s;
    }
    hal::StreamDescription format{};
    std::uint32_t size = sizeof format;
    if (const hal::Status s = hal::get_property_data(h.tap_id, hal::global(hal::kTapFormat), 0,
                                                     nullptr, &size, &format);
        s != hal::kNoError) {
        return s;
    }
    if (size != sizeof format || !is_stereo_float_48k(format)) {
        return TV_INCOMING_ERR_TAP_FORMAT;
    }

    // Combines the tap, named by tap.uuid, with the output UID into the private aggregate.
    if (const hal::Status s =
            create_tap_aggregate(kAggregateName, tap.uuid, uid, &h.aggregate_device_id);
        s != hal::kNoError) {
        return s;
    }

    // A physical output without input channels (a headset would tap its own microphone too).
    const hal::PropertyAddress input_layout{hal::kStreamConfiguration, hal::kScopeInput,
                                            hal::kElementMain};
    std::uint32_t layout_size = 0;
    if (const hal::Status s =
            hal::get_property_data_size(h.output_device_id, input_layout, 0, nullptr, &layout_size);
        s != hal::kNoError) {
        return s;
    }
    std::vector<std::uint8_t> layout;
    try {
        // At least one AudioBufferList is allocated, so reading count is defined even when the
        // reported size is smaller.
        layout.assign(std::max<std::size_t>(layout_size, sizeof(hal::AudioBufferList)), 0);
    } catch (...) {
        return TV_INCOMING_ERR_ALLOCATION;
    }
    std::uint32_t read_size = layout_size;
    if (hal::get_property_data(h.output_device_id, input_layout, 0, nullptr, &read_size,
                               layout.data()) != hal::kNoError ||
        read_size < offsetof(hal::AudioBufferList, buffers)) {
        return TV_INCOMING_ERR_HAS_INPUT;
    }
    const auto* list = reinterpret_cast<const hal::AudioBufferList*>(layout.data());
    // room is the number of AudioBuffer entries the bytes read actually hold. A count above it, or
    // any input channel, refuses the output.
    const std::size_t room =
        (read_size - offsetof(hal::AudioBufferList, buffers)) / sizeof(hal::AudioBuffer);
    std::uint64_t input_channels = 0;
    for (std::size_t b = 0; b < std::min<std::size_t>(list->count, room); ++b) {
        input_channels += list->buffers[b].channels;
    }
    if (input_channels != 0 || list->count > room) {
        return TV_INCOMING_ERR_HAS_INPUT;
    }

    hal::StreamDescription output_format{};
    size = sizeof output_format;
    const hal::PropertyAddress output_format_address{hal::kStreamFormat, hal::kScopeOutput,
                                                     hal::kElementMain};
    // The aggregate's output must also be stereo float at 48 kHz, because the IO proc writes
    // exactly two float channels.
    if (hal::get_property_data(h.aggregate_device_id, output_format_address, 0, nullptr, &size,
                               &output_format) != hal::kNoError ||
        size != sizeof output_format || !is_stereo_float_48k(output_format)) {
        return TV_INCOMING_ERR_OUTPUT;
    }

    // The heartbeat is seeded before the IO proc exists. A heartbeat of 0 would make the
    // watchdog's first pass report a stall.
    h.heartbeat_ns.store(hal::host_time_to_nanos(hal::host_time_now()), std::memory_order_release);
    // The handle is the IO proc's client data, so it must outlive the IO proc. tv_incoming_destroy
    // tears it down before delete.
    if (const hal::Status s =
            hal::create_io_proc(h.aggregate_device_id, &incoming_ioproc, &h, &h.io_proc_id);
        s != hal::kNoError) {
        h.io_proc_id = 0;
        return s;
    }
    if (const hal::Status s = hal::device_start(h.aggregate_device_id, h.io_proc_id);
        s != hal::kNoError) {
        return s;
    }
    // Set only after a successful start, so teardown stops only a started device.
    h.device_started = true;
    h.sleeper = hal::make_sleeper();
    auto spawned = sys::Thread::spawn("incoming-watchdog", 0, [&h] { incoming_watchdog(h); });
    // On a failed spawn the sleeper is dropped and watchdog_started stays false, so destroy does
    // not join a thread that never started.
    if (!spawned) {
        h.sleeper.reset();
        return hal::kUnspecifiedError;
    }
    h.watchdog = std::move(spawned).value();
    h.watchdog_started = true;
    return std::nullopt;
}

// The code in the message is the failing platform status or TV_INCOMING_ERR value returned by
// build.
std::string unavailable_message(std::int32_t code) {
    return "Incoming cleanup unavailable (" + std::to_string(code) +
           "). Select a 48 kHz stereo physical output without input channels and an active audio "
           "app; system audio recording permission is required. Original playback restored.";
}

}  // namespace

extern "C" {

IncomingRouteHandle* tv_incoming_create_many(const std::uint32_t* process_ids, std::size_t count,
                                             IncomingCallback callback, void* context, char* err,
                                             std::size_t err_len) {
    try {
        if (!hal::process_taps_supported()) {
            copy_message("Incoming cleanup requires macOS 14.2 or later", err, err_len);
            return nullptr;
        }
        auto* h = new (std::nothrow) IncomingRouteHandle();
        if (h == nullptr) {
            copy_message("Cannot allocate incoming route", err, err_len);
            return nullptr;
        }
        h->callback = callback;
        h->context = context;
        // A failed build leaves a half-built handle; tv_incoming_destroy releases whatever it
        // created.
        if (const auto code = build(*h, process_ids, count)) {
            copy_message(unavailable_message(*code), err, err_len);
            tv_incoming_destroy(h);
            return nullptr;
        }
        return h;
    } catch (...) {
        copy_message("Cannot allocate incoming route", err, err_len);
        return nullptr;
    }
}

std::int32_t tv_incoming_error(IncomingRouteHandle* handle) {
    // 0 means no fault so far, or a null handle.
    return handle == nullptr ? 0 : handle->fault.load(std::memory_order_acquire);
}

void tv_incoming_destroy(IncomingRouteHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    // stop is set and the sleeper interrupted so that the watchdog's wait returns at once. The
    // join then ensures teardown below never overlaps the watchdog's own. Teardown is a no-op when
    // the watchdog already ran it.
    handle->stop.store(true, std::memory_order_release);
    if (handle->watchdog_started) {
        handle->sleeper->interrupt();
        handle->watchdog.join();
        handle->watchdog_started = false;
    }
    incoming_teardown(*handle);
    handle->sleeper.reset();
    delete handle;
}

}  // extern "C"
