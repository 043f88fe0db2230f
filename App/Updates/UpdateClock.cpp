/*
 * Gives the update code its real clock: wall-clock seconds taken from Qt's millisecond time, and
 * single-shot QTimer timers. systemUpdateClock hands the same instance to every caller.
 */
#include "UpdateClock.h"

#include <QDateTime>
#include <QTimer>

namespace quorvane::updates {
namespace {

class QtUpdateTimer final : public UpdateTimer {
  public:
    QtUpdateTimer(std::chrono::milliseconds delay, std::function<void()> fn) : fn_(std::move(fn)) {
        timer_.setSingleShot(true);
        // Coarse timing keeps to about 5% of the delay, which is enough for these waits.
        timer_.setTimerType(Qt::CoarseTimer);
        // The callback may destroy this handle: it runs from a copy and touches nothing after.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto fn = fn_;
            fn();
        });
        timer_.start(delay);
    }

  private:
    std::function<void()> fn_;
    QTimer timer_;
};

class SystemUpdateClock final : public UpdateClock {
  public:
    double now() const override {
        // Example: 5500 ms becomes 5.5 s.
        return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    }
    std::unique_ptr<UpdateTimer> startTimer(std::chrono::milliseconds delay,
                                            std::function<void()> fn) override {
        // The returned handle owns the QTimer, so dropping it stops a callback that has not fired
        // yet.
        return std::make_unique<QtUpdateTimer>(delay, std::move(fn));
    }
};

}  // namespace

std::shared_ptr<UpdateClock> systemUpdateClock() {
    static const auto clock = std::make_shared<SystemUpdateClock>();
    return clock;
}

}  // namespace quorvane::updates
