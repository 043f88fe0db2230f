// The scheduling the inference worker asks for: the kernel where the process may, RealtimeKit
// on the bus otherwise (a fake service on a private bus records what it was asked and grants or
// refuses), the nice level as the fallback, and the text that goes to the log.
#include "sys/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"

namespace {

using namespace std::chrono_literals;
using quorvane::sys::PriorityGrant;
using quorvane::sys::PriorityRequest;
using quorvane::sys::raise_current_thread;

// RealtimeKit's object: its three limits and the four requests, each recorded with the
// process's RLIMIT_RTTIME at the time of the call.
class FakeRealtimeKit {
  public:
    // One record per request the fake receives. pid stays 0 for the two methods without "WithPID".
    // value holds the real-time priority or the nice level, whichever the method carries.
    // rttime_max is the hard RLIMIT_RTTIME read while the request was being answered.
    struct Call {
        std::string method;
        std::uint64_t pid = 0;
        std::uint64_t tid = 0;
        std::int64_t value = 0;
        rlim_t rttime_max = 0;
    };
    // With the defaults, the ceiling is priority 20, the floor is nice -15 and RTTimeUSecMax is
    // 200'000 µs. refuse_realtime turns every real-time request into AccessDenied.
    // without_pid_methods answers both WithPID methods with UnknownMethod.
    struct Limits {
        std::int32_t max_priority = 20;
        std::int32_t min_nice = -15;
        std::int64_t rttime_usec_max = 200'000;
        bool refuse_realtime = false;
        bool without_pid_methods = false;  // an older service
    };
    // As the service does: real-time only for a process whose RLIMIT_RTTIME is within its
    // RTTimeUSecMax.
    static constexpr const char* kRuntimeLimitRefusal = "RLIMIT_RTTIME not set";

    // The vtable's handlers get this object as their userdata. They read limits_ and append to
    // calls_, both of which are constructed before service_.
    FakeRealtimeKit(const std::string& address, Limits limits)
        : limits_(limits),
          service_(address, quorvane::sys::kRealtimeKitService, quorvane::sys::kRealtimeKitPath,
                   "org.freedesktop.RealtimeKit1", vtable(), this) {}

