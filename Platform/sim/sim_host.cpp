// The simulated host's creation and teardown, its signals, recordings and acoustic paths, the
// system facts it answers, and its I/O procs, process taps and aggregate devices.
#include "sim/sim_host.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

// Options are copied both to the host and to its implementation. With virtual time, the lockstep's
// release point starts at the virtual clock's current time.
SimHost::SimHost(Options options) : options_(options), impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->process_list = options.process_list;
    if (options.virtual_time) {
        impl_->clock = hal::VirtualClock::create();
        impl_->lockstep = std::make_shared<Lockstep>();
        impl_->lockstep->released = impl_->clock->now();
        impl_->lockstep->timeout = options.participant_timeout;
    }
    // The calling process is always registered under its real pid and gets the first object id
    // handed out here.
    ProcessSpec own;
    own.pid = static_cast<std::int32_t>(getpid());
    own.bundle_id = "org.quorvane.Quorvane";
    Impl::ProcessRec rec{own, true};
    impl_->own = impl_->next_id++;
    impl_->processes.emplace(impl_->own, std::move(rec));
    // The listener thread starts last, once its state exists; it captures this and is joined in
    // the destructor.
    impl_->listener_thread = std::thread([this] { impl_->listener_loop(); });
}

std::shared_ptr<SimHost> SimHost::create(Options options) {
    // Built with new, not make_shared, because the constructor is not public. When enabled, the
    // virtual microphone is added by marking the driver installed on this host.
    std::shared_ptr<SimHost> host(new SimHost(options));
    if (options.virtual_microphone) {
        host->set_driver_installed(true);
    }
    return host;
}

// Stops every proc and drops recordings, plays, taps and room paths under both locks, collecting
// the threads update_activity returns. Those threads are joined only after the locks are released;
// the listener thread is stopped last.
SimHost::~SimHost() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        for (auto& [id, d] : impl_->devices) {
            std::lock_guard io_lock(d.io->mu);
            for (auto& p : d.io->procs) {
                p.running = false;
            }
            d.io->recording = false;
            d.io->plays.clear();
            d.io->taps.clear();
            d.io->rooms.clear();
            threads.push_back(impl_->update_activity(d.io));
        }
    }
    Impl::join(threads);
    {
        std::lock_guard lock(impl_->q_mu);
        impl_->quit = true;
        impl_->q_cv.notify_all();
    }
    impl_->listener_thread.join();
}

// --- signals and recordings ---

void SimHost::set_signal(ObjectID device, const SignalSpec& signal) {
    // The signal is loaded before the host lock is taken, so a WAV file is read outside it. If the
    // file cannot be read, load leaves the signal silent and that silent signal is installed,
    // while the spec still records the request.
    Signal loaded;
    loaded.load(signal);
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.signal = signal;
        std::lock_guard io_lock(d->io->mu);
        d->io->signal = std::move(loaded);
    }
}

void SimHost::start_recording(ObjectID device, std::size_t max_frames) {
    std::thread finished;
    {
        std::lock_guard lock(impl_->mu);
        if (auto d = impl_->device(device)) {
            std::lock_guard io_lock(d->io->mu);
            d->io->record.clear();
            // Space is reserved for max_frames per output channel, at least one channel, e.g.
            // 48000 frames of a stereo device reserve 96000 floats.
            d->io->record.reserve(max_frames * std::max(d->io->out_ch, 1u));
            d->io->record_cap = max_frames;
            d->io->recording = true;
            finished = impl_->update_activity(d->io);
        }
    }
    // The thread from update_activity is finished only after both locks are released.
    Impl::finish(finished);
}

// Returns a copy taken under the I/O lock, or an empty vector for an unknown device.
std::vector<float> SimHost::recording(ObjectID device) const {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::lock_guard io_lock(d->io->mu);
        return d->io->record;
    }
    return {};
}

std::uint64_t SimHost::io_cycles(ObjectID device) const {
    std::lock_guard lock(impl_->mu);
    auto d = impl_->device(device);
    return d ? d->io->cycles.load() : 0;
}

void SimHost::set_room_response(ObjectID output, ObjectID input, std::uint64_t delay_frames,
                                std::vector<float> impulse) {
    std::lock_guard lock(impl_->mu);
    auto from = impl_->device(output);
    auto to = impl_->device(input);
    // If either device is unknown, nothing changes.
    if (!from || !to) {
        return;
    }
    std::lock_guard io_lock(to->io->mu);
    auto& rooms = to->io->rooms;
    // Each input keeps at most one path per output: an older path from the same output is removed
    // first, and an empty impulse only removes it.
    rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                               [&](const IO::Room& r) { return r.output == output; }),
                rooms.end());
    if (!impulse.empty()) {
        rooms.push_back({output, from->io, delay_frames, std::move(impulse)});
    }
}

// --- system facts ---

