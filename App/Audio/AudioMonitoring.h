#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioTypes.h"
#include "quorvane_engine.h"

// What the worker needs of the Test Mode player. Used on the Test Mode queue only.
class AudioMonitoring {
  public:
    // Returns a new Test Mode reader of the running engine, or null; the reader then belongs to
    // the player, which ends it with tv_monitor_disable.
    using OpenReader = std::function<Reader*()>;

    virtual ~AudioMonitoring() = default;

    // Starts playback; the error text when it cannot. `request` may be cancelled at any moment
    // from the control queue.
    virtual std::optional<std::string> start(const std::shared_ptr<MonitorStartRequest>& request,
                                             const OpenReader& openReader) = 0;
    // Checks a playing player again; a failure shows in error().
    virtual void poll() = 0;
    virtual void stop() = 0;
    virtual std::optional<std::string> error() const = 0;
};
