#include "pipewire/pw_host.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>

namespace quorvane::pipewire {

namespace {

using hal::ObjectID;
using hal::PropertyAddress;
using hal::Status;

constexpr const char* kVirtualMicUID = "OpenTavik2ch_UID";
constexpr const char* kVirtualMicName = "Quorvane Microphone";
constexpr std::uint32_t kMaxIOFrames = 8192;
constexpr ObjectID kFirstObject = 100;

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string prop(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

std::uint32_t prop_u32(const spa_dict* props, const char* key, std::uint32_t fallback) {
    const std::string text = prop(props, key);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    return end != text.c_str() ? static_cast<std::uint32_t>(value) : fallback;
}

// The "name" of a default-metadata value ({"name": "..."}).
std::string json_name(const char* value) {
    if (value == nullptr) {
        return {};
    }
    const std::string text = value;
    auto key = text.find("\"name\"");
    if (key == std::string::npos) {
        return {};
    }
    auto open = text.find('"', text.find(':', key) + 1);
    if (open == std::string::npos) {
        return {};
    }
    std::string name;
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        name.push_back(text[i]);
    }
    return name;
}

bool listable_class(const std::string& media_class) {
    return media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" ||
           media_class == "Audio/Sink";
}

// A sample format of the object model for a PipeWire audio format.
hal::StreamDescription describe(std::uint32_t spa_format, double rate, std::uint32_t channels) {
    hal::StreamDescription d;
    d.sample_rate = rate;
    d.format_id = hal::kFormatLinearPCM;
    d.frames_per_packet = 1;
    d.channels_per_frame = channels;
    std::uint32_t bits = 32;
    std::uint32_t flags = hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked;
    switch (spa_format) {
        case SPA_AUDIO_FORMAT_S16:
        case SPA_AUDIO_FORMAT_S16P:
            bits = 16;
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_S32:
        case SPA_AUDIO_FORMAT_S32P:
        case SPA_AUDIO_FORMAT_S24_32:
        case SPA_AUDIO_FORMAT_S24_32P:
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_S24:
        case SPA_AUDIO_FORMAT_S24P:
            bits = 24;
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_F64:
        case SPA_AUDIO_FORMAT_F64P:
            bits = 64;
            break;
        default:
            break;
    }
    const bool planar =
        spa_format >= SPA_AUDIO_FORMAT_START_Planar && spa_format < SPA_AUDIO_FORMAT_START_Other;
    if (planar) {
        flags |= hal::kFormatFlagIsNonInterleaved;
    }
    d.format_flags = flags;
    d.bits_per_channel = bits;
    const std::uint32_t bytes = bits / 8;
    d.bytes_per_frame = planar ? bytes : bytes * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    return d;
}

// The first (default) value of an Id or Int property of a format object; 0 when absent.
std::uint32_t pod_value(const spa_pod* object, std::uint32_t key) {
    const auto* obj = reinterpret_cast<const spa_pod_object*>(object);
    const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, key);
    if (p == nullptr) {
        return 0;
    }
    std::uint32_t n = 0;
    std::uint32_t choice = 0;
    const spa_pod* value = spa_pod_get_values(&p->value, &n, &choice);
    if (value == nullptr || n == 0) {
        return 0;
    }
    if (value->type == SPA_TYPE_Id) {
        return static_cast<const spa_pod_id*>(static_cast<const void*>(value))->value;
    }
    if (value->type == SPA_TYPE_Int) {
        return static_cast<std::uint32_t>(
            static_cast<const spa_pod_int*>(static_cast<const void*>(value))->value);
    }
    return 0;
}

struct Listener {
    ObjectID object = 0;
    PropertyAddress address;
    hal::PropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
    hal::ListenerBlock block;
};

bool address_matches(const PropertyAddress& wanted, const PropertyAddress& changed) {
    auto match = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return match(wanted.selector, changed.selector, hal::fourcc("****")) &&
           match(wanted.scope, changed.scope, hal::kScopeWildcard) &&
           match(wanted.element, changed.element, hal::kElementWildcard);
}

}  // namespace

class PwHost final : public hal::Host, public std::enable_shared_from_this<PwHost> {
  public:
    struct Node;
    struct Proc;
    struct StreamSide;

    PwHost() = default;
    ~PwHost() override;

    bool connect(std::string* error);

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

    Status create_process_tap(hal::TapDescription&, ObjectID*) override {
        return hal::kUnsupportedOperationError;
    }
    Status destroy_process_tap(ObjectID) override { return hal::kBadObjectError; }
    Status create_aggregate_device(cf::Ref, ObjectID*) override {
        return hal::kUnsupportedOperationError;
    }
    Status destroy_aggregate_device(ObjectID) override { return hal::kBadObjectError; }

    std::uint64_t host_time_now() override { return hal::real_time_now(); }
    bool process_taps_supported() override { return false; }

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
    };

    struct Link {
        std::uint32_t output_node = 0;
        std::uint32_t input_node = 0;
    };

    struct Process {
        ObjectID id = 0;
        std::int32_t pid = 0;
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

    void sync();  // a round trip to the daemon (loop lock not held)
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

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    pw_proxy* metadata_ = nullptr;
    spa_hook metadata_listener_{};
    int sync_seq_ = 0;
    int done_seq_ = -1;
    bool core_failed_ = false;

    mutable std::mutex mu_;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // every node, by PipeWire id
    std::map<std::uint32_t, Port> ports_;
    std::map<std::uint32_t, Link> links_;
    std::map<std::uint32_t, std::int32_t> clients_;  // PipeWire client id -> process id
    std::map<std::string, Device> devices_;          // by UID
    std::vector<ObjectID> device_order_;
    std::map<std::int32_t, Process> processes_;  // by pid
    std::map<ObjectID, std::set<ObjectID>> process_inputs_;
    std::string default_source_, default_sink_;
    ObjectID next_object_ = kFirstObject;
    std::map<hal::IOProcID, std::unique_ptr<Proc>> procs_;
    hal::IOProcID next_proc_ = 1;

    std::mutex listeners_mu_;
    std::vector<Listener> listeners_;
    std::recursive_mutex delivery_mu_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::pair<ObjectID, PropertyAddress>> queue_;
    bool stopping_ = false;
    std::thread listener_thread_;
};

