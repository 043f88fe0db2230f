/*
 * Implements process taps and private aggregate devices on the PipeWire host. Tap and aggregate
 * records are created and destroyed under mu_, and aggregate property reads are answered from the
 * tapped and main devices. When an I/O proc runs on an aggregate, start_route_locked builds its
 * route: a capture stream, plus an output stream into the main device if there is one.
 * on_route_process then hands both buffers to the proc on each graph cycle. update_route_locked
 * keeps the route's links or moved streams in line with the graph, and restore_route undoes them.
 * The order of calls is: create a tap, create an aggregate whose first "taps" entry names the
 * tap's uuid, then start a route with the loop lock and mu_ held.
 */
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

// --- taps and private aggregate devices ---
//
// A tap is a description until an aggregate device built on it runs an I/O proc. Then its
// capture end is a stream of our own in the graph:
// - an unmuted tap (the speaker tap) is an unlinked capture stream that the host links, port by
//   port, from every output stream of a tapped process that plays into the tapped device, beside
//   the stream's own links (the device keeps playing it);
// - a muting tap (the incoming route) is a sink of our own, and the tapped processes' streams
//   on the tapped device are moved onto it through the default metadata's target.object, so
//   that the session manager links them to us instead; their former targets come back when
//   the route ends.
// An aggregate with a main device also plays into that device: its output stream is triggered
// by the capture end's cycle, so that one I/O proc call sees both buffers.
//
// Our links and our sink belong to our connection: when the process dies they go with it, the
// session manager finds the moved streams' target gone and links them to the default output.

PwHost::Aggregate* PwHost::aggregate_locked(ObjectID id) {
    // Gives null for an unknown id instead of inserting an entry, so a lookup never creates an
    // empty aggregate.
    auto it = aggregates_.find(id);
    return it != aggregates_.end() ? &it->second : nullptr;
}

// Scans every node; if several share the name the first one visited is returned, and null if none
// match.
const PwHost::Node* PwHost::node_named_locked(const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        if (node->name == name) {
            return node.get();
        }
    }
    return nullptr;
}

// An unknown client gives pid 0, which update_route_locked treats as "not any process", so such a
// stream is never tapped.
std::int32_t PwHost::pid_of_node_locked(const Node& node) const {
    auto client = clients_.find(node.client);
    return client != clients_.end() ? client->second->pid : 0;
}

Status PwHost::create_process_tap(hal::TapDescription& description, ObjectID* out_tap) {
    // The output pointer is checked before mu_ is taken, so a bad call never locks.
    if (out_tap == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    auto tapped = devices_.find(description.device_uid);
    // The tapped device must have an output node and at least one output channel, or there is
    // nothing to capture.
    if (tapped == devices_.end() || tapped->second.output_node == SPA_ID_INVALID ||
        channels_locked(tapped->second, false) == 0) {
        return hal::kBadDeviceError;
    }
    Tap tap;
    // processes_ is searched by each entry's object id and its key, the pid, is kept. One unknown
    // process fails the whole call before any tap exists. Repeated processes collapse in the set.
    // An empty list gives an empty set, which with exclusive taps means every process.
    for (ObjectID process : description.processes) {
        auto found = std::find_if(processes_.begin(), processes_.end(),
                                  [&](const auto& p) { return p.second.id == process; });
        if (found == processes_.end()) {
            return hal::kBadObjectError;
        }
        tap.pids.insert(found->first);
    }
    // The counter fills the last field as at least 12 hex digits, e.g. counter 5 gives
    // ...000000000005. The 36 characters plus the terminator fit in 40. The uuid is written back
    // into the caller's description because create_aggregate_device finds the tap by it.
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "5157A9E0-0000-4000-8000-%012X", next_tap_uuid_++);
    description.uuid = uuid;
    // Taps and aggregates draw ids from the same next_object_ counter, so their ids never collide.
    tap.id = next_object_++;
    tap.description = description;
    *out_tap = tap.id;
    taps_[tap.id] = std::move(tap);
    return hal::kNoError;
}

Status PwHost::destroy_process_tap(ObjectID tap) {
    std::lock_guard lock(mu_);
    // Aggregates that name the erased tap are left as they are; afterwards they report no input
    // channels and cannot start a route.
    return taps_.erase(tap) != 0 ? hal::kNoError : hal::kBadObjectError;
}

