/*
 * Keeps property-listener callbacks in a process-wide registry keyed by 64-bit tokens and hands
 * the host only the token as client data. The shim looks the token up and runs the callback under
 * that callback's own mutex, if it is still active. A CallbackRegistration owns one registry
 * entry, and an AudioObjectPropertyListener pairs it with the host listener, withdrawing both
 * through remove() or its destructor. The device helpers read liveness properties. set_sample_rate
 * checks that the rate is offered, installs a listener that feeds a channel, sets the rate, and
 * waits for a matching notification.
 */
#include "stream/property_listener.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace quorvane::property_listener {

std::atomic<std::uint64_t> NEXT_TOKEN{1};

Registry& callbacks() {
    // The registry is never deleted, so its mutex and map stay usable for shim calls that arrive
    // while the process shuts down.
    static Registry* registry = new Registry();  // lives for the whole process
    return *registry;
}

// --- registrations ---

Expected<CallbackRegistration> CallbackRegistration::create(std::function<void()> callback) {
    // The compare-exchange loop reserves a token. On failure, compare_exchange_weak reloads
    // `token` with the current value and the check runs again. Once the counter reaches the
    // largest value, creation fails with kTokensExhausted, so tokens never wrap around and are
    // never reused.
    std::uint64_t token = NEXT_TOKEN.load(std::memory_order_relaxed);
    while (true) {
        if (token == std::numeric_limits<std::uint64_t>::max()) {
            return Error::other(kTokensExhausted);
        }
        if (NEXT_TOKEN.compare_exchange_weak(token, token + 1, std::memory_order_relaxed)) {
            break;
        }
    }
    auto state = std::make_shared<CallbackState>();
    state->callback = std::move(callback);
    {
        auto& registry = callbacks();
        std::lock_guard lock(registry.mutex);
        // The entry is in the registry before the caller can hand the token to the host, so the
        // first notification already finds it.
        registry.entries[token] = state;
    }
    return CallbackRegistration(std::move(state), token);
}

// The source is left with a null state_, so its destructor's unregister does nothing.
CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), token_(other.token_) {}

CallbackRegistration::~CallbackRegistration() {
    unregister();
}

void CallbackRegistration::unregister() {
    if (!state_) {
        return;
    }
    // Cleared before the entry is erased, so a shim that already holds the state skips the
    // callback once it takes the state mutex.
    state_->active.store(false, std::memory_order_release);
    std::shared_ptr<CallbackState> entry;  // released after the registry mutex
    // The lock is declared after `entry`, so it is released first, and if this was the last
    // reference, the callback's captured objects are destroyed outside the registry mutex.
    auto& registry = callbacks();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(token_);
    if (it != registry.entries.end()) {
        entry = std::move(it->second);
        registry.entries.erase(it);
    }
}

hal::Status property_listener_handler_shim(hal::ObjectID, std::uint32_t,
                                           const hal::PropertyAddress*, void* client_data) {
    const auto token = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(client_data));
    std::shared_ptr<CallbackState> state;
    {
        auto& registry = callbacks();
        std::lock_guard lock(registry.mutex);
        auto it = registry.entries.find(token);
        // An unknown token, meaning one that was withdrawn or never registered, is a notification
        // that does nothing.
        if (it == registry.entries.end()) {
            return 0;
        }
        // The copied shared_ptr keeps the state alive after the registry lock is dropped, even if
        // unregister erases the entry in the meantime.
        state = it->second;
    }
    // unregister does not take this mutex, so a run that has already started may finish after
    // unregister returns.
    std::lock_guard run(state->mutex);
    if (state->active.load(std::memory_order_acquire) && state->callback) {
        state->callback();
    }
    return 0;
}

// --- listener owner ---

namespace {
void* token_pointer(std::uint64_t token) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
}
}  // namespace

