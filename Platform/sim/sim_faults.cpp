// Faults injected into the simulated host: failing or mis-sized property reads, refused writes,
// starts and listeners, stalled devices, invalid or jumping time stamps and odd buffer lists.
#include "sim/sim_host_internal.h"

namespace quorvane::sim {

// Only an exact (object, selector) match counts; there is no wildcard here.
const Fault* SimHost::Impl::fault_for(ObjectID object, std::uint32_t selector) const {
    auto it = faults.find({object, selector});
    return it == faults.end() ? nullptr : &it->second;
}

// A property read as the injected faults have it (mu held): a fault with a status fails
// the read; `fault` tells the caller about a size fault.
Status SimHost::Impl::faulty_read(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t qualifier_size, const void* qualifier, Payload& p,
                                  const Fault*& fault, const void* in, std::uint32_t in_size) {
    // fault is set even when the fault carries no status, so the caller can still apply a size
    // fault after a read that succeeds.
    fault = fault_for(object, address.selector);
    // A fault with a status fails the read with that status, and the property is never read.
    if (fault && fault->status) {
        return *fault->status;
    }
    return read(object, address, qualifier_size, qualifier, p, in, in_size);
}

// The refusal (add, remove) that applies to one object and property, if any (mu held).
std::pair<Status, Status> SimHost::Impl::refusal(ObjectID object, std::uint32_t selector) const {
    // A refusal registered for the selector wins over one registered for selector 0 on the same
    // object. Without either, the host-wide refuse_add and refuse_remove apply.
    for (std::uint32_t key : {selector, 0u}) {
        auto it = refusals.find({object, key});
        if (it != refusals.end()) {
            return it->second;
        }
    }
    return {refuse_add, refuse_remove};
}

// --- faults ---

void SimHost::set_fault(ObjectID object, std::uint32_t selector, Fault fault) {
    std::lock_guard lock(impl_->mu);
    // A second fault for the same pair replaces the first.
    impl_->faults[{object, selector}] = fault;
}

void SimHost::clear_fault(ObjectID object, std::uint32_t selector) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.erase({object, selector});
}

void SimHost::clear_faults() {
    std::lock_guard lock(impl_->mu);
    // Only read and write faults are cleared; listener refusals, refused starts, stalls and time
    // stamp faults stay as they are.
    impl_->faults.clear();
    impl_->write_faults.clear();
}

void SimHost::set_write_fault(ObjectID object, std::uint32_t selector, Status status) {
    std::lock_guard lock(impl_->mu);
    // A status of 0 means no fault, so passing 0 removes the entry.
    if (status == 0) {
        impl_->write_faults.erase({object, selector});
    } else {
        impl_->write_faults[{object, selector}] = status;
    }
}

void SimHost::refuse_start(ObjectID device, Status status) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        // An unknown device is ignored. The status is checked when a proc starts, and 0 lets the
        // start through.
        d->refuse = status;
    }
}

void SimHost::refuse_aggregate_starts(Status status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse_aggregates = status;
}

void SimHost::refuse_listeners(Status add_status, Status remove_status) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse_add = add_status;
    impl_->refuse_remove = remove_status;
}

void SimHost::refuse_listeners_for(ObjectID object, std::uint32_t selector, Status add_status,
                                   Status remove_status) {
    std::lock_guard lock(impl_->mu);
    // Passing zeros removes the entry, so lookups fall back to selector 0 and then to the
    // host-wide statuses.
    if (add_status == 0 && remove_status == 0) {
        impl_->refusals.erase({object, selector});
    } else {
        impl_->refusals[{object, selector}] = {add_status, remove_status};
    }
}

void SimHost::set_host_time_valid(ObjectID device, bool valid) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        // The host lock is taken before the device's I/O lock, the same order used throughout the
        // host.
        std::lock_guard io_lock(d->io->mu);
        d->io->host_time_valid = valid;
    }
}

void SimHost::jump_time_stamps(ObjectID device, std::int64_t ns) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::lock_guard io_lock(d->io->mu);
        // Shifts accumulate: two jumps of 5 ms move the stamps by 10 ms in all.
        d->io->stamp_shift += ns;
    }
}

void SimHost::set_stalled(ObjectID device, bool stalled) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        bool changed = false;
        {
            std::lock_guard io_lock(d->io->mu);
            // Listeners hear about running only when the device is active and the stall state
            // actually changes.
            changed = d->io->active && d->io->stalled != stalled;
            d->io->stalled = stalled;
        }
        if (changed) {
            impl_->enqueue(device, hal::kDeviceIsRunning);
        }
    }
}

void SimHost::set_buffer_layout(ObjectID device, BufferLayout layout) {
    std::lock_guard lock(impl_->mu);
    if (auto d = impl_->device(device)) {
        std::unique_lock io_lock(d->io->mu);
        // The layout is replaced only after wait_idle returns with the I/O lock held, so no I/O
        // cycle that is already running reads it halfway through the change.
        d->io->wait_idle(io_lock);
        d->io->layout = std::move(layout);
    }
}

}  // namespace quorvane::sim
