/*
 * Keeps every property listener in one vector guarded by `mu_` and calls matching ones when a host
 * reports a change. Registration runs the host's admission check before taking the lock, then
 * appends; removal erases the first listener equal in every field. A delivery copies the matches
 * under `mu_` and calls them with the lock released, so a listener may add or remove listeners.
 * When removals wait, `delivery_mu_` is held across each delivery and each removal.
 */
#include "hal/listener_registry.h"

#include <algorithm>
#include <optional>

namespace quorvane::hal {

bool address_matches(const PropertyAddress& wanted, const PropertyAddress& changed) {
    // Each field matches alone, so a listener for element `kElementWildcard` hears a change of
    // element 2 when selector and scope are equal.
    auto match = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return match(wanted.selector, changed.selector, kScopeWildcard) &&
           match(wanted.scope, changed.scope, kScopeWildcard) &&
           match(wanted.element, changed.element, kElementWildcard);
}

Status ListenerRegistry::add(ObjectID object, const PropertyAddress& address,
                             PropertyListenerProc proc, void* client_data,
                             const Admission& admission) {
    if (proc == nullptr) {
        return kIllegalOperationError;
    }
    return add(Listener{object, address, proc, client_data, nullptr}, admission);
}

Status ListenerRegistry::add(ObjectID object, const PropertyAddress& address,
                             const ListenerBlock& block, const Admission& admission) {
    if (!block) {
        return kIllegalOperationError;
    }
    return add(Listener{object, address, nullptr, nullptr, block}, admission);
}

Status ListenerRegistry::add(Listener listener, const Admission& admission) {
    if (admission) {
        if (const Status refused = admission(); refused != kNoError) {
            return refused;
        }
    }
    // Admission runs before the lock, so it can take as long as it needs without holding up
    // deliveries.
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
    return kNoError;
}

Status ListenerRegistry::remove(ObjectID object, const PropertyAddress& address,
                                PropertyListenerProc proc, void* client_data) {
    return remove(Listener{object, address, proc, client_data, nullptr});
}

Status ListenerRegistry::remove(ObjectID object, const PropertyAddress& address,
                                const ListenerBlock& block) {
    return remove(Listener{object, address, nullptr, nullptr, block});
}

Status ListenerRegistry::remove(const Listener& listener) {
    // `delivery_mu_` is recursive so a listener can remove itself or another one from inside its
    // own call on the delivering thread without deadlocking.
    std::optional<std::lock_guard<std::recursive_mutex>> delivery;
    if (removal_waits_) {
        delivery.emplace(delivery_mu_);
    }
    std::lock_guard lock(mu_);
    // With duplicate registrations, only the first equal entry goes; the rest stay and are still
    // called.
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end()) {
        return kIllegalOperationError;
    }
    listeners_.erase(it);
    return kNoError;
}

bool ListenerRegistry::registered(const Listener& listener) const {
    return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void ListenerRegistry::deliver(ObjectID object, const PropertyAddress& changed) {
    std::optional<std::lock_guard<std::recursive_mutex>> delivery;
    if (removal_waits_) {
        delivery.emplace(delivery_mu_);
    }
    // Copies are called instead of `listeners_` itself, because a listener that removes one would
    // invalidate iterators into the vector.
    std::vector<Listener> matched;
    {
        std::lock_guard lock(mu_);
        for (const auto& l : listeners_) {
            if (l.object == object && address_matches(l.address, changed)) {
                matched.push_back(l);
            }
        }
    }
    for (const auto& l : matched) {
        {
            // This skips a listener removed after the copy was taken, by an earlier listener of
            // this delivery or by another thread.
            std::lock_guard lock(mu_);
            if (!registered(l)) {
                continue;
            }
        }
        if (l.block) {
            (*l.block)(object, 1, &changed);
        } else {
            l.proc(object, 1, &changed, l.client_data);
        }
    }
}

std::size_t ListenerRegistry::count(ObjectID object, std::uint32_t selector) const {
    std::lock_guard lock(mu_);
    // Only an exact selector counts here; a listener registered with a wildcard selector is not
    // counted for a concrete one.
    return static_cast<std::size_t>(std::count_if(
        listeners_.begin(), listeners_.end(),
        [&](const Listener& l) { return l.object == object && l.address.selector == selector; }));
}

std::size_t ListenerRegistry::count() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
}

}  // namespace quorvane::hal
