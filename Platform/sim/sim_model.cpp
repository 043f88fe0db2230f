// The simulated host's device and process model: devices and their defaults, the virtual
// microphone driver's device, other processes and what they play, and the routing of their
// audio to devices and taps.
#include <algorithm>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

// --- lookups (mu held) ---

SimHost::Impl::DeviceRec* SimHost::Impl::device(ObjectID id) {
    // Looks the id up in `devices` and returns a pointer to the stored record, or nullptr when no
    // device has that id.
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
}

// Scans devices in `order`, so if two devices share a uid, the one added first is returned.
// Returns nullptr when no device matches.
SimHost::Impl::DeviceRec* SimHost::Impl::device_by_uid(std::string_view uid) {
    for (auto id : order) {
        if (devices[id].spec.uid == uid) {
            return &devices[id];
        }
    }
    return nullptr;
}

// Returns 0 when no device has the uid. Callers treat 0 as "no device": `find_device` turns it
// into nullopt, and `process_inputs` skips it.
ObjectID SimHost::Impl::id_of_uid(std::string_view uid) {
    for (auto id : order) {
        if (devices[id].spec.uid == uid) {
            return id;
        }
    }
    return 0;
}

// True only when the device exists, has an IO, has at least one input channel, and its
// `input_running` flag is set. The acquire load pairs with the release stores in `update_activity`
// and `set_stream_usage`.
bool SimHost::Impl::own_reads(ObjectID device_id) {
    auto d = device(device_id);
    return d && d->io && d->spec.input_channels > 0 &&
           d->io->input_running.load(std::memory_order_acquire);
}

