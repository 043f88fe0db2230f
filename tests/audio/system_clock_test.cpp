// The system clock's one-shot waits: a due wait runs once on the main thread, a cancelled one
// never runs.
#include <gtest/gtest.h>

#include <QThread>

#include "AudioClock.h"
#include "audio_fakes.h"

TEST(SystemAudioClockTest, ADueWaitRunsOnceAndACancelledOneNever) {
    SystemAudioClock clock;
    int fired = 0;
    int cancelled = 0;
    QThread* thread = nullptr;
    const auto keep = clock.after(0.0, [&] {
        ++fired;
        thread = QThread::currentThread();
    });
    const auto drop = clock.after(0.0, [&] { ++cancelled; });
    EXPECT_NE(keep, drop);
    clock.cancel(drop);
    ASSERT_TRUE(processUntil([&] { return fired == 1; }));
    // A later due wait shows that the queue has moved past the cancelled one.
    int later = 0;
    clock.after(0.0, [&] { ++later; });
    ASSERT_TRUE(processUntil([&] { return later == 1; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(thread, QThread::currentThread());
    clock.cancel(keep);  // already fired: nothing happens
}