void SimHost::set_process_taps_supported(bool supported) {
    std::lock_guard lock(impl_->mu);
    impl_->taps_supported = supported;
}
void SimHost::set_power_source(hal::PowerSource source) {
    std::lock_guard lock(impl_->mu);
    impl_->power = source;
}
void SimHost::set_low_power_mode(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->low_power = on;
}
void SimHost::set_thermal_state(std::uint32_t state) {
    std::lock_guard lock(impl_->mu);
    // Only the low two bits are kept, so 5 becomes 1.
    impl_->thermal = state & 3u;
}
bool SimHost::process_taps_supported() {
    std::lock_guard lock(impl_->mu);
    return impl_->taps_supported;
}
hal::PowerSource SimHost::power_source() {
    std::lock_guard lock(impl_->mu);
    return impl_->power;
}
bool SimHost::low_power_mode() {
    std::lock_guard lock(impl_->mu);
    return impl_->low_power;
}
std::uint32_t SimHost::thermal_state() {
    std::lock_guard lock(impl_->mu);
    return impl_->thermal;
}

// --- hal::Host: I/O ---

Status SimHost::create_io_proc(ObjectID device, hal::IOProc proc, void* client_data,
                               hal::IOProcID* out_id) {
    // Null arguments are rejected before any lock is taken.
    if (proc == nullptr || out_id == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    auto d = impl_->device(device);
    if (!d) {
        return hal::kBadObjectError;
    }
    // Proc ids come from a host-wide counter, and proc_devices maps each id back to its device. A
    // new proc starts out stopped.
    hal::IOProcID id = impl_->next_proc++;
    {
        std::lock_guard io_lock(d->io->mu);
        d->io->procs.push_back({id, proc, client_data, false});
    }
    impl_->proc_devices[id] = device;
    *out_id = id;
    return hal::kNoError;
}

Status SimHost::destroy_io_proc(ObjectID device, hal::IOProcID id) {
    std::thread finished;
    std::shared_ptr<IO> io;
    {
        std::lock_guard lock(impl_->mu);
        auto d = impl_->device(device);
        if (!d) {
            return hal::kBadObjectError;
        }
        std::lock_guard io_lock(d->io->mu);
        auto& procs = d->io->procs;
        auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.id == id; });
        if (it == procs.end()) {
            return hal::kIllegalOperationError;
        }
        procs.erase(it);
        impl_->proc_devices.erase(id);
        finished = impl_->update_activity(d->io);
        io = d->io;
    }
    Impl::finish(finished);
    // The wait happens after the host lock is released but with the I/O lock held.
    std::unique_lock io_lock(io->mu);
    io->wait_idle(io_lock);  // the proc's client data may go once this returns
    return hal::kNoError;
}

namespace {
// Shared by start and stop. Only a start can be refused, checked in this order: the device's own
// refusal, then the aggregate refusal, then a dead device. An unknown proc id is accepted as a
// no-op when it is 0 and rejected otherwise.
Status set_running(SimHost::Impl& impl, ObjectID device, hal::IOProcID id, bool running) {
    std::thread finished;
    std::shared_ptr<IO> io;
    {
        std::lock_guard lock(impl.mu);
        auto d = impl.device(device);
        if (!d) {
            return hal::kBadObjectError;
        }
        if (running && d->refuse != 0) {
            return d->refuse;
        }
        if (running && d->aggregate && impl.refuse_aggregates != 0) {
            return impl.refuse_aggregates;
        }
        if (running && !d->spec.alive) {
            return hal::kBadDeviceError;
        }
        bool was_input = false;
        bool is_input = false;
        bool activity_changed = false;
        {
            std::lock_guard io_lock(d->io->mu);
            auto& procs = d->io->procs;
            auto it = std::find_if(procs.begin(), procs.end(), [&](auto& p) { return p.id == id; });
            if (it == procs.end()) {
                return id == 0 ? hal::kNoError : hal::kIllegalOperationError;
            }
            was_input = d->io->input_running.load();
            bool was_active = d->io->active;
            it->running = running;
            finished = impl.update_activity(d->io);
            is_input = d->io->input_running.load();
            activity_changed = was_active != d->io->active;
        }
        // Listeners are told only when the device's input running state flips, and whether that
        // device is the virtual microphone.
        if (was_input != is_input) {
            impl.notify_input_state(impl.own, device == impl.vm);
        }
        // An aggregate that starts or stops rebuilds the host's sources, since its taps feed them
        // only while it runs.
        if (activity_changed) {
            impl.enqueue(device, hal::kDeviceIsRunning);
            if (d->aggregate) {
                impl.rebuild_sources();
            }
        }
        io = d->io;
    }
    SimHost::Impl::finish(finished);
    if (!running) {
        // After a stop returns the proc is not called again.
        std::unique_lock io_lock(io->mu);
        io->wait_idle(io_lock);
    }
    return hal::kNoError;
}
}  // namespace