// Lists, in `order`, the devices whose input the own process is currently reading. The own
// process's inputs therefore come from live IO state, not from a spec.
std::vector<ObjectID> SimHost::Impl::own_input_devices() {
    std::vector<ObjectID> ids;
    for (auto id : order) {
        if (own_reads(id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The own process reports whatever devices it is reading right now. Any other process reports the
// uids in its spec that resolve to a device, so a uid with no device (id 0) is dropped from the
// list.
std::vector<ObjectID> SimHost::Impl::process_inputs(const ProcessRec& p) {
    if (p.own) {
        return own_input_devices();
    }
    std::vector<ObjectID> ids;
    for (const auto& uid : p.spec.input_device_uids) {
        if (auto id = id_of_uid(uid)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// For the own process, input counts as running while it reads at least one device. For every other
// process, the spec flag decides on its own.
bool SimHost::Impl::process_running_input(const ProcessRec& p) {
    return p.own ? !own_input_devices().empty() : p.spec.running_input;
}

// Counts processes, not device uses: a process whose inputs list `vm` twice still adds one. The
// process whose pid equals `except_pid` is skipped, so with three readers and the asking process
// among them the answer is 2. `read_device` passes -1 when no asker is given.
std::int64_t SimHost::Impl::readers_of_vm(std::int32_t except_pid) {
    std::int64_t count = 0;
    for (auto& [id, p] : processes) {
        if (p.spec.pid == except_pid || !process_running_input(p)) {
            continue;
        }
        auto inputs = process_inputs(p);
        if (std::find(inputs.begin(), inputs.end(), vm) != inputs.end()) {
            ++count;
        }
    }
    return count;
}

// The system object always exists. Any other id exists if a device, process or tap has it.
bool SimHost::Impl::object_exists(ObjectID object) const {
    return object == hal::kSystemObject || devices.count(object) || processes.count(object) ||
           taps.count(object);
}

// --- changes to the model (mu held) ---

void SimHost::Impl::rebuild_sources() {
    // The first pass pairs every tap of every aggregate with whether that aggregate's clock is
    // active. `active` is read under the aggregate's IO lock. The tap pointers point into `taps`,
    // which this function does not change.
    std::vector<std::pair<const hal::TapDescription*, bool>> tap_active;  // tap, aggregate runs
    for (auto id : order) {
        auto& d = devices[id];
        if (!d.aggregate) {
            continue;
        }
        bool runs = false;
        {
            std::lock_guard lock(d.io->mu);
            runs = d.io->active;
        }
        for (auto t : d.taps) {
            auto it = taps.find(t);
            // A tap id that an aggregate lists but `taps` no longer holds is ignored.
            if (it != taps.end()) {
                tap_active.emplace_back(&it->second, runs);
            }
        }
    }
    // An exclusive tap includes every process it does not list. For example, exclusive with [A]
    // includes B but not A; a non-exclusive tap with [A] includes only A.
    auto included = [&](const hal::TapDescription& tap, ObjectID process) {
        bool listed =
            std::find(tap.processes.begin(), tap.processes.end(), process) != tap.processes.end();
        return tap.exclusive ? !listed : listed;
    };
    // Threads of devices that stop during the rebuild are gathered here and joined once every
    // device has been rebuilt.
    std::vector<std::thread> stopped;
    for (auto id : order) {
        auto& d = devices[id];
        // Each device's plays and tap feeds are rebuilt under its own IO lock, one device at a
        // time.
        std::lock_guard lock(d.io->mu);
        // The old sources are moved aside so that a source that keeps playing can be taken over
        // intact instead of restarted.
        std::vector<IO::Source> previous = std::move(d.io->plays);
        d.io->plays.clear();
        std::vector<IO::Source> plays;
        std::vector<IO::TapFeed> feeds;
        for (auto& [pid_obj, p] : processes) {
            // Only other processes that are playing, and whose output uid names this device,
            // become sources here.
            if (p.own || !p.spec.running_output || p.spec.output_device_uid != d.spec.uid) {
                continue;
            }
            IO::Source s;
            // A process that keeps playing the same signal goes on where it was.
            auto kept = std::find_if(previous.begin(), previous.end(), [&](const auto& o) {
                return o.process == pid_obj && o.signal.spec().kind == p.spec.output_signal.kind &&
                       o.signal.spec().frequency == p.spec.output_signal.frequency &&
                       o.signal.spec().amplitude == p.spec.output_signal.amplitude &&
                       o.signal.spec().seed == p.spec.output_signal.seed &&
                       o.signal.spec().path == p.spec.output_signal.path;
            });
            // A match carries over its signal position and its played history. A new source loads
            // its signal and gets a fresh history with the device's output channel count, but
            // never fewer than one channel.
            if (kept != previous.end()) {
                s = std::move(*kept);
            } else {
                s.process = pid_obj;
                s.signal.load(p.spec.output_signal);
                s.played = std::make_shared<History>();
                s.played->reset(std::max(d.spec.output_channels, 1u));
            }
            // Mute is worked out again on every rebuild. Any tap on this device that includes the
            // process mutes it when mute_behavior is 1, or when it is 2 and that tap's aggregate
            // is active.
            s.muted = false;
            for (auto& [tap, runs] : tap_active) {
                if (tap->device_uid == d.spec.uid && included(*tap, pid_obj) &&
                    (tap->mute_behavior == 1 || (tap->mute_behavior == 2 && runs))) {
                    s.muted = true;
                }
            }
            plays.push_back(std::move(s));
        }
        // Only aggregates get tap feeds: one for each of their taps that still exists, in the
        // aggregate's tap order.
        if (d.aggregate) {
            for (auto t : d.taps) {
                auto it = taps.find(t);
                if (it == taps.end()) {
                    continue;
                }
                IO::TapFeed feed;
                auto tapped = device_by_uid(it->second.device_uid);
                // If the tapped uid names no device, the feed has 0 channels and no tapped IO.
                feed.channels = tapped ? tapped->spec.output_channels : 0;
                if (tapped) {
                    feed.tapped = tapped->io;
                }
                // The own process is recorded as a flag and is never put in the feed's process
                // list, matching its exclusion from plays above.
                for (auto& [pid_obj, p] : processes) {
                    if (included(it->second, pid_obj)) {
                        if (p.own) {
                            feed.own_included = true;
                        } else {
                            feed.processes.push_back(pid_obj);
                        }
                    }
                }
                feeds.push_back(std::move(feed));
            }
        }
        // A (process, history) list is built from the new plays and published under `hist_mu`, so
        // code holding only that lock sees the whole new list at once.
        std::vector<std::pair<ObjectID, std::shared_ptr<History>>> view;
        for (const auto& source : plays) {
            view.emplace_back(source.process, source.played);
        }
        d.io->plays = std::move(plays);
        d.io->taps = std::move(feeds);
        {
            std::lock_guard hist(d.io->hist_mu);
            d.io->plays_view = std::move(view);
        }
        // A device with processes playing into it runs its clock.
        stopped.push_back(update_activity(d.io));
    }
    // Only devices without running procs stop here, so their threads call nothing that
    // could wait for this one.
    join(stopped);
}

// The clock should run while any proc runs, while recording, or while some process plays into the
// device. Callers hold the IO lock. On start, the feed, anchor, sample counters and loop buffer
// are reset. On stop, the thread is handed back to the caller. The returned thread is empty unless
// this call stopped a running thread.
std::thread SimHost::Impl::update_activity(const std::shared_ptr<IO>& io_ptr) {
    IO& io = *io_ptr;
    bool should = io.any_running() || io.recording || !io.plays.empty();
    std::thread finished;
    if (should && !io.active) {
        io.active = true;
        {
            std::lock_guard feed(io.feed_mu);
            io.feed.clear();
        }
        io.anchor = pace_now();
        io.sample_time = 0;
        io.sample_base = 0;
        std::fill(io.loop.begin(), io.loop.end(), 0.0f);
        // `run_id` is bumped on every start and every stop, so an id held by an earlier run never
        // matches the current one. That earlier id is what `run(id)` is given.
        const std::uint64_t id = ++io.run_id;
        // With virtual time no thread is started; the clock still counts as active.
        if (!options.virtual_time) {
            io.thread = std::thread([io_ptr, id] { io_ptr->run(id); });
        }
    } else if (!should && io.active) {
        io.active = false;
        ++io.run_id;
        io.cv.notify_all();
        // The stopping thread is not joined here, because the caller still holds its locks. It is
        // returned so the caller can join it, using `finish`.
        finished = std::move(io.thread);
    }
    // Refreshed on every call, whether or not the run state changed, so stream-usage changes made
    // before a rebuild are reflected.
    io.input_running.store(io.any_reading(), std::memory_order_release);
    return finished;
}

// Threads that are not joinable are left alone. A thread that reaches its own end through this
// call is detached, since joining the current thread throws `std::system_error`.
void SimHost::Impl::finish(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// Clears the vector after finishing each thread, so it can be reused.
void SimHost::Impl::join(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        finish(t);
    }
    threads.clear();
}

// A default is replaced only when it is 0 or names a removed device, so a default set by hand is
// left alone. `pick` returns the first device in `order` that is neither aggregate nor virtual mic
// and has channels in that direction, or 0 if none has. A change is queued only if the value
// actually differs.
void SimHost::Impl::pick_defaults(std::vector<std::pair<ObjectID, std::uint32_t>>& changed) {
    auto pick = [&](bool input) -> ObjectID {
        for (auto id : order) {
            auto& d = devices[id];
            if (!d.aggregate && !d.virtual_mic &&
                (input ? d.spec.input_channels : d.spec.output_channels) > 0) {
                return id;
            }
        }
        return 0;
    };
    if (default_input == 0 || !devices.count(default_input)) {
        ObjectID next = pick(true);
        if (next != default_input) {
            default_input = next;
            changed.emplace_back(hal::kSystemObject, hal::kDefaultInputDevice);
        }
    }
    if (default_output == 0 || !devices.count(default_output)) {
        ObjectID next = pick(false);
        if (next != default_output) {
            default_output = next;
            changed.emplace_back(hal::kSystemObject, hal::kDefaultOutputDevice);
        }
    }
}

ObjectID SimHost::Impl::add_device_locked(const DeviceSpec& spec, bool virtual_mic,
                                          bool aggregate) {
    // Ids come from `next_id`, which processes share, so a device id never collides with a process
    // id.
    ObjectID id = next_id++;
    DeviceRec rec;
    rec.spec = spec;
    // The buffer size is clamped into 1..kMaxFrames; a spec with 0 frames gets 1. The IO below
    // copies the clamped value, not the spec's value.
    rec.spec.buffer_frames = std::clamp(spec.buffer_frames, 1u, kMaxFrames);
    rec.virtual_mic = virtual_mic;
    rec.aggregate = aggregate;
    rec.io = std::make_shared<IO>();
    rec.io->device = id;
    rec.io->rate = spec.sample_rate;
    rec.io->in_ch = spec.input_channels;
    rec.io->out_ch = spec.output_channels;
    rec.io->frames = rec.spec.buffer_frames;
    // Only the virtual mic's IO is marked loopback. `real_pace` follows the host's time option.
    rec.io->loopback = virtual_mic;
    rec.io->real_pace = !options.virtual_time;
    rec.io->signal.load(spec.signal);
    rec.io->size_buffers();
    devices.emplace(id, std::move(rec));
    order.push_back(id);
    std::vector<std::pair<ObjectID, std::uint32_t>> changed;
    // Adding the first device with outputs fills an empty default output; the same holds for
    // inputs.
    pick_defaults(changed);
    for (auto& [o, s] : changed) {
        enqueue(o, s);
    }
    enqueue(hal::kSystemObject, hal::kDevices);
    // A new device may be the output uid that some process already names, so its sources are built
    // right away.
    rebuild_sources();
    return id;
}

void SimHost::Impl::remove_device_locked(ObjectID id, std::vector<std::thread>& to_join) {
    auto it = devices.find(id);
    // An unknown id is ignored, with no notifications.
    if (it == devices.end()) {
        return;
    }
    auto io = it->second.io;
    bool was_vm = id == vm;
    {
        // Stopping every proc, recording and all plays, taps and rooms leaves `update_activity`
        // nothing to run, so the device stops. Its thread is given to the caller to join after
        // releasing `mu`.
        std::lock_guard lock(io->mu);
        for (auto& p : io->procs) {
            p.running = false;
        }
        io->recording = false;
        io->plays.clear();
        io->taps.clear();
        io->rooms.clear();
        to_join.push_back(update_activity(io));
    }
    for (auto pit = proc_devices.begin(); pit != proc_devices.end();) {
        // `erase` returns the next iterator, so entries can be dropped while walking
        // `proc_devices`.
        pit = pit->second == id ? proc_devices.erase(pit) : std::next(pit);
    }
    // Other devices drop their master link to this IO and any room whose output is this device, so
    // none of them refers to the removed device.
    for (auto& [other, d] : devices) {
        std::lock_guard lock(d.io->mu);
        if (d.io->master == io) {
            d.io->master.reset();
        }
        auto& rooms = d.io->rooms;
        rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                                   [&](const IO::Room& r) { return r.output == id; }),
                    rooms.end());
    }
    devices.erase(it);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    if (was_vm) {
        vm = 0;
    }
    // Listeners of the removed id are told it is no longer alive, even though it can no longer be
    // read.
    enqueue(id, hal::kDeviceIsAlive);
    enqueue(hal::kSystemObject, hal::kDevices);
    std::vector<std::pair<ObjectID, std::uint32_t>> changed;
    // Resetting a default that pointed here to 0 makes `pick_defaults` choose a replacement, or
    // report 0 if none qualifies.
    if (default_input == id) {
        default_input = 0;
    }
    if (default_output == id) {
        default_output = 0;
    }
    pick_defaults(changed);
    for (auto& [o, s] : changed) {
        enqueue(o, s);
    }
    rebuild_sources();
}

// Input changes always notify the process's running flag and its input device list. The virtual
// mic's status is added only when the change may touch it and the mic is installed.
void SimHost::Impl::notify_input_state(ObjectID process, bool vm_involved) {
    enqueue(process, hal::kProcessIsRunningInput);
    enqueue(process, hal::kProcessDevices, hal::kScopeInput);
    if (vm_involved && vm != 0) {
        enqueue(vm, hal::kVirtualMicStatus);
    }
}

void SimHost::Impl::tapped_device_changed(const std::string& uid, bool rate) {
    // An unknown uid returns at once, with no tap notifications.
    auto tapped = device_by_uid(uid);
    if (!tapped) {
        return;
    }
    std::vector<ObjectID> changed_taps;
    // Every tap of the device is told its format changed, whatever changed.
    for (auto& [id, tap] : taps) {
        if (tap.device_uid == uid) {
            changed_taps.push_back(id);
            enqueue(id, hal::kTapFormat);
        }
    }
    if (!rate) {
        return;
    }
    const double next = tapped->spec.sample_rate;
    // Only aggregates that have no master uid, run at a different rate, and hold one of the
    // changed taps follow the new rate. For example, if the tapped device goes from 44100 to
    // 48000, such an aggregate at 44100 is set to 48000 and notified.
    for (auto id : order) {
        auto& d = devices[id];
        if (!d.aggregate || !d.master_uid.empty() || d.spec.sample_rate == next ||
            std::none_of(d.taps.begin(), d.taps.end(), [&](ObjectID t) {
                return std::find(changed_taps.begin(), changed_taps.end(), t) != changed_taps.end();
            })) {
            continue;
        }
        d.spec.sample_rate = next;
        {
            std::lock_guard lock(d.io->mu);
            d.io->set_rate(next);
        }
        enqueue(id, hal::kNominalSampleRate);
    }
}

void SimHost::Impl::apply_rate(ObjectID device_id, double rate) {
    // Does nothing for an unknown device or an unchanged rate.
    if (auto d = device(device_id); d && d->spec.sample_rate != rate) {
        d->spec.sample_rate = rate;
        {
            std::lock_guard lock(d->io->mu);
            d->io->set_rate(rate);
        }
        enqueue(device_id, hal::kNominalSampleRate);
        // Only a real device's rate spreads to aggregates that tap it. An aggregate's own change
        // stops here.
        if (!d->aggregate) {
            tapped_device_changed(d->spec.uid, true);
        }
    }
}

// --- devices ---

ObjectID SimHost::add_device(const DeviceSpec& spec) {
    std::lock_guard lock(impl_->mu);
    return impl_->add_device_locked(spec, false, false);
}

void SimHost::remove_device(ObjectID device) {
    // Threads of stopped devices are joined only after `mu` is released.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        impl_->remove_device_locked(device, threads);
    }
    Impl::join(threads);
}

void SimHost::set_alive(ObjectID device, bool alive) {
    std::lock_guard lock(impl_->mu);
    // Notifies only when the flag actually changes.
    if (auto d = impl_->device(device); d && d->spec.alive != alive) {
        d->spec.alive = alive;
        impl_->enqueue(device, hal::kDeviceIsAlive);
    }
}

void SimHost::set_nominal_rate(ObjectID device, double rate) {
    std::lock_guard lock(impl_->mu);
    impl_->apply_rate(device, rate);
}

void SimHost::set_rate_change_behaviour(ObjectID device, RateChangeBehaviour behaviour) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        // Only stored here. It decides what happens when the nominal rate is later written through
        // `set_property_data`.
        d->rate_behaviour = behaviour;
    }
}

void SimHost::set_channels(ObjectID device, std::uint32_t input, std::uint32_t output) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.input_channels = input;
        d->spec.output_channels = output;
        {
            // `wait_idle` is called with the IO lock before the channel counts and buffers change.
            std::unique_lock io_lock(d->io->mu);
            d->io->wait_idle(io_lock);
            d->io->in_ch = input;
            d->io->out_ch = output;
            d->io->size_buffers();
        }
        // Notifies and rebuilds even if the counts are unchanged. The rebuild is needed because
        // new histories are sized by output channels.
        impl_->enqueue(device, hal::kStreamConfiguration, hal::kScopeWildcard);
        impl_->tapped_device_changed(d->spec.uid, false);
        impl_->rebuild_sources();
    }
}

