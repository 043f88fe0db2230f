// Property listeners of the stream layer. The host is never handed a pointer to a callback:
// it gets a token, and the callbacks live in one process-wide registry keyed by token. A
// notification that arrives late, for a listener that is being or has been removed, finds
// nothing and does nothing, and no notification ever touches freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hal/hal.h"
#include "stream/error.h"

namespace quorvane::property_listener {

using stream::Error;
using stream::Expected;

inline constexpr const char* kTokensExhausted = "CoreAudio property listener tokens exhausted";
inline constexpr const char* kSampleRateTimeout =
    "timeout waiting for sample rate update for device";
inline constexpr const char* kSampleRateChannelClosed =
    "sample rate listener channel disconnected unexpectedly";

// One registered callback, shared between the registry, its registration and any notification
// in progress.
struct CallbackState {
    std::function<void()> callback;
    std::mutex mutex;  // serialises the runs of this callback
    std::atomic<bool> active{true};
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<CallbackState>> entries;
};

// The process-wide registry, created on first use.
Registry& callbacks();

// The next token to hand out (first value 1; the largest value is never handed out).
extern std::atomic<std::uint64_t> NEXT_TOKEN;

class CallbackRegistration {
  public:
    static Expected<CallbackRegistration> create(std::function<void()> callback);
    CallbackRegistration(CallbackRegistration&& other) noexcept;
    CallbackRegistration& operator=(CallbackRegistration&&) = delete;
    ~CallbackRegistration();

    // Withdraws the registration: no callback starts after this returns (one already running
    // may still finish). Any number of calls.
    void unregister();
    std::uint64_t token() const { return token_; }

  private:
    CallbackRegistration(std::shared_ptr<CallbackState> state, std::uint64_t token)
        : state_(std::move(state)), token_(token) {}
    std::shared_ptr<CallbackState> state_;
    std::uint64_t token_ = 0;
};

// The listener proc handed to the host; client data is the token. Always returns 0.
hal::Status property_listener_handler_shim(hal::ObjectID object, std::uint32_t address_count,
                                           const hal::PropertyAddress* addresses,
                                           void* client_data);

// Owner of one host listener. Dropping it removes the listener without reporting.
class AudioObjectPropertyListener {
  public:
    static Expected<AudioObjectPropertyListener> create(hal::ObjectID object,
                                                        const hal::PropertyAddress& address,
                                                        std::function<void()> callback);
    AudioObjectPropertyListener(AudioObjectPropertyListener&& other) noexcept;
    AudioObjectPropertyListener& operator=(AudioObjectPropertyListener&&) = delete;
    ~AudioObjectPropertyListener();

    // Removes the listener and reports the host's answer; the listener is used up.
    static Expected<void> remove(AudioObjectPropertyListener listener);

    std::uint64_t token() const { return registration_.token(); }

  private:
    AudioObjectPropertyListener(CallbackRegistration registration, hal::PropertyAddress address,
                                hal::ObjectID object)
        : registration_(std::move(registration)), address_(address), object_(object) {}
    hal::Status remove_from_host();

    CallbackRegistration registration_;
    hal::PropertyAddress address_;
    hal::ObjectID object_ = 0;
    bool removed_ = false;
    bool moved_ = false;
};

// 0 = not alive, 1 = alive, 2 = cannot tell.
std::uint8_t device_is_alive(hal::ObjectID device);
// False only when the host says it ended this I/O proc's streams (hal::kIOProcIsAlive); a host
// that does not know the property leaves it alive.
bool io_proc_is_alive(hal::ObjectID device, hal::IOProcID proc);

// Sets a device's nominal rate and waits (up to one second) until the device confirms it.
Expected<void> set_sample_rate(hal::ObjectID device, std::uint32_t rate);

}  // namespace quorvane::property_listener