Status PwHost::create_aggregate_device(cf::Ref description, ObjectID* out_device) {
    if (out_device == nullptr || !cf::is_dictionary(description)) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    Aggregate aggregate;
    // Missing or non-string "uid" and "name" become empty strings; an empty uid is refused below.
    aggregate.uid = cf::string_value(cf::dictionary_get(description, "uid")).value_or("");
    aggregate.name = cf::string_value(cf::dictionary_get(description, "name")).value_or("");
    if (aggregate.uid.empty()) {
        return hal::kIllegalOperationError;
    }
    // A uid already used by another aggregate is refused.
    for (const auto& [id, other] : aggregates_) {
        if (other.uid == aggregate.uid) {
            return hal::kIllegalOperationError;
        }
    }
    // One tap: the first entry's.
    cf::Ref taps = cf::dictionary_get(description, "taps");
    if (cf::array_count(taps) == 0) {
        return hal::kIllegalOperationError;
    }
    // If the first entry has no "uid" string, no tap matches and aggregate.tap stays 0, which is
    // taken as "no tap" and rejected.
    auto uuid = cf::string_value(cf::dictionary_get(cf::array_get(taps, 0), "uid"));
    for (const auto& [id, tap] : taps_) {
        if (uuid && tap.description.uuid == *uuid) {
            aggregate.tap = id;
        }
    }
    if (aggregate.tap == 0) {
        return hal::kIllegalOperationError;
    }
    // "master" is optional. When given, it must name a known device with an output node now;
    // start_route_locked checks again when a route starts.
    aggregate.main_uid = cf::string_value(cf::dictionary_get(description, "master")).value_or("");
    if (!aggregate.main_uid.empty()) {
        auto main = devices_.find(aggregate.main_uid);
        if (main == devices_.end() || main->second.output_node == SPA_ID_INVALID) {
            return hal::kBadDeviceError;
        }
    }
    aggregate.id = next_object_++;
    *out_device = aggregate.id;
    aggregates_[aggregate.id] = std::move(aggregate);
    return hal::kNoError;
}

Status PwHost::destroy_aggregate_device(ObjectID device) {
    // The proc ids are gathered under mu_, and destroy_io_proc is then called with mu_ released
    // for each one. The lock is taken again only to erase the aggregate.
    std::vector<hal::IOProcID> ids;
    {
        std::lock_guard lock(mu_);
        if (aggregate_locked(device) == nullptr) {
            return hal::kBadObjectError;
        }
        for (const auto& [id, proc] : procs_) {
            if (proc->device == device) {
                ids.push_back(id);
            }
        }
    }
    for (hal::IOProcID id : ids) {
        destroy_io_proc(device, id);
    }
    std::lock_guard lock(mu_);
    aggregates_.erase(device);
    return hal::kNoError;
}