Status SimHost::device_start(ObjectID device, hal::IOProcID id) {
    return set_running(*impl_, device, id, true);
}

Status SimHost::device_stop(ObjectID device, hal::IOProcID id) {
    return set_running(*impl_, device, id, false);
}

// --- hal::Host: taps and aggregates ---

Status SimHost::create_process_tap(hal::TapDescription& description, ObjectID* out_tap) {
    // A tap needs tap support on the host, a device with outputs to tap, and only processes the
    // host knows; any failure returns before an id is used.
    if (out_tap == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    if (!impl_->taps_supported) {
        return hal::kUnsupportedOperationError;
    }
    auto tapped = impl_->device_by_uid(description.device_uid);
    if (!tapped || tapped->spec.output_channels == 0) {
        return hal::kBadDeviceError;
    }
    for (auto p : description.processes) {
        if (!impl_->processes.count(p)) {
            return hal::kBadObjectError;
        }
    }
    char uuid[40];
    // UUIDs come from a per-host counter and are written back into the caller's description.
    std::snprintf(uuid, sizeof uuid, "5A1D7A90-0000-4000-8000-%012X", impl_->next_uuid++);
    description.uuid = uuid;
    ObjectID id = impl_->next_id++;
    impl_->taps.emplace(id, description);
    impl_->enqueue(hal::kSystemObject, hal::kTapList);
    *out_tap = id;
    return hal::kNoError;
}

Status SimHost::destroy_process_tap(ObjectID tap) {
    std::lock_guard lock(impl_->mu);
    if (impl_->taps.erase(tap) == 0) {
        return hal::kBadObjectError;
    }
    impl_->enqueue(hal::kSystemObject, hal::kTapList);
    // Sources are rebuilt so that no aggregate keeps reading from the removed tap.
    impl_->rebuild_sources();
    return hal::kNoError;
}

Status SimHost::create_aggregate_device(cf::Ref description, ObjectID* out_device) {
    if (out_device == nullptr || !cf::is_dictionary(description)) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(impl_->mu);
    DeviceSpec spec;
    spec.uid = cf::string_value(cf::dictionary_get(description, "uid")).value_or("");
    spec.name = cf::string_value(cf::dictionary_get(description, "name")).value_or("");
    spec.transport = hal::kTransportAggregate;
    // The uid must be non-empty and not yet in use by any device.
    if (spec.uid.empty() || impl_->device_by_uid(spec.uid)) {
        return hal::kIllegalOperationError;
    }
    std::vector<ObjectID> tap_ids;
    double rate = 0;
    cf::Ref taps = cf::dictionary_get(description, "taps");
    // Each listed tap must already exist. Input channels add up the tapped devices' outputs and
    // the rate comes from the first one: two taps on stereo devices at 44100 and 48000 Hz give
    // four channels at 44100 Hz.
    for (std::size_t i = 0; i < cf::array_count(taps); ++i) {
        auto uuid = cf::string_value(cf::dictionary_get(cf::array_get(taps, i), "uid"));
        auto it = std::find_if(impl_->taps.begin(), impl_->taps.end(),
                               [&](auto& t) { return uuid && t.second.uuid == *uuid; });
        if (it == impl_->taps.end()) {
            return hal::kIllegalOperationError;
        }
        tap_ids.push_back(it->first);
        if (auto tapped = impl_->device_by_uid(it->second.device_uid)) {
            spec.input_channels += tapped->spec.output_channels;
            if (rate == 0) {
                rate = tapped->spec.sample_rate;
            }
        }
    }
    std::string master = cf::string_value(cf::dictionary_get(description, "master")).value_or("");
    std::shared_ptr<IO> master_io;
    // A master device sets the output channel count and overrides the rate; an unknown master
    // fails the call.
    if (!master.empty()) {
        auto m = impl_->device_by_uid(master);
        if (!m) {
            return hal::kBadDeviceError;
        }
        spec.output_channels = m->spec.output_channels;
        rate = m->spec.sample_rate;
        master_io = m->io;
    }
    // With no taps and no master the rate falls back to 48000.
    spec.sample_rate = rate > 0 ? rate : 48000;
    ObjectID id = impl_->add_device_locked(spec, false, true);
    auto& rec = impl_->devices[id];
    rec.taps = tap_ids;
    rec.master_uid = master;
    {
        std::lock_guard io_lock(rec.io->mu);
        rec.io->master = master_io;
    }
    impl_->rebuild_sources();
    *out_device = id;
    return hal::kNoError;
}

Status SimHost::destroy_aggregate_device(ObjectID device) {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        auto d = impl_->device(device);
        // Only aggregate devices can be destroyed here; any other id is rejected.
        if (!d || !d->aggregate) {
            return hal::kBadObjectError;
        }
        impl_->remove_device_locked(device, threads);
    }
    // The threads returned by remove_device_locked are joined after the host lock is released.
    Impl::join(threads);
    return hal::kNoError;
}

}  // namespace quorvane::sim
