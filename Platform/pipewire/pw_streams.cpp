// The PipeWire host's streams: I/O procs on devices, the streams that run them and their
// real-time process callbacks.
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

// Creating a proc only registers it; nothing runs until device_start. Ids come from an increasing
// counter. procs_ owns each proc, and stream callbacks hold raw pointers into it.
Status PwHost::create_io_proc(ObjectID device, hal::IOProc fn, void* client_data,
                              hal::IOProcID* out_id) {
    if (fn == nullptr || out_id == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (device_locked(device) == nullptr && aggregate_locked(device) == nullptr) {
        return hal::kBadObjectError;
    }
    auto proc = std::make_unique<Proc>();
    proc->host = this;
    proc->id = next_proc_++;
    proc->device = device;
    proc->fn = fn;
    proc->client_data = client_data;
    *out_id = proc->id;
    procs_[proc->id] = std::move(proc);
    return hal::kNoError;
}

// The proc is stopped first, and the result of that stop is ignored. The loop lock is taken before
// mu_, the same order device_start and device_stop use. The proc is moved out of procs_ so it
// outlives stop_streams, whose destroys wait for the data thread. It is freed only when this
// function returns.
Status PwHost::destroy_io_proc(ObjectID device, hal::IOProcID id) {
    (void)device_stop(device, id);
    pw_thread_loop_lock(loop_);
    std::unique_ptr<Proc> proc;
    {
        std::lock_guard lock(mu_);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != device) {
            pw_thread_loop_unlock(loop_);
            return hal::kIllegalOperationError;
        }
        proc = std::move(it->second);
        procs_.erase(it);
    }
    stop_streams(*proc);
    pw_thread_loop_unlock(loop_);
    return hal::kNoError;
}

// A stream the daemon ended (its node destroyed, its target gone, the connection lost) ends
// its running proc: the stream layer hears it through the device's is-alive listeners.
void PwHost::on_stream_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    // Only the error and unconnected states matter. The exchange on ended lets just the first
    // failure of an active proc send the alive notification.
    auto* side = static_cast<StreamSide*>(data);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) {
        return;
    }
    side->failed.store(true, std::memory_order_relaxed);
    Proc* proc = side->proc;
    if (proc->active.load(std::memory_order_acquire) &&
        !proc->ended.exchange(true, std::memory_order_acq_rel)) {
        proc->host->notify({{proc->device, hal::global(hal::kDeviceIsAlive)}});
    }
}

// The data thread: one buffer in or out, handed to the proc with its host time.
void PwHost::on_stream_process(void* data) {
    // This runs on the stream's real-time data thread, since the stream is created with
    // RT_PROCESS. Every dequeued buffer is queued back, whether or not the proc is called.
    auto* side = static_cast<StreamSide*>(data);
    Proc* proc = side->proc;
    pw_buffer* buffer = pw_stream_dequeue_buffer(side->stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& d = buffer->buffer->datas[0];
    // Samples are 4-byte floats, interleaved, so two channels give an 8-byte frame.
    const std::uint32_t stride = 4 * side->channels;
    pw_time time{};
    // Timing is used only when the query succeeds and now and both parts of the rate are nonzero,
    // which keeps the later divisions safe.
    const bool timed = pw_stream_get_time_n(side->stream, &time, sizeof time) == 0 &&
                       time.now != 0 && time.rate.denom != 0 && time.rate.num != 0;
    side->cycles.fetch_add(1, std::memory_order_release);
    std::uint32_t frames = 0;
    float* samples = static_cast<float*>(d.data);
    // Capture reads the chunk's region, clamped so it stays inside the buffer. For example,
    // maxsize 4096, offset 4000 and size 1000 leave 96 bytes, which is 12 frames at stride 8.
    if (side->input) {
        if (d.chunk != nullptr && samples != nullptr) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            frames = size / stride;
            samples = reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset);
        }
    } else if (samples != nullptr) {
        frames = d.maxsize / stride;
        if (buffer->requested != 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        }
        frames = std::min(frames, kMaxIOFrames);
        std::memset(samples, 0, static_cast<std::size_t>(frames) * stride);
    }
    // in_call is raised before active is checked again, so device_stop either sees the call in
    // progress or this check sees active turned off. caller lets device_stop tell when it is
    // called from inside this call, so it does not wait on itself.
    if (frames > 0 && proc->active.load(std::memory_order_acquire)) {
        proc->in_call.fetch_add(1, std::memory_order_acq_rel);
        proc->caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (proc->active.load(std::memory_order_acquire)) {
            hal::TimeStamp stamp;
            const int index = side->input ? 0 : 1;
            if (timed) {
                // Cycles the graph went on without: their frames advance the sample time, so
                // the gap is in the time stamps, and they are counted.
                const double graph_rate =
                    static_cast<double>(time.rate.denom) / static_cast<double>(time.rate.num);
                const auto cycle_ticks =
                    static_cast<std::uint64_t>(frames * graph_rate / side->rate + 0.5);
                if (const std::uint64_t lost = side->clock.cycle(time.ticks, cycle_ticks)) {
                    proc->sample_time[index] += static_cast<double>(lost) * side->rate / graph_rate;
                    side->lost_cycles.fetch_add(1, std::memory_order_relaxed);
                    (side->input ? proc->host->lost_cycles_ : proc->host->missed_cycles_)
                        .fetch_add(1, std::memory_order_relaxed);
                }
            }
            stamp.sample_time = proc->sample_time[index];
            stamp.flags = hal::kTimeStampSampleTimeValid;
            if (timed) {
                // time.now is the monotonic instant of this graph cycle; the delay is how long
                // ago the captured buffer's first frame arrived, or how long until the played
                // buffer reaches the device.
                const double tick_ns =
                    1e9 * static_cast<double>(time.rate.num) / static_cast<double>(time.rate.denom);
                const double delay_ns = static_cast<double>(time.delay) * tick_ns;
                std::int64_t at = static_cast<std::int64_t>(time.now) +
                                  static_cast<std::int64_t>(hal::real_time_offset());
                if (side->input) {
                    at -= static_cast<std::int64_t>(delay_ns) +
                          static_cast<std::int64_t>(frames * 1e9 / side->rate);
                } else {
                    at += static_cast<std::int64_t>(delay_ns);
                }
                stamp.host_time = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
                stamp.flags |= hal::kTimeStampHostTimeValid;
            }
            hal::AudioBufferList list;
            list.count = 1;
            list.buffers[0].channels = side->channels;
            list.buffers[0].byte_size = frames * stride;
            list.buffers[0].data = samples;
            // The proc is given the cycle's time as now, and the same stamp as its input or output
            // time.
            const hal::TimeStamp now = stamp;
            if (side->input) {
                proc->fn(proc->device, &now, &list, &stamp, nullptr, nullptr, proc->client_data);
            } else {
                proc->fn(proc->device, &now, nullptr, nullptr, &list, &stamp, proc->client_data);
            }
            // The sample time advances by the frames handed over in each call.
            proc->sample_time[index] += frames;
        }
        proc->caller.store(std::thread::id{}, std::memory_order_relaxed);
        proc->in_call.fetch_sub(1, std::memory_order_acq_rel);
    }
    // The played chunk is set to describe exactly the frames that were zeroed and handed to the
    // proc.
    if (!side->input && d.chunk != nullptr) {
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(side->stream, buffer);
}

