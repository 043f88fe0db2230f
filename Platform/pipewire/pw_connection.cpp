// The PipeWire host's connection to the daemon: connecting, and connecting again by itself when
// the daemon exits and comes back (users restart PipeWire to mend their sound, and package
// updates restart it). While the daemon is away the model is empty, every device's listeners
// have heard that it is gone, and available() is false; a timer on the host's loop tries again
// with a growing back-off until a daemon answers, whose objects then fill the model afresh. A
// host made while no daemon runs at all starts in that state (make_host()).
//
// The host counts as available once the daemon answered a round trip, not when the socket
// accepted us: something that accepts connections and drops them never makes the host
// available, and never makes the listeners hear of a device list that did not change. The
// back-off only starts again from the beginning after a connection that stayed up a while.
//
// A watch timer on the same loop ends a running proc whose capture stream stopped getting cycles
// (a source the daemon paused or that stopped delivering), or one of whose streams nothing links
// any more (a session manager that restarted: the links were its own, and a new one leaves
// existing streams alone): the stream layer hears it as a lost device, so the engine fails
// instead of showing "processing" over silence, and the application's recovery starts it anew.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <pthread.h>

#include "pipewire/pw_host.h"
#include "pipewire/pw_host_internal.h"

namespace quorvane::pipewire {

namespace {

// The back-off between attempts to reach a daemon again: the first try comes at once, then the
// wait doubles up to its ceiling. It starts from the beginning again only after a connection
// that was answered and stayed up this long.
constexpr std::uint32_t kFirstBackoffMs = 100;
constexpr std::uint32_t kMaxBackoffMs = 2000;
constexpr std::uint64_t kSteadyConnectionNs = 5'000'000'000;
// How often running streams are checked, and how long a capture stream may go without a cycle,
// or any stream without a link, before its proc is ended (the engine's own stall limit).
constexpr std::uint32_t kWatchIntervalMs = 250;
constexpr std::uint64_t kStalledCaptureNs = 5'000'000'000;
constexpr std::uint64_t kUnlinkedNs = 5'000'000'000;

void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

timespec after_ms(std::uint32_t ms) {
    timespec t{};
    t.tv_sec = ms / 1000;
    t.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
    if (t.tv_sec == 0 && t.tv_nsec == 0) {
        t.tv_nsec = 1;  // a zero value would disarm the timer
    }
    return t;
}

}  // namespace

bool PwHost::connect(std::string* error, bool wait_for_daemon) {
    init_pipewire_once();
    loop_ = pw_thread_loop_new("quorvane-pw", nullptr);
    if (loop_ == nullptr) {
        if (error)
            *error = "cannot create the PipeWire thread loop";
        return false;
    }
    // PipeWire's own real-time client configuration: its real-time module gives our streams'
    // data threads the priority every PipeWire client's data threads have (through RealtimeKit
    // on a desktop). Without that configuration file the plain client one serves.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_ == nullptr) {
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    }
    if (context_ == nullptr) {
        if (error)
            *error = "cannot create a PipeWire context";
        return false;
    }
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    reconnect_timer_ = pw_loop_add_timer(loop, &PwHost::on_reconnect_timer, this);
    watch_timer_ = pw_loop_add_timer(loop, &PwHost::on_watch_timer, this);
    if (pw_thread_loop_start(loop_) < 0) {
        if (error)
            *error = "cannot start the PipeWire thread loop";
        return false;
    }
    pw_thread_loop_lock(loop_);
    const bool opened = open_connection_locked();
    if (!opened && wait_for_daemon) {
        schedule_reconnect_locked(false);
    }
    if ((opened || wait_for_daemon) && watch_timer_ != nullptr) {
        timespec interval = after_ms(kWatchIntervalMs);
        pw_loop_update_timer(loop, watch_timer_, &interval, &interval, false);
    }
    pw_thread_loop_unlock(loop_);
    if (!opened && !wait_for_daemon) {
        if (error)
            *error = "no PipeWire daemon answers";
        return false;
    }

    listener_thread_ = std::thread([this] { listener_thread_main(); });
    if (!opened) {
        return true;  // the reconnect timer keeps trying
    }

