/*
 * Serves the audio clock on Qt's event loop. Uptime comes from the monotonic clock, repeating
 * ticks from QTimers owned by the clock, and one-shot waits from a timerfd watched by a
 * QSocketNotifier, or from a Qt single shot when no descriptor can be made. Each wait is filed in
 * pending_ under its handle, and finish retires it on every path.
 */
#include "AudioClock.h"

#include <sys/timerfd.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <ctime>

double SystemAudioClock::uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SystemAudioClock::repeat(double seconds, std::function<void()> tick) {
    auto* timer = new QTimer(this);
    timer->setInterval(static_cast<int>(std::lround(seconds * 1000)));
    connect(timer, &QTimer::timeout, this, std::move(tick));
    timer->start();
}

SystemAudioClock::~SystemAudioClock() {
    while (!pending_.empty()) {
        finish(pending_.begin()->first);
    }
}

AudioClock::Handle SystemAudioClock::after(double seconds, std::function<void()> fire) {
    // Pre-incremented, so the first handle is 1 and 0 is never handed out.
    const Handle handle = ++next_;
    int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        // Second choice when the boot-time clock is refused.
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    if (fd < 0) {
        // No timer descriptor at all: fall back to Qt's timer.
        QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), this,
                           [this, handle, fire = std::move(fire)] {
                               // Fires only while still pending, so a cancel, which erases the
                               // entry, suppresses the timeout.
                               if (pending_.erase(handle) != 0) {
                                   fire();
                               }
                           });
        pending_[handle] = Wait{};
        return handle;
    }
    // A zero expiry would disarm the timer: the shortest wait is one nanosecond.
    const auto total = std::max<long long>(std::llround(seconds * 1e9), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(total / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(total % 1000000000);
    timerfd_settime(fd, 0, &spec, nullptr);
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, handle, fire = std::move(fire)] {
        // Retiring first disables the notifier, so the unread descriptor cannot fire twice.
        finish(handle);
        fire();
    });
    pending_[handle] = Wait{fd, notifier};
    return handle;
}

void SystemAudioClock::cancel(Handle handle) {
    finish(handle);
}

void SystemAudioClock::finish(Handle handle) {
    const auto it = pending_.find(handle);
    if (it == pending_.end()) {
        return;
    }
    if (it->second.notifier != nullptr) {
        it->second.notifier->setEnabled(false);
        it->second.notifier->deleteLater();
        ::close(it->second.fd);
    }
    pending_.erase(it);
}