// Connects one direction of a proc to its node (loop lock and mu_ held).
bool PwHost::start_side_locked(Proc& proc, const Device& device, bool input) {
    if (core_ == nullptr || core_failed_) {
        return false;
    }
    const Node* node = node_locked(input ? device.input_node : device.output_node);
    const std::uint32_t channels = channels_locked(device, input);
    if (node == nullptr || channels == 0) {
        return true;  // nothing on this side
    }
    auto side = std::make_unique<StreamSide>();
    side->proc = &proc;
    side->input = input;
    side->channels = channels;
    side->rate = rate_locked(device);
    // No media role: the session manager switches a Bluetooth headset to its narrow-band
    // profile for any capture stream of the communication role.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, input ? "Capture" : "Playback",
        PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_TARGET_OBJECT, node->name.c_str(),
        PW_KEY_NODE_NAME, input ? "quorvane.capture" : "quorvane.playback", nullptr);
    pw_properties_set(props, PW_KEY_NODE_LATENCY, hop_latency(side->rate).c_str());
    // One static event table serves every stream, and each stream's own StreamSide is passed as
    // the callback data.
    static const pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PwHost::on_stream_process;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    side->stream = pw_stream_new(core_, input ? "Quorvane capture" : "Quorvane playback", props);
    if (side->stream == nullptr) {
        return false;
    }
    pw_stream_add_listener(side->stream, &side->listener, &stream_events, side.get());
    // The 1024-byte buffer holds the single F32 format offered. The channel count is capped at
    // SPA_AUDIO_MAX_CHANNELS.
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(side->rate);
    info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    // On failure the listener and stream are torn down here, and the unconnected side is freed
    // when it goes out of scope.
    if (pw_stream_connect(side->stream, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          flags, params, 1) < 0) {
        spa_hook_remove(&side->listener);
        pw_stream_destroy(side->stream);
        return false;
    }
    // Index 0 is input and 1 is output, the same indexes on_stream_process uses for sample_time.
    proc.sides[input ? 0 : 1] = std::move(side);
    return true;
}

// Callers hold the loop lock. This releases any virtual-microphone claim, restores any route and
// destroys both sides.
void PwHost::stop_streams(Proc& proc) {
    release_virtual_microphone(proc);
    if (proc.route) {
        restore_route(*proc.route);
        proc.route.reset();
    }
    for (auto& side : proc.sides) {
        if (side) {
            spa_hook_remove(&side->listener);
            pw_stream_destroy(side->stream);  // waits for the data thread to let go
            side.reset();
        }
    }
}