    bool ready() const { return service_.ready(); }
    // Returns a copy taken under mutex_, so a test reading the log never shares the vector with a
    // handler that is appending to it.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // One handler serves all four methods, and the member name picks the argument layout.
    // "WithPID" adds a leading t pid, then comes the t tid, then a u priority for "Realtime" or an
    // i nice level otherwise. For example, MakeThreadHighPriorityWithPID reads t, t, i. A request
    // is recorded before any refusal, so tests also see the requests that were refused.
    static int answer(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeRealtimeKit*>(userdata);
        const std::string method = sd_bus_message_get_member(m);
        const bool with_pid = method.find("WithPID") != std::string::npos;
        const bool realtime = method.find("Realtime") != std::string::npos;
        // This refusal returns before anything is recorded, so an older service's log holds only
        // the calls it understands.
        if (with_pid && self->limits_.without_pid_methods) {
            return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no such method");
        }
        Call call;
        call.method = method;
        if (with_pid && sd_bus_message_read(m, "t", &call.pid) < 0) {
            return -EINVAL;
        }
        if (sd_bus_message_read(m, "t", &call.tid) < 0) {
            return -EINVAL;
        }
        if (realtime) {
            std::uint32_t priority = 0;
            sd_bus_message_read(m, "u", &priority);
            call.value = priority;
        } else {
            std::int32_t nice = 0;
            sd_bus_message_read(m, "i", &nice);
            call.value = nice;
        }
        // The fake runs in the asking process, so this reads the limit the code under test had set
        // when its request arrived.
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        call.rttime_max = limit.rlim_max;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
        }
        // This is checked before the runtime limit, so a refused process gets "not for you"
        // whatever its limit.
        if (realtime && self->limits_.refuse_realtime) {
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not for you");
        }
        // The check uses the hard limit. With RTTimeUSecMax 200'000, a hard limit of 100'000
        // passes, while 250'000 or RLIM_INFINITY gets kRuntimeLimitRefusal.
        if (realtime && (call.rttime_max == RLIM_INFINITY ||
                         call.rttime_max > static_cast<rlim_t>(self->limits_.rttime_usec_max))) {
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kRuntimeLimitRefusal);
        }
        return sd_bus_reply_method_return(m, nullptr);
    }
    // The property getters read limits_ through userdata. Their appended types match the vtable:
    // i, i and x (int64 microseconds).
    static int max_priority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                            void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "i",
                                     static_cast<FakeRealtimeKit*>(userdata)->limits_.max_priority);
    }
    static int min_nice(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "i",
                                     static_cast<FakeRealtimeKit*>(userdata)->limits_.min_nice);
    }
    static int rttime(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* userdata, sd_bus_error*) {
        return sd_bus_message_append(
            reply, "x", static_cast<FakeRealtimeKit*>(userdata)->limits_.rttime_usec_max);
    }
    // The table is static, so it outlives every service that uses it. In the signatures, t is
    // uint64, u is uint32 and i is int32. No method returns a value.
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("MakeThreadRealtime", "tu", "", &FakeRealtimeKit::answer, 0),
            SD_BUS_METHOD("MakeThreadRealtimeWithPID", "ttu", "", &FakeRealtimeKit::answer, 0),
            SD_BUS_METHOD("MakeThreadHighPriority", "ti", "", &FakeRealtimeKit::answer, 0),
            SD_BUS_METHOD("MakeThreadHighPriorityWithPID", "tti", "", &FakeRealtimeKit::answer, 0),
            SD_BUS_PROPERTY("MaxRealtimePriority", "i", &FakeRealtimeKit::max_priority, 0, 0),
            SD_BUS_PROPERTY("MinNiceLevel", "i", &FakeRealtimeKit::min_nice, 0, 0),
            SD_BUS_PROPERTY("RTTimeUSecMax", "x", &FakeRealtimeKit::rttime, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    // limits_ is fixed at construction, so the handlers read it without the lock.
    Limits limits_;
    // mutex_ guards calls_ only.
    std::mutex mutex_;
    std::vector<Call> calls_;
    quorvane::test::BusService service_;  // last: it serves until it is gone
};

// tid is the kernel id of the thread that asked, which lets a test match it against the tid the
// fake recorded.
struct Asked {
    PriorityGrant grant;
    std::uint64_t tid = 0;
};

// Asks from a thread of its own, which ends at once, so the test's threads keep their class.
Asked ask_from_new_thread(const PriorityRequest& request) {
    // The lambda writes asked by reference. join() finishes before the return, so both fields are
    // set when they are read.
    Asked asked;
    std::thread([&] {
        asked.tid = static_cast<std::uint64_t>(syscall(SYS_gettid));
        asked.grant = raise_current_thread(request);
    }).join();
    return asked;
}

// Skips when PrivateBus has no address. It saves RLIMIT_RTTIME before each test so TearDown can
// restore it.
class RealtimeKitBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (bus_.address().empty()) {
            GTEST_SKIP() << "dbus-daemon could not be started";
        }
        getrlimit(RLIMIT_RTTIME, &saved_);
    }
    // Lowering the hard limit is for good unless the process may raise it again (root may).
    void TearDown() override { setrlimit(RLIMIT_RTTIME, &saved_); }

    // The tests expect a request built this way to reach the fake service on the private bus,
    // waiting up to 5 s for an answer.
    PriorityRequest through_bus() const {
        PriorityRequest request;
        request.direct = false;
        request.bus_address = bus_.address();
        request.timeout = 5s;
        return request;
    }

    quorvane::test::PrivateBus bus_;
    rlimit saved_{};
};

