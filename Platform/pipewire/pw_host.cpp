// The PipeWire host: the mirror of the daemon's registry (nodes, ports, links, clients and the
// default metadata) as devices and processes, the listeners, and the host's entry points.
#include "pipewire/pw_host.h"

#include "pipewire/pw_host_internal.h"
#include "pipewire/pw_translate.h"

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

using hal::ObjectID;
using hal::PropertyAddress;
using hal::Status;

// A registry announcement, run on the loop thread. Each known type is mirrored into its map under
// mu_, and the derived devices and processes are rebuilt from it. The resulting changes are queued
// for the listener thread only after the lock is released, so listeners never run inside this
// event.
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
        // Only listable nodes are bound and so get info and format params. Other nodes are still
        // stored, so links and clients can trace them to a process.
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
                // EnumFormat gives a rate before any format is negotiated, and Format follows the
                // running one; on_node_param tells the two apart.
                std::uint32_t params[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
                pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), params, 2);
            }
        }
        // The node is stored even when binding failed, keeping its name and client for devices and
        // processes.
        std::lock_guard lock(self->mu_);
        self->nodes_[id] = std::move(node);
        self->rebuild_devices_locked(changes);
        self->rebuild_processes_locked(changes);
        self->update_routes_locked();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        // Missing numeric properties read as 0 through prop_u32's default.
        Port port;
        port.node = prop_u32(props, PW_KEY_NODE_ID, 0);
        port.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = prop(props, PW_KEY_PORT_MONITOR) == "true";
        port.index = prop_u32(props, PW_KEY_PORT_ID, 0);
        port.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
        // A port name without an underscore leaves the channel empty.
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
        // A link changes which devices a process reads or plays into, not the device list, so only
        // processes are rebuilt.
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
        // The application name serves as the bundle until on_client_info finds a better one.
        client->bundle = prop(props, PW_KEY_APP_NAME);
        // Its full properties (the application's binary and identifiers) come with its info.
        client->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
        // If binding fails, the client still counts with its registry pid and name but never gets
        // info.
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
        // Only the first "default" metadata is bound; another announcement is ignored until
        // on_global_remove lets go of this one.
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
    // Every branch funnels into this one notify; for any other type the list is empty and notify
    // returns at once.
    self->notify(std::move(changes));
}

// Looks the id up in every map, because a removal names only the id. Proxies are destroyed only
// after mu_ is released, and stream targets recorded for a removed node are forgotten with it.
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
        // An id that was never mirrored, such as an unbound type's, triggers no rebuild. Once a
        // node or client matched, the port and link erases are skipped by the short-circuit.
        const bool had =
            gone || gone_client || self->ports_.erase(id) > 0 || self->links_.erase(id) > 0;
        if (had) {
            self->rebuild_devices_locked(changes);
            self->rebuild_processes_locked(changes);
            self->update_routes_locked();
        }
    }
    if (gone) {
        drop_proxy(gone->proxy, gone->node_listener);
    }
    if (id == self->metadata_id_ && self->metadata_ != nullptr) {
        // The session manager that kept it went; its successor announces a new one.
        drop_proxy(self->metadata_, self->metadata_listener_);
        self->metadata_id_ = SPA_ID_INVALID;
    }
    if (gone_client) {
        drop_proxy(gone_client->proxy, gone_client->listener);
    }
    self->notify(std::move(changes));
}

// An info event from a bound client proxy. It refines the bundle and, for pipewire-pulse clients,
// the pid, then rebuilds processes. Processes are keyed by pid, so this can move the client into
// another process or merge it with one.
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
    // An info with neither leaves the client as on_global recorded it and triggers no rebuild.
    if (bundle.empty() && pid <= 0) {
        return;
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        if (!bundle.empty()) {
            client->bundle = bundle;
        }
        // Other clients keep the registry's pid (the security pid, else the application's), since
        // pid stays 0 for them here.
        if (pid > 0) {
            client->pid = pid;
        }
        self->rebuild_processes_locked(changes);
        self->update_routes_locked();
    }
    self->notify(std::move(changes));
}

// Fills in what the registry global lacked. The description is set only while still empty, and the
// bus whenever one is given. The rate is set only as a first value, since on_node_param owns later
// changes. The channel count is what channels_locked uses while the node has no ports.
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
        // For example, an audio.rate of 44100 on a node whose Format already set 48000 leaves
        // 48000.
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

