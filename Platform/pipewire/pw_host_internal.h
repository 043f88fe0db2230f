// The PipeWire host's class, shared by the files that implement it: pw_host.cpp (the object
// model, streams and routes), pw_connection.cpp (connecting, and reconnecting after the daemon
// restarts) and pw_virtual_microphone.cpp (the virtual microphone's mode and its one feeder).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal/hal.h"
#include "hal/listener_registry.h"
#include "pipewire/pw_cycle_clock.h"

namespace quorvane::pipewire {

// Our own object ids start here (the system object is 1).
inline constexpr hal::ObjectID kFirstObject = 100;
// The UID and name of the virtual microphone: its capture end's node name.
inline constexpr const char* kVirtualMicUID = "OpenTavik2ch_UID";
inline constexpr const char* kVirtualMicName = "Quorvane Microphone";

// Ends our interest in a daemon object (loop lock held): its events first, then its proxy.
template <class T>
void drop_proxy(T*& proxy, spa_hook& listener) {
    if (proxy != nullptr) {
        spa_hook_remove(&listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
        proxy = nullptr;
    }
}

class PwHost final : public hal::Host, public std::enable_shared_from_this<PwHost> {
  public:
    using ObjectID = hal::ObjectID;
    using PropertyAddress = hal::PropertyAddress;
    using Status = hal::Status;
    struct Node;
    struct Proc;
    struct StreamSide;

    PwHost() = default;
    ~PwHost() override;

    // Connects to the session's daemon. Without one: false, or with `wait_for_daemon` true, and
    // the host connects by itself once a daemon answers.
    bool connect(std::string* error, bool wait_for_daemon = false);
    // False while no daemon answers (before the first daemon, and between a daemon's exit and
    // our reconnection).
    bool available() override { return connected_.load(std::memory_order_acquire); }
    // Graph cycles our capture streams missed since the host was made.
    std::uint64_t lost_capture_cycles() const {
        return lost_cycles_.load(std::memory_order_relaxed);
    }
    // Graph cycles our playback streams missed (their sinks played silence for them).
    std::uint64_t missed_playback_cycles() const {
        return missed_cycles_.load(std::memory_order_relaxed);
    }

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

    std::uint64_t host_time_now() override { return hal::real_time_now(); }
    bool process_taps_supported() override { return true; }

    // --- the model (mu_) ---
    struct Node {
        PwHost* host = nullptr;
        std::uint32_t id = 0;
        std::string name, description, media_class, bus;
        std::uint32_t client = 0;
        std::uint32_t rate = 0;        // from the node's format or its audio.rate
        std::uint32_t enum_rate = 0;   // the default rate of its format choices
        std::uint32_t spa_format = 0;  // its format, or the default of its choices
        std::uint32_t prop_channels = 0;
        pw_proxy* proxy = nullptr;
        spa_hook node_listener{};
    };

    struct Device {
        ObjectID id = 0;
        std::string uid, name;
        std::uint32_t input_node = SPA_ID_INVALID;   // PipeWire id of the node read
        std::uint32_t output_node = SPA_ID_INVALID;  // PipeWire id of the node played into
        double rate_override = 0;                    // a rate set through 'nsrt'
        std::uint32_t buffer_frames = 128;
        std::uint32_t running = 0;
    };

    struct Port {
        std::uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        std::uint32_t index = 0;  // port.id within its node and direction
        std::string channel;      // audio.channel ("FL", "MONO", ...)
    };

    struct Link {
        std::uint32_t output_node = 0;
        std::uint32_t input_node = 0;
        std::uint32_t output_port = 0;
        std::uint32_t input_port = 0;
    };

    // A client of the daemon: its process and what names its application.
    struct Client {
        PwHost* host = nullptr;
        std::uint32_t id = 0;
        std::int32_t pid = 0;
        std::string bundle;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };

    struct Process {
        ObjectID id = 0;
        std::int32_t pid = 0;
        std::string bundle;
    };

    // A process tap: what it describes, and the pids of its listed processes at creation.
    struct Tap {
        ObjectID id = 0;
        hal::TapDescription description;
        std::set<std::int32_t> pids;
    };

    // A private aggregate device: one tap as its input, optionally a main output device.
    struct Aggregate {
        ObjectID id = 0;
        std::string uid, name;
        ObjectID tap = 0;
        std::string main_uid;
        std::uint32_t buffer_frames = 256;
        std::uint32_t running = 0;
    };

    // What a running aggregate's I/O proc keeps in the graph (guarded by the loop lock): the
    // links that fan the tapped streams out into our capture, or the streams moved onto our
    // own sink and where they pointed before.
    struct Route {
        std::string tapped_node;   // node.name of the tapped output
        std::string capture_node;  // node.name of our capture end
        std::set<std::int32_t> pids;
        bool exclusive = false;
        bool redirect = false;
        std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;  // by (out, in) port
        struct Target {
            bool had_object = false, had_node = false;
            std::string object, object_type, node, node_type;
        };
        std::map<std::uint32_t, Target> moved;  // stream node -> its targets before the move
    };

    // One pw_stream of a running proc.
    struct StreamSide {
        Proc* proc = nullptr;
        bool input = true;
        std::uint32_t channels = 0;
        double rate = 48000;
        pw_stream* stream = nullptr;
        spa_hook listener{};
        std::atomic<bool> failed{false};
        // Its cycles (data thread), and what the watch timer saw last and since when.
        std::atomic<std::uint64_t> cycles{0};
        std::uint64_t watched_cycles = 0;
        std::uint64_t watched_since_ns = 0;
        std::uint64_t unlinked_since_ns = 0;  // since when nothing links it (0: linked)
        // The graph clock over its cycles, and the cycles lost (data thread).
        CycleClock clock;
        std::atomic<std::uint64_t> lost_cycles{0};
    };

    struct Proc {
        PwHost* host = nullptr;
        hal::IOProcID id = 0;
        ObjectID device = 0;
        hal::IOProc fn = nullptr;
        void* client_data = nullptr;
        bool use_input = true;
        bool use_output = true;
        std::atomic<bool> active{false};
        std::atomic<int> in_call{0};
        std::atomic<std::thread::id> caller{};
        std::unique_ptr<StreamSide> sides[2];  // [0] input, [1] output
        double sample_time[2] = {0, 0};
        std::unique_ptr<Route> route;  // on an aggregate device
        std::atomic<std::uint64_t> cycles{0};
        // The daemon ended (or stopped feeding) one of its streams while it ran: the device is
        // gone as far as this proc is concerned.
        std::atomic<bool> ended{false};
        int claim_fd = -1;  // the lock that makes it the virtual microphone's one feeder
    };

  private:
    // PipeWire callbacks (loop thread, loop lock held).
    static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                          std::uint32_t version, const spa_dict* props);
    static void on_global_remove(void* data, std::uint32_t id);
    static void on_core_done(void* data, std::uint32_t id, int seq);
    static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void on_node_info(void* data, const pw_node_info* info);
    static void on_node_param(void* data, int seq, std::uint32_t id, std::uint32_t index,
                              std::uint32_t next, const spa_pod* param);
    static int on_metadata_property(void* data, std::uint32_t subject, const char* key,
                                    const char* type, const char* value);
    static void on_stream_process(void* data);
    static void on_stream_state(void* data, pw_stream_state old, pw_stream_state state,
                                const char* error);
    static void on_route_process(void* data);
    static void on_client_info(void* data, const pw_client_info* info);

    void sync();  // a round trip to the daemon (loop lock not held)

    // The connection (pw_connection.cpp; loop lock held).
    bool open_connection_locked();
    void close_connection_locked();
    // Drops the proxies of mirrored nodes and clients (loop lock held, mu_ not).
    static void drop_mirrored(std::map<std::uint32_t, std::unique_ptr<Node>>& nodes,
                              std::map<std::uint32_t, std::unique_ptr<Client>>& clients);
    // Drops the default metadata, the registry and the core (loop lock held).
    void drop_connection_locked();
    void schedule_reconnect_locked(bool at_once);
    static void on_reconnect_timer(void* data, std::uint64_t expirations);
    static void on_watch_timer(void* data, std::uint64_t expirations);
    void end_proc_locked(Proc& proc, std::vector<std::pair<ObjectID, PropertyAddress>>& changes);

    // The virtual microphone (pw_virtual_microphone.cpp).
    std::optional<std::uint32_t> compatibility_locked() const;  // 1: compatibility mode
    bool compatibility_settable() const;
    Status set_compatibility(std::uint32_t size, const void* data);  // mu_ not held
    // The stream nodes reading the virtual microphone's source, and putting them back on it
    // after the source was made anew (mu_ and the loop lock not held).
    std::vector<std::uint32_t> virtual_microphone_readers() const;
    bool restore_virtual_microphone_readers(const std::vector<std::uint32_t>& readers);
    // False: another engine feeds it, or there is nowhere of the user's own to keep the lock.
    bool claim_virtual_microphone(Proc& proc);
    void release_virtual_microphone(Proc& proc);
    void rebuild_devices_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes);
    void rebuild_processes_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes);
    void notify(std::vector<std::pair<ObjectID, PropertyAddress>> changes);
    void listener_thread_main();

    Device* device_locked(ObjectID id);
    const Node* node_locked(std::uint32_t pw_id) const;
    std::uint32_t channels_locked(const Device& device, bool input) const;
    double rate_locked(const Device& device) const;
    Status read_locked(ObjectID object, const PropertyAddress& address,
                       std::uint32_t qualifier_size, const void* qualifier,
                       std::vector<std::uint8_t>* out, cf::Ptr* ref);
    bool start_side_locked(Proc& proc, const Device& device, bool input);
    void stop_streams(Proc& proc);  // loop lock held
    bool start_route_locked(Proc& proc, const Aggregate& aggregate);
    void update_routes_locked();             // loop lock and mu_ held
    void update_route_locked(Route& route);  // loop lock and mu_ held
    void restore_route(Route& route);        // loop lock held
    std::int32_t pid_of_node_locked(const Node& node) const;
    const Node* node_named_locked(const std::string& name) const;
    Aggregate* aggregate_locked(ObjectID id);
    Status read_aggregate_locked(const Aggregate& aggregate, const PropertyAddress& address,
                                 std::vector<std::uint8_t>* out, cf::Ptr* ref);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    pw_proxy* metadata_ = nullptr;
    std::uint32_t metadata_id_ = SPA_ID_INVALID;  // the session manager's, renewed with it
    spa_hook metadata_listener_{};
    int sync_seq_ = 0;
    int done_seq_ = -1;
    bool core_failed_ = false;
    // The daemon of this connection answered a round trip, and when (loop thread).
    bool answered_ = false;
    std::uint64_t answered_at_ns_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> lost_cycles_{0};
    std::atomic<std::uint64_t> missed_cycles_{0};
    spa_source* reconnect_timer_ = nullptr;
    spa_source* watch_timer_ = nullptr;
    std::uint32_t backoff_ms_ = 0;
    bool closing_ = false;  // the destructor runs: no reconnection

    mutable std::mutex mu_;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // every node, by PipeWire id
    std::map<std::uint32_t, Port> ports_;
    std::map<std::uint32_t, Link> links_;
    std::map<std::uint32_t, std::unique_ptr<Client>> clients_;  // by PipeWire client id
    // target.object / target.node of stream nodes in the default metadata: subject -> key ->
    // (type, value).
    std::map<std::uint32_t, std::map<std::string, std::pair<std::string, std::string>>> targets_;
    std::map<ObjectID, Tap> taps_;
    std::map<ObjectID, Aggregate> aggregates_;
    std::uint32_t next_tap_uuid_ = 1;
    std::map<std::string, Device> devices_;  // by UID
    std::vector<ObjectID> device_order_;
    std::map<std::int32_t, Process> processes_;  // by pid
    std::map<ObjectID, std::set<ObjectID>> process_inputs_;
    std::map<ObjectID, std::set<ObjectID>> process_outputs_;  // devices each plays into
    std::set<ObjectID> process_playing_;                      // with an output stream linked
    std::string default_source_, default_sink_;
    ObjectID next_object_ = kFirstObject;
    std::map<hal::IOProcID, std::unique_ptr<Proc>> procs_;
    hal::IOProcID next_proc_ = 1;

    // A removal waits for a delivery in progress: no call of a removed listener follows it.
    hal::ListenerRegistry listeners_{true};
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::pair<ObjectID, PropertyAddress>> queue_;
    bool stopping_ = false;
    std::thread listener_thread_;
};

}  // namespace quorvane::pipewire