TEST_F(RealtimeKitBus, RealtimeBelowTheServiceCeilingWithTheRuntimeLimitSetFirst) {
    struct Case {
        FakeRealtimeKit::Limits limits;
        int granted;
        const char* method;
    };
    // Against a ceiling of 20, the grant is 19, one below it. With ceiling 99 and a 50'000 µs
    // runtime cap, the grant is the worker's own kWorkerRealtimePriority. An older service gets
    // the plain MakeThreadRealtime request with no pid.
    const Case cases[] = {
        {{20, -15, 200'000, false, false}, 19, "MakeThreadRealtimeWithPID"},
        {{99, -15, 50'000, false, false},
         quorvane::sys::kWorkerRealtimePriority,
         "MakeThreadRealtimeWithPID"},
        {{20, -15, 200'000, false, true}, 19, "MakeThreadRealtime"},
    };
    for (const auto& c : cases) {
        // The trace reads, for example, "MakeThreadRealtimeWithPID20".
        SCOPED_TRACE(c.method + std::to_string(c.limits.max_priority));
        FakeRealtimeKit kit(bus_.address(), c.limits);
        ASSERT_TRUE(kit.ready());
        const auto asked = ask_from_new_thread(through_bus());
        EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::realtime);
        EXPECT_EQ(asked.grant.level, c.granted);
        EXPECT_TRUE(asked.grant.through_realtime_kit);
        const auto calls = kit.calls();
        ASSERT_FALSE(calls.empty());
        // The last request is the one that was granted. Earlier entries can be real-time requests
        // the service refused before the limit was lowered.
        const auto& call = calls.back();
        EXPECT_EQ(call.method, c.method);
        EXPECT_EQ(call.tid, asked.tid);
        EXPECT_EQ(call.value, c.granted);
        if (c.limits.without_pid_methods) {
            EXPECT_EQ(call.pid, 0u);
        } else {
            EXPECT_EQ(call.pid, static_cast<std::uint64_t>(getpid()));
        }
        // The limit in force when the service answered was already within RTTimeUSecMax, which is
        // what "set first" means here.
        EXPECT_LE(call.rttime_max, static_cast<rlim_t>(c.limits.rttime_usec_max));
        // The request may have lowered the limit, so each case starts again from the saved one.
        setrlimit(RLIMIT_RTTIME, &saved_);
    }
}

TEST_F(RealtimeKitBus, RefusedRealtimeFallsBackToTheNiceLevelTheServiceAllows) {
    struct Case {
        std::int32_t min_nice;
        int granted;
    };
    // The fake always refuses real-time, so a nice level is granted. A floor of -15 allows the
    // worker's kWorkerNiceLevel. A floor of -5 caps the grant at -5.
    for (const Case c : {Case{-15, quorvane::sys::kWorkerNiceLevel}, Case{-5, -5}}) {
        FakeRealtimeKit kit(bus_.address(), {20, c.min_nice, 200'000, true, false});
        ASSERT_TRUE(kit.ready());
        const auto asked = ask_from_new_thread(through_bus());
        EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::nice) << c.min_nice;
        EXPECT_EQ(asked.grant.level, c.granted);
        EXPECT_TRUE(asked.grant.through_realtime_kit);
        // "AccessDenied" is part of the D-Bus error name that SD_BUS_ERROR_ACCESS_DENIED stands
        // for.
        EXPECT_NE(asked.grant.refusals.find("AccessDenied"), std::string::npos)
            << asked.grant.refusals;
        const auto calls = kit.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, "MakeThreadHighPriorityWithPID");
        EXPECT_EQ(calls.back().tid, asked.tid);
        EXPECT_EQ(calls.back().value, c.granted);
        const auto text = quorvane::sys::describe(asked.grant);
        // rfind(prefix, 0) == 0 checks that the text starts with prefix. For the -5 case, the text
        // must begin "nice -5 through RealtimeKit (".
        EXPECT_EQ(text.rfind("nice " + std::to_string(c.granted) + " through RealtimeKit (", 0), 0u)
            << text;
    }
}

// The process's RLIMIT_RTTIME is lowered only for a real-time request whose answer depends on
// it, and put back (where the process may) when the service refuses all the same: the processes
// it starts inherit the limit. Each case in a process of its own, since a lowered hard limit is
// for good without CAP_SYS_RESOURCE.
TEST_F(RealtimeKitBus, TheRuntimeLimitIsLoweredOnlyForAGrantThatNeedsIt) {
    // This is the fake's RTTimeUSecMax in every case, in microseconds.
    constexpr rlim_t kServiceMax = 200'000;
    struct Case {
        const char* name;
        rlim_t limit_before;
        bool refuse_realtime;
        int realtime_requests;
        bool granted;
        rlim_t limit_after;
    };
    // Within the cap, one request is made and the limit is kept. Unlimited at first, the first
    // request is refused, the limit drops to 200'000 and a second request is granted. Refused
    // regardless, the limit returns to infinity after two requests. Refused while already within
    // the cap, there is no second request.
    const Case cases[] = {
        {"a process within the service's limit is asked as it is", 100'000, false, 1, true,
         100'000},
        {"an unlimited process is lowered for the second request", RLIM_INFINITY, false, 2, true,
         kServiceMax},
        {"a refusal all the same puts the limit back", RLIM_INFINITY, true, 2, false,
         RLIM_INFINITY},
        {"a refusal that no limit changes leaves it alone", 100'000, true, 1, false, 100'000},
    };
    // Only bools, ints and rlim_t, so the child can send it through the pipe as raw bytes.
    struct Report {
        bool limit_set = false;
        bool kit_ready = false;
        bool granted = false;
        bool refusals_empty = false;
        int realtime_requests = 0;
        rlim_t after_cur = 0;
        rlim_t after_max = 0;
        bool may_restore = false;  // the process could put the old limit back itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The limit changes happen only in the child, so the test process keeps its own
        // RLIMIT_RTTIME.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Report r;
            // Setting soft and hard both to RLIM_INFINITY succeeds only if the hard limit is
            // already infinite or the process holds CAP_SYS_RESOURCE.
            const rlimit before{c.limit_before, c.limit_before};
            r.limit_set = setrlimit(RLIMIT_RTTIME, &before) == 0;
            if (r.limit_set) {
                FakeRealtimeKit kit(bus_.address(), {20, -15, static_cast<std::int64_t>(kServiceMax),
                                                     c.refuse_realtime, false});
                r.kit_ready = kit.ready();
                if (r.kit_ready) {
                    // Asked, read back and put back on one thread (what a thread may do with
                    // the process's limits can differ between threads in a sandbox).
                    std::thread([&] {
                        // Reading back and trying to restore happen on the same thread that made
                        // the request.
                        const auto grant = raise_current_thread(through_bus());
                        r.granted = grant.kind == PriorityGrant::Kind::realtime;
                        r.refusals_empty = grant.refusals.empty();
                        rlimit after{};
                        getrlimit(RLIMIT_RTTIME, &after);
                        r.after_cur = after.rlim_cur;
                        r.after_max = after.rlim_max;
                        r.may_restore = setrlimit(RLIMIT_RTTIME, &before) == 0;
                    }).join();
                    for (const auto& call : kit.calls()) {
                        r.realtime_requests +=
                            call.method.find("Realtime") != std::string::npos ? 1 : 0;
                    }
                }
            }
            (void)!write(fds[1], &r, sizeof(r));
            // _exit skips atexit handlers and static destructors, so the forked copy of the test
            // runner never reports or tears down anything itself.
            _exit(0);
        }
        close(fds[1]);
        Report r;
        // A child that dies before writing gives a short read. That fails the size check once
        // waitpid has reaped the child.
        const auto got = read(fds[0], &r, sizeof(r));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof(r)));
        // The skip returns from the whole test body, so later cases are skipped too.
        if (!r.limit_set) {
            GTEST_SKIP() << "this process may not raise RLIMIT_RTTIME";
        }
        ASSERT_TRUE(r.kit_ready);
        EXPECT_EQ(r.granted, c.granted);
        EXPECT_EQ(r.realtime_requests, c.realtime_requests);
        // Put back wherever the process could do it itself (raising a hard limit needs
        // CAP_SYS_RESOURCE).
        const bool stuck = c.limit_after != kServiceMax && c.limit_before == RLIM_INFINITY &&
                           !r.may_restore;
        // Take the case "a refusal all the same puts the limit back": before is infinity and after
        // is infinity, not 200'000. If the process could not raise its hard limit back
        // (may_restore is false), the limit is expected stuck at 200'000 for both soft and hard.
        EXPECT_EQ(r.after_max, stuck ? kServiceMax : c.limit_after);
        EXPECT_EQ(r.after_cur, stuck ? kServiceMax : c.limit_after);
        if (c.granted) {
            EXPECT_TRUE(r.refusals_empty) << "a refusal that was mended is no refusal";
        }
    }
}

// The soft limit becomes 150'000 µs, or the hard limit if that is lower. The expected result is in
// nanoseconds, so 150'000 µs gives 150'000'000 ns.
TEST(ThreadPriority, TheRunLimitIsTheSoftRuntimeLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &saved), 0);
    const rlim_t soft = saved.rlim_max == RLIM_INFINITY ? 150'000
                                                        : std::min<rlim_t>(150'000, saved.rlim_max);
    const rlimit bounded{soft, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &bounded), 0);
    EXPECT_EQ(quorvane::sys::realtime_run_limit_ns(), soft * 1000u);
    // Once restored, a soft limit that was unlimited must report no run limit.
    setrlimit(RLIMIT_RTTIME, &saved);
    if (saved.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(quorvane::sys::realtime_run_limit_ns(), std::nullopt);
    }
}