    // Two round trips: the globals, then the parameters of the nodes they announced.
    sync();
    sync();
    pw_thread_loop_lock(loop_);
    const bool failed = core_failed_;
    pw_thread_loop_unlock(loop_);
    if (failed && !wait_for_daemon) {
        if (error)
            *error = "the PipeWire daemon refused the connection";
        return false;
    }
    return true;
}

bool PwHost::open_connection_locked() {
    core_ =
        pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "Quorvane", nullptr), 0);
    if (core_ == nullptr) {
        return false;
    }
    core_failed_ = false;
    sync_seq_ = 0;
    done_seq_ = -1;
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
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PwHost::on_global;
        e.global_remove = &PwHost::on_global_remove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
    // The daemon's first answer (on_core_done) makes the host available.
    sync_seq_ = pw_core_sync(core_, PW_ID_CORE, sync_seq_);
    return true;
}

void PwHost::drop_mirrored(std::map<std::uint32_t, std::unique_ptr<Node>>& nodes,
                           std::map<std::uint32_t, std::unique_ptr<Client>>& clients) {
    for (auto& [id, node] : nodes) {
        drop_proxy(node->proxy, node->node_listener);
    }
    nodes.clear();
    for (auto& [id, client] : clients) {
        drop_proxy(client->proxy, client->listener);
    }
    clients.clear();
}

void PwHost::drop_connection_locked() {
    drop_proxy(metadata_, metadata_listener_);
    metadata_id_ = SPA_ID_INVALID;
    drop_proxy(registry_, registry_listener_);
    if (core_ != nullptr) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
}

// Lets go of everything of the connection (loop lock held). The model empties, so every device
// and process is gone for the listeners; running procs lose their streams and are ended.
void PwHost::close_connection_locked() {
    connected_.store(false, std::memory_order_release);
    const bool was_answered = std::exchange(answered_, false);
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    std::map<std::uint32_t, std::unique_ptr<Node>> gone;
    std::map<std::uint32_t, std::unique_ptr<Client>> gone_clients;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, proc] : procs_) {
            if (proc->route) {
                proc->route->moved.clear();  // the daemon that held their targets is gone
            }
            const bool had_streams = proc->sides[0] || proc->sides[1];
            stop_streams(*proc);
            if (had_streams && proc->active.load(std::memory_order_acquire)) {
                end_proc_locked(*proc, changes);
            }
        }
        gone.swap(nodes_);
        gone_clients.swap(clients_);
        ports_.clear();
        links_.clear();
        targets_.clear();
        default_source_.clear();
        default_sink_.clear();
        rebuild_devices_locked(changes);
        rebuild_processes_locked(changes);
    }
    drop_mirrored(gone, gone_clients);
    drop_connection_locked();
    // Listeners hear of the audio system going away (the application's "Audio system
    // unavailable") once per connection that had been answered, besides the devices it took.
    if (was_answered) {
        changes.push_back({hal::kSystemObject, hal::global(hal::kDevices)});
    }
    notify(std::move(changes));
}

void PwHost::end_proc_locked(Proc& proc,
                             std::vector<std::pair<ObjectID, PropertyAddress>>& changes) {
    if (!proc.ended.exchange(true, std::memory_order_acq_rel)) {
        changes.push_back({proc.device, hal::global(hal::kDeviceIsAlive)});
    }
}

void PwHost::schedule_reconnect_locked(bool at_once) {
    if (reconnect_timer_ == nullptr || closing_) {
        return;
    }
    const std::uint32_t wait = at_once ? 0 : backoff_ms_;
    backoff_ms_ = std::min(kMaxBackoffMs, backoff_ms_ == 0 ? kFirstBackoffMs : backoff_ms_ * 2);
    timespec value = after_ms(wait);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), reconnect_timer_, &value, nullptr, false);
}

void PwHost::on_reconnect_timer(void* data, std::uint64_t) {
    auto* self = static_cast<PwHost*>(data);
    if (self->closing_) {
        return;
    }
    if (self->core_ != nullptr && self->core_failed_) {
        self->close_connection_locked();
    }
    if (self->core_ == nullptr && !self->open_connection_locked()) {
        self->schedule_reconnect_locked(false);
    }
}

