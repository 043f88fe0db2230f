// The simulated host's property answers: what every object reports, the writes it accepts
// (rates, buffer sizes, stream usage, the driver's compatibility mode) and the settable flags.
#include <algorithm>
#include <cstring>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

namespace {

// Describes packed linear PCM with one frame per packet. Sample width is 4, 2 or 3 bytes by
// format, so 16-bit stereo gives 4 bytes per frame and per packet.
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

// Appends the raw bytes of `value`, so successive calls build an array; `kDevices` puts one id per
// device.
template <class T>
void put(Payload& p, const T& value) {
    auto at = p.bytes.size();
    p.bytes.resize(at + sizeof(T));
    std::memcpy(p.bytes.data() + at, &value, sizeof(T));
}

// The payload adopts the reference and keeps it alive. The bytes hold the pointer value. The
// reference passes to the caller only when `get_property_data` copies all of it.
void put_ref(Payload& p, cf::Ref object) {
    p.ref = cf::Ptr::adopt(object);
    put(p, object);
}

}  // namespace

// --- the driver's compatibility mode (mu held) ---

std::uint32_t SimHost::Impl::compatibility_transport(std::int32_t value) {
    // Mode 1 maps to USB; every other value maps to virtual.
    return value == 1 ? hal::kTransportUSB : hal::kTransportVirtual;
}

// The transport follows a written mode once its time has come (looked at whenever the
// device is read, so that it follows virtual time as well as real time).
void SimHost::Impl::settle_compatibility() {
    auto d = device(vm);
    // Does nothing without the mic, without a pending switch, or before its due time. `pace_now`
    // makes the check follow virtual time as well.
    if (d == nullptr || !compatibility_switch || pace_now() < compatibility_switch->first) {
        return;
    }
    d->spec.transport = compatibility_switch->second;
    compatibility_switch.reset();
    enqueue(vm, hal::kTransportType);
}

Status SimHost::Impl::write_compatibility(DeviceRec& d, std::uint32_t size, const void* data) {
    // Errors are checked in order: unknown property first, then unsupported, then size, then
    // value.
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
    // Only an integer number of 0 or 1 is accepted; a float 1.0 is refused.
    if (!cf::is_number(number) || cf::number_is_float(number) ||
        !cf::number_get_i32(number, &value) || (value != 0 && value != 1)) {
        return hal::kIllegalOperationError;
    }
    // The mode itself and its notification change at once. Only the transport may follow later.
    compatibility_value = value;
    enqueue(vm, hal::kVirtualMicCompatibility);
    if (!compatibility.switch_delay) {
        compatibility_switch.reset();  // this driver never follows
        return hal::kNoError;
    }
    // A negative delay is clamped to 0. A zero delay then settles straight away through the
    // `settle_compatibility` call below.
    const auto delay =
        static_cast<std::uint64_t>(std::max<std::int64_t>(compatibility.switch_delay->count(), 0));
    compatibility_switch.emplace(pace_now() + delay, compatibility_transport(value));
    settle_compatibility();
    return hal::kNoError;
}

// --- property reads (mu held) ---
// `in` is the caller's data buffer for the properties that take input through it ('suse').
Status SimHost::Impl::read(ObjectID object, const PropertyAddress& a, std::uint32_t qsize,
                           const void* q, Payload& p, const void* in, std::uint32_t in_size) {
    // Objects are tried as system, then device, process and tap. An id that is none of these gives
    // `kBadObjectError`.
    if (object == hal::kSystemObject) {
        return read_system(a, qsize, q, p);
    }
    if (auto d = device(object)) {
        return read_device(d, a, qsize, q, p, in, in_size);
    }
    if (auto it = processes.find(object); it != processes.end()) {
        return read_process(it->second, a, p);
    }
    if (auto it = taps.find(object); it != taps.end()) {
        return read_tap(it->second, a, p);
    }
    return hal::kBadObjectError;
}

