// The audio object model the engine calls. Every function forwards to the host chosen for the
// process (PipeWire, or the simulated fallback, unless another one is installed). The calls mirror
// the platform's own: statuses are returned, never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "hal/clock.h"
#include "hal/types.h"

namespace quorvane::hal {

class Driver;

// A listener object for the block style of registration; removal needs the same object.
using ListenerBlock =
    std::shared_ptr<const std::function<void(ObjectID, std::uint32_t, const PropertyAddress*)>>;

// What a process tap captures: either exactly the listed process objects, or everything except
// them (exclusive), on one output device and stream.
struct TapDescription {
    std::vector<ObjectID> processes;
    bool exclusive = false;
    std::string device_uid;
    std::uint32_t stream = 0;
    std::string name;
    bool is_private = true;
    // 0 unmuted, 1 muted, 2 muted while the tap is read.
    std::int32_t mute_behavior = 0;
    // Filled by the creation: the tap's UUID text (used in aggregate descriptions).
    std::string uuid;
};

// Power and system facts the engine asks about.
enum class PowerSource { mains, battery };

// What a thread was given when it asked for the user-interactive class.
struct ThreadClassGrant {
    // "real-time priority 78 (SCHED_FIFO)", "nice -11 through RealtimeKit", "normal priority",
    // each followed by what refused the better choices.
    std::string description;
    bool realtime = false;
    // Real-time only: how long the thread may run without blocking before the kernel signals
    // the process (RLIMIT_RTTIME); none when unlimited.
    std::optional<std::uint64_t> run_limit_ns;
};

class Host {
  public:
    virtual ~Host() = default;

    virtual Status get_property_data_size(ObjectID object, const PropertyAddress& address,
                                          std::uint32_t qualifier_size, const void* qualifier,
                                          std::uint32_t* out_size) = 0;
    virtual Status get_property_data(ObjectID object, const PropertyAddress& address,
                                     std::uint32_t qualifier_size, const void* qualifier,
                                     std::uint32_t* io_size, void* data) = 0;
    virtual Status set_property_data(ObjectID object, const PropertyAddress& address,
                                     std::uint32_t qualifier_size, const void* qualifier,
                                     std::uint32_t size, const void* data) = 0;
    virtual bool has_property(ObjectID object, const PropertyAddress& address) = 0;
    virtual Status is_property_settable(ObjectID object, const PropertyAddress& address,
                                        bool* out_settable) = 0;

    virtual Status add_property_listener(ObjectID object, const PropertyAddress& address,
                                         PropertyListenerProc proc, void* client_data) = 0;
    virtual Status remove_property_listener(ObjectID object, const PropertyAddress& address,
                                            PropertyListenerProc proc, void* client_data) = 0;
    virtual Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                               const ListenerBlock& block) = 0;
    virtual Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                                  const ListenerBlock& block) = 0;

    virtual Status create_io_proc(ObjectID device, IOProc proc, void* client_data,
                                  IOProcID* out_id) = 0;
    virtual Status destroy_io_proc(ObjectID device, IOProcID id) = 0;
    // Starts or stops one I/O proc; after device_stop returns the proc is not called again
    // (called from inside a proc's cycle, the cycle in progress finishes; no later proc of it
    // calls the stopped one).
    virtual Status device_start(ObjectID device, IOProcID id) = 0;
    virtual Status device_stop(ObjectID device, IOProcID id) = 0;

    virtual Status create_process_tap(TapDescription& description, ObjectID* out_tap) = 0;
    virtual Status destroy_process_tap(ObjectID tap) = 0;
    virtual Status create_aggregate_device(cf::Ref description, ObjectID* out_device) = 0;
    virtual Status destroy_aggregate_device(ObjectID device) = 0;

    // The host's own time in nanoseconds (its virtual clock, or the process clock in real
    // time). While the host is the process's host, hal::host_time_now() reads the same clock.
    virtual std::uint64_t host_time_now() = 0;
    // The host's virtual clock while it runs on virtual time, else null.
    virtual std::shared_ptr<VirtualClock> virtual_clock() const { return nullptr; }
    // A sleeper for one engine thread (see clock.h); a real-time one unless the host keeps its
    // own time.
    virtual std::unique_ptr<Sleeper> make_sleeper() { return make_real_sleeper(); }

    virtual bool process_taps_supported() = 0;
    // False while the audio system behind the host is away (its daemon exited and has not
    // answered again); its device list is then empty.
    virtual bool available() { return true; }
    // The machine's own power facts (sys/power_state.h): power supplies, the power-profiles
    // daemon and the thermal zones. The simulated host answers its settable values instead.
    virtual PowerSource power_source();
    virtual bool low_power_mode();
    virtual std::uint32_t thermal_state();  // 0 nominal .. 3 critical
    // Gives the calling thread the user-interactive class: real-time scheduling below the audio
    // server's data threads, or a lower nice level (sys/thread_priority.h). Returns what was
    // granted; none where the class means nothing (the simulated host).
    virtual std::optional<ThreadClassGrant> set_current_thread_user_interactive();
};