void SimHost::set_formats(ObjectID device, SampleFormat input, SampleFormat output) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        // Formats do not affect the IO buffers. Only listeners and tap formats are told.
        d->spec.input_format = input;
        d->spec.output_format = output;
        impl_->enqueue(device, hal::kStreamFormat, hal::kScopeWildcard);
        impl_->tapped_device_changed(d->spec.uid, false);
    }
}

void SimHost::set_name(ObjectID device, const std::string& name) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.name = name;
        impl_->enqueue(device, hal::kName);
    }
}

void SimHost::set_transport(ObjectID device, std::uint32_t transport) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        d->spec.transport = transport;
        impl_->enqueue(device, hal::kTransportType);
    }
}

void SimHost::set_default_input(ObjectID device) {
    std::lock_guard lock(impl_->mu);
    // Unlike a write of the default-device property, this stores any id, existing or not, and
    // always notifies.
    impl_->default_input = device;
    impl_->enqueue(hal::kSystemObject, hal::kDefaultInputDevice);
}

void SimHost::set_default_output(ObjectID device) {
    std::lock_guard lock(impl_->mu);
    impl_->default_output = device;
    impl_->enqueue(hal::kSystemObject, hal::kDefaultOutputDevice);
}

std::optional<ObjectID> SimHost::find_device(std::string_view uid) const {
    std::lock_guard lock(impl_->mu);
    auto id = impl_->id_of_uid(uid);
    // An id of 0 from the lookup means no device, and becomes nullopt.
    return id ? std::optional<ObjectID>(id) : std::nullopt;
}

