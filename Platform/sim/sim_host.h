// The simulated audio host: a scriptable, deterministic stand-in for the platform's audio
// system. Tests build one per test and install it (hal::install_host); the application uses the
// default one (default_host.h). Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hal/hal.h"
#include "sim/signal.h"

namespace quorvane::sim {

using hal::ObjectID;
using hal::PropertyAddress;
using hal::Status;

// The virtual microphone driver's identity.
inline constexpr std::string_view kVirtualMicUID = "OpenTavik2ch_UID";
inline constexpr std::string_view kVirtualMicName = "Open Tavik Microphone";

// A device's physical sample format (reported through the stream format property; the I/O
// procs always exchange 32-bit float samples).
enum class SampleFormat { i16, i32, f32, other };

struct DeviceSpec {
    std::string uid;
    std::string name;
    std::uint32_t transport = hal::kTransportBuiltIn;
    double sample_rate = 48000;
    // Rates the device offers, each as an exact range; empty means just sample_rate.
    std::vector<double> available_rates;
    // Ranges offered instead (for example one 8000..192000 range); empty: available_rates.
    std::vector<hal::ValueRange> rate_ranges;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    SampleFormat input_format = SampleFormat::f32;
    SampleFormat output_format = SampleFormat::f32;
    bool alive = true;
    std::uint32_t buffer_frames = 512;
    SignalSpec signal;  // what the device captures
};

struct ProcessSpec {
    std::int32_t pid = 0;
    std::string bundle_id;
    bool running_input = false;
    std::vector<std::string> input_device_uids;  // devices the process reads
    bool running_output = false;
    std::string output_device_uid;  // device the process plays on
    SignalSpec output_signal;       // what it plays (seen by process taps)
};

// How a device hands its audio to I/O procs: by default one interleaved buffer per direction.
// A layout splits a direction into several buffers (channels of each, adding up to the
// device's channels), and can hand one output buffer without data or one input buffer a frame
// short, as a platform's buffer list may.
struct BufferLayout {
    std::vector<std::uint32_t> input;   // channels per input buffer; empty: one buffer
    std::vector<std::uint32_t> output;  // channels per output buffer; empty: one buffer
    std::optional<std::size_t> missing_output = {};  // this output buffer comes without data
    std::optional<std::size_t> short_input = {};     // this input buffer holds one frame less
};

// What a device does when its nominal rate is set.
struct RateChangeBehaviour {
    enum class Mode { confirm, never, other_rate };
    Mode mode = Mode::confirm;
    double other_rate = 0;               // for other_rate: the rate it lands on instead
    std::chrono::milliseconds delay{5};  // before the change and its notification
};

// An injected fault on one property of one object (all scopes).
struct Fault {
    std::optional<Status> status;             // size queries, reads and writes fail with it
    std::optional<std::uint32_t> size;        // size answered and reported by reads
    std::uint32_t grow_after_size_query = 0;  // reads report this many more bytes than exist
};

// How the virtual microphone driver's compatibility property 'tvcm' behaves: a 32-bit number,
// 1 presents the device as USB (transport 'usb '), 0 as virtual ('virt').
struct CompatibilityBehaviour {
    bool present = true;   // the device has the property
    bool settable = true;  // it answers settable and accepts writes of 0 or 1
    // After a write, how long (on the host's clock) until the transport follows the new value;
    // none: it never does.
    std::optional<std::chrono::nanoseconds> switch_delay = std::chrono::nanoseconds(0);
    // What a read answers instead of the stored value (a faulty driver): an integer number, or
    // a floating-point one.
    std::optional<std::int64_t> integer_answer;
    std::optional<double> float_answer;
};

class SimHost final : public hal::Host {
  public:
    struct Options {
        bool virtual_time = false;        // I/O runs only when advance() is called
        bool virtual_microphone = false;  // add the driver's device at creation
        bool process_list = true;         // the system object has 'prs#'
        // Virtual time only: sleepers measure with the real monotonic clock (benchmarks that
        // run on virtual time but want real per-hop costs); their waits stay in lock-step.
        bool real_timing = false;
        // Threads that ask for the user-interactive class get it as on a real host (real-time
        // scheduling where the process may have it), for tests of what that scheduling asks of
        // the engine.
        bool real_thread_classes = false;
        // Virtual time only: how long advance() waits for a thread with a sleeper to go back
        // to sleep before it ends the process with a message (a thread that never sleeps
        // again would otherwise hang the test silently).
        std::chrono::milliseconds participant_timeout{60'000};
        // Where the driver's installed state is kept outside the process: when set, every read
        // of the system's device list or a UID translation first installs or removes the
        // driver's device to match it.
        std::function<bool()> driver_state{};
    };

