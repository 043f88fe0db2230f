/*
 * Keeps the process's one audio host behind a mutex and forwards the free functions to it,
 * creating the default host on first use and moving the process clock whenever the host changes.
 * Each forwarder holds its own shared_ptr copy, so a host swapped out during a call lives until
 * that call returns; with no host they answer kUnspecifiedError or a neutral value. Listeners
 * delivered on a queue are wrapped in forwarding blocks that the host sees, recorded in a table so
 * removal can find the wrapper. The typed readers at the end check a property's size before using
 * it.
 */
#include "hal/hal.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "hal/clock.h"
#include "hal/driver.h"
#include "sys/power_state.h"
#include "sys/thread_priority.h"

namespace quorvane::hal {

// The host chosen for the process: PipeWire's, daemon or not, unless the simulated one is named
// (pipewire/host_choice.cpp).
std::shared_ptr<Host> make_process_default_host();

namespace {

std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;
std::mutex g_fallback_mutex;  // apart: the choice asks for the fallback under g_host_mutex
Fallback g_fallback;

// Returns a copy, so the factories run outside g_fallback_mutex.
Fallback fallback() {
    std::lock_guard lock(g_fallback_mutex);
    return g_fallback;
}

// Every forwarder goes through host(), so the first call of any of them creates the default host.
std::shared_ptr<Host> current() {
    return host();
}

}  // namespace

std::shared_ptr<Host> host() {
    std::lock_guard lock(g_host_mutex);
    if (!g_host) {
        // Made under the lock, so concurrent first callers all get the same host, and no caller of
        // host() receives it before host time follows its clock.
        g_host = make_process_default_host();
        // A null host leaves g_host empty, so the next call tries again.
        use_virtual_clock(g_host ? g_host->virtual_clock() : nullptr);
    }
    return g_host;
}

std::shared_ptr<Host> installed_host() {
    std::lock_guard lock(g_host_mutex);
    // Unlike host(), never creates one: null until a host has been made or installed.
    return g_host;
}

std::shared_ptr<Host> install_host(std::shared_ptr<Host> next) {
    std::lock_guard lock(g_host_mutex);
    // The clock switch runs before the swap and under the same lock; installing null puts host
    // time back on real time, and the next host() then creates the default host again. The
    // previous host is returned, so its lifetime is the caller's.
    use_virtual_clock(next ? next->virtual_clock() : nullptr);
    std::swap(g_host, next);
    return next;
}

void set_fallback(Fallback next) {
    std::lock_guard lock(g_fallback_mutex);
    g_fallback = next;
}

std::shared_ptr<Host> make_fallback_host() {
    // Null when the program registered no host factory.
    const auto factory = fallback().host;
    return factory != nullptr ? factory() : nullptr;
}

std::unique_ptr<Driver> make_fallback_driver() {
    const auto factory = fallback().driver;
    return factory != nullptr ? factory() : nullptr;
}

Status get_property_data_size(ObjectID object, const PropertyAddress& address,
                              std::uint32_t qualifier_size, const void* qualifier,
                              std::uint32_t* out_size) {
    // The local copy keeps this host alive for the call even if install_host swaps it meanwhile.
    auto h = current();
    return h ? h->get_property_data_size(object, address, qualifier_size, qualifier, out_size)
             : kUnspecifiedError;
}

Status get_property_data(ObjectID object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier,
                         std::uint32_t* io_size, void* data) {
    auto h = current();
    return h ? h->get_property_data(object, address, qualifier_size, qualifier, io_size, data)
             : kUnspecifiedError;
}

Status set_property_data(ObjectID object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier, std::uint32_t size,
                         const void* data) {
    auto h = current();
    return h ? h->set_property_data(object, address, qualifier_size, qualifier, size, data)
             : kUnspecifiedError;
}

bool has_property(ObjectID object, const PropertyAddress& address) {
    auto h = current();
    return h && h->has_property(object, address);
}

Status is_property_settable(ObjectID object, const PropertyAddress& address, bool* out_settable) {
    auto h = current();
    return h ? h->is_property_settable(object, address, out_settable) : kUnspecifiedError;
}

Status add_property_listener(ObjectID object, const PropertyAddress& address,
                             PropertyListenerProc proc, void* client_data) {
    auto h = current();
    return h ? h->add_property_listener(object, address, proc, client_data) : kUnspecifiedError;
}

Status remove_property_listener(ObjectID object, const PropertyAddress& address,
                                PropertyListenerProc proc, void* client_data) {
    auto h = current();
    return h ? h->remove_property_listener(object, address, proc, client_data) : kUnspecifiedError;
}

Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                   const ListenerBlock& block) {
    auto h = current();
    return h ? h->add_property_listener_block(object, address, block) : kUnspecifiedError;
}

Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                      const ListenerBlock& block) {
    auto h = current();
    return h ? h->remove_property_listener_block(object, address, block) : kUnspecifiedError;
}