Expected<AudioObjectPropertyListener> AudioObjectPropertyListener::create(
    hal::ObjectID object, const hal::PropertyAddress& address, std::function<void()> callback) {
    auto registration = CallbackRegistration::create(std::move(callback));
    if (!registration) {
        return registration.error();
    }
    // The registration exists first, so the token handed to the host is already resolvable. If the
    // host refuses, the entry is withdrawn again before the error is returned.
    hal::Status status = hal::add_property_listener(object, address, property_listener_handler_shim,
                                                    token_pointer(registration->token()));
    if (status != hal::kNoError) {
        registration->unregister();
        return stream::error_from_status(status);
    }
    return AudioObjectPropertyListener(std::move(registration).value(), address, object);
}

AudioObjectPropertyListener::AudioObjectPropertyListener(
    AudioObjectPropertyListener&& other) noexcept
    : registration_(std::move(other.registration_)),
      address_(other.address_),
      object_(other.object_),
      removed_(other.removed_) {
    // moved_ turns the source's destructor into a no-op, because its registration and host
    // listener now belong to this object.
    other.moved_ = true;
}

hal::Status AudioObjectPropertyListener::remove_from_host() {
    return hal::remove_property_listener(object_, address_, property_listener_handler_shim,
                                         token_pointer(registration_.token()));
}

AudioObjectPropertyListener::~AudioObjectPropertyListener() {
    if (moved_) {
        return;
    }
    if (!removed_) {
        registration_.unregister();
        // The host's answer is only recorded, never reported.
        if (remove_from_host() == hal::kNoError) {
            removed_ = true;
        }
    }
    // The registration's own destructor withdraws it once more (nothing left to do).
}

// The listener is taken by value and used up. If the host fails, removed_ stays false, so the
// listener's destructor asks the host again.
Expected<void> AudioObjectPropertyListener::remove(AudioObjectPropertyListener listener) {
    listener.registration_.unregister();
    hal::Status status = listener.remove_from_host();
    if (status != hal::kNoError) {
        return stream::error_from_status(status);
    }
    listener.removed_ = true;
    return {};
}

// --- device functions ---

bool io_proc_is_alive(hal::ObjectID device, hal::IOProcID proc) {
    // The value starts nonzero, and only a successful read of exactly four bytes holding 0 yields
    // false. Any error or size mismatch counts as alive.
    std::uint32_t value = 1;
    std::uint32_t size = sizeof value;
    const hal::Status status = hal::get_property_data(device, hal::global(hal::kIOProcIsAlive),
                                                      sizeof proc, &proc, &size, &value);
    return status != hal::kNoError || size != sizeof value || value != 0;
}

std::uint8_t device_is_alive(hal::ObjectID device) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    hal::Status status =
        hal::get_property_data(device, hal::global(hal::kDeviceIsAlive), 0, nullptr, &size, &value);
    if (status == hal::kNoError) {
        if (size != sizeof value) {
            return 2;
        }
        return value != 0 ? 1 : 0;
    }
    // Only kBadObjectError means not alive. A wrong size or any other failure gives 2.
    return status == hal::kBadObjectError ? 0 : 2;
}

namespace {

// A channel from the rate listener (on the host's listener thread) to the waiting caller.
struct RateChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Expected<double>> items;
    // Counts the live RateSenders. At zero, no more items can arrive.
    int senders = 0;
};

struct RateSender {
    explicit RateSender(std::shared_ptr<RateChannel> channel) : channel(std::move(channel)) {
        std::lock_guard lock(this->channel->mutex);
        ++this->channel->senders;
    }
    ~RateSender() {
        std::lock_guard lock(channel->mutex);
        --channel->senders;
        // Wakes the waiter so it can notice the channel has closed.
        channel->cv.notify_all();
    }
    void send(Expected<double> item) {
        std::lock_guard lock(channel->mutex);
        channel->items.push_back(std::move(item));
        channel->cv.notify_all();
    }
    std::shared_ptr<RateChannel> channel;
};