    static std::shared_ptr<SimHost> create(Options options);
    static std::shared_ptr<SimHost> create() { return create(Options{}); }
    ~SimHost() override;

    // --- devices ---
    ObjectID add_device(const DeviceSpec& spec);
    // Unplugs a device: every property read answers '!obj', its listeners for 'livn' and the
    // system's device list and defaults are notified, its I/O stops.
    void remove_device(ObjectID device);
    void set_alive(ObjectID device, bool alive);
    // The device changes its rate by itself (notifies 'nsrt').
    void set_nominal_rate(ObjectID device, double rate);
    void set_rate_change_behaviour(ObjectID device, RateChangeBehaviour behaviour);
    void set_channels(ObjectID device, std::uint32_t input, std::uint32_t output);
    void set_formats(ObjectID device, SampleFormat input, SampleFormat output);
    void set_name(ObjectID device, const std::string& name);
    void set_transport(ObjectID device, std::uint32_t transport);
    void set_default_input(ObjectID device);
    void set_default_output(ObjectID device);
    std::optional<ObjectID> find_device(std::string_view uid) const;
    std::vector<ObjectID> device_list() const;

    // --- the virtual microphone driver ---
    // Installs or removes the driver's device (48 kHz float, 2 channels each way, built-in
    // transport, loops what is played into it to its readers). Returns its id (0 when removed).
    ObjectID set_driver_installed(bool installed);
    ObjectID virtual_microphone() const;
    // Makes 'tvcs' answer this value instead of the reader count (none: the real count).
    void set_driver_status_answer(std::optional<std::int64_t> value);
    // The compatibility property's behaviour (kept across driver removal and installation).
    void set_compatibility_behaviour(CompatibilityBehaviour behaviour);
    // The driver switches mode by itself: 'tvcm' and the transport change at once.
    void set_compatibility_mode(std::int32_t value);
    // The stored 'tvcm' value (what the last accepted write or set_compatibility_mode left).
    std::int32_t compatibility_mode() const;
    std::uint64_t compatibility_writes() const;  // writes of 'tvcm', accepted or not

    // --- processes ---
    ObjectID add_process(const ProcessSpec& spec);
    void remove_process(ObjectID process);
    void set_process_input(ObjectID process, bool running, std::vector<std::string> device_uids);
    void set_process_output(ObjectID process, bool running, std::string device_uid);
    // The process restarts under another pid behind the same object (notifies 'ppid').
    void set_process_pid(ObjectID process, std::int32_t pid);
    // Removes or restores the system's process object list.
    void set_process_list_present(bool present);
    // This process's own object (always registered; it reads each device on which one of our
    // running I/O procs uses the input, see hal::kIOProcStreamUsage).
    ObjectID own_process() const;

    // --- faults ---
    void set_fault(ObjectID object, std::uint32_t selector, Fault fault);
    void clear_fault(ObjectID object, std::uint32_t selector);
    // Writes of one property fail with `status` while reads still answer (0 allows again).
    void set_write_fault(ObjectID object, std::uint32_t selector, Status status);
    void clear_faults();
    void refuse_start(ObjectID device, Status status);  // 0 allows again
    // Every start of an aggregate device's I/O proc fails with this status (0 allows again).
    void refuse_aggregate_starts(Status status);
    void refuse_listeners(Status add_status, Status remove_status);
    // The same for one object only, or one property of it (selector 0: every property of it);
    // 0 and 0 allow again.
    void refuse_listeners_for(ObjectID object, std::uint32_t selector, Status add_status,
                              Status remove_status);
    void set_host_time_valid(ObjectID device, bool valid);
    // I/O procs stop being called; the device then reports that it is not running ('goin').
    void set_stalled(ObjectID device, bool stalled);
    // The buffer lists the device's I/O procs are handed from the next cycle on (at most 8
    // buffers per direction; a layout whose channels do not add up is ignored).
    void set_buffer_layout(ObjectID device, BufferLayout layout);
    // From now on the device's time stamps are off by `ns` more (a host-time jump); the audio
    // and its cadence are unchanged.
    void jump_time_stamps(ObjectID device, std::int64_t ns);

    // --- listeners ---
    // Sends a notification as if the property had changed.
    void notify(ObjectID object, PropertyAddress address);
    void set_listener_delay(std::chrono::milliseconds delay);
    void set_listener_repeat(unsigned times);  // every notification arrives this many times
    void hold_listeners(bool hold);            // queue notifications until released
    // Waits until every queued notification (and scheduled change) has been delivered.
    void wait_listeners_idle();
    std::size_t listener_count(ObjectID object, std::uint32_t selector) const;
    std::size_t listener_count() const;  // every listener registered
    std::uint64_t listener_removals() const;  // successful and failed remove calls