Status PwHost::read_aggregate_locked(const Aggregate& aggregate, const PropertyAddress& address,
                                     std::vector<std::uint8_t>* out, cf::Ptr* ref) {
    // Both the tapped device and the main device are looked up afresh on every read, so either may
    // be null if it has gone.
    const Device* tapped = nullptr;
    if (auto tap = taps_.find(aggregate.tap); tap != taps_.end()) {
        if (auto d = devices_.find(tap->second.description.device_uid); d != devices_.end()) {
            tapped = &d->second;
        }
    }
    const Device* main = nullptr;
    if (auto d = devices_.find(aggregate.main_uid); d != devices_.end()) {
        main = &d->second;
    }
    // Input scope describes the tapped device's channels, and any other scope describes the main
    // device's. E.g. a stereo tap with no main device gives 2 input channels and 0 output
    // channels, so an output-scope format read fails.
    const bool input_scope = address.scope == hal::kScopeInput;
    const std::uint32_t in_channels = tapped != nullptr ? channels_locked(*tapped, false) : 0;
    const std::uint32_t out_channels = main != nullptr ? channels_locked(*main, false) : 0;
    // The rate comes from the main device, else from the tapped device, else a fixed 48000.
    const double rate = main != nullptr     ? rate_locked(*main)
                        : tapped != nullptr ? rate_locked(*tapped)
                                            : 48000.0;
    switch (address.selector) {
        case hal::kName:
            *ref = cf::Ptr::adopt(cf::string_create(aggregate.name));
            return hal::kNoError;
        case hal::kDeviceUID:
            *ref = cf::Ptr::adopt(cf::string_create(aggregate.uid));
            return hal::kNoError;
        case hal::kDeviceIsAlive:
            put(out, std::uint32_t{1});
            return hal::kNoError;
        case hal::kDeviceIsRunning:
            // running is a count; any positive value reports 1.
            put(out, static_cast<std::uint32_t>(aggregate.running > 0 ? 1 : 0));
            return hal::kNoError;
        case hal::kTransportType:
            put(out, hal::kTransportAggregate);
            return hal::kNoError;
        case hal::kNominalSampleRate:
            put(out, rate);
            return hal::kNoError;
        case hal::kBufferFrameSize:
            put(out, aggregate.buffer_frames);
            return hal::kNoError;
        case hal::kStreamConfiguration:
            put_stream_configuration(out, input_scope ? in_channels : out_channels,
                                     aggregate.buffer_frames);
            return hal::kNoError;
        // Formats are always 32-bit float, matching the streams that start_route_locked opens.
        case hal::kStreamFormat: {
            const std::uint32_t channels = input_scope ? in_channels : out_channels;
            if (channels == 0) {
                return hal::kUnknownPropertyError;
            }
            put(out, describe(SPA_AUDIO_FORMAT_F32, rate, channels));
            return hal::kNoError;
        }
        default:
            return hal::kUnknownPropertyError;
    }
}