Expected<double> read_nominal_rate(hal::ObjectID device) {
    double rate = 0;
    std::uint32_t size = sizeof rate;
    hal::Status status = hal::get_property_data(device, hal::global(hal::kNominalSampleRate), 0,
                                                nullptr, &size, &rate);
    if (status != hal::kNoError) {
        return stream::error_from_status(status);
    }
    return rate;
}

std::uint32_t truncate_rate(double rate) {
    // NaN and non-positive rates give 0, and the `!(rate > 0)` form also catches NaN. Other values
    // truncate, so 44100.9 becomes 44100, and anything from UINT32_MAX upward clamps to
    // UINT32_MAX.
    if (!(rate > 0)) {
        return 0;
    }
    return rate >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rate);
}

}  // namespace

Expected<void> set_sample_rate(hal::ObjectID device, std::uint32_t rate) {
    const auto rate_address = hal::global(hal::kNominalSampleRate);
    auto current = read_nominal_rate(device);
    if (!current) {
        return current.error();
    }
    // A device already at the rate needs no listener and no write.
    if (truncate_rate(*current) == rate) {
        return {};
    }

    std::uint32_t size = 0;
    hal::Status status = hal::get_property_data_size(
        device, hal::global(hal::kAvailableNominalSampleRates), 0, nullptr, &size);
    if (status != hal::kNoError) {
        return stream::error_from_status(status);
    }
    std::vector<hal::ValueRange> ranges(size / sizeof(hal::ValueRange));
    std::uint32_t read = static_cast<std::uint32_t>(ranges.size() * sizeof(hal::ValueRange));
    status = hal::get_property_data(device, hal::global(hal::kAvailableNominalSampleRates), 0,
                                    nullptr, &read, ranges.data());
    if (status != hal::kNoError) {
        return stream::error_from_status(status);
    }
    ranges.resize(std::min<std::size_t>(ranges.size(), read / sizeof(hal::ValueRange)));
    bool offered = false;
    for (const auto& r : ranges) {
        // Only a range whose minimum and maximum both truncate to the rate counts. A continuous
        // range such as 8000 to 192000 does not offer 48000.
        if (truncate_rate(r.minimum) == rate && truncate_rate(r.maximum) == rate) {
            offered = true;
            break;
        }
    }
    if (!offered) {
        return Error::configuration_not_supported();
    }

    auto channel = std::make_shared<RateChannel>();
    auto sender = std::make_shared<RateSender>(channel);
    auto listener = AudioObjectPropertyListener::create(
        device, rate_address, [sender, device] { sender->send(read_nominal_rate(device)); });
    // From here the channel closes, with senders at 0, once the callback is destroyed, which
    // happens when the registration's last reference goes.
    sender.reset();  // the listener's callback holds the only sender now
    if (!listener) {
        return listener.error();
    }

    const double wanted = static_cast<double>(rate);
    // The listener is installed before the write, so the change notification cannot be missed.
    status = hal::set_property_data(device, rate_address, 0, nullptr, sizeof wanted, &wanted);
    if (status != hal::kNoError) {
        return stream::error_from_status(status);
    }

    // One deadline covers the whole wait and is not extended by notifications that do not match.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    {
        std::unique_lock lock(channel->mutex);
        while (true) {
            while (!channel->items.empty()) {
                auto item = std::move(channel->items.front());
                channel->items.pop_front();
                // Errors and other rates are dropped. Only a reading exactly equal to the
                // requested double confirms.
                if (item && *item == wanted) {
                    goto confirmed;
                }
            }
            if (channel->senders == 0) {
                return Error::other(kSampleRateChannelClosed);
            }
            // A timeout ends the wait only if nothing arrived. Otherwise the loop drains the queue
            // once more.
            if (channel->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                channel->items.empty()) {
                return Error::other(kSampleRateTimeout);
            }
        }
    }
confirmed:
    // Only the confirmed path reports the host's answer to the removal. The early returns leave
    // the listener to its destructor.
    return AudioObjectPropertyListener::remove(std::move(listener).value());
}

}  // namespace quorvane::property_listener