namespace {

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    return e;
}();

}  // namespace

bool PwHost::connect(std::string* error) {
    init_pipewire_once();
    loop_ = pw_thread_loop_new("quorvane-pw", nullptr);
    if (loop_ == nullptr) {
        if (error)
            *error = "cannot create the PipeWire thread loop";
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) {
        if (error)
            *error = "cannot create a PipeWire context";
        return false;
    }
    if (pw_thread_loop_start(loop_) < 0) {
        if (error)
            *error = "cannot start the PipeWire thread loop";
        return false;
    }
    pw_thread_loop_lock(loop_);
    core_ =
        pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "Quorvane", nullptr), 0);
    if (core_ == nullptr) {
        pw_thread_loop_unlock(loop_);
        if (error)
            *error = "no PipeWire daemon answers";
        return false;
    }
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PwHost::on_core_done;
        e.error = &PwHost::on_core_error;
        return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registry_events = [] {
        pw_registry_events e = kRegistryEvents;
        e.global = &PwHost::on_global;
        e.global_remove = &PwHost::on_global_remove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    pw_thread_loop_unlock(loop_);

    listener_thread_ = std::thread([this] { listener_thread_main(); });

    // Two round trips: the globals, then the parameters of the nodes they announced.
    sync();
    sync();
    pw_thread_loop_lock(loop_);
    const bool failed = core_failed_;
    pw_thread_loop_unlock(loop_);
    if (failed) {
        if (error)
            *error = "the PipeWire daemon refused the connection";
        return false;
    }
    return true;
}

PwHost::~PwHost() {
    if (loop_ != nullptr) {
        pw_thread_loop_lock(loop_);
        for (auto& [id, proc] : procs_) {
            proc->active.store(false);
            stop_streams(*proc);
        }
        for (auto& [id, node] : nodes_) {
            if (node->proxy != nullptr) {
                spa_hook_remove(&node->node_listener);
                pw_proxy_destroy(node->proxy);
            }
        }
        if (metadata_ != nullptr) {
            spa_hook_remove(&metadata_listener_);
            pw_proxy_destroy(metadata_);
        }
        if (registry_ != nullptr) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_ != nullptr) {
            pw_context_destroy(context_);
        }
        pw_thread_loop_destroy(loop_);
    }
    {
        std::lock_guard lock(queue_mu_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    if (listener_thread_.joinable()) {
        listener_thread_.join();
    }
}

void PwHost::sync() {
    pw_thread_loop_lock(loop_);
    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, sync_seq_);
    const int wanted = sync_seq_;
    while (done_seq_ < wanted && !core_failed_) {
        if (pw_thread_loop_timed_wait(loop_, 5) != 0) {
            break;
        }
    }
    pw_thread_loop_unlock(loop_);
}

void PwHost::on_core_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PwHost*>(data);
    if (id == PW_ID_CORE) {
        self->done_seq_ = seq;
        pw_thread_loop_signal(self->loop_, false);
    }
}

void PwHost::on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PwHost*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) {
        return;
    }
    // The daemon went away: every device is gone (their listeners hear it) and the model
    // stays empty; a new host is needed once a daemon answers again.
    self->core_failed_ = true;
    pw_thread_loop_signal(self->loop_, false);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    std::map<std::uint32_t, std::unique_ptr<Node>> gone;
    {
        std::lock_guard lock(self->mu_);
        gone.swap(self->nodes_);
        self->ports_.clear();
        self->links_.clear();
        self->clients_.clear();
        self->rebuild_devices_locked(changes);
        self->rebuild_processes_locked(changes);
    }
    for (auto& [node_id, node] : gone) {
        if (node->proxy != nullptr) {
            spa_hook_remove(&node->node_listener);
            pw_proxy_destroy(node->proxy);
        }
    }
    self->notify(std::move(changes));
}