// Connects an aggregate's capture end (and its output to the main device) for a proc (loop
// lock and mu_ held).
bool PwHost::start_route_locked(Proc& proc, const Aggregate& aggregate) {
    // Every early false before the capture stream exists leaves proc.sides and proc.route
    // untouched.
    if (core_ == nullptr || core_failed_) {
        return false;
    }
    auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end()) {
        return false;
    }
    const hal::TapDescription& description = tap->second.description;
    auto tapped = devices_.find(description.device_uid);
    if (tapped == devices_.end()) {
        return false;
    }
    const Node* tapped_node = node_locked(tapped->second.output_node);
    const std::uint32_t channels = channels_locked(tapped->second, false);
    if (tapped_node == nullptr || channels == 0) {
        return false;
    }
    // Any nonzero mute behavior selects redirect mode: tapped streams are moved onto our sink
    // instead of being copied by extra links.
    const bool redirect = description.mute_behavior != 0;
    if (redirect && metadata_ == nullptr) {
        return false;  // streams are moved through the session's metadata
    }
    const Device* main = nullptr;
    if (!aggregate.main_uid.empty()) {
        auto found = devices_.find(aggregate.main_uid);
        // main is only set once its output node exists, so main_node below is non-null.
        if (found == devices_.end() || node_locked(found->second.output_node) == nullptr) {
            return false;
        }
        main = &found->second;
    }

    auto route = std::make_unique<Route>();
    // The tapped node is kept by name, not id, so update_route_locked resolves it again on each
    // pass.
    route->tapped_node = tapped_node->name;
    route->pids = tap->second.pids;
    route->exclusive = description.exclusive;
    route->redirect = redirect;
    // The process id plus the proc id makes the node name unique per process and proc, e.g. pid
    // 4242 and proc 7 give the prefix followed by "4242.7". The output stream appends ".output".
    const std::string base =
        std::string(kRouteNodePrefix) + std::to_string(getpid()) + "." + std::to_string(proc.id);
    route->capture_node = base;
    const double rate = rate_locked(tapped->second);
    // Both streams get the same latency, derived from the tapped device's rate.
    const std::string latency = hop_latency(rate);

    // The listener tables are built once and shared by every route. Only the capture end has a
    // process callback; the output stream's buffers are handled inside it.
    static const pw_stream_events capture_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PwHost::on_route_process;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    static const pw_stream_events output_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    // The rate is truncated to an integer and the channel count is clamped to
    // SPA_AUDIO_MAX_CHANNELS. Mono and stereo get positions; any other count, e.g. 6, is marked
    // unpositioned.
    const auto make_format = [](spa_pod_builder* builder, std::uint32_t channel_count,
                                double format_rate) {
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<std::uint32_t>(format_rate);
        info.channels = std::min<std::uint32_t>(channel_count, SPA_AUDIO_MAX_CHANNELS);
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
    };

    // The capture end.
    auto capture = std::make_unique<StreamSide>();
    // The back-pointer lets on_route_process reach the proc and its second side from the
    // callback's data.
    capture->proc = &proc;
    capture->input = true;
    capture->channels = channels;
    capture->rate = rate;
    // Both streams use base as node group and link group, so PipeWire schedules them together
    // under one driver.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, base.c_str(), PW_KEY_NODE_DESCRIPTION,
        description.name.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_GROUP,
        base.c_str(), PW_KEY_NODE_LINK_GROUP, base.c_str(), nullptr);
    auto capture_flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (redirect) {
        // A sink of ours that the moved streams play into; never a default output.
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Sink");
        pw_properties_set(props, PW_KEY_NODE_VIRTUAL, "true");
        pw_properties_set(props, PW_KEY_PRIORITY_SESSION, "0");
        pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, "0");
        // As a sink, the capture end is connected by the session manager; in the other mode it is
        // left unconnected for our own links.
        capture_flags = static_cast<pw_stream_flags>(capture_flags | PW_STREAM_FLAG_AUTOCONNECT);
    } else {
        // Linked by us only; it runs (on silence) while nothing plays.
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
        pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
        pw_properties_set(props, PW_KEY_NODE_WANT_DRIVER, "true");
        // With dont-reconnect, the session manager does not relink this stream elsewhere when its
        // peers go.
        pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    }
    capture->stream = pw_stream_new(core_, description.name.c_str(), props);
    if (capture->stream == nullptr) {
        return false;
    }
    pw_stream_add_listener(capture->stream, &capture->listener, &capture_events, capture.get());
    // The params only need to live through pw_stream_connect, so one stack buffer serves both
    // streams in turn.
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const spa_pod* params[1] = {make_format(&builder, channels, rate)};
    if (pw_stream_connect(capture->stream, PW_DIRECTION_INPUT, PW_ID_ANY, capture_flags, params,
                          1) < 0) {
        // On a failed connect the listener is removed before the stream is destroyed, and the
        // StreamSide is freed when capture goes out of scope.
        spa_hook_remove(&capture->listener);
        pw_stream_destroy(capture->stream);
        return false;
    }
    // The capture side is stored before the output is attempted; on_route_process finds the output
    // through sides[1].
    proc.sides[0] = std::move(capture);

    // The output into the main device, run by the capture end's cycle.
    if (main != nullptr) {
        const Node* main_node = node_locked(main->output_node);
        auto output = std::make_unique<StreamSide>();
        output->proc = &proc;
        output->input = false;
        output->channels = channels_locked(*main, false);
        output->rate = rate_locked(*main);
        const std::string name = base + ".output";
        // The output targets the main device's node by name and is not moved elsewhere if that
        // node disappears.
        pw_properties* out_props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME,
            name.c_str(), PW_KEY_NODE_DESCRIPTION, aggregate.name.c_str(), PW_KEY_TARGET_OBJECT,
            main_node->name.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY,
            latency.c_str(), PW_KEY_NODE_GROUP, base.c_str(), PW_KEY_NODE_LINK_GROUP, base.c_str(),
            nullptr);
        output->stream = pw_stream_new(core_, aggregate.name.c_str(), out_props);
        if (output->stream == nullptr) {
            return false;
        }
        pw_stream_add_listener(output->stream, &output->listener, &output_events, output.get());
        spa_pod_builder out_builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
        const spa_pod* out_params[1] = {make_format(&out_builder, output->channels, output->rate)};
        // With the trigger flag the output is not driven on its own; it runs when on_route_process
        // calls pw_stream_trigger_process.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_TRIGGER);
        if (pw_stream_connect(output->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, out_params,
                              1) < 0) {
            spa_hook_remove(&output->listener);
            pw_stream_destroy(output->stream);
            return false;
        }
        proc.sides[1] = std::move(output);
    }
    // The route is attached only once every stream is connected.
    proc.route = std::move(route);
    return true;
}