std::vector<ObjectID> SimHost::device_list() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy, in the order devices were added.
    return impl_->order;
}

// --- the virtual microphone driver ---

ObjectID SimHost::set_driver_installed(bool installed) {
    std::vector<std::thread> threads;
    ObjectID id = 0;
    {
        std::lock_guard lock(impl_->mu);
        // Installing when the mic is already present, or removing when it is absent, changes
        // nothing. The return value is the mic's id, or 0 after removal.
        if (installed && impl_->vm == 0) {
            DeviceSpec spec;
            spec.uid = std::string(kVirtualMicUID);
            spec.name = std::string(kVirtualMicName);
            // The transport starts as the current compatibility mode selects, and any pending
            // transport switch is dropped.
            spec.transport = Impl::compatibility_transport(impl_->compatibility_value);
            spec.sample_rate = 48000;
            spec.input_channels = 2;
            spec.output_channels = 2;
            impl_->compatibility_switch.reset();
            impl_->vm = impl_->add_device_locked(spec, true, false);
        } else if (!installed && impl_->vm != 0) {
            impl_->remove_device_locked(impl_->vm, threads);
        }
        id = impl_->vm;
    }
    // The removed mic's thread is joined after `mu` is released.
    Impl::join(threads);
    return id;
}

void SimHost::follow_driver_state(ObjectID object, const PropertyAddress& address) {
    // Runs only when a driver-state callback is set and the query is for the system's device list
    // or a UID translation. It must be called without `mu`, because `virtual_microphone` and
    // `set_driver_installed` each take it.
    if (!options_.driver_state || object != hal::kSystemObject ||
        (address.selector != hal::kDevices && address.selector != hal::kTranslateUIDToDevice)) {
        return;
    }
    const bool installed = options_.driver_state();
    if (installed != (virtual_microphone() != 0)) {
        set_driver_installed(installed);
    }
}

