#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "AudioTypes.h"

// The eight operations through which the audio model drives the engine. Each returns at once
// after queueing its work on the control queue, so the work runs in call order; every completion
// runs exactly once, later, on the main thread. stopSynchronously is the one that waits.
class AudioControlling {
  public:
    // An error text, or nothing for success.
    using Result = std::optional<QString>;

    virtual ~AudioControlling() = default;

    virtual void start(const EngineOptions& options, std::function<void(Result)> done) = 0;
    virtual void update(const EngineOptions& options, std::function<void(Result)> done) = 0;
    virtual void stop(std::function<void()> done) = 0;
    virtual void stopSynchronously() = 0;
    virtual void poll(std::function<void(AudioSnapshot)> done) = 0;
    virtual void levels(std::function<void(AudioLevels)> done) = 0;
    virtual void recordRecovery(const QString& reason, int attempt, int delaySeconds) = 0;
    virtual void setDemandHandler(std::function<void()> handler) = 0;
};