// The capture end's cycle: the tapped audio in, the main device's buffer out, one proc call.
void PwHost::on_route_process(void* data) {
    auto* side = static_cast<StreamSide*>(data);
    Proc* proc = side->proc;
    StreamSide* out_side = proc->sides[1].get();
    // Either buffer may be null when the stream has none queued; the code below handles each case
    // on its own.
    pw_buffer* in = pw_stream_dequeue_buffer(side->stream);
    pw_buffer* out = out_side != nullptr ? pw_stream_dequeue_buffer(out_side->stream) : nullptr;

    std::uint32_t frames = 0;
    float* in_samples = nullptr;
    if (in != nullptr) {
        spa_data& d = in->buffer->datas[0];
        if (d.chunk != nullptr && d.data != nullptr) {
            // Offset and size are clamped to maxsize, and frames are bytes divided by 4 bytes per
            // float sample per channel, capped at kMaxIOFrames. E.g. 4096 bytes of stereo gives
            // 512 frames.
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            frames = std::min(size / (4 * side->channels), kMaxIOFrames);
            in_samples = reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset);
        }
    }
    float* out_samples = nullptr;
    std::uint32_t out_frames = 0;
    // The output holds at most as many frames as the input brought, and is zeroed so that a proc
    // writing nothing plays silence. E.g. 512 input frames and an 8192-byte stereo buffer (room
    // for 1024) give 512.
    const std::uint32_t out_stride = out_side != nullptr ? 4 * out_side->channels : 0;
    if (out != nullptr) {
        spa_data& d = out->buffer->datas[0];
        if (d.data != nullptr) {
            out_samples = static_cast<float*>(d.data);
            out_frames = std::min(frames, d.maxsize / out_stride);
            std::memset(out_samples, 0, static_cast<std::size_t>(out_frames) * out_stride);
        }
    }
    // in_call is raised and active is checked again before calling. So a thread that clears active
    // and then sees in_call at zero knows that no call is running or can still begin.
    if (frames > 0 && proc->active.load(std::memory_order_acquire)) {
        proc->in_call.fetch_add(1, std::memory_order_acq_rel);
        proc->caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (proc->active.load(std::memory_order_acquire)) {
            // The graph cycle's instant: the tapped streams' buffers are those the devices
            // play from now on.
            pw_time time{};
            std::uint64_t start_ns = hal::real_time_now();
            // The stream's graph time is shifted by real_time_offset onto the host clock and
            // floored at zero. real_time_now is used when no graph time is available.
            if (pw_stream_get_time_n(side->stream, &time, sizeof time) == 0 && time.now != 0) {
                start_ns = static_cast<std::uint64_t>(
                    std::max<std::int64_t>(static_cast<std::int64_t>(time.now) +
                                               static_cast<std::int64_t>(hal::real_time_offset()),
                                           0));
            }
            // A large graph quantum reaches the proc in pieces of at most kRouteChunkFrames.
            for (std::uint32_t done = 0; done < frames;) {
                // E.g. 2048 frames with 512-frame chunks make four calls. At 48000 Hz each chunk's
                // host time is 10.67 ms after the one before, and sample_time advances 512 per
                // call.
                const std::uint32_t n = std::min(frames - done, kRouteChunkFrames);
                hal::TimeStamp stamp;
                stamp.sample_time = proc->sample_time[0];
                stamp.host_time = start_ns + static_cast<std::uint64_t>(done * 1e9 / side->rate);
                stamp.flags = hal::kTimeStampSampleTimeValid | hal::kTimeStampHostTimeValid;
                hal::AudioBufferList in_list;
                in_list.count = 1;
                in_list.buffers[0].channels = side->channels;
                in_list.buffers[0].byte_size = n * 4 * side->channels;
                in_list.buffers[0].data =
                    in_samples + static_cast<std::size_t>(done) * side->channels;
                hal::AudioBufferList out_list;
                out_list.count = 1;
                // Chunks that lie beyond out_frames get an empty output buffer rather than a
                // pointer past the data.
                const std::uint32_t out_n = out_frames > done ? std::min(n, out_frames - done) : 0;
                out_list.buffers[0].channels = out_side != nullptr ? out_side->channels : 0;
                out_list.buffers[0].byte_size = out_n * out_stride;
                out_list.buffers[0].data =
                    out_samples != nullptr
                        ? out_samples + static_cast<std::size_t>(done) * out_side->channels
                        : nullptr;
                const hal::TimeStamp now = stamp;
                // The input time and the output time are both the cycle's stamp; `now` is a
                // separate copy so the proc's changes to one do not reach the other.
                proc->fn(proc->device, &now, &in_list, &stamp,
                         out_samples != nullptr ? &out_list : nullptr, &stamp, proc->client_data);
                proc->sample_time[0] += n;
                done += n;
            }
        }
        // caller and in_call are reset only in the branch that set them.
        proc->caller.store(std::thread::id{}, std::memory_order_relaxed);
        proc->in_call.fetch_sub(1, std::memory_order_acq_rel);
    }
    // cycles is counted on every callback, including silent and inactive ones.
    proc->cycles.fetch_add(1, std::memory_order_release);
    if (in != nullptr) {
        pw_stream_queue_buffer(side->stream, in);
    }
    if (out != nullptr) {
        // The output chunk is always written as out_frames frames from offset 0, even when fewer
        // frames were filled.
        spa_data& d = out->buffer->datas[0];
        if (d.chunk != nullptr) {
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(out_stride);
            d.chunk->size = out_frames * out_stride;
        }
        pw_stream_queue_buffer(out_side->stream, out);
    }
    if (out_side != nullptr) {
        // The output is triggered on every capture cycle, including cycles where it had no buffer.
        pw_stream_trigger_process(out_side->stream);
    }
}