ObjectID SimHost::virtual_microphone() const {
    std::lock_guard lock(impl_->mu);
    return impl_->vm;
}

void SimHost::set_driver_status_answer(std::optional<std::int64_t> value) {
    std::lock_guard lock(impl_->mu);
    // When set, this number replaces the reader count in the mic's status property, and listeners
    // are told at once.
    impl_->status_answer = value;
    if (impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
}

void SimHost::set_compatibility_behaviour(CompatibilityBehaviour behaviour) {
    std::lock_guard lock(impl_->mu);
    impl_->compatibility = behaviour;
}

void SimHost::set_compatibility_mode(std::int32_t value) {
    std::lock_guard lock(impl_->mu);
    // Unlike a property write, setting the mode here changes the transport immediately and cancels
    // any delayed switch.
    impl_->compatibility_value = value;
    impl_->compatibility_switch.reset();
    if (auto d = impl_->device(impl_->vm)) {
        d->spec.transport = Impl::compatibility_transport(value);
        impl_->enqueue(impl_->vm, hal::kVirtualMicCompatibility);
        impl_->enqueue(impl_->vm, hal::kTransportType);
    }
}

std::int32_t SimHost::compatibility_mode() const {
    std::lock_guard lock(impl_->mu);
    return impl_->compatibility_value;
}

std::uint64_t SimHost::compatibility_writes() const {
    std::lock_guard lock(impl_->mu);
    // Counts every write attempt of the compatibility property on the mic, including writes that
    // then fail.
    return impl_->compatibility_writes;
}

// --- processes ---

ObjectID SimHost::add_process(const ProcessSpec& spec) {
    std::lock_guard lock(impl_->mu);
    ObjectID id = impl_->next_id++;
    // Processes added here are never the own process, so every setter below can change them.
    impl_->processes.emplace(id, Impl::ProcessRec{spec, false});
    impl_->enqueue(hal::kSystemObject, hal::kProcessObjectList);
    // The mic's status is notified only when the new process reads input, since only readers are
    // counted.
    if (spec.running_input && impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
    // A process added already playing becomes a source of its output device here.
    impl_->rebuild_sources();
    return id;
}

void SimHost::remove_process(ObjectID process) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    // Unknown processes and the own process are ignored.
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    impl_->processes.erase(it);
    impl_->enqueue(hal::kSystemObject, hal::kProcessObjectList);
    if (impl_->vm) {
        impl_->enqueue(impl_->vm, hal::kVirtualMicStatus);
    }
    impl_->rebuild_sources();
}

void SimHost::set_process_pid(ObjectID process, std::int32_t pid) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.pid = pid;
    impl_->enqueue(process, hal::kProcessPID);
}

void SimHost::set_process_input(ObjectID process, bool running,
                                std::vector<std::string> device_uids) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.running_input = running;
    // Inputs feed no sources, so unlike output changes this only notifies, without a rebuild.
    it->second.spec.input_device_uids = std::move(device_uids);
    impl_->notify_input_state(process, true);
}

void SimHost::set_process_output(ObjectID process, bool running, std::string device_uid) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->processes.find(process);
    if (it == impl_->processes.end() || it->second.own) {
        return;
    }
    it->second.spec.running_output = running;
    // Output uid and running state decide where the process plays, so sources are rebuilt.
    it->second.spec.output_device_uid = std::move(device_uid);
    impl_->enqueue(process, hal::kProcessIsRunningOutput);
    impl_->enqueue(process, hal::kProcessDevices, hal::kScopeOutput);
    impl_->rebuild_sources();
}

void SimHost::set_process_list_present(bool present) {
    std::lock_guard lock(impl_->mu);
    // When false, reading the process list fails as an unknown property.
    impl_->process_list = present;
}

ObjectID SimHost::own_process() const {
    std::lock_guard lock(impl_->mu);
    return impl_->own;
}

}  // namespace quorvane::sim