// The loop lock is taken before mu_. A proc that is already active is left as it is, and the call
// succeeds.
Status PwHost::device_start(ObjectID device, hal::IOProcID id) {
    pw_thread_loop_lock(loop_);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    Status status = hal::kNoError;
    Proc* route_proc = nullptr;
    {
        std::lock_guard lock(mu_);
        Device* dev = device_locked(device);
        Aggregate* aggregate = aggregate_locked(device);
        auto it = procs_.find(id);
        if (aggregate != nullptr) {
            if (it == procs_.end() || it->second->device != device) {
                status = hal::kIllegalOperationError;
            } else if (!it->second->active.load()) {
                Proc& proc = *it->second;
                // Any earlier route or streams are cleared before a fresh start. ended is reset so
                // a new failure can be reported again.
                stop_streams(proc);
                proc.ended.store(false, std::memory_order_release);
                proc.active.store(true, std::memory_order_release);
                if (!start_route_locked(proc, *aggregate)) {
                    proc.active.store(false);
                    stop_streams(proc);
                    status = hal::kUnspecifiedError;
                } else {
                    route_proc = &proc;
                    update_routes_locked();
                    // running counts active procs, and only the first one announces that the
                    // device is running.
                    if (aggregate->running++ == 0) {
                        changes.push_back({device, hal::global(hal::kDeviceIsRunning)});
                    }
                }
            }
        } else if (dev == nullptr) {
            status = hal::kBadObjectError;
        } else if (it == procs_.end() || it->second->device != device) {
            status = hal::kIllegalOperationError;
        } else if (!it->second->active.load()) {
            Proc& proc = *it->second;
            if (proc.sides[0] || proc.sides[1]) {
                stop_streams(proc);
            }
            proc.ended.store(false, std::memory_order_release);
            // Only one proc may feed the virtual microphone; a second one gets kDeviceInUseError
            // and is never activated.
            if (proc.use_output && dev->uid == kVirtualMicUID && !claim_virtual_microphone(proc)) {
                status = hal::kDeviceInUseError;  // another engine already feeds it
            } else {
                proc.active.store(true, std::memory_order_release);
            }
            // The input side is started before the output side. If either fails, both are torn
            // down and active is cleared.
            bool ok = status == hal::kNoError &&
                      (!proc.use_input || start_side_locked(proc, *dev, true)) &&
                      (!proc.use_output || start_side_locked(proc, *dev, false));
            if (status != hal::kNoError) {
                stop_streams(proc);
            } else if (!ok) {
                proc.active.store(false);
                stop_streams(proc);
                status = hal::kUnspecifiedError;
            } else if (dev->running++ == 0) {
                changes.push_back({device, hal::global(hal::kDeviceIsRunning)});
            }
        }
    }
    pw_thread_loop_unlock(loop_);
    notify(std::move(changes));
    // The wait happens after both locks and the notification. It polls every 2 ms for up to 3
    // seconds and stops early if the proc is deactivated. Timing out does not change the returned
    // status.
    if (route_proc != nullptr) {
        // Started means running: the first cycle comes once the daemon has linked our ends
        // (a busy session manager can take a while; the owner's watchdogs start from here).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (route_proc->cycles.load(std::memory_order_acquire) == 0 &&
               route_proc->active.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return status;
}

// The exchange on active means only one caller undoes the running counts, and stopping a proc that
// is not running succeeds without doing anything.
Status PwHost::device_stop(ObjectID device, hal::IOProcID id) {
    Proc* proc = nullptr;
    {
        std::lock_guard lock(mu_);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != device) {
            return device_locked(device) == nullptr && aggregate_locked(device) == nullptr
                       ? hal::kBadObjectError
                       : hal::kIllegalOperationError;
        }
        proc = it->second.get();
        if (!proc->active.exchange(false, std::memory_order_acq_rel)) {
            return hal::kNoError;
        }
        Device* dev = device_locked(device);
        if (dev != nullptr && dev->running > 0) {
            --dev->running;
        }
        Aggregate* aggregate = aggregate_locked(device);
        if (aggregate != nullptr && aggregate->running > 0) {
            --aggregate->running;
        }
    }
    // From inside one of its own cycles the cycle finishes; the streams go with the proc.
    if (proc->caller.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return hal::kNoError;
    }
    // The stop spins until no call to the proc is in progress, so no new work reaches the streams
    // before they are destroyed.
    while (proc->in_call.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    pw_thread_loop_lock(loop_);
    {
        std::lock_guard lock(mu_);
        // The proc is looked up again because destroy_io_proc or device_start could have run
        // between the two lock sections.
        if (procs_.count(id) != 0 && !proc->active.load()) {
            stop_streams(*proc);
        }
    }
    pw_thread_loop_unlock(loop_);
    // A running-state notification is sent on every stop that gets this far, even when other procs
    // keep the device running.
    notify({{device, hal::global(hal::kDeviceIsRunning)}});
    return hal::kNoError;
}

}  // namespace quorvane::pipewire
