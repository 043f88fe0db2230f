#pragma once

#include "AudioClock.h"

// Virtual time that never moves: timers and waits stay where the picture shows them.
class StillClock final : public AudioClock {
  public:
    double uptime() override { return 0; }
    void repeat(double, std::function<void()>) override {}
    Handle after(double, std::function<void()>) override { return ++next_; }
    void cancel(Handle) override {}

  private:
    Handle next_ = 0;
};
