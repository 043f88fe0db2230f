/*
 * Connects to the PipeWire daemon on a private thread loop, binds the first profiler global its
 * registry announces and keeps, per driver, the latest xrun count carried by each profile report.
 * The constructor loads the profiler module, connects, and adds the registry listener under the
 * loop lock. on_global then binds the profiler and attaches on_profile; both callbacks run on the
 * loop thread. on_profile writes the map and report count under mu, which total() and reports()
 * read from caller threads, while ok() reads the profiler pointer under the loop lock instead. The
 * destructor tears this down in reverse order.
 */
#include "xrun_counter.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <cstring>

namespace quorvane::pipewire {

struct XrunCounter::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* profiler = nullptr;
    spa_hook registry_listener{};
    spa_hook profiler_listener{};
    mutable std::mutex mu;
    // Keyed by the driver block's id, or -1 when a report has no driver block; each report
    // overwrites the entry rather than adding to it.
    std::map<std::int32_t, std::uint32_t> xruns;  // by driver id
    // Counts profiler objects rather than whole pods, so one pod holding two profiler objects adds
    // 2.
    std::uint64_t reports = 0;

    // One report: objects of profiler properties; the info's last field is the xrun count of
    // the driver named by the driver block that follows it.
    static void on_profile(void* data, const spa_pod* pod) {
        auto* self = static_cast<Impl*>(data);
        if (pod == nullptr || !spa_pod_is_struct(pod)) {
            return;
        }
        const void* body = SPA_POD_BODY_CONST(pod);
        const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
        // spa_pod_is_inside stops the walk at the end of the struct's body; non-profiler children
        // are skipped below.
        for (auto* object = static_cast<const spa_pod*>(body);
             spa_pod_is_inside(body, size, object);
             object = static_cast<const spa_pod*>(spa_pod_next(object))) {
            if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) {
                continue;
            }
            // -1 marks a missing info block; such an object still counts as a report but stores no
            // xrun count.
            std::int32_t xrun_count = -1;
            std::int32_t driver = -1;
            const spa_pod_prop* p = nullptr;
            SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(object), p) {
                spa_pod_parser parser;
                if (p->key == SPA_PROFILER_info) {
                    std::int64_t counter = 0;
                    float fast = 0, medium = 0, slow = 0;
                    spa_pod_parser_pod(&parser, &p->value);
                    // The info struct is read by position: the counter and three load floats come
                    // before the xrun int and are discarded.
                    spa_pod_parser_get_struct(&parser, SPA_POD_Long(&counter), SPA_POD_Float(&fast),
                                              SPA_POD_Float(&medium), SPA_POD_Float(&slow),
                                              SPA_POD_Int(&xrun_count));
                } else if (p->key == SPA_PROFILER_driverBlock) {
                    spa_pod_parser_pod(&parser, &p->value);
                    spa_pod_parser_get_struct(&parser, SPA_POD_Int(&driver));
                }
            }
            // mu is needed because this runs on the loop thread while total() and reports() run on
            // callers' threads.
            std::lock_guard lock(self->mu);
            ++self->reports;
            if (xrun_count >= 0) {
                // The daemon sends a running count, so the latest one replaces the old: reports of
                // 3, then 5 for driver 7 leave 5, not 8.
                self->xruns[driver] = static_cast<std::uint32_t>(xrun_count);
            }
        }
    }

    static void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                          std::uint32_t, const spa_dict*) {
        auto* self = static_cast<Impl*>(data);
        // Only the first profiler global is bound; once profiler is set, later announcements
        // return here.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0 || self->profiler != nullptr) {
            return;
        }
        self->profiler = static_cast<pw_proxy*>(pw_registry_bind(
            self->registry, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
        if (self->profiler != nullptr) {
            // A function-local static, built once and shared by every instance; the data pointer
            // passed to the listener tells the instances apart.
            static const pw_profiler_events events = [] {
                pw_profiler_events e{};
                e.version = PW_VERSION_PROFILER_EVENTS;
                e.profile = &Impl::on_profile;
                return e;
            }();
            pw_proxy_add_object_listener(self->profiler, &self->profiler_listener, &events, self);
        }
    }
};

// Every early return leaves the later handles null, and ok() and the destructor test for exactly
// that.
XrunCounter::XrunCounter() : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    Impl& i = *impl_;
    i.loop = pw_thread_loop_new("quorvane-xruns", nullptr);
    if (i.loop == nullptr) {
        return;
    }
    i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
    if (i.context == nullptr || pw_thread_loop_start(i.loop) < 0) {
        return;
    }
    // The profiler's protocol comes with its module (as for pw-profiler).
    pw_context_load_module(i.context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    // The loop thread is already running, so connecting and adding the listener happen under its
    // lock to keep registry events from being dispatched midway.
    pw_thread_loop_lock(i.loop);
    i.core = pw_context_connect(i.context, nullptr, 0);
    if (i.core != nullptr) {
        i.registry = pw_core_get_registry(i.core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Impl::on_global;
            return e;
        }();
        // The Impl sits behind a unique_ptr, so its address, passed here as the callback data,
        // stays fixed for the counter's lifetime.
        pw_registry_add_listener(i.registry, &i.registry_listener, &events, &i);
    }
    pw_thread_loop_unlock(i.loop);
}

XrunCounter::~XrunCounter() {
    Impl& i = *impl_;
    if (i.loop == nullptr) {
        return;
    }
    // Hooks are removed under the loop lock, so no callback can run against a proxy while it is
    // destroyed.
    pw_thread_loop_lock(i.loop);
    if (i.profiler != nullptr) {
        spa_hook_remove(&i.profiler_listener);
        pw_proxy_destroy(i.profiler);
    }
    if (i.registry != nullptr) {
        spa_hook_remove(&i.registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(i.registry));
    }
    if (i.core != nullptr) {
        pw_core_disconnect(i.core);
    }
    pw_thread_loop_unlock(i.loop);
    // The loop is unlocked before it is stopped, and the context is destroyed only after its
    // thread has stopped.
    pw_thread_loop_stop(i.loop);
    if (i.context != nullptr) {
        pw_context_destroy(i.context);
    }
    pw_thread_loop_destroy(i.loop);
}

bool XrunCounter::ok() const {
    if (impl_->loop == nullptr) {
        return false;
    }
    // profiler is written by on_global on the loop thread without mu, so it is read under the loop
    // lock.
    pw_thread_loop_lock(impl_->loop);
    const bool bound = impl_->profiler != nullptr;
    pw_thread_loop_unlock(impl_->loop);
    return bound;
}

// Adds the latest count of each driver into 64 bits; with no reports yet the map is empty and the
// sum is 0.
std::uint64_t XrunCounter::total() const {
    std::lock_guard lock(impl_->mu);
    std::uint64_t sum = 0;
    for (const auto& [driver, count] : impl_->xruns) {
        sum += count;
    }
    return sum;
}

std::uint64_t XrunCounter::reports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->reports;
}

}  // namespace quorvane::pipewire
