// The PipeWire host's property answers: reads and writes of the object model's properties on
// devices, processes, taps and the system object.
#include "pipewire/pw_host.h"

#include "pipewire/pw_host_internal.h"
#include "pipewire/pw_translate.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>

namespace quorvane::pipewire {

using hal::ObjectID;
using hal::PropertyAddress;
using hal::Status;

// One property's value as bytes (or an owned reference for strings and numbers).
Status PwHost::read_locked(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::vector<std::uint8_t>* out, cf::Ptr* ref) {
    // Callers hold mu_ while calling this. It checks the system object first, then processes,
    // taps, aggregates and finally devices, and the first kind that matches answers. A value comes
    // back either as raw bytes in out or as a reference in ref, and callers treat a set ref as the
    // answer.
    if (object == hal::kSystemObject) {
        switch (address.selector) {
            case hal::kDevices:
                put_ids(out, device_order_);
                return hal::kNoError;
            case hal::kDefaultInputDevice:
            // The default device is found by matching its node name against the default source or
            // sink name. The loop does not stop at a match, so if several devices match, the last
            // one met in devices_ wins. If none matches, the answer is kObjectUnknown with
            // success.
            case hal::kDefaultOutputDevice: {
                const bool input = address.selector == hal::kDefaultInputDevice;
                const std::string& wanted = input ? default_source_ : default_sink_;
                ObjectID found = hal::kObjectUnknown;
                for (const auto& [uid, device] : devices_) {
                    const Node* node = node_locked(input ? device.input_node : device.output_node);
                    if (node != nullptr && node->name == wanted) {
                        found = device.id;
                    }
                }
                put(out, found);
                return hal::kNoError;
            }
            // Each process's object id is listed, in the iteration order of processes_.
            case hal::kProcessObjectList: {
                std::vector<ObjectID> ids;
                for (const auto& [pid, process] : processes_) {
                    ids.push_back(process.id);
                }
                put_ids(out, ids);
                return hal::kNoError;
            }
            // The qualifier must be exactly a 4-byte pid. It is copied out with memcpy, so its
            // alignment does not matter. An unknown pid still succeeds and answers kObjectUnknown.
            case hal::kTranslatePIDToProcessObject: {
                if (qualifier_size != 4 || qualifier == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                std::int32_t pid = 0;
                std::memcpy(&pid, qualifier, 4);
                auto it = processes_.find(pid);
                put(out, it != processes_.end() ? it->second.id : hal::kObjectUnknown);
                return hal::kNoError;
            }
            // The qualifier holds a string reference, not the string itself. A reference that
            // string_value cannot read gives kObjectUnknown rather than an error.
            case hal::kTranslateUIDToDevice: {
                if (qualifier_size != sizeof(cf::Ref) || qualifier == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                cf::Ref uid_ref = nullptr;
                std::memcpy(&uid_ref, qualifier, sizeof uid_ref);
                auto uid = cf::string_value(uid_ref);
                auto it = uid ? devices_.find(*uid) : devices_.end();
                put(out, it != devices_.end() ? it->second.id : hal::kObjectUnknown);
                return hal::kNoError;
            }
            // Taps are never listed here, so the list is always empty.
            case hal::kTapList:
                out->clear();
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    // A linear scan finds the process with this object id. Every case inside returns, so the first
    // match decides the answer.
    for (const auto& [pid, process] : processes_) {
        if (process.id != object) {
            continue;
        }
        auto inputs = process_inputs_.find(object);
        // This is the number of devices the process currently reads from; any nonzero count means
        // it is running input.
        const std::size_t reading = inputs != process_inputs_.end() ? inputs->second.size() : 0;
        switch (address.selector) {
            case hal::kProcessPID:
                put(out, pid);
                return hal::kNoError;
            case hal::kProcessIsRunningInput:
                put(out, static_cast<std::uint32_t>(reading > 0 ? 1 : 0));
                return hal::kNoError;
            case hal::kProcessIsRunningOutput:
                put(out, static_cast<std::uint32_t>(process_playing_.count(object) != 0 ? 1 : 0));
                return hal::kNoError;
            case hal::kProcessDevices: {
                std::vector<ObjectID> ids;
                // Input scope lists only the devices the process reads, output scope only those it
                // plays to, and any other scope lists both without duplicates. For example, inputs
                // {5}, outputs {5,7} and global scope give [5,7].
                if (address.scope != hal::kScopeOutput && inputs != process_inputs_.end()) {
                    ids.assign(inputs->second.begin(), inputs->second.end());
                }
                auto outputs = process_outputs_.find(object);
                if (address.scope != hal::kScopeInput && outputs != process_outputs_.end()) {
                    for (ObjectID id : outputs->second) {
                        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                            ids.push_back(id);
                        }
                    }
                }
                put_ids(out, ids);
                return hal::kNoError;
            }
            // The string is created with one reference, which adopt takes over, so ref owns it.
            case hal::kProcessBundleID:
                *ref = cf::Ptr::adopt(cf::string_create(process.bundle));
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    // A tap's properties come from its description, and its format comes from the device it taps.
    if (auto tap = taps_.find(object); tap != taps_.end()) {
        switch (address.selector) {
            case hal::kTapFormat: {
                // The tapped device's format, as float samples.
                auto tapped = devices_.find(tap->second.description.device_uid);
                if (tapped == devices_.end()) {
                    return hal::kBadDeviceError;
                }
                // The output-side channel count of the tapped device is used. A missing device or
                // one with zero channels is reported as a bad device.
                const std::uint32_t channels = channels_locked(tapped->second, false);
                if (channels == 0) {
                    return hal::kBadDeviceError;
                }
                put(out, describe(SPA_AUDIO_FORMAT_F32, rate_locked(tapped->second), channels));
                return hal::kNoError;
            }
            case hal::kTapUID:
                *ref = cf::Ptr::adopt(cf::string_create(tap->second.description.uuid));
                return hal::kNoError;
            case hal::kName:
                *ref = cf::Ptr::adopt(cf::string_create(tap->second.description.name));
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    // Aggregates are answered entirely by read_aggregate_locked.
    if (const Aggregate* aggregate = aggregate_locked(object)) {
        return read_aggregate_locked(*aggregate, address, out, ref);
    }
    // Anything left must be a plain device, and an id that matches nothing gets kBadObjectError.
    Device* device = device_locked(object);
    if (device == nullptr) {
        return hal::kBadObjectError;
    }
    const bool input_scope = address.scope == hal::kScopeInput;
    switch (address.selector) {
        // This is answered only for the virtual microphone's uid. The optional qualifier is a
        // number holding the asker's pid. Without it the asker stays -1, so every reader counts.
        // For example, if pids 10 and 20 read the mic and 10 asks, the answer is 1.
        case hal::kVirtualMicStatus: {
            // The virtual microphone's readers, leaving out the asking process.
            if (device->uid != kVirtualMicUID) {
                return hal::kUnknownPropertyError;
            }
            std::int32_t asker = -1;
            if (qualifier != nullptr) {
                cf::Ref number = nullptr;
                if (qualifier_size != sizeof number) {
                    return hal::kBadPropertySizeError;
                }
                std::memcpy(&number, qualifier, sizeof number);
                if (!cf::number_get_i32(number, &asker)) {
                    return hal::kIllegalOperationError;
                }
            }
            std::int64_t readers = 0;
            for (const auto& [pid, process] : processes_) {
                auto reads = process_inputs_.find(process.id);
                if (pid != asker && reads != process_inputs_.end() &&
                    reads->second.count(device->id) != 0) {
                    ++readers;
                }
            }
            *ref = cf::Ptr::adopt(cf::number_create_i64(readers));
            return hal::kNoError;
        }
        case hal::kName:
            *ref = cf::Ptr::adopt(cf::string_create(device->name));
            return hal::kNoError;
        case hal::kDeviceUID:
            *ref = cf::Ptr::adopt(cf::string_create(device->uid));
            return hal::kNoError;
        // Any device still in the table reports itself alive.
        case hal::kDeviceIsAlive:
            put(out, std::uint32_t{1});
            return hal::kNoError;
        // The qualifier is the proc id, and the proc must belong to this device. The answer stays
        // 1 until ended is set, which on_stream_state does when a running proc's stream fails.
        case hal::kIOProcIsAlive: {
            hal::IOProcID id = 0;
            if (qualifier_size != sizeof id || qualifier == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::memcpy(&id, qualifier, sizeof id);
            auto proc = procs_.find(id);
            if (proc == procs_.end() || proc->second->device != object) {
                return hal::kIllegalOperationError;
            }
            put(out, static_cast<std::uint32_t>(proc->second->ended.load() ? 0 : 1));
            return hal::kNoError;
        }
        case hal::kVirtualMicCompatibility: {
            // Only the virtual microphone has this property, and only while compatibility_locked
            // yields a mode.
            const auto mode = device->uid == kVirtualMicUID ? compatibility_locked() : std::nullopt;
            if (!mode) {
                return hal::kUnknownPropertyError;
            }
            *ref = cf::Ptr::adopt(cf::number_create_i32(static_cast<std::int32_t>(*mode)));
            return hal::kNoError;
        }
        case hal::kDeviceIsRunning:
            put(out, static_cast<std::uint32_t>(device->running > 0 ? 1 : 0));
            return hal::kNoError;
        // The virtual microphone shows as USB while its compatibility mode is nonzero, and
        // otherwise as virtual. Other devices use their input node, or their output node if they
        // have no input. The bus is checked before the name, so a USB node whose name contains
        // hdmi still reports USB. Anything unmatched reports built-in.
        case hal::kTransportType: {
            std::uint32_t transport = hal::kTransportBuiltIn;
            const Node* node = node_locked(
                device->input_node != SPA_ID_INVALID ? device->input_node : device->output_node);
            if (device->uid == kVirtualMicUID) {
                transport = compatibility_locked().value_or(0) != 0 ? hal::kTransportUSB
                                                                    : hal::kTransportVirtual;
            } else if (node != nullptr && node->bus == "usb") {
                transport = hal::kTransportUSB;
            } else if (node != nullptr && node->bus == "bluetooth") {
                transport = hal::kTransportBluetooth;
            } else if (node != nullptr && node->name.find("hdmi") != std::string::npos) {
                transport = hal::kTransportHDMI;
            }
            put(out, transport);
            return hal::kNoError;
        }
        case hal::kNominalSampleRate:
            put(out, rate_locked(*device));
            return hal::kNoError;
        // Eleven fixed rates are listed, each as a range whose minimum equals its maximum, and
        // copied out as raw ValueRange bytes.
        case hal::kAvailableNominalSampleRates: {
            // The daemon converts every stream's rate: any common rate can be asked for.
            std::vector<hal::ValueRange> ranges;
            for (double r : {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0,
                             96000.0, 176400.0, 192000.0}) {
                ranges.push_back({r, r});
            }
            out->resize(ranges.size() * sizeof(hal::ValueRange));
            std::memcpy(out->data(), ranges.data(), out->size());
            return hal::kNoError;
        }
        // The channel count depends on scope: input scope gives the input side, and every other
        // scope gives the output side.
        case hal::kStreamConfiguration:
            put_stream_configuration(out, channels_locked(*device, input_scope),
                                     device->buffer_frames);
            return hal::kNoError;
        case hal::kStreamFormat: {
            const std::uint32_t channels = channels_locked(*device, input_scope);
            if (channels == 0) {
                return hal::kUnknownPropertyError;
            }
            // What the streams of this host carry: float samples, whatever the node declares
            // (its own format is converted by the daemon), so no client converts to the node's
            // format and back.
            put(out, describe(SPA_AUDIO_FORMAT_F32, rate_locked(*device), channels));
            return hal::kNoError;
        }
        case hal::kBufferFrameSize:
            put(out, device->buffer_frames);
            return hal::kNoError;
        // A stream-usage request with no qualifier is refused here. get_property_data answers it
        // before ever calling read_locked, and has_property checks it separately.
        case hal::kIOProcStreamUsage: {
            if (qualifier_size != 0) {
                return hal::kBadPropertySizeError;
            }
            return hal::kUnknownPropertyError;  // read through get_property_data's own buffer
        }
        default:
            return hal::kUnknownPropertyError;
    }
}

// The size is found by running the full read and throwing the value away, so it matches what
// get_property_data would return. Reference values always take sizeof(cf::Ref), and ref's
// destructor releases the temporary reference.
Status PwHost::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                      std::uint32_t qualifier_size, const void* qualifier,
                                      std::uint32_t* out_size) {
    if (out_size == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;
    Status status = read_locked(object, address, qualifier_size, qualifier, &bytes, &ref);
    if (status != hal::kNoError) {
        return status;
    }
    *out_size = ref ? static_cast<std::uint32_t>(sizeof(cf::Ref))
                    : static_cast<std::uint32_t>(bytes.size());
    return hal::kNoError;
}

// The result is copied into the caller's buffer, and io_size comes back holding the number of
// bytes written.
Status PwHost::get_property_data(ObjectID object, const PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* io_size, void* data) {
    if (io_size == nullptr || data == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    // For stream usage, data is both input and output. The caller fills in the proc id and a
    // stream count, and the host writes one 4-byte flag per stream. Flag i sits at offset
    // io_proc_stream_usage_size(i).
    if (address.selector == hal::kIOProcStreamUsage) {
        if (device_locked(object) == nullptr) {
            return hal::kBadObjectError;
        }
        if (*io_size < hal::io_proc_stream_usage_size(0)) {
            return hal::kBadPropertySizeError;
        }
        hal::IOProcID id = 0;
        std::uint32_t count = 0;
        std::memcpy(&id, data, sizeof id);
        std::memcpy(&count, static_cast<std::uint8_t*>(data) + sizeof id, 4);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != object) {
            return hal::kIllegalOperationError;
        }
        const bool used =
            address.scope == hal::kScopeInput ? it->second->use_input : it->second->use_output;
        // The count is cut down to the flags that fit in the buffer. For example, a buffer 8 bytes
        // past the header with a requested count of 5 gets 2 flags, and io_size becomes
        // io_proc_stream_usage_size(2).
        const std::uint32_t room = (*io_size - hal::io_proc_stream_usage_size(0)) / 4;
        count = std::min(count, room);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Every stream gets the same flag: whether the proc uses this scope at all.
            const std::uint32_t on = used ? 1 : 0;
            std::memcpy(static_cast<std::uint8_t*>(data) + hal::io_proc_stream_usage_size(i), &on,
                        4);
        }
        *io_size = hal::io_proc_stream_usage_size(count);
        return hal::kNoError;
    }
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;
    Status status = read_locked(object, address, qualifier_size, qualifier, &bytes, &ref);
    if (status != hal::kNoError) {
        return status;
    }
    // leak hands the reference to the caller, who then owns it. If the buffer is too small, the
    // error returns first and ref's destructor releases the reference.
    if (ref) {
        if (*io_size < sizeof(cf::Ref)) {
            return hal::kBadPropertySizeError;
        }
        cf::Ref raw = ref.leak();
        std::memcpy(data, &raw, sizeof raw);
        *io_size = sizeof raw;
        return hal::kNoError;
    }
    // A buffer that is too small is not an error: the bytes are cut off, and io_size reports how
    // many were copied.
    const auto n = std::min<std::size_t>(*io_size, bytes.size());
    if (n > 0) {
        std::memcpy(data, bytes.data(), n);
    }
    *io_size = static_cast<std::uint32_t>(n);
    return hal::kNoError;
}

// The qualifier is ignored for every property set here.
Status PwHost::set_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                 const void*, std::uint32_t size, const void* data) {
    // Under mu_ the code checks only that the object is the virtual microphone. The lock is
    // released before set_compatibility, which blocks until the new node appears.
    if (address.selector == hal::kVirtualMicCompatibility) {
        {
            std::lock_guard lock(mu_);
            const Device* device = device_locked(object);
            if (device == nullptr) {
                return hal::kBadObjectError;
            }
            if (device->uid != kVirtualMicUID) {
                return hal::kUnknownPropertyError;
            }
        }
        return set_compatibility(size, data);  // blocks until the new node is there
    }
    // Property changes are collected under the lock and announced only after it is released.
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(mu_);
        // Only an aggregate's buffer size can be set. It is stored without any notification.
        if (Aggregate* aggregate = aggregate_locked(object)) {
            // An aggregate's buffer size becomes its streams' latency at the next start.
            if (address.selector != hal::kBufferFrameSize) {
                return hal::kUnknownPropertyError;
            }
            std::uint32_t frames = 0;
            if (size != 4 || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::memcpy(&frames, data, 4);
            // Frame counts are accepted only from 1 to kMaxIOFrames inclusive.
            if (frames == 0 || frames > kMaxIOFrames) {
                return hal::kIllegalOperationError;
            }
            aggregate->buffer_frames = frames;
            return hal::kNoError;
        }
        Device* device = device_locked(object);
        if (device == nullptr) {
            // The system object exists but has no settable property, so it gets
            // kUnknownPropertyError instead of kBadObjectError.
            return object == hal::kSystemObject ? hal::kUnknownPropertyError : hal::kBadObjectError;
        }
        switch (address.selector) {
            case hal::kNominalSampleRate: {
                if (size != sizeof(double) || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                double rate = 0;
                std::memcpy(&rate, data, sizeof rate);
                // The check is written as a negated range so that NaN is also rejected. For
                // example, 44100 is accepted and 4000 is not.
                if (!(rate >= 8000 && rate <= 192000)) {
                    return hal::kIllegalOperationError;
                }
                // The daemon resamples each stream: the device takes the rate for our streams.
                device->rate_override = rate;
                // Only a rate change is announced; a buffer-size change sets the value without any
                // notification.
                changes.push_back({object, hal::global(hal::kNominalSampleRate)});
                break;
            }
            case hal::kBufferFrameSize: {
                if (size != 4 || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                std::uint32_t frames = 0;
                std::memcpy(&frames, data, 4);
                if (frames == 0 || frames > kMaxIOFrames) {
                    return hal::kIllegalOperationError;
                }
                device->buffer_frames = frames;
                break;
            }
            // The layout matches the read side: proc id, count, then count 4-byte flags.
            case hal::kIOProcStreamUsage: {
                if (size < hal::io_proc_stream_usage_size(0) || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                hal::IOProcID id = 0;
                std::uint32_t count = 0;
                std::memcpy(&id, data, sizeof id);
                std::memcpy(&count, static_cast<const std::uint8_t*>(data) + sizeof id, 4);
                // The size must hold all count flags, not just the header.
                if (size < hal::io_proc_stream_usage_size(count)) {
                    return hal::kBadPropertySizeError;
                }
                auto it = procs_.find(id);
                if (it == procs_.end() || it->second->device != object) {
                    return hal::kIllegalOperationError;
                }
                bool any = false;
                // The proc's flag for this scope becomes true if any stream flag is nonzero. A
                // count of 0 turns the scope off, and flags {0,1} turn it on.
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t on = 0;
                    std::memcpy(
                        &on,
                        static_cast<const std::uint8_t*>(data) + hal::io_proc_stream_usage_size(i),
                        4);
                    any = any || on != 0;
                }
                (address.scope == hal::kScopeInput ? it->second->use_input
                                                   : it->second->use_output) = any;
                break;
            }
            default:
                return hal::kUnknownPropertyError;
        }
    }
    // Listeners run with mu_ released.
    notify(std::move(changes));
    return hal::kNoError;
}

bool PwHost::has_property(ObjectID object, const PropertyAddress& address) {
    // Stream usage cannot be probed through read_locked, so it exists on any device.
    if (address.selector == hal::kIOProcStreamUsage) {
        std::lock_guard lock(mu_);
        return device_locked(object) != nullptr;
    }
    // Every other property is probed with no qualifier. Properties that require one, such as pid
    // translation or IOProcIsAlive, therefore fail the size check and report as absent.
    std::uint32_t size = 0;
    return get_property_data_size(object, address, 0, nullptr, &size) == hal::kNoError;
}

// The object must be the system object, a device found by device_locked or a process; anything
// else gets kBadObjectError.
Status PwHost::is_property_settable(ObjectID object, const PropertyAddress& address,
                                    bool* out_settable) {
    if (out_settable == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (object != hal::kSystemObject && device_locked(object) == nullptr) {
        bool process = false;
        for (const auto& [pid, p] : processes_) {
            process = process || p.id == object;
        }
        if (!process) {
            return hal::kBadObjectError;
        }
    }
    *out_settable = object != hal::kSystemObject && (address.selector == hal::kNominalSampleRate ||
                                                     address.selector == hal::kBufferFrameSize ||
                                                     address.selector == hal::kIOProcStreamUsage);
    // The compatibility mode replaces that answer: it is settable only on the virtual microphone,
    // and only while compatibility_settable allows it.
    if (address.selector == hal::kVirtualMicCompatibility) {
        const Device* device = device_locked(object);
        *out_settable =
            device != nullptr && device->uid == kVirtualMicUID && compatibility_settable();
    }
    return hal::kNoError;
}

}  // namespace quorvane::pipewire