TEST(ThreadPriority, WithoutABusOrAServiceTheThreadKeepsItsClassAndSaysWhy) {
    PriorityRequest request;
    request.direct = false;
    // The socket path lies in a directory that does not exist, so the bus connection cannot be
    // made.
    request.bus_address = "unix:path=/nonexistent/quorvane-test-bus";
    const auto asked = ask_from_new_thread(request);
    EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::unchanged);
    EXPECT_EQ(quorvane::sys::describe(asked.grant), "normal priority (RealtimeKit: no system bus)");
}

// The kernel's own answer where the process may set it (as root, as CI runs).
TEST(ThreadPriority, TheKernelGrantsRealtimeBelowTheAudioThreadsWhereAllowed) {
    // The policy is per thread, so it is read back inside the thread that asked. On Linux, pid 0
    // here means the calling thread.
    int policy = -1;
    sched_param param{};
    PriorityGrant grant;
    std::thread([&] {
        grant = raise_current_thread();
        policy = sched_getscheduler(0);
        sched_getparam(0, &param);
    }).join();
    // Only a grant the kernel gave directly is checked. Without that right, or when the grant came
    // through RealtimeKit, the test skips.
    if (grant.kind != PriorityGrant::Kind::realtime || grant.through_realtime_kit) {
        GTEST_SKIP() << "this process may not set real-time scheduling: "
                     << quorvane::sys::describe(grant);
    }
    // The SCHED_RESET_ON_FORK flag makes children forked from the worker thread start with normal
    // scheduling.
    EXPECT_EQ(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(param.sched_priority, grant.level);
    EXPECT_GE(grant.level, 1);
    EXPECT_LT(grant.level, quorvane::sys::kAudioDataThreadPriority);
    EXPECT_EQ(quorvane::sys::describe(grant),
              "real-time priority " + std::to_string(grant.level) + " (SCHED_FIFO)");
}

}  // namespace