Status SimHost::Impl::read_system(const PropertyAddress& a, std::uint32_t qsize, const void* q,
                                  Payload& p) {
    using namespace hal;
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
            // The qualifier must be exactly one pid. The answer is the first process in map order
            // with that pid, or 0 when none has it.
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
            // The qualifier holds a string reference. A ref that gives no string value answers 0,
            // as an unknown uid does.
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

Status SimHost::Impl::read_device(DeviceRec* d, const PropertyAddress& a, std::uint32_t qsize,
                                  const void* q, Payload& p, const void* in,
                                  std::uint32_t in_size) {
    using namespace hal;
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
            // Ranges take precedence. Otherwise each discrete rate becomes a one-point range, for
            // example {44100, 48000} gives [44100,44100] and [48000,48000]. With neither, the
            // current rate is the only range.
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
            // Writes a buffer count, a zero word, then one buffer with the scope's channel count,
            // but only when count is 1. A scope with no channels gives just the two words.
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
            // A direction with no channels has no stream, so its format does not exist.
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
            // Without input data every stream reads as on. With input data, the proc named in its
            // first bytes must be known to the IO, and its real use for this direction is
            // reported. The size covers `stream_count` streams.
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
            // A stalled device reports not running, even while its clock is active.
            put(p, std::uint32_t{d->io->active && !d->io->stalled ? 1u : 0u});
            return kNoError;
        }
        case kVirtualMicCompatibility: {
            if (!d->virtual_mic || !compatibility.present) {
                return kUnknownPropertyError;
            }
            // An injected float answer comes first, then an injected integer answer, then the
            // stored mode.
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
            // Without a qualifier the asker is -1, which no process pid matches in
            // `readers_of_vm`. With one, it must be a number that fits 32 bits.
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

Status SimHost::Impl::read_process(ProcessRec& proc, const PropertyAddress& a, Payload& p) {
    using namespace hal;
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
            // Any scope other than output lists inputs, and any scope other than input lists the
            // output, so a global scope gives both. The own process never lists an output device.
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

Status SimHost::Impl::read_tap(const hal::TapDescription& tap, const PropertyAddress& a,
                               Payload& p) {
    using namespace hal;
    switch (a.selector) {
        case kTapFormat: {
            // A tap's format is its tapped device's output format, rate and channels. If that
            // device is gone, the read fails.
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

// Sets one proc's use of the streams of one direction ('suse'; mu held).
Status SimHost::Impl::set_stream_usage(ObjectID device_id, DeviceRec& d,
                                       const PropertyAddress& address, std::uint32_t size,
                                       const void* data) {
    if (address.scope != hal::kScopeInput && address.scope != hal::kScopeOutput) {
        return hal::kUnknownPropertyError;
    }
    const bool input = address.scope == hal::kScopeInput;
    hal::IOProcStreamUsage usage;
    // The data holds the proc, the stream count, then one on/off word per stream. The count must
    // equal the direction's stream count, 0 or 1, and the size must cover that many words.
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
    // With no streams there is no word to read, and the proc counts as on.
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
        // Comparing the flag before and after this proc's change shows whether the device started
        // or stopped being read.
        was_reading = d.io->input_running.load();
        is_reading = d.io->any_reading();
        d.io->input_running.store(is_reading, std::memory_order_release);
    }
    if (was_reading != is_reading) {
        // Only the own process's input state changes through stream usage. The mic's status is
        // also notified when this device is the mic.
        notify_input_state(own, device_id == vm);
    }
    return hal::kNoError;
}

// --- hal::Host: properties ---

Status SimHost::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t qualifier_size, const void* qualifier,
                                       std::uint32_t* out_size) {
    if (out_size == nullptr) {
        return hal::kIllegalOperationError;
    }
    // Runs before taking `mu`, because it may install or remove the driver, which takes `mu`
    // itself.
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
    // A null buffer is allowed only when its size is 0.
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
    // For example, with an 8-byte payload, a fault size of 12 and a growth of 4, the call reports
    // 16 and copies at most 8 bytes.
    std::uint32_t reported = fault && fault->size ? *fault->size : actual;
    if (fault) {
        reported += fault->grow_after_size_query;
    }
    // Without a fault, a buffer that is too small is an error. With a fault, the copy is just
    // truncated.
    if (!fault && *io_size < actual) {
        return hal::kBadPropertySizeError;
    }
    std::uint32_t copied = std::min({*io_size, actual, reported});
    if (copied > 0) {
        std::memcpy(data, p.bytes.data(), copied);
    }
    // The reference is handed over only when exactly one whole reference was copied and reported.
    // Otherwise the payload releases it.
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
    // An injected fault status comes before write faults, and both come before any validation.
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
            // Unlike `set_default_input`, this write refuses ids that are not devices.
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
        // Processes and taps exist but accept no writes; any other id is unknown.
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
            // A rate is offered if it is in the discrete list, or equals the current rate when the
            // list is empty, or lies in any range. For example, a range of 44100..96000 accepts
            // 88200.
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
            // In never mode the write succeeds, but the rate never changes.
            if (behaviour.mode == RateChangeBehaviour::Mode::never) {
                return hal::kNoError;
            }
            double lands = behaviour.mode == RateChangeBehaviour::Mode::other_rate
                               ? behaviour.other_rate
                               : rate;
            Impl* impl = impl_.get();
            // The change lands after the behaviour's delay, possibly at a different rate than
            // requested. The task takes `mu` itself and applies the rate through `apply_rate`,
            // which also updates taps.
            impl_->schedule(behaviour.delay, [impl, object, lands] {
                std::lock_guard inner(impl->mu);
                impl->apply_rate(object, lands);
            });
            return hal::kNoError;
        }
        case hal::kBufferFrameSize: {
            if (size != sizeof(std::uint32_t) || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::uint32_t frames = 0;
            std::memcpy(&frames, data, sizeof frames);
            // Out-of-range sizes are refused, not clamped as `add_device_locked` clamps them.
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
            // A property that reads fine but has no write case is unsupported. Otherwise the
            // read's own error is returned.
            Status status = impl_->read(object, address, 0, nullptr, p);
            return status == hal::kNoError ? hal::kUnsupportedOperationError : status;
        }
    }
}

bool SimHost::has_property(ObjectID object, const PropertyAddress& address) {
    std::lock_guard lock(impl_->mu);
    Payload p;
    Status status = impl_->read(object, address, 0, nullptr, p);
    // Only unknown-property and bad-object answers mean absent. Any other error, such as a missing
    // qualifier, still counts as present.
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
    // Settability is reported only for properties that exist.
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

}  // namespace quorvane::sim