namespace {

// Blocks registered with a queue: the forwarding block the host knows for each of them.
struct QueuedListener {
    ObjectID object;
    PropertyAddress address;
    // Held strongly here while the forwarder holds it weakly, so a registered queue lives until
    // its removal.
    std::shared_ptr<DispatchQueue> queue;
    ListenerBlock block;
    // The block the host actually has registered, needed to unregister it.
    ListenerBlock forwarder;
    // Shared with the forwarder and every task it queues; cleared on removal.
    std::shared_ptr<std::atomic<bool>> live;
};
std::mutex g_queued_mutex;
std::vector<QueuedListener> g_queued;

}  // namespace

Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                   const std::shared_ptr<DispatchQueue>& queue,
                                   const ListenerBlock& block) {
    // Both a queue and a block are needed; either missing is kIllegalOperationError.
    if (!queue || !block) {
        return kIllegalOperationError;
    }
    auto live = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<DispatchQueue> weak_queue = queue;
    auto forwarder = std::make_shared<
        const std::function<void(ObjectID, std::uint32_t, const PropertyAddress*)>>(
        [weak_queue, block, live](ObjectID changed, std::uint32_t count,
                                  const PropertyAddress* addresses) {
            // Drops the event when the queue is gone or the listener was removed.
            auto target = weak_queue.lock();
            if (!target || !live->load()) {
                return;
            }
            // Copies the addresses because the task runs after this call returns; a null array
            // with a nonzero count becomes an empty copy.
            std::vector<PropertyAddress> copy(addresses, addresses + (addresses ? count : 0));
            target->async([block, live, changed, copy = std::move(copy)] {
                // Checked again on the queue, so a task queued before removal does not call block
                // afterwards.
                if (live->load()) {
                    (*block)(changed, static_cast<std::uint32_t>(copy.size()), copy.data());
                }
            });
        });
    // Registered through the plain block overload so the host knows only the forwarder; it is
    // recorded only on success, so a failed add leaves nothing to remove.
    const Status status = add_property_listener_block(object, address, forwarder);
    if (status == kNoError) {
        std::lock_guard lock(g_queued_mutex);
        g_queued.push_back({object, address, queue, block, forwarder, live});
    }
    return status;
}

Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                      const std::shared_ptr<DispatchQueue>& queue,
                                      const ListenerBlock& block) {
    ListenerBlock forwarder;
    {
        std::lock_guard lock(g_queued_mutex);
        auto it = std::find_if(g_queued.begin(), g_queued.end(), [&](const QueuedListener& l) {
            // Matches on block identity (the same shared function object), not equal behaviour;
            // the same block on another queue is a separate entry.
            return l.object == object && l.address == address && l.queue == queue &&
                   l.block == block;
        });
        if (it == g_queued.end()) {
            // A pair never added through the queue overload fails here, even if the host has it.
            return kIllegalOperationError;
        }
        // Cleared before unregistering, so an event the host delivers meanwhile, or a task already
        // queued, drops instead of calling block.
        it->live->store(false);
        forwarder = it->forwarder;
        g_queued.erase(it);
    }
    // The host call runs outside g_queued_mutex.
    return remove_property_listener_block(object, address, forwarder);
}

Status create_io_proc(ObjectID device, IOProc proc, void* client_data, IOProcID* out_id) {
    auto h = current();
    return h ? h->create_io_proc(device, proc, client_data, out_id) : kUnspecifiedError;
}

Status destroy_io_proc(ObjectID device, IOProcID id) {
    auto h = current();
    return h ? h->destroy_io_proc(device, id) : kUnspecifiedError;
}

Status device_start(ObjectID device, IOProcID id) {
    auto h = current();
    return h ? h->device_start(device, id) : kUnspecifiedError;
}

Status device_stop(ObjectID device, IOProcID id) {
    auto h = current();
    return h ? h->device_stop(device, id) : kUnspecifiedError;
}

