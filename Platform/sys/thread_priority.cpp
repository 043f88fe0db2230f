#include "sys/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "sys/system_bus.h"

namespace quorvane::sys {

namespace {

constexpr const char* kRealtimeKitInterface = "org.freedesktop.RealtimeKit1";
// What RealtimeKit answers when asked nothing else: its documented defaults.
constexpr int kDefaultMaxRealtimePriority = 20;
constexpr int kDefaultMinNiceLevel = -15;
constexpr std::int64_t kDefaultRealtimeUsecMax = 200'000;

std::uint64_t current_tid() {
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

std::string error_text(int code) {
    return std::system_category().message(code);
}

void note(std::string& refusals, const std::string& what) {
    if (!refusals.empty()) {
        refusals += "; ";
    }
    refusals += what;
}

// The priority below a ceiling that the audio server's threads also meet; 0 when there is no
// room below it.
int below_ceiling(int wanted, int ceiling) {
    return std::max(std::min(wanted, ceiling - 1), 0);
}

bool set_realtime(int priority, std::string& refusals) {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
        return true;
    }
    note(refusals, "real-time " + std::to_string(priority) + ": " + error_text(errno));
    return false;
}

bool set_nice(int level, std::string& refusals) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(current_tid()), level) == 0) {
        return true;
    }
    note(refusals, "nice " + std::to_string(level) + ": " + error_text(errno));
    return false;
}

// RealtimeKit on the bus: its limits first, then the request for this thread (the variant with
// the process id first, which also serves processes in their own pid namespace).
class RealtimeKit {
  public:
    RealtimeKit(const PriorityRequest& request, std::string& refusals) : refusals_(refusals) {
        session_ =
            BusSession::open(request.bus_address, BusSession::Clock::now() + request.timeout);
        if (!session_) {
            note(refusals_, "RealtimeKit: no system bus");
        }
    }

    bool make_realtime(int wanted, int* granted) {
        if (!session_) {
            return false;
        }
        std::int32_t max_priority = kDefaultMaxRealtimePriority;
        std::int64_t usec_max = kDefaultRealtimeUsecMax;
        (void)property("MaxRealtimePriority", 'i', &max_priority);
        (void)property("RTTimeUSecMax", 'x', &usec_max);
        const int priority = below_ceiling(wanted, max_priority);
        if (priority < 1) {
            note(refusals_,
                 "RealtimeKit: no real-time priority below " + std::to_string(max_priority));
            return false;
        }
        // The service grants real-time only to a process whose run-away real-time threads the
        // kernel would stop: RLIMIT_RTTIME at most its RTTimeUSecMax. A process that already has
        // such a limit is asked as it is; otherwise the limit is lowered only for an answer that
        // depends on it, and put back when the service refuses anyway. (A lowered hard limit is
        // for good unless the process may raise it again, and the processes it starts inherit
        // it.)
        const auto u = static_cast<std::uint32_t>(priority);
        rlimit before{};
        const bool unbounded =
            getrlimit(RLIMIT_RTTIME, &before) == 0 && usec_max > 0 &&
            (before.rlim_max == RLIM_INFINITY || before.rlim_max > static_cast<rlim_t>(usec_max));
        std::string first_refusal;
        if (unbounded) {
            if (ask("MakeThreadRealtimeWithPID", "MakeThreadRealtime", 'u', &u, &first_refusal)) {
                *granted = priority;
                return true;
            }
            if (last_error_name_.empty()) {  // no answer: nothing a limit would change
                note(refusals_, first_refusal);
                return false;
            }
            rlimit lowered = before;
            lowered.rlim_cur = lowered.rlim_max = static_cast<rlim_t>(usec_max);
            if (setrlimit(RLIMIT_RTTIME, &lowered) != 0) {
                note(refusals_, first_refusal + "; RLIMIT_RTTIME " + std::to_string(usec_max) +
                                    " us: " + error_text(errno));
                return false;
            }
        }
        if (!ask("MakeThreadRealtimeWithPID", "MakeThreadRealtime", 'u', &u)) {
            if (unbounded) {
                (void)setrlimit(RLIMIT_RTTIME, &before);
            }
            return false;
        }
        *granted = priority;
        return true;
    }

    bool make_high_priority(int wanted, int* granted) {
        if (!session_) {
            return false;
        }
        std::int32_t min_nice = kDefaultMinNiceLevel;
        (void)property("MinNiceLevel", 'i', &min_nice);
        const std::int32_t level = std::max(wanted, static_cast<int>(min_nice));
        if (!ask("MakeThreadHighPriorityWithPID", "MakeThreadHighPriority", 'i', &level)) {
            return false;
        }
        *granted = level;
        return true;
    }