void PwHost::on_watch_timer(void* data, std::uint64_t) {
    auto* self = static_cast<PwHost*>(data);
    const std::uint64_t now = hal::real_time_now();
    std::vector<std::pair<ObjectID, PropertyAddress>> changes;
    {
        std::lock_guard lock(self->mu_);
        for (auto& [id, proc] : self->procs_) {
            if (proc->route || !proc->active.load(std::memory_order_acquire) ||
                proc->ended.load(std::memory_order_acquire)) {
                continue;
            }
            bool stalled = false;
            for (auto& side : proc->sides) {
                if (!side) {
                    continue;
                }
                const std::uint32_t node = pw_stream_get_node_id(side->stream);
                const bool linked =
                    node != SPA_ID_INVALID &&
                    std::any_of(self->links_.begin(), self->links_.end(), [&](const auto& link) {
                        return link.second.output_node == node || link.second.input_node == node;
                    });
                if (linked) {
                    side->unlinked_since_ns = 0;
                } else if (side->unlinked_since_ns == 0) {
                    side->unlinked_since_ns = now;
                } else if (now - side->unlinked_since_ns >= kUnlinkedNs) {
                    stalled = true;
                }
                if (!side->input) {
                    continue;  // an output into a passive sink rests while nobody reads it
                }
                const std::uint64_t cycles = side->cycles.load(std::memory_order_acquire);
                if (cycles != side->watched_cycles || side->watched_since_ns == 0) {
                    side->watched_cycles = cycles;
                    side->watched_since_ns = now;
                } else if (now - side->watched_since_ns >= kStalledCaptureNs) {
                    stalled = true;
                }
            }
            if (stalled) {
                self->end_proc_locked(*proc, changes);
            }
        }
    }
    self->notify(std::move(changes));
}

PwHost::~PwHost() {
    if (loop_ != nullptr) {
        pw_thread_loop_lock(loop_);
        closing_ = true;
        for (auto& [id, proc] : procs_) {
            proc->active.store(false);
            stop_streams(*proc);
        }
        // Stopping a route queues the writes that give the moved streams their targets back:
        // let them reach the daemon before the connection goes.
        if (core_ != nullptr && !core_failed_) {
            pw_thread_loop_unlock(loop_);
            sync();
            pw_thread_loop_lock(loop_);
        }
        pw_loop* loop = pw_thread_loop_get_loop(loop_);
        for (spa_source* timer : {reconnect_timer_, watch_timer_}) {
            if (timer != nullptr) {
                pw_loop_destroy_source(loop, timer);
            }
        }
        reconnect_timer_ = watch_timer_ = nullptr;
        drop_mirrored(nodes_, clients_);
        drop_connection_locked();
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
    if (core_ == nullptr || core_failed_) {
        pw_thread_loop_unlock(loop_);
        return;
    }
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
        if (!self->answered_ && !self->core_failed_) {
            // The daemon answered: the host is available from now on, the objects it announced
            // before this answer are in the model, and the listeners hear it.
            self->answered_ = true;
            self->answered_at_ns_ = hal::real_time_now();
            self->connected_.store(true, std::memory_order_release);
            self->notify({{hal::kSystemObject, hal::global(hal::kDevices)}});
        }
        pw_thread_loop_signal(self->loop_, false);
    }
}

void PwHost::on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PwHost*>(data);
    if (id != PW_ID_CORE || res != -EPIPE) {
        return;
    }
    // The daemon went away. The connection is let go of from the timer (never from inside one of
    // its own events). After a connection that was answered and stayed up a while a new one is
    // tried at once, then with the back-off from its start; after one that was dropped early
    // (a daemon that accepts and closes, or dies as it starts) the back-off goes on growing.
    const bool steady = self->answered_ && !self->core_failed_ &&
                        hal::real_time_now() - self->answered_at_ns_ >= kSteadyConnectionNs;
    self->core_failed_ = true;
    self->connected_.store(false, std::memory_order_release);
    pw_thread_loop_signal(self->loop_, false);
    if (steady) {
        self->backoff_ms_ = 0;
    }
    self->schedule_reconnect_locked(steady);
}

}  // namespace quorvane::pipewire