void PwHost::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<PwHost*>(data);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        auto node = std::make_unique<Node>();
        node->host = self;
        node->id = id;
        node->name = prop(props, PW_KEY_NODE_NAME);
        node->description = prop(props, PW_KEY_NODE_DESCRIPTION);
        node->media_class = prop(props, PW_KEY_MEDIA_CLASS);
        node->bus = prop(props, "device.bus");
        node->client = prop_u32(props, PW_KEY_CLIENT_ID, 0);
        if (listable_class(node->media_class)) {
            node->proxy = static_cast<pw_proxy*>(
                pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (node->proxy != nullptr) {
                static const pw_node_events node_events = [] {
                    pw_node_events e{};
                    e.version = PW_VERSION_NODE_EVENTS;
                    e.info = &PwHost::on_node_info;
                    e.param = &PwHost::on_node_param;
                    return e;
                }();
                pw_proxy_add_object_listener(node->proxy, &node->node_listener, &node_events,
                                             node.get());
                std::uint32_t params[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
                pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), params, 2);
            }
        }
        std::lock_guard lock(self->mu_);
        self->nodes_[id] = std::move(node);
        self->rebuild_devices_locked(changes);
        self->rebuild_processes_locked(changes);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Port port;
        port.node = prop_u32(props, PW_KEY_NODE_ID, 0);
        port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
        std::lock_guard lock(self->mu_);
        self->ports_[id] = port;
        self->rebuild_devices_locked(changes);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        Link link;
        link.output_node = prop_u32(props, PW_KEY_LINK_OUTPUT_NODE, 0);
        link.input_node = prop_u32(props, PW_KEY_LINK_INPUT_NODE, 0);
        std::lock_guard lock(self->mu_);
        self->links_[id] = link;
        self->rebuild_processes_locked(changes);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // The daemon's own record of the peer's pid; the application's claim otherwise.
        const auto pid = static_cast<std::int32_t>(
            prop_u32(props, PW_KEY_SEC_PID, prop_u32(props, PW_KEY_APP_PROCESS_ID, 0)));
        std::lock_guard lock(self->mu_);
        self->clients_[id] = pid;
        self->rebuild_processes_locked(changes);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
               prop(props, PW_KEY_METADATA_NAME) == "default" && self->metadata_ == nullptr) {
        self->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(
            self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (self->metadata_ != nullptr) {
            static const pw_metadata_events metadata_events = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = &PwHost::on_metadata_property;
                return e;
            }();
            pw_proxy_add_object_listener(self->metadata_, &self->metadata_listener_,
                                         &metadata_events, self);
        }
    }
    self->notify(std::move(changes));
}

void PwHost::on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<PwHost*>(data);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    std::unique_ptr<Node> gone;
    {
        std::lock_guard lock(self->mu_);
        if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
            gone = std::move(it->second);
            self->nodes_.erase(it);
        }
        const bool had = gone || self->ports_.erase(id) > 0 || self->links_.erase(id) > 0 ||
                         self->clients_.erase(id) > 0;
        if (had) {
            self->rebuild_devices_locked(changes);
            self->rebuild_processes_locked(changes);
        }
    }
    if (gone && gone->proxy != nullptr) {
        spa_hook_remove(&gone->node_listener);
        pw_proxy_destroy(gone->proxy);
    }
    self->notify(std::move(changes));
}

void PwHost::on_node_info(void* data, const pw_node_info* info) {
    auto* node = static_cast<Node*>(data);
    PwHost* self = node->host;
    if (info->props == nullptr) {
        return;
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        const std::uint32_t rate = prop_u32(info->props, "audio.rate", 0);
        const std::uint32_t channels = prop_u32(info->props, "audio.channels", 0);
        if (node->description.empty()) {
            node->description = prop(info->props, PW_KEY_NODE_DESCRIPTION);
        }
        if (rate != 0 && node->rate == 0) {
            node->rate = rate;
        }
        if (channels != 0) {
            node->prop_channels = channels;
        }
        self->rebuild_devices_locked(changes);
    }
    self->notify(std::move(changes));
}

void PwHost::on_node_param(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                           const spa_pod* param) {
    auto* node = static_cast<Node*>(data);
    PwHost* self = node->host;
    if (param == nullptr || !spa_pod_is_object(param)) {
        return;
    }
    const std::uint32_t format = pod_value(param, SPA_FORMAT_AUDIO_format);
    const std::uint32_t rate = pod_value(param, SPA_FORMAT_AUDIO_rate);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        if (id == SPA_PARAM_Format) {
            if (rate != 0 && rate != node->rate) {
                node->rate = rate;
                for (const auto& [uid, device] : self->devices_) {
                    if (device.input_node == node->id || device.output_node == node->id) {
                        changes.push_back({device.id, hal::global(hal::kNominalSampleRate)});
                    }
                }
            }
            if (format != 0) {
                node->spa_format = format;
            }
        } else if (id == SPA_PARAM_EnumFormat) {
            if (rate != 0 && node->enum_rate == 0) {
                node->enum_rate = rate;
            }
            if (format != 0 && node->spa_format == 0) {
                node->spa_format = format;
            }
        }
    }
    self->notify(std::move(changes));
}

int PwHost::on_metadata_property(void* data, std::uint32_t subject, const char* key, const char*,
                                 const char* value) {
    auto* self = static_cast<PwHost*>(data);
    if (subject != PW_ID_CORE) {
        return 0;
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        if (key == nullptr) {
            self->default_source_.clear();
            self->default_sink_.clear();
            changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultInputDevice)});
            changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultOutputDevice)});
        } else if (std::strcmp(key, "default.audio.source") == 0) {
            self->default_source_ = json_name(value);
            changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultInputDevice)});
        } else if (std::strcmp(key, "default.audio.sink") == 0) {
            self->default_sink_ = json_name(value);
            changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultOutputDevice)});
        }
    }
    self->notify(std::move(changes));
    return 0;
}