  private:
    bool property(const char* name, char type, void* out) {
        return session_->property(kRealtimeKitService, kRealtimeKitPath, kRealtimeKitInterface,
                                  name, type, out);
    }

    // A refusal goes to `refusal` when given, else to the grant's refusals.
    bool ask(const char* with_pid, const char* without_pid, char type, const void* value,
             std::string* refusal = nullptr) {
        const std::uint64_t pid = static_cast<std::uint64_t>(getpid());
        const std::uint64_t tid = current_tid();
        auto reply =
            session_->call(kRealtimeKitService, kRealtimeKitPath, kRealtimeKitInterface, with_pid,
                           [&](sd_bus_message* m) {
                               int r = sd_bus_message_append_basic(m, 't', &pid);
                               r = r < 0 ? r : sd_bus_message_append_basic(m, 't', &tid);
                               return r < 0 ? r : sd_bus_message_append_basic(m, type, value);
                           });
        if (!reply && reply.error_name == "org.freedesktop.DBus.Error.UnknownMethod") {
            reply =
                session_->call(kRealtimeKitService, kRealtimeKitPath, kRealtimeKitInterface,
                               without_pid, [&](sd_bus_message* m) {
                                   const int r = sd_bus_message_append_basic(m, 't', &tid);
                                   return r < 0 ? r : sd_bus_message_append_basic(m, type, value);
                               });
        }
        last_error_name_ = reply ? std::string() : reply.error_name;
        if (!reply) {
            const std::string text =
                std::string("RealtimeKit ") + without_pid + ": " +
                (reply.error_name.empty() ? std::string("no answer")
                                          : reply.error_name + " " + reply.error_text);
            if (refusal != nullptr) {
                *refusal = text;
            } else {
                note(refusals_, text);
            }
            return false;
        }
        return true;
    }

    std::unique_ptr<BusSession> session_;
    std::string& refusals_;
    std::string last_error_name_;  // of the last refused request; empty for no answer
};

}  // namespace

std::string describe(const PriorityGrant& grant) {
    std::string text;
    switch (grant.kind) {
        case PriorityGrant::Kind::realtime:
            text = "real-time priority " + std::to_string(grant.level) + " (SCHED_FIFO)";
            break;
        case PriorityGrant::Kind::nice:
            text = "nice " + std::to_string(grant.level);
            break;
        case PriorityGrant::Kind::unchanged:
            text = "normal priority";
            break;
    }
    if (grant.through_realtime_kit) {
        text += " through RealtimeKit";
    }
    if (!grant.refusals.empty()) {
        text += " (" + grant.refusals + ")";
    }
    return text;
}

std::optional<std::uint64_t> realtime_run_limit_ns() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur) * 1000u;
}

PriorityGrant raise_current_thread(const PriorityRequest& request) {
    PriorityGrant grant;
    if (request.direct) {
        rlimit limit{};
        // Without a limit (or with none set, where only a privileged process gets anywhere) the
        // kernel's own ceiling holds.
        int ceiling = sched_get_priority_max(SCHED_FIFO) + 1;
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur > 0) {
            ceiling = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
        }
        const int priority = below_ceiling(request.realtime_priority, ceiling);
        if (priority >= 1 && set_realtime(priority, grant.refusals)) {
            grant.kind = PriorityGrant::Kind::realtime;
            grant.level = priority;
            return grant;
        }
    }
    RealtimeKit kit(request, grant.refusals);
    int level = 0;
    if (kit.make_realtime(request.realtime_priority, &level)) {
        grant.kind = PriorityGrant::Kind::realtime;
        grant.level = level;
        grant.through_realtime_kit = true;
        return grant;
    }
    if (request.direct && set_nice(request.nice_level, grant.refusals)) {
        grant.kind = PriorityGrant::Kind::nice;
        grant.level = request.nice_level;
        return grant;
    }
    if (kit.make_high_priority(request.nice_level, &level)) {
        grant.kind = PriorityGrant::Kind::nice;
        grant.level = level;
        grant.through_realtime_kit = true;
        return grant;
    }
    if (request.direct) {
        // What RLIMIT_NICE lets us take ourselves: 20 - its value.
        rlimit limit{};
        if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const int lowest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
            errno = 0;
            const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(current_tid()));
            if (errno == 0 && lowest < now && lowest > request.nice_level &&
                set_nice(lowest, grant.refusals)) {
                grant.kind = PriorityGrant::Kind::nice;
                grant.level = lowest;
            }
        }
    }
    return grant;
}

}  // namespace quorvane::sys
