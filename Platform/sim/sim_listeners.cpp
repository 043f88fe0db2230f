// The simulated host's notifications: the queue its listener thread works through (with the
// delays, repeats and holds tests inject) and the delivery to registered listeners.
#include <pthread.h>

#include <algorithm>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

// --- the queue and its thread ---

void SimHost::Impl::enqueue(ObjectID object, std::uint32_t selector, std::uint32_t scope) {
    std::lock_guard lock(q_mu);
    // Each notification is queued repeat times (at least once), all due after the same delay; the
    // element is always main.
    for (unsigned i = 0; i < std::max(repeat, 1u); ++i) {
        Task t;
        t.due = std::chrono::steady_clock::now() + delay;
        t.object = object;
        t.address = PropertyAddress{selector, scope, hal::kElementMain};
        queue.push_back(std::move(t));
    }
    q_cv.notify_all();
}

void SimHost::Impl::schedule(std::chrono::milliseconds after, std::function<void()> action) {
    std::lock_guard lock(q_mu);
    Task t;
    t.due = std::chrono::steady_clock::now() + after;
    // A task with an action runs it in place of delivering a property change.
    t.action = std::move(action);
    queue.push_back(std::move(t));
    q_cv.notify_all();
}

void SimHost::Impl::listener_loop() {
    pthread_setname_np(pthread_self(), "sim-listeners");
    std::unique_lock lock(q_mu);
    while (true) {
        if (quit) {
            return;
        }
        auto now = std::chrono::steady_clock::now();
        auto ready = queue.end();
        auto earliest = std::chrono::steady_clock::time_point::max();
        // While held, nothing is picked and earliest stays at max, so the loop waits until
        // hold_listeners or a new task notifies q_cv.
        if (!hold) {
            // Takes the first due task in queue order, not the earliest due; when none is due the
            // scan covers every task, so earliest is then the soonest due time.
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (it->due <= now) {
                    ready = it;
                    break;
                }
                earliest = std::min(earliest, it->due);
            }
        }
        if (ready == queue.end()) {
            // Waiters are woken while nothing is due, but wait_listeners_idle still needs an empty
            // queue, so tasks that are not yet due keep it waiting.
            if (!delivering) {
                idle_cv.notify_all();
            }
            if (earliest == std::chrono::steady_clock::time_point::max()) {
                q_cv.wait(lock);
            } else {
                q_cv.wait_until(lock, earliest);
            }
            continue;
        }
        Task task = std::move(*ready);
        queue.erase(ready);
        delivering = true;
        // Delivered with q_mu released, so a listener or action can enqueue or schedule more
        // without deadlock; delivering keeps idle waiters blocked until it returns.
        lock.unlock();
        if (task.action) {
            task.action();
        } else {
            deliver(task.object, task.address);
        }
        lock.lock();
        delivering = false;
        if (queue.empty()) {
            idle_cv.notify_all();
        }
    }
}

void SimHost::Impl::deliver(ObjectID object, const PropertyAddress& address) {
    listeners.deliver(object, address);
}

// --- listeners ---

void SimHost::notify(ObjectID object, PropertyAddress address) {
    impl_->enqueue(object, address.selector, address.scope);
}

void SimHost::set_listener_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->q_mu);
    impl_->delay = delay;
}

void SimHost::set_listener_repeat(unsigned times) {
    std::lock_guard lock(impl_->q_mu);
    // Zero is raised to one.
    impl_->repeat = std::max(times, 1u);
}

void SimHost::hold_listeners(bool hold) {
    std::lock_guard lock(impl_->q_mu);
    impl_->hold = hold;
    // q_cv lets the loop scan again once hold is cleared; idle_cv frees waiters, since a hold
    // counts as idle.
    impl_->q_cv.notify_all();
    impl_->idle_cv.notify_all();
}

// Returns at once while listeners are held.
void SimHost::wait_listeners_idle() {
    std::unique_lock lock(impl_->q_mu);
    impl_->idle_cv.wait(
        lock, [&] { return impl_->hold || (impl_->queue.empty() && !impl_->delivering); });
}

std::size_t SimHost::listener_count(ObjectID object, std::uint32_t selector) const {
    return impl_->listeners.count(object, selector);
}

std::size_t SimHost::listener_count() const {
    return impl_->listeners.count();
}

std::uint64_t SimHost::listener_removals() const {
    return impl_->removals.load();
}

// --- hal::Host: listeners ---

namespace {

// Registers a listener unless the host refuses it or its object does not exist.
template <class... Args>
Status add_listener(SimHost::Impl& impl, ObjectID object, const PropertyAddress& address,
                    Args&&... listener) {
    std::lock_guard lock(impl.mu);
    // The check handed to listeners.add answers with the refusal's first status when that is
    // nonzero, otherwise with kBadObjectError for an object that does not exist.
    return impl.listeners.add(object, address, std::forward<Args>(listener)..., [&]() -> Status {
        if (Status refused = impl.refusal(object, address.selector).first; refused != 0) {
            return refused;
        }
        return impl.object_exists(object) ? hal::kNoError : hal::kBadObjectError;
    });
}

// Removes the first listener registered with exactly these; a listener of an object that is
// gone is removed too, but the answer is then kBadObjectError.
template <class... Args>
Status remove_listener(SimHost::Impl& impl, ObjectID object, const PropertyAddress& address,
                       Args&&... listener) {
    // Counted before the lock and the refusal check, so every removal attempt counts, refused ones
    // included.
    impl.removals.fetch_add(1);
    std::lock_guard lock(impl.mu);
    // The refusal's second status applies to removals; a refused removal returns before the
    // registry is touched.
    if (Status refused = impl.refusal(object, address.selector).second; refused != 0) {
        return refused;
    }
    const bool exists = impl.object_exists(object);
    const Status removed = impl.listeners.remove(object, address, std::forward<Args>(listener)...);
    return exists ? removed : hal::kBadObjectError;
}

}  // namespace

// The function and block forms of adding and removing go through the same checks; only the
// listener arguments differ.
Status SimHost::add_property_listener(ObjectID object, const PropertyAddress& address,
                                      hal::PropertyListenerProc proc, void* client_data) {
    return add_listener(*impl_, object, address, proc, client_data);
}

Status SimHost::remove_property_listener(ObjectID object, const PropertyAddress& address,
                                         hal::PropertyListenerProc proc, void* client_data) {
    return remove_listener(*impl_, object, address, proc, client_data);
}

Status SimHost::add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                            const hal::ListenerBlock& block) {
    return add_listener(*impl_, object, address, block);
}

Status SimHost::remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                               const hal::ListenerBlock& block) {
    return remove_listener(*impl_, object, address, block);
}

}  // namespace quorvane::sim
