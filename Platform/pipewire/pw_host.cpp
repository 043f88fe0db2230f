#include "pipewire/pw_host.h"

#include "pipewire/pw_host_internal.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

constexpr std::uint32_t kMaxIOFrames = 8192;
// The most frames an aggregate's I/O proc is handed in one call (the taps' limit).
constexpr std::uint32_t kRouteChunkFrames = 4096;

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

// Our own route nodes (a tap's capture end, the sink that moved streams play into) are no
// devices.
constexpr const char* kRouteNodePrefix = "quorvane.route.";

bool route_node(const std::string& name) {
    return name.rfind(kRouteNodePrefix, 0) == 0;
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

// The latency our streams ask the graph for: the engine's 10 ms hop, as the smallest power of
// two at or above it, because the graph rounds a requested quantum down to a power of two (480
// frames would give 256-frame cycles of 5.3 ms). Smaller requests pull the whole desktop down
// to cycles in which every client misses deadlines; the graph may still run smaller cycles for
// others, and our streams follow.
std::string hop_latency(double rate) {
    const auto r = static_cast<unsigned>(rate);
    unsigned frames = 1;
    while (frames < r / 100) {
        frames *= 2;
    }
    return std::to_string(frames) + "/" + std::to_string(r);
}

bool address_matches(const PropertyAddress& wanted, const PropertyAddress& changed) {
    auto match = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return match(wanted.selector, changed.selector, hal::fourcc("****")) &&
           match(wanted.scope, changed.scope, hal::kScopeWildcard) &&
           match(wanted.element, changed.element, hal::kElementWildcard);
}

}  // namespace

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
        self->update_routes_locked();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Port port;
        port.node = prop_u32(props, PW_KEY_NODE_ID, 0);
        port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
        port.index = prop_u32(props, PW_KEY_PORT_ID, 0);
        port.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
        if (port.channel.empty()) {
            // "output_FL": the channel follows the last underscore of the port's name.
            const std::string name = prop(props, PW_KEY_PORT_NAME);
            const auto cut = name.rfind('_');
            port.channel = cut != std::string::npos ? name.substr(cut + 1) : "";
        }
        std::lock_guard lock(self->mu_);
        self->ports_[id] = port;
        self->rebuild_devices_locked(changes);
        self->update_routes_locked();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        Link link;
        link.output_node = prop_u32(props, PW_KEY_LINK_OUTPUT_NODE, 0);
        link.input_node = prop_u32(props, PW_KEY_LINK_INPUT_NODE, 0);
        link.output_port = prop_u32(props, PW_KEY_LINK_OUTPUT_PORT, 0);
        link.input_port = prop_u32(props, PW_KEY_LINK_INPUT_PORT, 0);
        std::lock_guard lock(self->mu_);
        self->links_[id] = link;
        self->rebuild_processes_locked(changes);
        self->update_routes_locked();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        auto client = std::make_unique<Client>();
        client->host = self;
        client->id = id;
        // The daemon's own record of the peer's pid; the application's claim otherwise.
        client->pid = static_cast<std::int32_t>(
            prop_u32(props, PW_KEY_SEC_PID, prop_u32(props, PW_KEY_APP_PROCESS_ID, 0)));
        client->bundle = prop(props, PW_KEY_APP_NAME);
        // Its full properties (the application's binary and identifiers) come with its info.
        client->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
        if (client->proxy != nullptr) {
            static const pw_client_events client_events = [] {
                pw_client_events e{};
                e.version = PW_VERSION_CLIENT_EVENTS;
                e.info = &PwHost::on_client_info;
                return e;
            }();
            pw_proxy_add_object_listener(client->proxy, &client->listener, &client_events,
                                         client.get());
        }
        std::lock_guard lock(self->mu_);
        self->clients_[id] = std::move(client);
        self->rebuild_processes_locked(changes);
        self->update_routes_locked();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
               prop(props, PW_KEY_METADATA_NAME) == "default" && self->metadata_ == nullptr) {
        self->metadata_ = static_cast<pw_proxy*>(pw_registry_bind(
            self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (self->metadata_ != nullptr) {
            self->metadata_id_ = id;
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
    std::unique_ptr<Client> gone_client;
    {
        std::lock_guard lock(self->mu_);
        if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
            gone = std::move(it->second);
            self->nodes_.erase(it);
            self->targets_.erase(id);
        }
        if (auto it = self->clients_.find(id); it != self->clients_.end()) {
            gone_client = std::move(it->second);
            self->clients_.erase(it);
        }
        const bool had =
            gone || gone_client || self->ports_.erase(id) > 0 || self->links_.erase(id) > 0;
        if (had) {
            self->rebuild_devices_locked(changes);
            self->rebuild_processes_locked(changes);
            self->update_routes_locked();
        }
    }
    if (gone && gone->proxy != nullptr) {
        spa_hook_remove(&gone->node_listener);
        pw_proxy_destroy(gone->proxy);
    }
    if (id == self->metadata_id_ && self->metadata_ != nullptr) {
        // The session manager that kept it went; its successor announces a new one.
        spa_hook_remove(&self->metadata_listener_);
        pw_proxy_destroy(self->metadata_);
        self->metadata_ = nullptr;
        self->metadata_id_ = SPA_ID_INVALID;
    }
    if (gone_client && gone_client->proxy != nullptr) {
        spa_hook_remove(&gone_client->listener);
        pw_proxy_destroy(gone_client->proxy);
    }
    self->notify(std::move(changes));
}

void PwHost::on_client_info(void* data, const pw_client_info* info) {
    auto* client = static_cast<Client*>(data);
    PwHost* self = client->host;
    if (info->props == nullptr) {
        return;
    }
    // What names the application, like a bundle identifier: a sandbox's application id, the
    // application's own id, else its executable's name.
    std::string bundle;
    for (const char* key :
         {"pipewire.access.portal.app_id", PW_KEY_APP_ID, PW_KEY_APP_PROCESS_BINARY}) {
        bundle = prop(info->props, key);
        if (!bundle.empty()) {
            break;
        }
    }
    // A client of the PulseAudio compatibility server is that server's connection on behalf of
    // one application: the daemon's record names the server's pid, the application's own is its
    // process id (browsers and most call applications play this way).
    std::int32_t pid = 0;
    if (prop(info->props, "client.api") == "pipewire-pulse") {
        pid = static_cast<std::int32_t>(prop_u32(info->props, PW_KEY_APP_PROCESS_ID, 0));
    }
    if (bundle.empty() && pid <= 0) {
        return;
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        if (!bundle.empty()) {
            client->bundle = bundle;
        }
        if (pid > 0) {
            client->pid = pid;
        }
        self->rebuild_processes_locked(changes);
        self->update_routes_locked();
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
        // Not every property is among the global's: the bus says the virtual microphone's mode.
        if (const std::string bus = prop(info->props, "device.bus"); !bus.empty()) {
            node->bus = bus;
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

int PwHost::on_metadata_property(void* data, std::uint32_t subject, const char* key,
                                 const char* type, const char* value) {
    auto* self = static_cast<PwHost*>(data);
    if (subject != PW_ID_CORE) {
        // Where streams are sent: kept so that a moved stream's own choice can be restored.
        std::lock_guard lock(self->mu_);
        if (key == nullptr) {
            self->targets_.erase(subject);
        } else if (std::strcmp(key, "target.object") == 0 || std::strcmp(key, "target.node") == 0) {
            if (value == nullptr) {
                self->targets_[subject].erase(key);
            } else {
                self->targets_[subject][key] = {type != nullptr ? type : "", value};
            }
        }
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
        if (!listable_class(node->media_class) || node->name.empty() || route_node(node->name)) {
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

// Processes from the clients; the devices each reads from the links into its nodes, and the
// devices it plays into from the links out of its output streams.
void PwHost::rebuild_processes_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes) {
    std::map<std::int32_t, Process> next;
    for (const auto& [client_id, client] : clients_) {
        if (client->pid <= 0) {
            continue;
        }
        Process& process = next[client->pid];
        process.pid = client->pid;
        if (process.bundle.empty()) {
            process.bundle = client->bundle;
        }
        auto old = processes_.find(client->pid);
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
    std::map<ObjectID, std::set<ObjectID>> outputs;
    std::set<ObjectID> playing;
    const auto process_of = [&](std::uint32_t node_id) -> const Process* {
        const Node* node = node_locked(node_id);
        if (node == nullptr) {
            return nullptr;
        }
        auto client = clients_.find(node->client);
        if (client == clients_.end()) {
            return nullptr;
        }
        auto process = next.find(client->second->pid);
        return process != next.end() ? &process->second : nullptr;
    };
    for (const auto& [id, link] : links_) {
        if (const Process* reader = process_of(link.input_node)) {
            for (const auto& [uid, device] : devices_) {
                if (device.input_node == link.output_node) {
                    inputs[reader->id].insert(device.id);
                }
            }
        }
        const Node* writer_node = node_locked(link.output_node);
        if (writer_node != nullptr && writer_node->media_class == "Stream/Output/Audio") {
            if (const Process* writer = process_of(link.output_node)) {
                playing.insert(writer->id);
                for (const auto& [uid, device] : devices_) {
                    if (device.output_node == link.input_node) {
                        outputs[writer->id].insert(device.id);
                    }
                }
            }
        }
    }
    // The virtual microphone's reader count changes with any reader of it.
    ObjectID virtual_mic = 0;
    if (auto vm = devices_.find(kVirtualMicUID); vm != devices_.end()) {
        virtual_mic = vm->second.id;
    }
    bool readers_changed = false;
    for (const auto& [process, devices] : process_inputs_) {
        auto now = inputs.find(process);
        if (devices.count(virtual_mic) != 0 &&
            (now == inputs.end() || now->second.count(virtual_mic) == 0)) {
            readers_changed = true;
        }
    }
    for (const auto& [pid, process] : next) {
        const auto& reads = inputs[process.id];
        const auto& read_before = process_inputs_[process.id];
        if (reads != read_before) {
            changes.push_back({process.id, hal::global(hal::kProcessIsRunningInput)});
            changes.push_back(
                {process.id, {hal::kProcessDevices, hal::kScopeInput, hal::kElementMain}});
            readers_changed =
                readers_changed || reads.count(virtual_mic) != read_before.count(virtual_mic);
        }
        if (outputs[process.id] != process_outputs_[process.id] ||
            playing.count(process.id) != process_playing_.count(process.id)) {
            changes.push_back({process.id, hal::global(hal::kProcessIsRunningOutput)});
            changes.push_back(
                {process.id, {hal::kProcessDevices, hal::kScopeOutput, hal::kElementMain}});
        }
    }
    if (readers_changed && virtual_mic != 0) {
        changes.push_back({virtual_mic, hal::global(hal::kVirtualMicStatus)});
    }
    processes_ = std::move(next);
    process_inputs_ = std::move(inputs);
    process_outputs_ = std::move(outputs);
    process_playing_ = std::move(playing);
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

// A stream configuration of one interleaved float buffer (none without channels).
void put_stream_configuration(std::vector<std::uint8_t>* out, std::uint32_t channels,
                              std::uint32_t frames) {
    out->assign(channels > 0 ? 24 : 8, 0);
    const std::uint32_t count = channels > 0 ? 1 : 0;
    std::memcpy(out->data(), &count, 4);
    if (channels > 0) {
        std::memcpy(out->data() + 8, &channels, 4);
        const std::uint32_t bytes = frames * channels * 4;
        std::memcpy(out->data() + 12, &bytes, 4);
    }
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
                put(out, static_cast<std::uint32_t>(process_playing_.count(object) != 0 ? 1 : 0));
                return hal::kNoError;
            case hal::kProcessDevices: {
                std::vector<ObjectID> ids;
                if (address.scope != hal::kScopeOutput && inputs != process_inputs_.end()) {
                    ids.assign(inputs->second.begin(), inputs->second.end());
                }
                auto outputs = process_outputs_.find(object);
                if (address.scope != hal::kScopeInput && outputs != process_outputs_.end()) {
                    for (ObjectID id : outputs->second) {
                        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                            ids.push_back(id);
                        }
                    }
                }
                put_ids(out, ids);
                return hal::kNoError;
            }
            case hal::kProcessBundleID:
                *ref = cf::Ptr::adopt(cf::string_create(process.bundle));
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    if (auto tap = taps_.find(object); tap != taps_.end()) {
        switch (address.selector) {
            case hal::kTapFormat: {
                // The tapped device's format, as float samples.
                auto tapped = devices_.find(tap->second.description.device_uid);
                if (tapped == devices_.end()) {
                    return hal::kBadDeviceError;
                }
                const std::uint32_t channels = channels_locked(tapped->second, false);
                if (channels == 0) {
                    return hal::kBadDeviceError;
                }
                put(out, describe(SPA_AUDIO_FORMAT_F32, rate_locked(tapped->second), channels));
                return hal::kNoError;
            }
            case hal::kTapUID:
                *ref = cf::Ptr::adopt(cf::string_create(tap->second.description.uuid));
                return hal::kNoError;
            case hal::kName:
                *ref = cf::Ptr::adopt(cf::string_create(tap->second.description.name));
                return hal::kNoError;
            default:
                return hal::kUnknownPropertyError;
        }
    }
    if (const Aggregate* aggregate = aggregate_locked(object)) {
        return read_aggregate_locked(*aggregate, address, out, ref);
    }
    Device* device = device_locked(object);
    if (device == nullptr) {
        return hal::kBadObjectError;
    }
    const bool input_scope = address.scope == hal::kScopeInput;
    switch (address.selector) {
        case hal::kVirtualMicStatus: {
            // The virtual microphone's readers, leaving out the asking process.
            if (device->uid != kVirtualMicUID) {
                return hal::kUnknownPropertyError;
            }
            std::int32_t asker = -1;
            if (qualifier != nullptr) {
                cf::Ref number = nullptr;
                if (qualifier_size != sizeof number) {
                    return hal::kBadPropertySizeError;
                }
                std::memcpy(&number, qualifier, sizeof number);
                if (!cf::number_get_i32(number, &asker)) {
                    return hal::kIllegalOperationError;
                }
            }
            std::int64_t readers = 0;
            for (const auto& [pid, process] : processes_) {
                auto reads = process_inputs_.find(process.id);
                if (pid != asker && reads != process_inputs_.end() &&
                    reads->second.count(device->id) != 0) {
                    ++readers;
                }
            }
            *ref = cf::Ptr::adopt(cf::number_create_i64(readers));
            return hal::kNoError;
        }
        case hal::kName:
            *ref = cf::Ptr::adopt(cf::string_create(device->name));
            return hal::kNoError;
        case hal::kDeviceUID:
            *ref = cf::Ptr::adopt(cf::string_create(device->uid));
            return hal::kNoError;
        case hal::kDeviceIsAlive:
            put(out, std::uint32_t{1});
            return hal::kNoError;
        case hal::kIOProcIsAlive: {
            hal::IOProcID id = 0;
            if (qualifier_size != sizeof id || qualifier == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::memcpy(&id, qualifier, sizeof id);
            auto proc = procs_.find(id);
            if (proc == procs_.end() || proc->second->device != object) {
                return hal::kIllegalOperationError;
            }
            put(out, static_cast<std::uint32_t>(proc->second->ended.load() ? 0 : 1));
            return hal::kNoError;
        }
        case hal::kVirtualMicCompatibility: {
            const auto mode = device->uid == kVirtualMicUID ? compatibility_locked() : std::nullopt;
            if (!mode) {
                return hal::kUnknownPropertyError;
            }
            *ref = cf::Ptr::adopt(cf::number_create_i32(static_cast<std::int32_t>(*mode)));
            return hal::kNoError;
        }
        case hal::kDeviceIsRunning:
            put(out, static_cast<std::uint32_t>(device->running > 0 ? 1 : 0));
            return hal::kNoError;
        case hal::kTransportType: {
            std::uint32_t transport = hal::kTransportBuiltIn;
            const Node* node = node_locked(
                device->input_node != SPA_ID_INVALID ? device->input_node : device->output_node);
            if (device->uid == kVirtualMicUID) {
                transport = compatibility_locked().value_or(0) != 0 ? hal::kTransportUSB
                                                                    : hal::kTransportVirtual;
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
        case hal::kStreamConfiguration:
            put_stream_configuration(out, channels_locked(*device, input_scope),
                                     device->buffer_frames);
            return hal::kNoError;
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
    if (address.selector == hal::kVirtualMicCompatibility) {
        {
            std::lock_guard lock(mu_);
            const Device* device = device_locked(object);
            if (device == nullptr) {
                return hal::kBadObjectError;
            }
            if (device->uid != kVirtualMicUID) {
                return hal::kUnknownPropertyError;
            }
        }
        return set_compatibility(size, data);  // blocks until the new node is there
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(mu_);
        if (Aggregate* aggregate = aggregate_locked(object)) {
            // An aggregate's buffer size becomes its streams' latency at the next start.
            if (address.selector != hal::kBufferFrameSize) {
                return hal::kUnknownPropertyError;
            }
            std::uint32_t frames = 0;
            if (size != 4 || data == nullptr) {
                return hal::kBadPropertySizeError;
            }
            std::memcpy(&frames, data, 4);
            if (frames == 0 || frames > kMaxIOFrames) {
                return hal::kIllegalOperationError;
            }
            aggregate->buffer_frames = frames;
            return hal::kNoError;
        }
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
    if (address.selector == hal::kVirtualMicCompatibility) {
        const Device* device = device_locked(object);
        *out_settable =
            device != nullptr && device->uid == kVirtualMicUID && compatibility_settable();
    }
    return hal::kNoError;
}

Status PwHost::create_io_proc(ObjectID device, hal::IOProc fn, void* client_data,
                              hal::IOProcID* out_id) {
    if (fn == nullptr || out_id == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    if (device_locked(device) == nullptr && aggregate_locked(device) == nullptr) {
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

// A stream the daemon ended (its node destroyed, its target gone, the connection lost) ends
// its running proc: the stream layer hears it through the device's is-alive listeners.
void PwHost::on_stream_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* side = static_cast<StreamSide*>(data);
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) {
        return;
    }
    side->failed.store(true, std::memory_order_relaxed);
    Proc* proc = side->proc;
    if (proc->active.load(std::memory_order_acquire) &&
        !proc->ended.exchange(true, std::memory_order_acq_rel)) {
        proc->host->notify({{proc->device, hal::global(hal::kDeviceIsAlive)}});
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
                       time.now != 0 && time.rate.denom != 0 && time.rate.num != 0;
    side->cycles.fetch_add(1, std::memory_order_release);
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
            if (side->input && timed) {
                // The graph clock tells whether cycles went by without us (a missed deadline of
                // ours or the graph's): the lost frames advance the sample time, so the gap is
                // in the time stamps, and are counted.
                const double graph_rate =
                    static_cast<double>(time.rate.denom) / static_cast<double>(time.rate.num);
                const auto cycle_ticks =
                    static_cast<std::uint64_t>(frames * graph_rate / side->rate + 0.5);
                if (side->next_ticks != 0 && time.ticks > side->next_ticks + cycle_ticks / 2) {
                    const std::uint64_t lost = time.ticks - side->next_ticks;
                    proc->sample_time[index] += static_cast<double>(lost) * side->rate / graph_rate;
                    side->lost_cycles.fetch_add(1, std::memory_order_relaxed);
                    proc->host->lost_cycles_.fetch_add(1, std::memory_order_relaxed);
                }
                side->next_ticks = time.ticks + cycle_ticks;
            }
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
    if (core_ == nullptr || core_failed_) {
        return false;
    }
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
    // No media role: the session manager switches a Bluetooth headset to its narrow-band
    // profile for any capture stream of the communication role.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, input ? "Capture" : "Playback",
        PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_TARGET_OBJECT, node->name.c_str(),
        PW_KEY_NODE_NAME, input ? "quorvane.capture" : "quorvane.playback", nullptr);
    pw_properties_set(props, PW_KEY_NODE_LATENCY, hop_latency(side->rate).c_str());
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
    release_virtual_microphone(proc);
    if (proc.route) {
        restore_route(*proc.route);
        proc.route.reset();
    }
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
    Proc* route_proc = nullptr;
    {
        std::lock_guard lock(mu_);
        Device* dev = device_locked(device);
        Aggregate* aggregate = aggregate_locked(device);
        auto it = procs_.find(id);
        if (aggregate != nullptr) {
            if (it == procs_.end() || it->second->device != device) {
                status = hal::kIllegalOperationError;
            } else if (!it->second->active.load()) {
                Proc& proc = *it->second;
                stop_streams(proc);
                proc.ended.store(false, std::memory_order_release);
                proc.active.store(true, std::memory_order_release);
                if (!start_route_locked(proc, *aggregate)) {
                    proc.active.store(false);
                    stop_streams(proc);
                    status = hal::kUnspecifiedError;
                } else {
                    route_proc = &proc;
                    update_routes_locked();
                    if (aggregate->running++ == 0) {
                        changes.push_back({device, hal::global(hal::kDeviceIsRunning)});
                    }
                }
            }
        } else if (dev == nullptr) {
            status = hal::kBadObjectError;
        } else if (it == procs_.end() || it->second->device != device) {
            status = hal::kIllegalOperationError;
        } else if (!it->second->active.load()) {
            Proc& proc = *it->second;
            if (proc.sides[0] || proc.sides[1]) {
                stop_streams(proc);
            }
            proc.ended.store(false, std::memory_order_release);
            if (proc.use_output && dev->uid == kVirtualMicUID && !claim_virtual_microphone(proc)) {
                status = hal::kDeviceInUseError;  // another engine already feeds it
            } else {
                proc.active.store(true, std::memory_order_release);
            }
            bool ok = status == hal::kNoError &&
                      (!proc.use_input || start_side_locked(proc, *dev, true)) &&
                      (!proc.use_output || start_side_locked(proc, *dev, false));
            if (status != hal::kNoError) {
                stop_streams(proc);
            } else if (!ok) {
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
    if (route_proc != nullptr) {
        // Started means running: the first cycle comes once the daemon has linked our ends
        // (a busy session manager can take a while; the owner's watchdogs start from here).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (route_proc->cycles.load(std::memory_order_acquire) == 0 &&
               route_proc->active.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return status;
}

Status PwHost::device_stop(ObjectID device, hal::IOProcID id) {
    Proc* proc = nullptr;
    {
        std::lock_guard lock(mu_);
        auto it = procs_.find(id);
        if (it == procs_.end() || it->second->device != device) {
            return device_locked(device) == nullptr && aggregate_locked(device) == nullptr
                       ? hal::kBadObjectError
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
        Aggregate* aggregate = aggregate_locked(device);
        if (aggregate != nullptr && aggregate->running > 0) {
            --aggregate->running;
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

// --- taps and private aggregate devices ---
//
// A tap is a description until an aggregate device built on it runs an I/O proc. Then its
// capture end is a stream of our own in the graph:
// - an unmuted tap (the speaker tap) is an unlinked capture stream that the host links, port by
//   port, from every output stream of a tapped process that plays into the tapped device, beside
//   the stream's own links (the device keeps playing it);
// - a muting tap (the incoming route) is a sink of our own, and the tapped processes' streams
//   on the tapped device are moved onto it through the default metadata's target.object, so
//   that the session manager links them to us instead; their former targets come back when
//   the route ends.
// An aggregate with a main device also plays into that device: its output stream is triggered
// by the capture end's cycle, so that one I/O proc call sees both buffers.
//
// Our links and our sink belong to our connection: when the process dies they go with it, the
// session manager finds the moved streams' target gone and links them to the default output.

PwHost::Aggregate* PwHost::aggregate_locked(ObjectID id) {
    auto it = aggregates_.find(id);
    return it != aggregates_.end() ? &it->second : nullptr;
}

const PwHost::Node* PwHost::node_named_locked(const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        if (node->name == name) {
            return node.get();
        }
    }
    return nullptr;
}

std::int32_t PwHost::pid_of_node_locked(const Node& node) const {
    auto client = clients_.find(node.client);
    return client != clients_.end() ? client->second->pid : 0;
}

Status PwHost::create_process_tap(hal::TapDescription& description, ObjectID* out_tap) {
    if (out_tap == nullptr) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    auto tapped = devices_.find(description.device_uid);
    if (tapped == devices_.end() || tapped->second.output_node == SPA_ID_INVALID ||
        channels_locked(tapped->second, false) == 0) {
        return hal::kBadDeviceError;
    }
    Tap tap;
    for (ObjectID process : description.processes) {
        auto found = std::find_if(processes_.begin(), processes_.end(),
                                  [&](const auto& p) { return p.second.id == process; });
        if (found == processes_.end()) {
            return hal::kBadObjectError;
        }
        tap.pids.insert(found->first);
    }
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "5157A9E0-0000-4000-8000-%012X", next_tap_uuid_++);
    description.uuid = uuid;
    tap.id = next_object_++;
    tap.description = description;
    *out_tap = tap.id;
    taps_[tap.id] = std::move(tap);
    return hal::kNoError;
}

Status PwHost::destroy_process_tap(ObjectID tap) {
    std::lock_guard lock(mu_);
    return taps_.erase(tap) != 0 ? hal::kNoError : hal::kBadObjectError;
}

Status PwHost::create_aggregate_device(cf::Ref description, ObjectID* out_device) {
    if (out_device == nullptr || !cf::is_dictionary(description)) {
        return hal::kIllegalOperationError;
    }
    std::lock_guard lock(mu_);
    Aggregate aggregate;
    aggregate.uid = cf::string_value(cf::dictionary_get(description, "uid")).value_or("");
    aggregate.name = cf::string_value(cf::dictionary_get(description, "name")).value_or("");
    if (aggregate.uid.empty()) {
        return hal::kIllegalOperationError;
    }
    for (const auto& [id, other] : aggregates_) {
        if (other.uid == aggregate.uid) {
            return hal::kIllegalOperationError;
        }
    }
    // One tap: the first entry's.
    cf::Ref taps = cf::dictionary_get(description, "taps");
    if (cf::array_count(taps) == 0) {
        return hal::kIllegalOperationError;
    }
    auto uuid = cf::string_value(cf::dictionary_get(cf::array_get(taps, 0), "uid"));
    for (const auto& [id, tap] : taps_) {
        if (uuid && tap.description.uuid == *uuid) {
            aggregate.tap = id;
        }
    }
    if (aggregate.tap == 0) {
        return hal::kIllegalOperationError;
    }
    aggregate.main_uid = cf::string_value(cf::dictionary_get(description, "master")).value_or("");
    if (!aggregate.main_uid.empty()) {
        auto main = devices_.find(aggregate.main_uid);
        if (main == devices_.end() || main->second.output_node == SPA_ID_INVALID) {
            return hal::kBadDeviceError;
        }
    }
    aggregate.id = next_object_++;
    *out_device = aggregate.id;
    aggregates_[aggregate.id] = std::move(aggregate);
    return hal::kNoError;
}

Status PwHost::destroy_aggregate_device(ObjectID device) {
    std::vector<hal::IOProcID> ids;
    {
        std::lock_guard lock(mu_);
        if (aggregate_locked(device) == nullptr) {
            return hal::kBadObjectError;
        }
        for (const auto& [id, proc] : procs_) {
            if (proc->device == device) {
                ids.push_back(id);
            }
        }
    }
    for (hal::IOProcID id : ids) {
        destroy_io_proc(device, id);
    }
    std::lock_guard lock(mu_);
    aggregates_.erase(device);
    return hal::kNoError;
}

Status PwHost::read_aggregate_locked(const Aggregate& aggregate, const PropertyAddress& address,
                                     std::vector<std::uint8_t>* out, cf::Ptr* ref) {
    const Device* tapped = nullptr;
    if (auto tap = taps_.find(aggregate.tap); tap != taps_.end()) {
        if (auto d = devices_.find(tap->second.description.device_uid); d != devices_.end()) {
            tapped = &d->second;
        }
    }
    const Device* main = nullptr;
    if (auto d = devices_.find(aggregate.main_uid); d != devices_.end()) {
        main = &d->second;
    }
    const bool input_scope = address.scope == hal::kScopeInput;
    const std::uint32_t in_channels = tapped != nullptr ? channels_locked(*tapped, false) : 0;
    const std::uint32_t out_channels = main != nullptr ? channels_locked(*main, false) : 0;
    const double rate = main != nullptr     ? rate_locked(*main)
                        : tapped != nullptr ? rate_locked(*tapped)
                                            : 48000.0;
    switch (address.selector) {
        case hal::kName:
            *ref = cf::Ptr::adopt(cf::string_create(aggregate.name));
            return hal::kNoError;
        case hal::kDeviceUID:
            *ref = cf::Ptr::adopt(cf::string_create(aggregate.uid));
            return hal::kNoError;
        case hal::kDeviceIsAlive:
            put(out, std::uint32_t{1});
            return hal::kNoError;
        case hal::kDeviceIsRunning:
            put(out, static_cast<std::uint32_t>(aggregate.running > 0 ? 1 : 0));
            return hal::kNoError;
        case hal::kTransportType:
            put(out, hal::kTransportAggregate);
            return hal::kNoError;
        case hal::kNominalSampleRate:
            put(out, rate);
            return hal::kNoError;
        case hal::kBufferFrameSize:
            put(out, aggregate.buffer_frames);
            return hal::kNoError;
        case hal::kStreamConfiguration:
            put_stream_configuration(out, input_scope ? in_channels : out_channels,
                                     aggregate.buffer_frames);
            return hal::kNoError;
        case hal::kStreamFormat: {
            const std::uint32_t channels = input_scope ? in_channels : out_channels;
            if (channels == 0) {
                return hal::kUnknownPropertyError;
            }
            put(out, describe(SPA_AUDIO_FORMAT_F32, rate, channels));
            return hal::kNoError;
        }
        default:
            return hal::kUnknownPropertyError;
    }
}

// Connects an aggregate's capture end (and its output to the main device) for a proc (loop
// lock and mu_ held).
bool PwHost::start_route_locked(Proc& proc, const Aggregate& aggregate) {
    if (core_ == nullptr || core_failed_) {
        return false;
    }
    auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end()) {
        return false;
    }
    const hal::TapDescription& description = tap->second.description;
    auto tapped = devices_.find(description.device_uid);
    if (tapped == devices_.end()) {
        return false;
    }
    const Node* tapped_node = node_locked(tapped->second.output_node);
    const std::uint32_t channels = channels_locked(tapped->second, false);
    if (tapped_node == nullptr || channels == 0) {
        return false;
    }
    const bool redirect = description.mute_behavior != 0;
    if (redirect && metadata_ == nullptr) {
        return false;  // streams are moved through the session's metadata
    }
    const Device* main = nullptr;
    if (!aggregate.main_uid.empty()) {
        auto found = devices_.find(aggregate.main_uid);
        if (found == devices_.end() || node_locked(found->second.output_node) == nullptr) {
            return false;
        }
        main = &found->second;
    }

    auto route = std::make_unique<Route>();
    route->tapped_node = tapped_node->name;
    route->pids = tap->second.pids;
    route->exclusive = description.exclusive;
    route->redirect = redirect;
    const std::string base =
        std::string(kRouteNodePrefix) + std::to_string(getpid()) + "." + std::to_string(proc.id);
    route->capture_node = base;
    const double rate = rate_locked(tapped->second);
    const std::string latency = hop_latency(rate);

    static const pw_stream_events capture_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &PwHost::on_route_process;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    static const pw_stream_events output_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PwHost::on_stream_state;
        return e;
    }();
    const auto make_format = [](spa_pod_builder* builder, std::uint32_t channel_count,
                                double format_rate) {
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<std::uint32_t>(format_rate);
        info.channels = std::min<std::uint32_t>(channel_count, SPA_AUDIO_MAX_CHANNELS);
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
    };

    // The capture end.
    auto capture = std::make_unique<StreamSide>();
    capture->proc = &proc;
    capture->input = true;
    capture->channels = channels;
    capture->rate = rate;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, base.c_str(), PW_KEY_NODE_DESCRIPTION,
        description.name.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_GROUP,
        base.c_str(), PW_KEY_NODE_LINK_GROUP, base.c_str(), nullptr);
    auto capture_flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (redirect) {
        // A sink of ours that the moved streams play into; never a default output.
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Sink");
        pw_properties_set(props, PW_KEY_NODE_VIRTUAL, "true");
        pw_properties_set(props, PW_KEY_PRIORITY_SESSION, "0");
        pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, "0");
        capture_flags = static_cast<pw_stream_flags>(capture_flags | PW_STREAM_FLAG_AUTOCONNECT);
    } else {
        // Linked by us only; it runs (on silence) while nothing plays.
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
        pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
        pw_properties_set(props, PW_KEY_NODE_WANT_DRIVER, "true");
        pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    }
    capture->stream = pw_stream_new(core_, description.name.c_str(), props);
    if (capture->stream == nullptr) {
        return false;
    }
    pw_stream_add_listener(capture->stream, &capture->listener, &capture_events, capture.get());
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const spa_pod* params[1] = {make_format(&builder, channels, rate)};
    if (pw_stream_connect(capture->stream, PW_DIRECTION_INPUT, PW_ID_ANY, capture_flags, params,
                          1) < 0) {
        spa_hook_remove(&capture->listener);
        pw_stream_destroy(capture->stream);
        return false;
    }
    proc.sides[0] = std::move(capture);

    // The output into the main device, run by the capture end's cycle.
    if (main != nullptr) {
        const Node* main_node = node_locked(main->output_node);
        auto output = std::make_unique<StreamSide>();
        output->proc = &proc;
        output->input = false;
        output->channels = channels_locked(*main, false);
        output->rate = rate_locked(*main);
        const std::string name = base + ".output";
        pw_properties* out_props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME,
            name.c_str(), PW_KEY_NODE_DESCRIPTION, aggregate.name.c_str(), PW_KEY_TARGET_OBJECT,
            main_node->name.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY,
            latency.c_str(), PW_KEY_NODE_GROUP, base.c_str(), PW_KEY_NODE_LINK_GROUP, base.c_str(),
            nullptr);
        output->stream = pw_stream_new(core_, aggregate.name.c_str(), out_props);
        if (output->stream == nullptr) {
            return false;
        }
        pw_stream_add_listener(output->stream, &output->listener, &output_events, output.get());
        spa_pod_builder out_builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
        const spa_pod* out_params[1] = {make_format(&out_builder, output->channels, output->rate)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_TRIGGER);
        if (pw_stream_connect(output->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, out_params,
                              1) < 0) {
            spa_hook_remove(&output->listener);
            pw_stream_destroy(output->stream);
            return false;
        }
        proc.sides[1] = std::move(output);
    }
    proc.route = std::move(route);
    return true;
}

// The capture end's cycle: the tapped audio in, the main device's buffer out, one proc call.
void PwHost::on_route_process(void* data) {
    auto* side = static_cast<StreamSide*>(data);
    Proc* proc = side->proc;
    StreamSide* out_side = proc->sides[1].get();
    pw_buffer* in = pw_stream_dequeue_buffer(side->stream);
    pw_buffer* out = out_side != nullptr ? pw_stream_dequeue_buffer(out_side->stream) : nullptr;

    std::uint32_t frames = 0;
    float* in_samples = nullptr;
    if (in != nullptr) {
        spa_data& d = in->buffer->datas[0];
        if (d.chunk != nullptr && d.data != nullptr) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            frames = std::min(size / (4 * side->channels), kMaxIOFrames);
            in_samples = reinterpret_cast<float*>(static_cast<std::uint8_t*>(d.data) + offset);
        }
    }
    float* out_samples = nullptr;
    std::uint32_t out_frames = 0;
    const std::uint32_t out_stride = out_side != nullptr ? 4 * out_side->channels : 0;
    if (out != nullptr) {
        spa_data& d = out->buffer->datas[0];
        if (d.data != nullptr) {
            out_samples = static_cast<float*>(d.data);
            out_frames = std::min(frames, d.maxsize / out_stride);
            std::memset(out_samples, 0, static_cast<std::size_t>(out_frames) * out_stride);
        }
    }
    if (frames > 0 && proc->active.load(std::memory_order_acquire)) {
        proc->in_call.fetch_add(1, std::memory_order_acq_rel);
        proc->caller.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (proc->active.load(std::memory_order_acquire)) {
            // The graph cycle's instant: the tapped streams' buffers are those the devices
            // play from now on.
            pw_time time{};
            std::uint64_t start_ns = hal::real_time_now();
            if (pw_stream_get_time_n(side->stream, &time, sizeof time) == 0 && time.now != 0) {
                start_ns = static_cast<std::uint64_t>(
                    std::max<std::int64_t>(static_cast<std::int64_t>(time.now) +
                                               static_cast<std::int64_t>(hal::real_time_offset()),
                                           0));
            }
            // A large graph quantum reaches the proc in pieces of at most kRouteChunkFrames.
            for (std::uint32_t done = 0; done < frames;) {
                const std::uint32_t n = std::min(frames - done, kRouteChunkFrames);
                hal::TimeStamp stamp;
                stamp.sample_time = proc->sample_time[0];
                stamp.host_time = start_ns + static_cast<std::uint64_t>(done * 1e9 / side->rate);
                stamp.flags = hal::kTimeStampSampleTimeValid | hal::kTimeStampHostTimeValid;
                hal::AudioBufferList in_list;
                in_list.count = 1;
                in_list.buffers[0].channels = side->channels;
                in_list.buffers[0].byte_size = n * 4 * side->channels;
                in_list.buffers[0].data =
                    in_samples + static_cast<std::size_t>(done) * side->channels;
                hal::AudioBufferList out_list;
                out_list.count = 1;
                const std::uint32_t out_n = out_frames > done ? std::min(n, out_frames - done) : 0;
                out_list.buffers[0].channels = out_side != nullptr ? out_side->channels : 0;
                out_list.buffers[0].byte_size = out_n * out_stride;
                out_list.buffers[0].data =
                    out_samples != nullptr
                        ? out_samples + static_cast<std::size_t>(done) * out_side->channels
                        : nullptr;
                const hal::TimeStamp now = stamp;
                proc->fn(proc->device, &now, &in_list, &stamp,
                         out_samples != nullptr ? &out_list : nullptr, &stamp, proc->client_data);
                proc->sample_time[0] += n;
                done += n;
            }
        }
        proc->caller.store(std::thread::id{}, std::memory_order_relaxed);
        proc->in_call.fetch_sub(1, std::memory_order_acq_rel);
    }
    proc->cycles.fetch_add(1, std::memory_order_release);
    if (in != nullptr) {
        pw_stream_queue_buffer(side->stream, in);
    }
    if (out != nullptr) {
        spa_data& d = out->buffer->datas[0];
        if (d.chunk != nullptr) {
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(out_stride);
            d.chunk->size = out_frames * out_stride;
        }
        pw_stream_queue_buffer(out_side->stream, out);
    }
    if (out_side != nullptr) {
        pw_stream_trigger_process(out_side->stream);
    }
}

void PwHost::update_routes_locked() {
    for (auto& [id, proc] : procs_) {
        if (proc->route && proc->active.load(std::memory_order_relaxed)) {
            update_route_locked(*proc->route);
        }
    }
}

// Brings one route's links or moved streams in line with the graph.
void PwHost::update_route_locked(Route& route) {
    const Node* tapped = node_named_locked(route.tapped_node);
    const auto included = [&](const Node& node) {
        if (node.media_class != "Stream/Output/Audio" || route_node(node.name)) {
            return false;
        }
        const std::int32_t pid = pid_of_node_locked(node);
        if (pid <= 0) {
            return false;
        }
        return route.exclusive ? route.pids.count(pid) == 0 : route.pids.count(pid) != 0;
    };
    // The tapped processes' streams that play into the tapped device.
    std::set<std::uint32_t> streams;
    if (tapped != nullptr) {
        for (const auto& [id, link] : links_) {
            const Node* writer = node_locked(link.output_node);
            if (link.input_node == tapped->id && writer != nullptr && included(*writer)) {
                streams.insert(writer->id);
            }
        }
    }

    if (route.redirect) {
        for (auto it = route.moved.begin(); it != route.moved.end();) {
            it = nodes_.count(it->first) == 0 ? route.moved.erase(it) : std::next(it);
        }
        for (std::uint32_t stream : streams) {
            if (route.moved.count(stream) != 0 || metadata_ == nullptr) {
                continue;
            }
            Route::Target before;
            if (auto targets = targets_.find(stream); targets != targets_.end()) {
                if (auto t = targets->second.find("target.object"); t != targets->second.end()) {
                    before.had_object = true;
                    before.object_type = t->second.first;
                    before.object = t->second.second;
                }
                if (auto t = targets->second.find("target.node"); t != targets->second.end()) {
                    before.had_node = true;
                    before.node_type = t->second.first;
                    before.node = t->second.second;
                }
            }
            route.moved[stream] = before;
            pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_), stream,
                                     "target.object", nullptr, route.capture_node.c_str());
        }
        return;
    }

    // Fan-out: each tapped stream's output ports to our input ports of the same channel (a
    // mono port to all of them; otherwise by position when the names do not match).
    const Node* capture = node_named_locked(route.capture_node);
    std::vector<std::pair<std::uint32_t, const Port*>> ours;
    if (capture != nullptr) {
        for (const auto& [id, port] : ports_) {
            if (port.node == capture->id && !port.output) {
                ours.push_back({id, &port});
            }
        }
        std::sort(ours.begin(), ours.end(),
                  [](const auto& a, const auto& b) { return a.second->index < b.second->index; });
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
    if (!ours.empty()) {
        for (const auto& [id, port] : ports_) {
            if (!port.output || port.monitor || streams.count(port.node) == 0) {
                continue;
            }
            bool matched = false;
            for (const auto& [in_id, in_port] : ours) {
                if (in_port->channel == port.channel || port.channel == "MONO" ||
                    ours.size() == 1) {
                    wanted.insert({id, in_id});
                    matched = true;
                }
            }
            if (!matched) {
                wanted.insert({id, ours[port.index % ours.size()].first});
            }
        }
    }
    for (auto it = route.links.begin(); it != route.links.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        // Our link object, if it is still there (ids are reused: the ports must match too).
        const std::uint32_t bound = pw_proxy_get_bound_id(it->second);
        if (auto link = links_.find(bound); link != links_.end() &&
                                            link->second.output_port == it->first.first &&
                                            link->second.input_port == it->first.second) {
            pw_registry_destroy(registry_, bound);
        }
        pw_proxy_destroy(it->second);
        it = route.links.erase(it);
    }
    for (const auto& ports : wanted) {
        if (route.links.count(ports) != 0) {
            continue;
        }
        const Port& out_port = ports_.at(ports.first);
        const Port& in_port = ports_.at(ports.second);
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_port.node);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_port.node);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", ports.second);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy != nullptr) {
            route.links[ports] = proxy;
        }
    }
}

// Ends what a route changed in the graph (loop lock held): moved streams get their former
// targets back (the session manager links them there again), our links go.
void PwHost::restore_route(Route& route) {
    if (metadata_ != nullptr) {
        auto* metadata = reinterpret_cast<pw_metadata*>(metadata_);
        for (const auto& [stream, before] : route.moved) {
            pw_metadata_set_property(metadata, stream, "target.object",
                                     before.had_object && !before.object_type.empty()
                                         ? before.object_type.c_str()
                                         : nullptr,
                                     before.had_object ? before.object.c_str() : nullptr);
            pw_metadata_set_property(
                metadata, stream, "target.node",
                before.had_node && !before.node_type.empty() ? before.node_type.c_str() : nullptr,
                before.had_node ? before.node.c_str() : nullptr);
        }
    }
    route.moved.clear();
    for (auto& [ports, proxy] : route.links) {
        pw_proxy_destroy(proxy);  // our capture end goes next, and its links with it
    }
    route.links.clear();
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

std::uint64_t lost_capture_cycles(const hal::Host* host) {
    const auto* pw = dynamic_cast<const PwHost*>(host);
    return pw != nullptr ? pw->lost_capture_cycles() : 0;
}

}  // namespace quorvane::pipewire