// Devices from the listable nodes: a UID keeps its object id while any node of it exists.
void PwHost::rebuild_devices_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes) {
    std::map<std::string, Device> next;
    for (const auto& [id, node] : nodes_) {
        if (!listable_class(node->media_class) || node->name.empty()) {
            continue;
        }
        const bool input = node->media_class != "Audio/Sink";
        std::string uid = node->name;
        std::string name = node->description.empty() ? node->name : node->description;
        if (uid == kVirtualMicSourceNode || uid == kVirtualMicUID) {
            uid = kVirtualMicUID;
            name = kVirtualMicName;
        }
        Device& device = next[uid];
        device.uid = uid;
        if (device.name.empty() || input) {
            device.name = name;
        }
        (input ? device.input_node : device.output_node) = id;
    }
    std::vector<ObjectID> order;
    bool list_changed = false;
    for (auto& [uid, device] : next) {
        auto old = devices_.find(uid);
        if (old != devices_.end()) {
            device.id = old->second.id;
            device.rate_override = old->second.rate_override;
            device.buffer_frames = old->second.buffer_frames;
            device.running = old->second.running;
            if (old->second.input_node != device.input_node ||
                old->second.output_node != device.output_node) {
                changes.push_back({device.id, hal::global(hal::kStreamConfiguration)});
            }
        } else {
            device.id = next_object_++;
            list_changed = true;
        }
    }
    for (const auto& [uid, device] : devices_) {
        if (next.find(uid) == next.end()) {
            list_changed = true;
            changes.push_back({device.id, hal::global(hal::kDeviceIsAlive)});
        }
    }
    // Keep the order of appearance.
    for (ObjectID id : device_order_) {
        for (const auto& [uid, device] : next) {
            if (device.id == id) {
                order.push_back(id);
            }
        }
    }
    for (const auto& [uid, device] : next) {
        if (std::find(order.begin(), order.end(), device.id) == order.end()) {
            order.push_back(device.id);
        }
    }
    devices_ = std::move(next);
    device_order_ = std::move(order);
    if (list_changed) {
        changes.push_back({hal::kSystemObject, hal::global(hal::kDevices)});
        changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultInputDevice)});
        changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultOutputDevice)});
    }
}

// Processes from the clients; the devices each reads from the links into its nodes.
void PwHost::rebuild_processes_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes) {
    std::map<std::int32_t, Process> next;
    for (const auto& [client, pid] : clients_) {
        if (pid <= 0) {
            continue;
        }
        Process& process = next[pid];
        process.pid = pid;
        auto old = processes_.find(pid);
        process.id = old != processes_.end() ? old->second.id : 0;
    }
    bool list_changed = next.size() != processes_.size();
    for (auto& [pid, process] : next) {
        if (process.id == 0) {
            process.id = next_object_++;
            list_changed = true;
        }
    }
    std::map<ObjectID, std::set<ObjectID>> inputs;
    for (const auto& [id, link] : links_) {
        const Node* reader = node_locked(link.input_node);
        if (reader == nullptr) {
            continue;
        }
        auto client = clients_.find(reader->client);
        if (client == clients_.end()) {
            continue;
        }
        auto process = next.find(client->second);
        if (process == next.end()) {
            continue;
        }
        for (const auto& [uid, device] : devices_) {
            if (device.input_node == link.output_node) {
                inputs[process->second.id].insert(device.id);
            }
        }
    }
    for (const auto& [pid, process] : next) {
        if (inputs[process.id] != process_inputs_[process.id]) {
            changes.push_back({process.id, hal::global(hal::kProcessIsRunningInput)});
            changes.push_back(
                {process.id, {hal::kProcessDevices, hal::kScopeInput, hal::kElementMain}});
        }
    }
    processes_ = std::move(next);
    process_inputs_ = std::move(inputs);
    if (list_changed) {
        changes.push_back({hal::kSystemObject, hal::global(hal::kProcessObjectList)});
    }
}

const PwHost::Node* PwHost::node_locked(std::uint32_t pw_id) const {
    auto it = nodes_.find(pw_id);
    return it != nodes_.end() ? it->second.get() : nullptr;
}

PwHost::Device* PwHost::device_locked(ObjectID id) {
    for (auto& [uid, device] : devices_) {
        if (device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

std::uint32_t PwHost::channels_locked(const Device& device, bool input) const {
    const std::uint32_t node_id = input ? device.input_node : device.output_node;
    const Node* node = node_locked(node_id);
    if (node == nullptr) {
        return 0;
    }
    std::uint32_t ports = 0;
    for (const auto& [id, port] : ports_) {
        if (port.node == node_id && port.output == input) {
            ++ports;
        }
    }
    return ports != 0 ? ports : node->prop_channels;
}

double PwHost::rate_locked(const Device& device) const {
    if (device.rate_override > 0) {
        return device.rate_override;
    }
    for (std::uint32_t node_id : {device.input_node, device.output_node}) {
        if (const Node* node = node_locked(node_id)) {
            if (node->rate != 0) {
                return node->rate;
            }
            if (node->enum_rate != 0) {
                return node->enum_rate;
            }
        }
    }
    return 48000;
}

void PwHost::notify(std::vector<std::pair<ObjectID, PropertyAddress>> changes) {
    if (changes.empty()) {
        return;
    }
    {
        std::lock_guard lock(queue_mu_);
        for (auto& change : changes) {
            queue_.push_back(change);
        }
    }
    queue_cv_.notify_all();
}

void PwHost::listener_thread_main() {
    pthread_setname_np(pthread_self(), "pw-listeners");
    while (true) {
        std::pair<ObjectID, PropertyAddress> change;
        {
            std::unique_lock lock(queue_mu_);
            queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            change = queue_.front();
            queue_.pop_front();
        }
        std::lock_guard delivery(delivery_mu_);
        std::vector<Listener> matched;
        {
            std::lock_guard lock(listeners_mu_);
            for (const auto& l : listeners_) {
                if (l.object == change.first && address_matches(l.address, change.second)) {
                    matched.push_back(l);
                }
            }
        }
        for (const auto& l : matched) {
            {
                // Skip a listener removed by an earlier one of this delivery.
                std::lock_guard lock(listeners_mu_);
                const bool present =
                    std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
                        return x.object == l.object && x.address == l.address && x.proc == l.proc &&
                               x.client_data == l.client_data && x.block == l.block;
                    });
                if (!present) {
                    continue;
                }
            }
            if (l.block) {
                (*l.block)(change.first, 1, &change.second);
            } else if (l.proc != nullptr) {
                l.proc(change.first, 1, &change.second, l.client_data);
            }
        }
    }
}

Status PwHost::add_property_listener(ObjectID object, const PropertyAddress& address,
                                     hal::PropertyListenerProc proc, void* client_data) {
    if (proc == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back({object, address, proc, client_data, nullptr});
    return hal::kNoError;
}

Status PwHost::remove_property_listener(ObjectID object, const PropertyAddress& address,
                                        hal::PropertyListenerProc proc, void* client_data) {
    std::lock_guard delivery(delivery_mu_);  // no call of it is in progress once this returns
    std::lock_guard lock(listeners_mu_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.proc == proc &&
               l.client_data == client_data && !l.block;
    });
    if (it == listeners_.end()) {
        return hal::kIllegalOperationError;
    }
    listeners_.erase(it);
    return hal::kNoError;
}

Status PwHost::add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                           const hal::ListenerBlock& block) {
    if (!block) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back({object, address, nullptr, nullptr, block});
    return hal::kNoError;
}

