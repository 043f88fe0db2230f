// The simulated host's inside, shared by the files that implement it: sim_host.cpp (creation,
// I/O procs, taps and aggregates), sim_model.cpp (the device and process model),
// sim_time.cpp (the clock and lock-step time), sim_io.cpp (the device cycle and the play
// history), sim_faults.cpp (injected faults), sim_properties.cpp (property answers) and
// sim_listeners.cpp (notifications and their delivery).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hal/clock.h"
#include "hal/hal.h"
#include "hal/listener_registry.h"
#include "sim/sim_host.h"
#include "sim/sim_io.h"

namespace quorvane::sim {

struct Payload {
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;  // when set, bytes hold this reference (the reader receives a new reference)
};

// The threads that own a virtual-time sleeper, kept in step with the virtual clock: a sleeper's
// thread wakes only when advance() releases the time of its deadline, and advance() moves the
// clock only once every such thread is asleep again (or interrupted, or its sleeper gone).
struct Lockstep {
    struct Participant {
        bool sleeping = false;
        bool interrupted = false;
        std::uint64_t deadline = 0;
    };

    std::mutex mu;
    std::condition_variable wake_cv;    // sleepers: more time released, or an interrupt
    std::condition_variable settle_cv;  // advance: a participant slept, was interrupted or left
    std::uint64_t released = 0;         // sleepers whose deadline is not later may wake
    std::vector<Participant*> participants;
    std::chrono::milliseconds timeout{60'000};

    // mu held.
    bool settled() const;
    // Waits until every participant is settled; a participant that does not settle within the
    // timeout ends the process with a message rather than hanging it.
    void wait_settled();
    // The earliest deadline of a sleeping participant, if any is not later than `limit`.
    std::optional<std::uint64_t> next_deadline(std::uint64_t limit);
    void release(std::uint64_t time);
};

struct SimHost::Impl {
    struct DeviceRec {
        DeviceSpec spec;
        bool virtual_mic = false;
        bool aggregate = false;
        std::vector<ObjectID> taps;
        std::string master_uid;
        RateChangeBehaviour rate_behaviour;
        Status refuse = 0;
        std::shared_ptr<IO> io;
    };
    struct ProcessRec {
        ProcessSpec spec;
        bool own = false;
    };
    struct Task {
        std::chrono::steady_clock::time_point due;
        ObjectID object = 0;
        PropertyAddress address;
        std::function<void()> action;
    };

    Options options;
    mutable std::mutex mu;
    std::map<ObjectID, DeviceRec> devices;
    std::vector<ObjectID> order;
    std::map<ObjectID, ProcessRec> processes;
    std::map<ObjectID, hal::TapDescription> taps;
    ObjectID next_id = 100;
    ObjectID own = 0;
    ObjectID default_input = 0;
    ObjectID default_output = 0;
    ObjectID vm = 0;
    bool process_list = true;
    std::optional<std::int64_t> status_answer;
    CompatibilityBehaviour compatibility;
    std::int32_t compatibility_value = 0;
    // A written mode the transport has yet to follow: the host time it does, and the transport.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> compatibility_switch;
    std::uint64_t compatibility_writes = 0;
    std::map<std::pair<ObjectID, std::uint32_t>, Fault> faults;
    std::map<std::pair<ObjectID, std::uint32_t>, Status> write_faults;
    Status refuse_add = 0;
    Status refuse_remove = 0;
    // Refusals for one object (selector 0) or one property of it: add and remove statuses.
    std::map<std::pair<ObjectID, std::uint32_t>, std::pair<Status, Status>> refusals;
    hal::ListenerRegistry listeners{false};  // its own lock, taken after mu
    std::atomic<std::uint64_t> removals{0};
    std::map<hal::IOProcID, ObjectID> proc_devices;
    hal::IOProcID next_proc = 1;
    std::uint32_t next_uuid = 1;
    bool taps_supported = true;
    Status refuse_aggregates = 0;
    hal::PowerSource power = hal::PowerSource::mains;
    bool low_power = false;
    std::uint32_t thermal = 0;
    std::shared_ptr<hal::VirtualClock> clock;  // virtual time only
    std::shared_ptr<Lockstep> lockstep;        // virtual time only
    std::mutex advance_mu;                     // one advance() at a time

    // Listener thread and its queue (q_mu is taken after mu, never before).
    std::mutex q_mu;
    std::condition_variable q_cv;
    std::condition_variable idle_cv;
    std::deque<Task> queue;
    bool hold = false;
    bool delivering = false;
    bool quit = false;
    std::chrono::milliseconds delay{0};
    unsigned repeat = 1;
    std::thread listener_thread;