// The host of this process. The first call without an installed host creates the default one.
std::shared_ptr<Host> host();
// The host of this process if one exists already (never creates one).
std::shared_ptr<Host> installed_host();
// Replaces the host of this process (tests install their own; null goes back to the default
// on the next call). Returns the previous one.
std::shared_ptr<Host> install_host(std::shared_ptr<Host> host);
// What the process uses when the simulated audio system is asked for by name (see
// pipewire/host_choice.h; never because no daemon answers): a host, and its virtual
// microphone's driver (hal/driver.h). A program gets one by linking the simulated host's
// fallback library, which registers it; without one the process then has no host.
struct Fallback {
    std::shared_ptr<Host> (*host)() = nullptr;
    std::unique_ptr<Driver> (*driver)() = nullptr;
};
void set_fallback(Fallback fallback);
// A new fallback host; null when the program registered none.
std::shared_ptr<Host> make_fallback_host();

Status get_property_data_size(ObjectID object, const PropertyAddress& address,
                              std::uint32_t qualifier_size, const void* qualifier,
                              std::uint32_t* out_size);
Status get_property_data(ObjectID object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier,
                         std::uint32_t* io_size, void* data);
Status set_property_data(ObjectID object, const PropertyAddress& address,
                         std::uint32_t qualifier_size, const void* qualifier, std::uint32_t size,
                         const void* data);
bool has_property(ObjectID object, const PropertyAddress& address);
Status is_property_settable(ObjectID object, const PropertyAddress& address, bool* out_settable);
Status add_property_listener(ObjectID object, const PropertyAddress& address,
                             PropertyListenerProc proc, void* client_data);
Status remove_property_listener(ObjectID object, const PropertyAddress& address,
                                PropertyListenerProc proc, void* client_data);
Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                   const ListenerBlock& block);
Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                      const ListenerBlock& block);

// A serial queue on which a listener block can run instead of the host's listener thread.
class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;
    // Runs `work` later on the queue, in the order of the calls.
    virtual void async(std::function<void()> work) = 0;
};

// Block registration with a queue: each delivery is handed to `queue`, which calls the block.
// Removal names the same object, address, queue and block; a delivery still waiting on the
// queue when its removal runs there is dropped, so removing on the queue itself ends every call.
Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                   const std::shared_ptr<DispatchQueue>& queue,
                                   const ListenerBlock& block);
Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                      const std::shared_ptr<DispatchQueue>& queue,
                                      const ListenerBlock& block);
Status create_io_proc(ObjectID device, IOProc proc, void* client_data, IOProcID* out_id);
Status destroy_io_proc(ObjectID device, IOProcID id);
Status device_start(ObjectID device, IOProcID id);
Status device_stop(ObjectID device, IOProcID id);
Status create_process_tap(TapDescription& description, ObjectID* out_tap);
Status destroy_process_tap(ObjectID tap);
Status create_aggregate_device(cf::Ref description, ObjectID* out_device);
Status destroy_aggregate_device(ObjectID device);
bool process_taps_supported();
bool host_available();
PowerSource power_source();
bool low_power_mode();
std::uint32_t thermal_state();
std::optional<ThreadClassGrant> set_current_thread_user_interactive();

// Typed conveniences over get_property_data for fixed-size values (status 0 and exact size).
Status read_u32(ObjectID object, const PropertyAddress& address, std::uint32_t* out);
Status read_f64(ObjectID object, const PropertyAddress& address, double* out);
// A string property as text (the 8-byte reference read and released).
Status read_string(ObjectID object, const PropertyAddress& address, std::string* out);

constexpr PropertyAddress global(std::uint32_t selector) {
    return PropertyAddress{selector, kScopeGlobal, kElementMain};
}

}  // namespace quorvane::hal
