// The property listeners registered with a host, and their delivery: one implementation for
// every host. A delivery calls, on the calling thread, each listener of the changed object whose
// address matches the change, except one removed meanwhile (by an earlier listener of the same
// delivery, or by another thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "hal/hal.h"

namespace quorvane::hal {

// A listener for `wanted` hears a change of `changed`: selector, scope and element each equal,
// or a wildcard on either side.
bool address_matches(const PropertyAddress& wanted, const PropertyAddress& changed);

class ListenerRegistry {
  public:
    // What a host asks before it registers a listener (the object exists, the host does not
    // refuse it): 0 admits it, any other status is the answer.
    using Admission = std::function<Status()>;

    // With `removal_waits`, a removal returns only once no delivery is in progress on another
    // thread, so that no call of the removed listener runs after it; a listener may still remove
    // itself or another one from inside its call.
    explicit ListenerRegistry(bool removal_waits) : removal_waits_(removal_waits) {}
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

    // kIllegalOperationError without a proc or block; else the admission's answer, and 0 once
    // registered.
    Status add(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
               void* client_data, const Admission& admission = {});
    Status add(ObjectID object, const PropertyAddress& address, const ListenerBlock& block,
               const Admission& admission = {});
    // Removes the first listener registered with exactly these; kIllegalOperationError when
    // there is none.
    Status remove(ObjectID object, const PropertyAddress& address, PropertyListenerProc proc,
                  void* client_data);
    Status remove(ObjectID object, const PropertyAddress& address, const ListenerBlock& block);

    void deliver(ObjectID object, const PropertyAddress& changed);

    // Listeners registered for one object and selector.
    std::size_t count(ObjectID object, std::uint32_t selector) const;
    // Every listener registered.
    std::size_t count() const;

  private:
    struct Listener {
        ObjectID object = 0;
        PropertyAddress address;
        PropertyListenerProc proc = nullptr;
        void* client_data = nullptr;
        ListenerBlock block;

        bool operator==(const Listener& other) const {
            return object == other.object && address == other.address && proc == other.proc &&
                   client_data == other.client_data && block == other.block;
        }
    };

    Status add(Listener listener, const Admission& admission);
    Status remove(const Listener& listener);
    bool registered(const Listener& listener) const;  // mu_ held

    const bool removal_waits_;
    std::recursive_mutex delivery_mu_;  // held through a delivery when removals wait for it
    mutable std::mutex mu_;
    std::vector<Listener> listeners_;
};

}  // namespace quorvane::hal