    // The clock devices are paced by: the virtual clock, or the monotonic one in real pace.
    std::uint64_t pace_now() const {
        return options.virtual_time ? clock->now() : hal::monotonic_now();
    }

    // --- notifications (sim_listeners.cpp; mu held or not; takes q_mu) ---
    void enqueue(ObjectID object, std::uint32_t selector, std::uint32_t scope = hal::kScopeGlobal);
    void schedule(std::chrono::milliseconds after, std::function<void()> action);
    void listener_loop();
    void deliver(ObjectID object, const PropertyAddress& address);

    // --- the model (sim_model.cpp; mu held) ---
    DeviceRec* device(ObjectID id);
    DeviceRec* device_by_uid(std::string_view uid);
    ObjectID id_of_uid(std::string_view uid);
    bool own_reads(ObjectID device_id);
    std::vector<ObjectID> own_input_devices();
    std::vector<ObjectID> process_inputs(const ProcessRec& p);
    bool process_running_input(const ProcessRec& p);
    std::int64_t readers_of_vm(std::int32_t except_pid);
    bool object_exists(ObjectID object) const;
    // The tapped device's format changed: its taps say so ('tfmt'), and with `rate` the
    // aggregates built on them (without a main device of their own) follow its rate (mu held).
    void tapped_device_changed(const std::string& uid, bool rate);
    // The device's rate is now `rate` (notifies 'nsrt', and its taps' aggregates follow).
    void apply_rate(ObjectID device, double rate);
    // Process audio routed to devices and taps; rebuilt whenever processes, taps or aggregates
    // change (never on the I/O thread).
    void rebuild_sources();
    // Starts or stops a device's clock to match its procs and recording (io->mu held). A thread
    // to be joined (outside every lock) is handed back.
    std::thread update_activity(const std::shared_ptr<IO>& io_ptr);
    // Ends a device thread handed back by update_activity (outside every lock). A proc may
    // stop its own device from inside its cycle: that thread is never joined by itself; it
    // ends on its own once the cycle returns.
    static void finish(std::thread& thread);
    static void join(std::vector<std::thread>& threads);
    void pick_defaults(std::vector<std::pair<ObjectID, std::uint32_t>>& changed);
    ObjectID add_device_locked(const DeviceSpec& spec, bool virtual_mic, bool aggregate);
    // Removes a device (mu held); its I/O thread is handed back for joining.
    void remove_device_locked(ObjectID id, std::vector<std::thread>& to_join);
    void notify_input_state(ObjectID process, bool vm_involved);

    // --- the driver's compatibility mode (sim_properties.cpp; mu held) ---
    static std::uint32_t compatibility_transport(std::int32_t value);
    // The transport follows a written mode once its time has come (looked at whenever the
    // device is read, so that it follows virtual time as well as real time).
    void settle_compatibility();
    Status write_compatibility(DeviceRec& d, std::uint32_t size, const void* data);

    // --- property answers (sim_properties.cpp; mu held) ---
    // `in` is the caller's data buffer for the properties that take input through it ('suse').
    Status read(ObjectID object, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                Payload& p, const void* in = nullptr, std::uint32_t in_size = 0);
    Status read_system(const PropertyAddress& a, std::uint32_t qsize, const void* q, Payload& p);
    Status read_device(DeviceRec* d, const PropertyAddress& a, std::uint32_t qsize, const void* q,
                       Payload& p, const void* in, std::uint32_t in_size);
    Status read_process(ProcessRec& proc, const PropertyAddress& a, Payload& p);
    Status read_tap(const hal::TapDescription& tap, const PropertyAddress& a, Payload& p);
    // Sets one proc's use of the streams of one direction ('suse'; mu held).
    Status set_stream_usage(ObjectID device_id, DeviceRec& d, const PropertyAddress& address,
                            std::uint32_t size, const void* data);

    // --- injected faults (sim_faults.cpp; mu held) ---
    const Fault* fault_for(ObjectID object, std::uint32_t selector) const;
    // A property read as the injected faults have it (mu held): a fault with a status fails
    // the read; `fault` tells the caller about a size fault.
    Status faulty_read(ObjectID object, const PropertyAddress& address,
                       std::uint32_t qualifier_size, const void* qualifier, Payload& p,
                       const Fault*& fault, const void* in = nullptr, std::uint32_t in_size = 0);
    // The refusal (add, remove) that applies to one object and property, if any.
    std::pair<Status, Status> refusal(ObjectID object, std::uint32_t selector) const;
};

}  // namespace quorvane::sim