// Reads the audio format and rate from a param. A running Format overwrites the rate and tells
// each device built on this node that its nominal rate changed. An EnumFormat only fills values
// still unknown, so the first enumerated rate sticks.
void PwHost::on_node_param(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                           const spa_pod* param) {
    auto* node = static_cast<Node*>(data);
    PwHost* self = node->host;
    if (param == nullptr || !spa_pod_is_object(param)) {
        return;
    }
    // A zero from either is treated as absent by every branch below.
    const std::uint32_t format = pod_value(param, SPA_FORMAT_AUDIO_format);
    const std::uint32_t rate = pod_value(param, SPA_FORMAT_AUDIO_rate);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        if (id == SPA_PARAM_Format) {
            if (rate != 0 && rate != node->rate) {
                node->rate = rate;
                // No rebuild is needed, because rate_locked reads node->rate directly; only the
                // listeners must hear of it.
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

// Handles the bound default metadata. Properties on other subjects record per-stream targets;
// those on the core track the default source and sink names. A null key means all of the subject's
// properties were cleared. It always returns 0.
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
                // A null type is stored as an empty string, and a later write for the same subject
                // and key replaces the earlier one.
                self->targets_[subject][key] = {type != nullptr ? type : "", value};
            }
        }
        return 0;
    }
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        // Both defaults go at once and both are announced, whether or not either had been set.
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
    // The next map is built from scratch, keyed by node name. Ids and per-device settings (rate
    // override, buffer size, running) are then carried over from the old map by UID, so rebuilding
    // never loses them while the UID persists.
    std::map<std::string, Device> next;
    for (const auto& [id, node] : nodes_) {
        // Nodes without a name, and any node route_node picks out, never become devices.
        if (!listable_class(node->media_class) || node->name.empty() || route_node(node->name)) {
            continue;
        }
        // Every listable class other than Audio/Sink counts as the input side. So a source and a
        // sink with one name merge into one device holding both nodes.
        const bool input = node->media_class != "Audio/Sink";
        std::string uid = node->name;
        std::string name = node->description.empty() ? node->name : node->description;
        // The virtual microphone's source node and a node already named with its UID fold into one
        // device under the fixed name.
        if (uid == kVirtualMicSourceNode || uid == kVirtualMicUID) {
            uid = kVirtualMicUID;
            name = kVirtualMicName;
        }
        Device& device = next[uid];
        device.uid = uid;
        // The input side's name wins. A sink names the device only while no input node has done
        // so; for example, sink "X Out" then source "X In" with one UID gives "X In", in either
        // order.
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
            // A device whose input or output node was swapped keeps its id, but listeners hear
            // that its stream configuration changed.
            if (old->second.input_node != device.input_node ||
                old->second.output_node != device.output_node) {
                changes.push_back({device.id, hal::global(hal::kStreamConfiguration)});
            }
        } else {
            // Device ids draw from the same next_object_ counter as process ids.
            device.id = next_object_++;
            list_changed = true;
        }
    }
    // Each UID that vanished tells its listeners the device is no longer alive.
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
    // New devices follow all surviving ones, in UID order. For example, old order [5, 3] with 3
    // gone and new device 7 gives [5, 7].
    for (const auto& [uid, device] : next) {
        if (std::find(order.begin(), order.end(), device.id) == order.end()) {
            order.push_back(device.id);
        }
    }
    devices_ = std::move(next);
    device_order_ = std::move(order);
    // Any change to the list also announces both defaults, so listeners re-read which device each
    // names.
    if (list_changed) {
        changes.push_back({hal::kSystemObject, hal::global(hal::kDevices)});
        changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultInputDevice)});
        changes.push_back({hal::kSystemObject, hal::global(hal::kDefaultOutputDevice)});
    }
}

