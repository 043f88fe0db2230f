// Named threads with a stack size: the system's 15-byte copy of the name, the full name kept,
// the stack honoured, failures described.
#include "sys/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>

namespace {

using quorvane::sys::Thread;
using quorvane::sys::utf8_prefix;

struct Seen {
    std::string system_name;
    std::size_t stack_bytes = 0;
};

// What the new thread sees of itself.
Seen look_at_self() {
    Seen seen;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.system_name = name;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &seen.stack_bytes);
        pthread_attr_destroy(&attributes);
    }
    return seen;
}

TEST(Thread, SystemNameIsCutAtACharacterBoundaryAndTheFullNameKept) {
    const struct {
        const char* name;
        const char* system_name;
    } cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"quorvane-inference-worker", "quorvane-infere"},
        // A four-byte character across byte 15 is left out whole, not split.
        {"worker-thread-\xF0\x9F\x8E\xA4-voice", "worker-thread-"},
        {"worker-thre\xF0\x9F\x8E\xA4-voice", "worker-thre\xF0\x9F\x8E\xA4"},  // ends at 15
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // two-byte characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto spawned = Thread::spawn(c.name, 0, [&] { seen = look_at_self(); });
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        EXPECT_TRUE(spawned->joinable());
        EXPECT_EQ(spawned->name(), c.name);
        spawned->join();
        EXPECT_FALSE(spawned->joinable());
        EXPECT_EQ(seen.system_name, c.system_name);
        EXPECT_EQ(utf8_prefix(c.name, 15), c.system_name);
    }
}

TEST(Thread, StackSizeIsHonoured) {
    // Both above and below the system's default (8 MiB), so that a size left at the default
    // shows; the system may hand out a larger reused stack but never a smaller one.
    for (std::size_t requested : {std::size_t{2} << 20, std::size_t{24} << 20}) {
        SCOPED_TRACE(requested);
        Seen seen;
        auto spawned = Thread::spawn("stack", requested, [&] { seen = look_at_self(); });
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        spawned->join();
        EXPECT_GE(seen.stack_bytes + 4096, requested);
    }
}

TEST(Thread, FailureIsDescribedAndTheBodyNeverRuns) {
    std::atomic<bool> ran{false};
    auto spawned = Thread::spawn("tiny", 1, [&] { ran = true; });  // below the system's minimum
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(), "Invalid argument");
    EXPECT_FALSE(ran.load());
}

TEST(Thread, MovesAndJoinsOnDestruction) {
    std::atomic<int> ran{0};
    Thread held;
    EXPECT_FALSE(held.joinable());
    {
        auto spawned = Thread::spawn("first", 0, [&] { ++ran; });
        ASSERT_TRUE(spawned.ok());
        held = std::move(spawned.value());
        EXPECT_FALSE(spawned->joinable());
    }
    EXPECT_TRUE(held.joinable());
    EXPECT_EQ(held.name(), "first");
    {
        auto second = Thread::spawn("second", 0, [&] { ++ran; });
        ASSERT_TRUE(second.ok());
        held = std::move(second.value());  // joins the first thread
        EXPECT_EQ(held.name(), "second");
        Thread dropped = std::move(held);
    }  // joins the second thread
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
