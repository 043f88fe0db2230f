// The simulated host's notifications: the queue its listener thread works through (with the
// delays, repeats and holds tests inject) and the delivery to registered listeners.
#include <pthread.h>

#include <algorithm>

#include "sim/sim_host_internal.h"

namespace quorvane::sim {

namespace {

bool address_matches(const PropertyAddress& listener, ObjectID listener_object, ObjectID object,
                     const PropertyAddress& changed) {
    if (listener_object != object) {
        return false;
    }
    bool selector = listener.selector == changed.selector ||
                    listener.selector == hal::kScopeWildcard ||
                    changed.selector == hal::kScopeWildcard;
    bool scope = listener.scope == changed.scope || listener.scope == hal::kScopeWildcard ||
                 changed.scope == hal::kScopeWildcard;
    bool element = listener.element == changed.element ||
                   listener.element == hal::kElementWildcard ||
                   changed.element == hal::kElementWildcard;
    return selector && scope && element;
}

}  // namespace

// --- the queue and its thread ---

void SimHost::Impl::enqueue(ObjectID object, std::uint32_t selector, std::uint32_t scope) {
    std::lock_guard lock(q_mu);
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
        if (!hold) {
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (it->due <= now) {
                    ready = it;
                    break;
                }
                earliest = std::min(earliest, it->due);
            }
        }
        if (ready == queue.end()) {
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
    std::vector<Listener> targets;
    {
        std::lock_guard lock(mu);
        for (const auto& l : listeners) {
            if (address_matches(l.address, l.object, object, address)) {
                targets.push_back(l);
            }
        }
    }
    for (const auto& l : targets) {
        // A listener removed meanwhile (by an earlier listener of this delivery, or by
        // another thread) is not called.
        {
            std::lock_guard lock(mu);
            const bool registered =
                std::any_of(listeners.begin(), listeners.end(), [&](const Listener& r) {
                    return r.object == l.object && r.address == l.address && r.proc == l.proc &&
                           r.client == l.client && r.block == l.block;
                });
            if (!registered) {
                continue;
            }
        }
        if (l.proc != nullptr) {
            l.proc(object, 1, &address, l.client);
        } else if (l.block) {
            (*l.block)(object, 1, &address);
        }
    }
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
    impl_->repeat = std::max(times, 1u);
}

void SimHost::hold_listeners(bool hold) {
    std::lock_guard lock(impl_->q_mu);
    impl_->hold = hold;
    impl_->q_cv.notify_all();
    impl_->idle_cv.notify_all();
}

void SimHost::wait_listeners_idle() {
    std::unique_lock lock(impl_->q_mu);
    impl_->idle_cv.wait(
        lock, [&] { return impl_->hold || (impl_->queue.empty() && !impl_->delivering); });
}

std::size_t SimHost::listener_count(ObjectID object, std::uint32_t selector) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(
        impl_->listeners.begin(), impl_->listeners.end(),
        [&](const auto& l) { return l.object == object && l.address.selector == selector; }));
}

std::uint64_t SimHost::listener_removals() const {
    return impl_->removals.load();
}

// --- hal::Host: listeners ---

namespace {

Status add_listener(SimHost::Impl& impl, SimHost::Impl::Listener listener) {
    std::lock_guard lock(impl.mu);
    if (Status refused = impl.refusal(listener.object, listener.address.selector).first;
        refused != 0) {
        return refused;
    }
    if (!impl.object_exists(listener.object)) {
        return hal::kBadObjectError;
    }
    impl.listeners.push_back(std::move(listener));
    return hal::kNoError;
}

// Removes the first listener that `matches`; a listener of an object that is gone is removed
// too, but the answer is then kBadObjectError.
template <class Match>
Status remove_listener(SimHost::Impl& impl, ObjectID object, std::uint32_t selector,
                       Match matches) {
    impl.removals.fetch_add(1);
    std::lock_guard lock(impl.mu);
    if (Status refused = impl.refusal(object, selector).second; refused != 0) {
        return refused;
    }
    auto& ls = impl.listeners;
    auto it = std::find_if(ls.begin(), ls.end(), matches);
    const bool exists = impl.object_exists(object);
    if (it == ls.end()) {
        return exists ? hal::kIllegalOperationError : hal::kBadObjectError;
    }
    ls.erase(it);
    return exists ? hal::kNoError : hal::kBadObjectError;
}
}  // namespace

Status SimHost::add_property_listener(ObjectID object, const PropertyAddress& address,
                                      hal::PropertyListenerProc proc, void* client_data) {
    if (proc == nullptr) {
        return hal::kIllegalOperationError;
    }
    return add_listener(*impl_, {object, address, proc, client_data, nullptr});
}

Status SimHost::remove_property_listener(ObjectID object, const PropertyAddress& address,
                                         hal::PropertyListenerProc proc, void* client_data) {
    return remove_listener(*impl_, object, address.selector, [&](const Impl::Listener& l) {
        return l.object == object && l.address == address && l.proc == proc &&
               l.client == client_data;
    });
}

Status SimHost::add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                            const hal::ListenerBlock& block) {
    if (!block) {
        return hal::kIllegalOperationError;
    }
    return add_listener(*impl_, {object, address, nullptr, nullptr, block});
}

Status SimHost::remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                               const hal::ListenerBlock& block) {
    return remove_listener(*impl_, object, address.selector, [&](const Impl::Listener& l) {
        return l.object == object && l.address == address && l.proc == nullptr && l.block == block;
    });
}

}  // namespace quorvane::sim