// Processes from the clients; the devices each reads from the links into its nodes, and the
// devices it plays into from the links out of its output streams.
void PwHost::rebuild_processes_locked(std::vector<std::pair<ObjectID, PropertyAddress>>& changes) {
    // Clients are grouped by pid, and clients without a positive pid are left out. The first
    // non-empty bundle, in client-id order, names the process.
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
        // A pid seen before keeps its process id; 0 marks a new one, assigned in the next loop.
        process.id = old != processes_.end() ? old->second.id : 0;
    }
    // A size change flags the list. Equal sizes with one pid swapped for another are caught when
    // the new pid gets an id.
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
    // Maps a node to the process of its owning client. An unknown node, an unknown client, or a
    // client whose pid made no process yields null.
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
        // A link from a device's input node into a process's node means that process reads the
        // device.
        if (const Process* reader = process_of(link.input_node)) {
            for (const auto& [uid, device] : devices_) {
                if (device.input_node == link.output_node) {
                    inputs[reader->id].insert(device.id);
                }
            }
        }
        const Node* writer_node = node_locked(link.output_node);
        // Only links out of a playback stream count. The writer counts as playing once any such
        // link exists, even one ending at a node that is no device.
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
    // A process that read the virtual microphone before and no longer does, including one that is
    // gone, changes its reader count.
    for (const auto& [process, devices] : process_inputs_) {
        auto now = inputs.find(process);
        if (devices.count(virtual_mic) != 0 &&
            (now == inputs.end() || now->second.count(virtual_mic) == 0)) {
            readers_changed = true;
        }
    }
    for (const auto& [pid, process] : next) {
        // operator[] inserts empty sets for processes without links, so the comparison is between
        // sets. Those empty entries are then stored in process_inputs_.
        const auto& reads = inputs[process.id];
        const auto& read_before = process_inputs_[process.id];
        if (reads != read_before) {
            changes.push_back({process.id, hal::global(hal::kProcessIsRunningInput)});
            changes.push_back(
                {process.id, {hal::kProcessDevices, hal::kScopeInput, hal::kElementMain}});
            // Gaining the virtual microphone counts here; losing it was also caught by the loop
            // above.
            readers_changed =
                readers_changed || reads.count(virtual_mic) != read_before.count(virtual_mic);
        }
        // A process that starts playing into a non-device changes only the playing set, and still
        // reports its output as changed.
        if (outputs[process.id] != process_outputs_[process.id] ||
            playing.count(process.id) != process_playing_.count(process.id)) {
            changes.push_back({process.id, hal::global(hal::kProcessIsRunningOutput)});
            changes.push_back(
                {process.id, {hal::kProcessDevices, hal::kScopeOutput, hal::kElementMain}});
        }
    }
    // virtual_mic stays 0 when no virtual microphone device exists, and then nothing is announced.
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

// A linear scan, since devices_ is keyed by UID, not by object id.
PwHost::Device* PwHost::device_locked(ObjectID id) {
    for (auto& [uid, device] : devices_) {
        if (device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

// Counts the node's ports in the direction the device uses. An input device's channels are its
// node's output ports, and an output device's are its input ports. For example, a source with FL
// and FR output ports has 2. With no ports mirrored, the node's audio.channels is used, or 0 for
// an unknown node.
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

// Order of choice: a rate set on the device, then the input node's negotiated and enumerated rate,
// then the output node's, then 48000 when none is known.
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

// Only appends to the queue and wakes the listener thread, so loop callbacks never run listeners
// themselves. Changes keep their order within one call.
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

// Delivers changes one at a time, in queue order, without holding queue_mu_, so a listener whose
// work calls notify does not block on it. Once stopping_ is set, changes still queued are dropped.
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
        listeners_.deliver(change.first, change.second);
    }
}

// All four listener calls go straight to listeners_; delivery happens only on the listener thread.
Status PwHost::add_property_listener(ObjectID object, const PropertyAddress& address,
                                     hal::PropertyListenerProc proc, void* client_data) {
    return listeners_.add(object, address, proc, client_data);
}

Status PwHost::remove_property_listener(ObjectID object, const PropertyAddress& address,
                                        hal::PropertyListenerProc proc, void* client_data) {
    return listeners_.remove(object, address, proc, client_data);
}

Status PwHost::add_property_listener_block(ObjectID object, const PropertyAddress& address,
                                           const hal::ListenerBlock& block) {
    return listeners_.add(object, address, block);
}

Status PwHost::remove_property_listener_block(ObjectID object, const PropertyAddress& address,
                                              const hal::ListenerBlock& block) {
    return listeners_.remove(object, address, block);
}

// Without wait_for_daemon, connect fails when no daemon answers or it refuses the connection, and
// this returns null with the error set.
std::shared_ptr<hal::Host> connect_host(std::string* error) {
    auto host = std::make_shared<PwHost>();
    if (!host->connect(error)) {
        return nullptr;
    }
    return host;
}

// Null only when the loop, context or its thread cannot be set up. Otherwise the host may start
// unavailable and keep reconnecting.
std::shared_ptr<hal::Host> make_host(std::string* error) {
    auto host = std::make_shared<PwHost>();
    if (!host->connect(error, true)) {
        return nullptr;
    }
    return host;
}

// dynamic_cast makes any other host, and null, count as not PipeWire.
bool is_pipewire_host(const hal::Host* host) {
    return dynamic_cast<const PwHost*>(host) != nullptr;
}

// Any other host, or null, reports 0 lost cycles.
std::uint64_t lost_capture_cycles(const hal::Host* host) {
    const auto* pw = dynamic_cast<const PwHost*>(host);
    return pw != nullptr ? pw->lost_capture_cycles() : 0;
}

std::uint64_t missed_playback_cycles(const hal::Host* host) {
    const auto* pw = dynamic_cast<const PwHost*>(host);
    return pw != nullptr ? pw->missed_playback_cycles() : 0;
}

}  // namespace quorvane::pipewire