    // --- signals and recordings ---
    void set_signal(ObjectID device, const SignalSpec& signal);
    // Records what is played into a device (interleaved, at most max_frames frames).
    void start_recording(ObjectID device, std::size_t max_frames);
    std::vector<float> recording(ObjectID device) const;
    std::uint64_t io_cycles(ObjectID device) const;
    // An acoustic path: the input device captures, on top of its signal, what the output
    // played (its whole audible mix, channels averaged) convolved with `impulse` after
    // `delay_frames` frames: {0.5f} is the output at half level. An empty impulse removes it.
    // Both devices must run at the same rate.
    void set_room_response(ObjectID output, ObjectID input, std::uint64_t delay_frames,
                           std::vector<float> impulse);

    // --- time ---
    bool virtual_time() const { return options_.virtual_time; }
    // Virtual time only: moves the clock forward by `duration`, event by event: each due I/O
    // cycle runs on this thread, and each deadline of a sleeper (make_sleeper) wakes its thread.
    // Every thread that owns a live sleeper takes part in lock-step: before each move of the
    // clock, and before returning, advance() waits until each of them is asleep with a deadline
    // later than the clock, or interrupted, or its sleeper destroyed. So after advance() returns,
    // those threads have done everything they could up to the new time. Calls from several
    // threads run one after another. Never call it from inside an I/O proc or from a thread that
    // owns a sleeper.
    void advance(std::chrono::nanoseconds duration);
    // Virtual time only: how many threads sleep on this host's sleepers right now (waiting for
    // the clock). A test that drives a thread it cannot see waits for it to fall asleep before
    // it moves the clock, so that the thread's waits start where the test expects.
    std::size_t sleeping_threads() const;

    // --- system facts ---
    void set_process_taps_supported(bool supported);
    void set_power_source(hal::PowerSource source);
    void set_low_power_mode(bool on);
    void set_thermal_state(std::uint32_t state);

    // --- hal::Host ---
    Status get_property_data_size(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t qualifier_size, const void* qualifier,
                                  std::uint32_t* out_size) override;
    Status get_property_data(ObjectID object, const PropertyAddress& address,
                             std::uint32_t qualifier_size, const void* qualifier,
                             std::uint32_t* io_size, void* data) override;
    Status set_property_data(ObjectID object, const PropertyAddress& address,
                             std::uint32_t qualifier_size, const void* qualifier,
                             std::uint32_t size, const void* data) override;
    bool has_property(ObjectID object, const PropertyAddress& address) override;
    Status is_property_settable(ObjectID object, const PropertyAddress& address,
                                bool* out_settable) override;
    Status add_property_listener(ObjectID object, const PropertyAddress& address,
                                 hal::PropertyListenerProc proc, void* client_data) override;
    Status remove_property_listener(ObjectID object, const PropertyAddress& address,
                                    hal::PropertyListenerProc proc, void* client_data) override;
    Status add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                       const hal::ListenerBlock& block) override;
    Status remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                          const hal::ListenerBlock& block) override;
    Status create_io_proc(ObjectID device, hal::IOProc proc, void* client_data,
                          hal::IOProcID* out_id) override;
    Status destroy_io_proc(ObjectID device, hal::IOProcID id) override;
    Status device_start(ObjectID device, hal::IOProcID id) override;
    Status device_stop(ObjectID device, hal::IOProcID id) override;
    Status create_process_tap(hal::TapDescription& description, ObjectID* out_tap) override;
    Status destroy_process_tap(ObjectID tap) override;
    Status create_aggregate_device(cf::Ref description, ObjectID* out_device) override;
    Status destroy_aggregate_device(ObjectID device) override;
    std::uint64_t host_time_now() override;
    std::shared_ptr<hal::VirtualClock> virtual_clock() const override;
    // On virtual time: a sleeper on this host's clock, whose owning thread advance() keeps in
    // lock-step (its now() reads the virtual clock, or the monotonic one with real_timing).
    // Destroy it only after the thread that sleeps on it has stopped using it.
    std::unique_ptr<hal::Sleeper> make_sleeper() override;
    bool process_taps_supported() override;
    hal::PowerSource power_source() override;
    bool low_power_mode() override;
    std::uint32_t thermal_state() override;
    // Quality-of-service classes mean nothing here (the thread keeps its scheduling), unless
    // the options ask for the real ones.
    std::optional<hal::ThreadClassGrant> set_current_thread_user_interactive() override {
        if (options_.real_thread_classes) {
            return hal::Host::set_current_thread_user_interactive();
        }
        return std::nullopt;
    }

    struct Impl;

  private:
    explicit SimHost(Options options);
    void follow_driver_state(ObjectID object, const PropertyAddress& address);
    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::sim