Status create_process_tap(TapDescription& description, ObjectID* out_tap) {
    auto h = current();
    return h ? h->create_process_tap(description, out_tap) : kUnspecifiedError;
}

Status destroy_process_tap(ObjectID tap) {
    auto h = current();
    return h ? h->destroy_process_tap(tap) : kUnspecifiedError;
}

Status create_aggregate_device(cf::Ref description, ObjectID* out_device) {
    auto h = current();
    return h ? h->create_aggregate_device(description, out_device) : kUnspecifiedError;
}

Status destroy_aggregate_device(ObjectID device) {
    auto h = current();
    return h ? h->destroy_aggregate_device(device) : kUnspecifiedError;
}

std::unique_ptr<Sleeper> make_sleeper() {
    auto h = current();
    // Without a host, a real-time sleeper, so callers always get one.
    return h ? h->make_sleeper() : make_real_sleeper();
}

bool process_taps_supported() {
    auto h = current();
    return h && h->process_taps_supported();
}

bool host_available() {
    auto h = current();
    return h && h->available();
}

PowerSource Host::power_source() {
    return sys::system_power_state().on_battery() ? PowerSource::battery : PowerSource::mains;
}

bool Host::low_power_mode() {
    return sys::system_power_state().low_power_mode();
}

std::uint32_t Host::thermal_state() {
    return sys::system_power_state().thermal_state();
}

std::optional<ThreadClassGrant> Host::set_current_thread_user_interactive() {
    // The default answers a grant even when raising did not succeed; describe() tells what was
    // got.
    const sys::PriorityGrant grant = sys::raise_current_thread();
    ThreadClassGrant given;
    given.description = sys::describe(grant);
    given.realtime = grant.kind == sys::PriorityGrant::Kind::realtime;
    // The run limit is read only for a real-time grant; other grants leave it empty, and
    // run_budget_ns then gives no budget at all.
    if (given.realtime) {
        given.run_limit_ns = sys::realtime_run_limit_ns();
    }
    return given;
}

std::optional<ThreadClassGrant> set_current_thread_user_interactive() {
    auto h = current();
    // No host gives nullopt, which Pacing::raise treats as no class: an empty description and no
    // naps.
    return h ? h->set_current_thread_user_interactive() : std::nullopt;
}

PowerSource power_source() {
    auto h = current();
    // Without a host: mains power.
    return h ? h->power_source() : PowerSource::mains;
}

bool low_power_mode() {
    auto h = current();
    return h && h->low_power_mode();
}

std::uint32_t thermal_state() {
    auto h = current();
    return h ? h->thermal_state() : 0;
}

namespace {
// A property of exactly sizeof(T) bytes; another size is kBadPropertySizeError.
template <class T>
Status read_exact(ObjectID object, const PropertyAddress& address, T* out) {
    T value{};
    // size goes in as the buffer's size and comes back as what the host wrote; any size but
    // sizeof(T) is rejected, so a 4-byte answer to read_f64 fails.
    std::uint32_t size = sizeof value;
    Status status = get_property_data(object, address, 0, nullptr, &size, &value);
    if (status != kNoError) {
        return status;
    }
    if (size != sizeof value) {
        return kBadPropertySizeError;
    }
    *out = value;
    return kNoError;
}
}  // namespace

Status read_u32(ObjectID object, const PropertyAddress& address, std::uint32_t* out) {
    return read_exact(object, address, out);
}

Status read_f64(ObjectID object, const PropertyAddress& address, double* out) {
    return read_exact(object, address, out);
}

Status read_string(ObjectID object, const PropertyAddress& address, std::string* out) {
    cf::Ref ref = nullptr;
    // The property answers a reference, so the buffer is exactly one pointer wide.
    std::uint32_t size = sizeof ref;
    Status status = get_property_data(object, address, 0, nullptr, &size, &ref);
    if (status != kNoError) {
        return status;
    }
    // Adopted only when a whole reference came back, so it is released on every path below,
    // including the non-string one; a short answer or a null reference is kBadPropertySizeError.
    cf::Ptr owned = size == sizeof ref ? cf::Ptr::adopt(ref) : cf::Ptr();
    if (!owned) {
        return kBadPropertySizeError;
    }
    auto text = cf::string_value(owned.get());
    // A reference that is no string is reported as a size error too.
    if (!text) {
        return kBadPropertySizeError;
    }
    *out = std::move(*text);
    return kNoError;
}

}  // namespace quorvane::hal