Status PwHost::remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                              const hal::ListenerBlock& block) {
    std::lock_guard delivery(delivery_mu_);
    std::lock_guard lock(listeners_mu_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.block == block;
    });
    if (it == listeners_.end()) {
        return hal::kIllegalOperationError;
    }
    listeners_.erase(it);
    return hal::kNoError;
}

namespace {

template <class T>
void put(std::vector<std::uint8_t>* out, const T& value) {
    out->resize(sizeof value);
    std::memcpy(out->data(), &value, sizeof value);
}

void put_ids(std::vector<std::uint8_t>* out, const std::vector<ObjectID>& ids) {
    out->resize(ids.size() * 4);
    if (!ids.empty()) {
        std::memcpy(out->data(), ids.data(), ids.size() * 4);
    }
}

}  // namespace

// One property's value as bytes (or an owned reference for strings and numbers).
Status PwHost::read_locked(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::vector<std::uint8_t>* out, cf::Ptr* ref) {
    if (object == hal::kSystemObject) {
        switch (address.selector) {
            case hal::kDevices:
                put_ids(out, device_order_);
                return hal::kNoError;
            case hal::kDefaultInputDevice:
            case hal::kDefaultOutputDevice: {
                const bool input = address.selector == hal::kDefaultInputDevice;
                const std::string& wanted = input ? default_source_ : default_sink_;
                ObjectID found = hal::kObjectUnknown;
                for (const auto& [uid, device] : devices_) {
                    const Node* node = node_locked(input ? device.input_node : device.output_node);
                    if (node != nullptr && node->name == wanted) {
                        found = device.id;
                    }
                }
                put(out, found);
                return hal::kNoError;
            }
            case hal::kProcessObjectList: {
                std::vector<ObjectID> ids;
                for (const auto& [pid, process] : processes_) {
                    ids.push_back(process.id);
                }
                put_ids(out, ids);
                return hal::kNoError;
            }
            case hal::kTranslatePIDToProcessObject: {
                if (qualifier_size != 4 || qualifier == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                std::int32_t pid = 0;
                std::memcpy(&pid, qualifier, 4);
                auto it = processes_.find(pid);
                put(out, it != processes_.end() ? it->second.id : hal::kObjectUnknown);
                return hal::kNoError;
            }
            case hal::kTranslateUIDToDevice: {
                if (qualifier_size != sizeof(cf::Ref) || qualifier == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                cf::Ref uid_ref = nullptr;
                std::memcpy(&uid_ref, qualifier, sizeof uid_ref);
                auto uid = cf::string_value(uid_ref);
                auto it = uid ? devices_.find(*uid) : devices_.end();
                put(out, it != devices_.end() ? it->second.id : hal::kObjectUnknown);
                return hal::kNoError;
            }
            case hal::kTapList:
                out->clear();
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    for (const auto& [pid, process] : processes_) {
        if (process.id != object) {
            continue;
        }
        auto inputs = process_inputs_.find(object);
        const std::size_t reading = inputs != process_inputs_.end() ? inputs->second.size() : 0;
        switch (address.selector) {
            case hal::kProcessPID:
                put(out, pid);
                return hal::kNoError;
            case hal::kProcessIsRunningInput:
                put(out, static_cast<std::uint32_t>(reading > 0 ? 1 : 0));
                return hal::kNoError;
            case hal::kProcessIsRunningOutput:
                put(out, std::uint32_t{0});
                return hal::kNoError;
            case hal::kProcessDevices: {
                std::vector<ObjectID> ids;
                if (address.scope != hal::kScopeOutput && inputs != process_inputs_.end()) {
                    ids.assign(inputs->second.begin(), inputs->second.end());
                }
                put_ids(out, ids);
                return hal::kNoError;
            }
            case hal::kProcessBundleID:
                *ref = cf::Ptr::adopt(cf::string_create(""));
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    Device* device = device_locked(object);
    if (device == nullptr) {
        return hal::kBadObjectError;
    }
    const bool input_scope = address.scope == hal::kScopeInput;
    switch (address.selector) {
        case hal::kName:
            *ref = cf::Ptr::adopt(cf::string_create(device->name));
            return hal::kNoError;
        case hal::kDeviceUID:
            *ref = cf::Ptr::adopt(cf::string_create(device->uid));
            return hal::kNoError;
        case hal::kDeviceIsAlive:
            put(out, std::uint32_t{1});
            return hal::kNoError;
        case hal::kDeviceIsRunning:
            put(out, static_cast<std::uint32_t>(device->running > 0 ? 1 : 0));
            return hal::kNoError;
        case hal::kTransportType: {
            std::uint32_t transport = hal::kTransportBuiltIn;
            const Node* node = node_locked(
                device->input_node != SPA_ID_INVALID ? device->input_node : device->output_node);
            if (device->uid == kVirtualMicUID) {
                transport = hal::kTransportVirtual;
            } else if (node != nullptr && node->bus == "usb") {
                transport = hal::kTransportUSB;
            } else if (node != nullptr && node->bus == "bluetooth") {
                transport = hal::kTransportBluetooth;
            } else if (node != nullptr && node->name.find("hdmi") != std::string::npos) {
                transport = hal::kTransportHDMI;
            }
            put(out, transport);
            return hal::kNoError;
        }
        case hal::kNominalSampleRate:
            put(out, rate_locked(*device));
            return hal::kNoError;
        case hal::kAvailableNominalSampleRates: {
            // The daemon converts every stream's rate: any common rate can be asked for.
            std::vector<hal::ValueRange> ranges;
            for (double r : {8000.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0,
                             96000.0, 176400.0, 192000.0}) {
                ranges.push_back({r, r});
            }
            out->resize(ranges.size() * sizeof(hal::ValueRange));
            std::memcpy(out->data(), ranges.data(), out->size());
            return hal::kNoError;
        }
        case hal::kStreamConfiguration: {
            const std::uint32_t channels = channels_locked(*device, input_scope);
            out->assign(channels > 0 ? 24 : 8, 0);
            const std::uint32_t count = channels > 0 ? 1 : 0;
            std::memcpy(out->data(), &count, 4);
            if (channels > 0) {
                std::memcpy(out->data() + 8, &channels, 4);
                const std::uint32_t bytes = device->buffer_frames * channels * 4;
                std::memcpy(out->data() + 12, &bytes, 4);
            }
            return hal::kNoError;
        }
        case hal::kStreamFormat: {
            const std::uint32_t channels = channels_locked(*device, input_scope);
            if (channels == 0) {
                return hal::kUnknownPropertyError;
            }
            const Node* node = node_locked(input_scope ? device->input_node : device->output_node);
            put(out,
                describe(node != nullptr ? node->spa_format : 0, rate_locked(*device), channels));
            return hal::kNoError;
        }
        case hal::kBufferFrameSize:
            put(out, device->buffer_frames);
            return hal::kNoError;
        case hal::kIOProcStreamUsage: {
            if (qualifier_size != 0) {
                return hal::kBadPropertySizeError;
            }
            return hal::kUnknownPropertyError;  // read through get_property_data's own buffer
        }
        default:
            return hal::kUnknownPropertyError;
    }
}

Status PwHost::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                      std::uint32_t qualifier_size, const void* qualifier,
                                      std::uint32_t* out_size) {
    if (out_size == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;
    Status status = read_locked(object, address, qualifier_size, qualifier, &bytes, &ref);
    if (status != hal::kNoError) {
        return status;
    }
    *out_size = ref ? static_cast<std::uint32_t>(sizeof(cf::Ref))
                    : static_cast<std::uint32_t>(bytes.size());
    return hal::kNoError;
}

Status PwHost::get_property_data(ObjectID object, const PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* io_size, void* data) {
    if (io_size == nullptr || data == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (address.selector == hal::kIOProcStreamUsage) {
        if (device_locked(object) == nullptr) {
            return hal::kBadObjectError;
        }
        if (*io_size < hal::io_proc_stream_usage_size(0)) {
            return hal::kBadPropertySizeError;
        }
        hal::IOProcID id = 0;
        std::uint32_t count = 0;
        std::memcpy(&id, data, sizeof id);
        std::memcpy(&count, static_cast<std::uint8_t*>(data) + sizeof id, 4);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != object) {
            return hal::kIllegalOperationError;
        }
        const bool used =
            address.scope == hal::kScopeInput ? it->second->use_input : it->second->use_output;
        const std::uint32_t room = (*io_size - hal::io_proc_stream_usage_size(0)) / 4;
        count = std::min(count, room);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t on = used ? 1 : 0;
            std::memcpy(static_cast<std::uint8_t*>(data) + hal::io_proc_stream_usage_size(i), &on,
                        4);
        }
        *io_size = hal::io_proc_stream_usage_size(count);
        return hal::kNoError;
    }
    std::vector<std::uint8_t> bytes;
    cf::Ptr ref;
    Status status = read_locked(object, address, qualifier_size, qualifier, &bytes, &ref);
    if (status != hal::kNoError) {
        return status;
    }
    if (ref) {
        if (*io_size < sizeof(cf::Ref)) {
            return hal::kBadPropertySizeError;
        }
        cf::Ref raw = ref.leak();
        std::memcpy(data, &raw, sizeof raw);
        *io_size = sizeof raw;
        return hal::kNoError;
    }
    const auto n = std::min<std::size_t>(*io_size, bytes.size());
    if (n > 0) {
        std::memcpy(data, bytes.data(), n);
    }
    *io_size = static_cast<std::uint32_t>(n);
    return hal::kNoError;
}

Status PwHost::set_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                 const void*, std::uint32_t size, const void* data) {
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(mu_);
        Device* device = device_locked(object);
        if (device == nullptr) {
            return object == hal::kSystemObject ? hal::kUnknownPropertyError : hal::kBadObjectError;
        }
        switch (address.selector) {
            case hal::kNominalSampleRate: {
                if (size != sizeof(double) || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                double rate = 0;
                std::memcpy(&rate, data, sizeof rate);
                if (!(rate >= 8000 && rate <= 192000)) {
                    return hal::kIllegalOperationError;
                }
                // The daemon resamples each stream: the device takes the rate for our streams.
                device->rate_override = rate;
                changes.push_back({object, hal::global(hal::kNominalSampleRate)});
                break;
            }
            case hal::kBufferFrameSize: {
                if (size != 4 || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                std::uint32_t frames = 0;
                std::memcpy(&frames, data, 4);
                if (frames == 0 || frames > kMaxIOFrames) {
                    return hal::kIllegalOperationError;
                }
                device->buffer_frames = frames;
                break;
            }
            case hal::kIOProcStreamUsage: {
                if (size < hal::io_proc_stream_usage_size(0) || data == nullptr) {
                    return hal::kBadPropertySizeError;
                }
                hal::IOProcID id = 0;
                std::uint32_t count = 0;
                std::memcpy(&id, data, sizeof id);
                std::memcpy(&count, static_cast<const std::uint8_t*>(data) + sizeof id, 4);
                if (size < hal::io_proc_stream_usage_size(count)) {
                    return hal::kBadPropertySizeError;
                }
                auto it = procs_.find(id);
                if (it == procs_.end() || it->second->device != object) {
                    return hal::kIllegalOperationError;
                }
                bool any = false;
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint32_t on = 0;
                    std::memcpy(
                        &on,
                        static_cast<const std::uint8_t*>(data) + hal::io_proc_stream_usage_size(i),
                        4);
                    any = any || on != 0;
                }
                (address.scope == hal::kScopeInput ? it->second->use_input
                                                   : it->second->use_output) = any;
                break;
            }
            default:
                return hal::kUnknownPropertyError;
        }
    }
    notify(std::move(changes));
    return hal::kNoError;
}

bool PwHost::has_property(ObjectID object, const PropertyAddress& address) {
    if (address.selector == hal::kIOProcStreamUsage) {
        std::lock_guard lock(mu_);
        return device_locked(object) != nullptr;
    }
    std::uint32_t size = 0;
    return get_property_data_size(object, address, 0, nullptr, &size) == hal::kNoError;
}

Status PwHost::is_property_settable(ObjectID object, const PropertyAddress& address,
                                    bool* out_settable) {
    if (out_settable == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (object != hal::kSystemObject && device_locked(object) == nullptr) {
        bool process = false;
        for (const auto& [pid, p] : processes_) {
            process = process || p.id == object;
        }
        if (!process) {
            return hal::kBadObjectError;
        }
    }
    *out_settable = object != hal::kSystemObject && (address.selector == hal::kNominalSampleRate ||
                                                     address.selector == hal::kBufferFrameSize ||
                                                     address.selector == hal::kIOProcStreamUsage);
    return hal::kNoError;
}

Status PwHost::create_io_proc(ObjectID device, hal::IOProc fn, void* client_data,
                              hal::IOProcID* out_id) {
    if (fn == nullptr || out_id == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (device_locked(device) == nullptr) {
        return hal::kBadObjectError;
    }
    auto proc = std::make_unique<Proc>();
    proc->host = this;
    proc->id = next_proc_++;
    proc->device = device;
    proc->fn = fn;
    proc->client_data = client_data;
    *out_id = proc->id;
    procs_[proc->id] = std::move(proc);
    return hal::kNoError;
}

Status PwHost::destroy_io_proc(ObjectID device, hal::IOProcID id) {
    (void)device_stop(device, id);
    pw_thread_loop_lock(loop_);
    std::unique_ptr<Proc> proc;
    {
        std::lock_guard lock(mu_);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != device) {
            pw_thread_loop_unlock(loop_);
            return hal::kIllegalOperationError;
        }
        proc = std::move(it->second);
        procs_.erase(it);
    }
    stop_streams(*proc);
    pw_thread_loop_unlock(loop_);
    return hal::kNoError;
}

void PwHost::on_stream_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* side = static_cast<StreamSide*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        side->failed.store(true, std::memory_order_relaxed);
    }
}

// The data thread: one buffer in or out, handed to the proc with its host time.
void PwHost::on_stream_process(void* data) {
    auto* side = static_cast<StreamSide*>(data);
    Proc* proc = side->proc;
    pw_buffer* buffer = pw_stream_dequeue_buffer(side->stream);
    if (buffer == nullptr) {
        return;
    }
    spa_data& d = buffer->buffer->datas[0];
    const std::uint32_t stride = 4 * side->channels;
    pw_time time{};
    const bool timed = pw_stream_get_time_n(side->stream, &time, sizeof time) == 0 &&
                       time.now != 0 && time.rate.denom != 0;
    std::uint32_t frames = 0;
    float* samples = static_cast<float*>(d.data);
    if (side->input) {
        if (d.chunk != nullptr && samples != nullptr) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            frames = size / stride;
            samples = reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset);
        }
    } else if (samples != nullptr) {
        frames = d.maxsize / stride;
        if (buffer->requested != 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
        }
        frames = std::min(frames, kMaxIOFrames);
        std::memset(samples, 0, static_cast<std::size_t>(frames) * stride);
    }
    if (frames > 0 && proc->active.load(std::memory_order_acquire)) {
        proc->in_call.fetch_add(1, std::memory_order_acq_rel);
        proc->caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (proc->active.load(std::memory_order_acquire)) {
            hal::TimeStamp stamp;
            const int index = side->input ? 0 : 1;
            stamp.sample_time = proc->sample_time[index];
            stamp.flags = hal::kTimeStampSampleTimeValid;
            if (timed) {
                // time.now is the monotonic instant of this graph cycle; the delay is how long
                // ago the captured buffer's first frame arrived, or how long until the played
                // buffer reaches the device.
                const double tick_ns =
                    1e9 * static_cast<double>(time.rate.num) / static_cast<double>(time.rate.denom);
                const double delay_ns = static_cast<double>(time.delay) * tick_ns;
                std::int64_t at = static_cast<std::int64_t>(time.now) +
                                  static_cast<std::int64_t>(hal::real_time_offset());
                if (side->input) {
                    at -= static_cast<std::int64_t>(delay_ns) +
                          static_cast<std::int64_t>(frames * 1e9 / side->rate);
                } else {
                    at += static_cast<std::int64_t>(delay_ns);
                }
                stamp.host_time = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
                stamp.flags |= hal::kTimeStampHostTimeValid;
            }
            hal::AudioBufferList list;
            list.count = 1;
            list.buffers[0].channels = side->channels;
            list.buffers[0].byte_size = frames * stride;
            list.buffers[0].data = samples;
            const hal::TimeStamp now = stamp;
            if (side->input) {
                proc->fn(proc->device, &now, &list, &stamp, nullptr, nullptr, proc->client_data);
            } else {
                proc->fn(proc->device, &now, nullptr, nullptr, &list, &stamp, proc->client_data);
            }
            proc->sample_time[index] += frames;
        }
        proc->caller.store(std::thread::id{}, std::memory_order_relaxed);
        proc->in_call.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (!side->input && d.chunk != nullptr) {
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(side->stream, buffer);
}

// Connects one direction of a proc to its node (loop lock and mu_ held).
bool PwHost::start_side_locked(Proc& proc, const Device& device, bool input) {
    const Node* node = node_locked(input ? device.input_node : device.output_node);
    const std::uint32_t channels = channels_locked(device, input);
    if (node == nullptr || channels == 0) {
        return true;  // nothing on this side
    }
    auto side = std::make_unique<StreamSide>();
    side->proc = &proc;
    side->input = input;
    side->channels = channels;
    side->rate = rate_locked(device);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, input ? "Capture" : "Playback",
        PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_NODE_DONT_RECONNECT, "true",
        PW_KEY_TARGET_OBJECT, node->name.c_str(), PW_KEY_NODE_NAME,
        input ? "quorvane.capture" : "quorvane.playback", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", device.buffer_frames,
                       static_cast<unsigned>(side->rate));
    static const pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PwHost::on_stream_process;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    side->stream = pw_stream_new(core_, input ? "Quorvane capture" : "Quorvane playback", props);
    if (side->stream == nullptr) {
        return false;
    }
    pw_stream_add_listener(side->stream, &side->listener, &stream_events, side.get());
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(side->rate);
    info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(side->stream, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          flags, params, 1) < 0) {
        spa_hook_remove(&side->listener);
        pw_stream_destroy(side->stream);
        return false;
    }
    proc.sides[input ? 0 : 1] = std::move(side);
    return true;
}

void PwHost::stop_streams(Proc& proc) {
    for (auto& side : proc.sides) {
        if (side) {
            spa_hook_remove(&side->listener);
            pw_stream_destroy(side->stream);  // waits for the data thread to let go
            side.reset();
        }
    }
}

Status PwHost::device_start(ObjectID device, hal::IOProcID id) {
    pw_thread_loop_lock(loop_);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    Status status = hal::kNoError;
    {
        std::lock_guard lock(mu_);
        Device* dev = device_locked(device);
        auto it = procs_.find(id);
        if (dev == nullptr) {
            status = hal::kBadObjectError;
        } else if (it == procs_.end() || it->second->device != device) {
            status = hal::kIllegalOperationError;
        } else if (!it->second->active.load()) {
            Proc& proc = *it->second;
            if (proc.sides[0] || proc.sides[1]) {
                stop_streams(proc);
            }
            proc.active.store(true, std::memory_order_release);
            bool ok = (!proc.use_input || start_side_locked(proc, *dev, true)) &&
                      (!proc.use_output || start_side_locked(proc, *dev, false));
            if (!ok) {
                proc.active.store(false);
                stop_streams(proc);
                status = hal::kUnspecifiedError;
            } else if (dev->running++ == 0) {
                changes.push_back({device, hal::global(hal::kDeviceIsRunning)});
            }
        }
    }
    pw_thread_loop_unlock(loop_);
    notify(std::move(changes));
    return status;
}

Status PwHost::device_stop(ObjectID device, hal::IOProcID id) {
    Proc* proc = nullptr;
    {
        std::lock_guard lock(mu_);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != device) {
            return device_locked(device) == nullptr ? hal::kBadObjectError
                                                    : hal::kIllegalOperationError;
        }
        proc = it->second.get();
        if (!proc->active.exchange(false, std::memory_order_acq_rel)) {
            return hal::kNoError;
        }
        Device* dev = device_locked(device);
        if (dev != nullptr && dev->running > 0) {
            --dev->running;
        }
    }
    // From inside one of its own cycles the cycle finishes; the streams go with the proc.
    if (proc->caller.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return hal::kNoError;
    }
    while (proc->in_call.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    pw_thread_loop_lock(loop_);
    {
        std::lock_guard lock(mu_);
        if (procs_.count(id) != 0 && !proc->active.load()) {
            stop_streams(*proc);
        }
    }
    pw_thread_loop_unlock(loop_);
    notify({{device, hal::global(hal::kDeviceIsRunning)}});
    return hal::kNoError;
}

std::shared_ptr<hal::Host> connect_host(std::string* error) {
    auto host = std::make_shared<PwHost>();
    if (!host->connect(error)) {
        return nullptr;
    }
    return host;
}

bool is_pipewire_host(const hal::Host* host) {
    return dynamic_cast<const PwHost*>(host) != nullptr;
}

}  // namespace quorvane::pipewire
