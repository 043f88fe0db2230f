// The scheduling the inference worker asks for: the kernel where the process may, RealtimeKit
// on the bus otherwise (a fake service on a private bus records what it was asked and grants or
// refuses), the nice level as the fallback, and the text that goes to the log.
#include "sys/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    struct Call {
        std::string method;
        std::uint64_t pid = 0;
        std::uint64_t tid = 0;
        std::int64_t value = 0;
        rlim_t rttime_max = 0;
    };
    struct Limits {
        std::int32_t max_priority = 20;
        std::int32_t min_nice = -15;
        std::int64_t rttime_usec_max = 200'000;
        bool refuse_realtime = false;
        bool without_pid_methods = false;  // an older service
    };

    FakeRealtimeKit(const std::string& address, Limits limits)
        : limits_(limits),
          service_(address, quorvane::sys::kRealtimeKitService, quorvane::sys::kRealtimeKitPath,
                   "org.freedesktop.RealtimeKit1", vtable(), this) {}

    bool ready() const { return service_.ready(); }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    static int answer(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeRealtimeKit*>(userdata);
        const std::string method = sd_bus_message_get_member(m);
        const bool with_pid = method.find("WithPID") != std::string::npos;
        const bool realtime = method.find("Realtime") != std::string::npos;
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
        rlimit limit{};
        getrlimit(RLIMIT_RTTIME, &limit);
        call.rttime_max = limit.rlim_max;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
        }
        if (realtime && self->limits_.refuse_realtime) {
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not for you");
        }
        return sd_bus_reply_method_return(m, nullptr);
    }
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

    Limits limits_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    quorvane::test::BusService service_;  // last: it serves until it is gone
};

struct Asked {
    PriorityGrant grant;
    std::uint64_t tid = 0;
};

// Asks from a thread of its own, which ends at once, so the test's threads keep their class.
Asked ask_from_new_thread(const PriorityRequest& request) {
    Asked asked;
    std::thread([&] {
        asked.tid = static_cast<std::uint64_t>(syscall(SYS_gettid));
        asked.grant = raise_current_thread(request);
    }).join();
    return asked;
}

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
    const Case cases[] = {
        {{20, -15, 200'000, false, false}, 19, "MakeThreadRealtimeWithPID"},
        {{99, -15, 50'000, false, false},
         quorvane::sys::kWorkerRealtimePriority,
         "MakeThreadRealtimeWithPID"},
        {{20, -15, 200'000, false, true}, 19, "MakeThreadRealtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + std::to_string(c.limits.max_priority));
        FakeRealtimeKit kit(bus_.address(), c.limits);
        ASSERT_TRUE(kit.ready());
        const auto asked = ask_from_new_thread(through_bus());
        EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::realtime);
        EXPECT_EQ(asked.grant.level, c.granted);
        EXPECT_TRUE(asked.grant.through_realtime_kit);
        const auto calls = kit.calls();
        ASSERT_FALSE(calls.empty());
        const auto& call = calls.back();
        EXPECT_EQ(call.method, c.method);
        EXPECT_EQ(call.tid, asked.tid);
        EXPECT_EQ(call.value, c.granted);
        if (c.limits.without_pid_methods) {
            EXPECT_EQ(call.pid, 0u);
        } else {
            EXPECT_EQ(call.pid, static_cast<std::uint64_t>(getpid()));
        }
        EXPECT_LE(call.rttime_max, static_cast<rlim_t>(c.limits.rttime_usec_max));
        setrlimit(RLIMIT_RTTIME, &saved_);
    }
}

TEST_F(RealtimeKitBus, RefusedRealtimeFallsBackToTheNiceLevelTheServiceAllows) {
    struct Case {
        std::int32_t min_nice;
        int granted;
    };
    for (const Case c : {Case{-15, quorvane::sys::kWorkerNiceLevel}, Case{-5, -5}}) {
        FakeRealtimeKit kit(bus_.address(), {20, c.min_nice, 200'000, true, false});
        ASSERT_TRUE(kit.ready());
        const auto asked = ask_from_new_thread(through_bus());
        EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::nice) << c.min_nice;
        EXPECT_EQ(asked.grant.level, c.granted);
        EXPECT_TRUE(asked.grant.through_realtime_kit);
        EXPECT_NE(asked.grant.refusals.find("AccessDenied"), std::string::npos)
            << asked.grant.refusals;
        const auto calls = kit.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].method, "MakeThreadHighPriorityWithPID");
        EXPECT_EQ(calls[1].tid, asked.tid);
        EXPECT_EQ(calls[1].value, c.granted);
        const auto text = quorvane::sys::describe(asked.grant);
        EXPECT_EQ(text.rfind("nice " + std::to_string(c.granted) + " through RealtimeKit (", 0), 0u)
            << text;
    }
}

TEST(ThreadPriority, WithoutABusOrAServiceTheThreadKeepsItsClassAndSaysWhy) {
    PriorityRequest request;
    request.direct = false;
    request.bus_address = "unix:path=/nonexistent/quorvane-test-bus";
    const auto asked = ask_from_new_thread(request);
    EXPECT_EQ(asked.grant.kind, PriorityGrant::Kind::unchanged);
    EXPECT_EQ(quorvane::sys::describe(asked.grant), "normal priority (RealtimeKit: no system bus)");
}

// The kernel's own answer where the process may set it (as root, as CI runs).
TEST(ThreadPriority, TheKernelGrantsRealtimeBelowTheAudioThreadsWhereAllowed) {
    int policy = -1;
    sched_param param{};
    PriorityGrant grant;
    std::thread([&] {
        grant = raise_current_thread();
        policy = sched_getscheduler(0);
        sched_getparam(0, &param);
    }).join();
    if (grant.kind != PriorityGrant::Kind::realtime || grant.through_realtime_kit) {
        GTEST_SKIP() << "this process may not set real-time scheduling: "
                     << quorvane::sys::describe(grant);
    }
    EXPECT_EQ(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(param.sched_priority, grant.level);
    EXPECT_GE(grant.level, 1);
    EXPECT_LT(grant.level, quorvane::sys::kAudioDataThreadPriority);
    EXPECT_EQ(quorvane::sys::describe(grant),
              "real-time priority " + std::to_string(grant.level) + " (SCHED_FIFO)");
}

}  // namespace