void PwHost::update_routes_locked() {
    for (auto& [id, proc] : procs_) {
        // Only routes of active procs are updated; an inactive proc's links stay as they are until
        // it starts again or restore_route is called.
        if (proc->route && proc->active.load(std::memory_order_relaxed)) {
            update_route_locked(*proc->route);
        }
    }
}

// Brings one route's links or moved streams in line with the graph.
void PwHost::update_route_locked(Route& route) {
    // If the tapped node is gone, no streams are found. In link mode all our links are then
    // removed; in redirect mode nothing new is moved.
    const Node* tapped = node_named_locked(route.tapped_node);
    const auto included = [&](const Node& node) {
        if (node.media_class != "Stream/Output/Audio" || route_node(node.name)) {
            return false;
        }
        const std::int32_t pid = pid_of_node_locked(node);
        if (pid <= 0) {
            return false;
        }
        // An exclusive tap takes every process except the listed pids; otherwise it takes only the
        // listed pids. Streams of our own routes and streams with no known pid never count.
        return route.exclusive ? route.pids.count(pid) == 0 : route.pids.count(pid) != 0;
    };
    // The tapped processes' streams that play into the tapped device.
    std::set<std::uint32_t> streams;
    if (tapped != nullptr) {
        for (const auto& [id, link] : links_) {
            const Node* writer = node_locked(link.output_node);
            // A stream counts only while it has a link into the tapped device's node.
            if (link.input_node == tapped->id && writer != nullptr && included(*writer)) {
                streams.insert(writer->id);
            }
        }
    }

    if (route.redirect) {
        // Moved streams whose node has gone are forgotten. Streams still present stay moved even
        // though, once on our sink, they no longer link to the tapped device.
        for (auto it = route.moved.begin(); it != route.moved.end();) {
            it = nodes_.count(it->first) == 0 ? route.moved.erase(it) : std::next(it);
        }
        for (std::uint32_t stream : streams) {
            // An already moved stream is skipped, so its saved target is never overwritten with
            // our own sink.
            if (route.moved.count(stream) != 0 || metadata_ == nullptr) {
                continue;
            }
            // Both keys are saved with their types; whether each existed is recorded separately,
            // so restore_route can delete a key that was absent.
            Route::Target before;
            if (auto targets = targets_.find(stream); targets != targets_.end()) {
                if (auto t = targets->second.find("target.object"); t != targets->second.end()) {
                    before.had_object = true;
                    before.object_type = t->second.first;
                    before.object = t->second.second;
                }
                if (auto t = targets->second.find("target.node"); t != targets->second.end()) {
                    before.had_node = true;
                    before.node_type = t->second.first;
                    before.node = t->second.second;
                }
            }
            route.moved[stream] = before;
            pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), stream,
                                     "target.object", nullptr, route.capture_node.c_str());
        }
        return;
    }

    // Fan-out: each tapped stream's output ports to our input ports of the same channel (a
    // mono port to all of them; otherwise by position when the names do not match).
    const Node* capture = node_named_locked(route.capture_node);
    std::vector<std::pair<std::uint32_t, const Port*>> ours;
    if (capture != nullptr) {
        for (const auto& [id, port] : ports_) {
            if (port.node == capture->id && !port.output) {
                ours.push_back({id, &port});
            }
        }
        std::sort(ours.begin(), ours.end(),
                  [](const auto& a, const auto& b) { return a.second->index < b.second->index; });
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
    if (!ours.empty()) {
        for (const auto& [id, port] : ports_) {
            // Only non-monitor output ports of the included streams are linked.
            if (!port.output || port.monitor || streams.count(port.node) == 0) {
                continue;
            }
            bool matched = false;
            for (const auto& [in_id, in_port] : ours) {
                // A port is linked to every one of our ports with the same channel name, or to all
                // of them if it is mono or we have a single port. E.g. FL and FR go to FL and FR,
                // while a sixth-channel port with no name match goes by its index modulo our port
                // count.
                if (in_port->channel == port.channel || port.channel == "MONO" ||
                    ours.size() == 1) {
                    wanted.insert({id, in_id});
                    matched = true;
                }
            }
            if (!matched) {
                wanted.insert({id, ours[port.index % ours.size()].first});
            }
        }
    }
    // Links that are no longer wanted are dropped first, so a changed mapping never keeps a stale
    // link beside the new one.
    for (auto it = route.links.begin(); it != route.links.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        // Our link object, if it is still there (ids are reused: the ports must match too).
        const std::uint32_t bound = pw_proxy_get_bound_id(it->second);
        if (auto link = links_.find(bound); link != links_.end() &&
                                            link->second.output_port == it->first.first &&
                                            link->second.input_port == it->first.second) {
            pw_registry_destroy(registry_, bound);
        }
        pw_proxy_destroy(it->second);
        it = route.links.erase(it);
    }
    for (const auto& ports : wanted) {
        if (route.links.count(ports) != 0) {
            continue;
        }
        const Port& out_port = ports_.at(ports.first);
        const Port& in_port = ports_.at(ports.second);
        // Linger false ties each link to our connection, so it goes away with the process. The
        // properties are freed after the create call, and a null proxy is not recorded, so the
        // link is tried again on the next update.
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_port.node);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_port.node);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", ports.second);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy != nullptr) {
            route.links[ports] = proxy;
        }
    }
}

// Ends what a route changed in the graph (loop lock held): moved streams get their former
// targets back (the session manager links them there again), our links go.
void PwHost::restore_route(Route& route) {
    // A key that existed gets back its value and type. A key that was absent is deleted by a null
    // value. Both keys are written for every moved stream, although only target.object was
    // changed.
    if (metadata_ != nullptr) {
        auto* metadata = reinterpret_cast<pw_metadata*>(metadata_);
        for (const auto& [stream, before] : route.moved) {
            pw_metadata_set_property(metadata, stream, "target.object",
                                     before.had_object && !before.object_type.empty()
                                         ? before.object_type.c_str()
                                         : nullptr,
                                     before.had_object ? before.object.c_str() : nullptr);
            pw_metadata_set_property(
                metadata, stream, "target.node",
                before.had_node && !before.node_type.empty() ? before.node_type.c_str() : nullptr,
                before.had_node ? before.node.c_str() : nullptr);
        }
    }
    // The moved set is cleared even without metadata, so a later route starts empty.
    route.moved.clear();
    for (auto& [ports, proxy] : route.links) {
        pw_proxy_destroy(proxy);  // our capture end goes next, and its links with it
    }
    route.links.clear();
}

}  // namespace quorvane::pipewire
