#pragma once

// The worker's diagnostics, written only with "--diagnostics": a log of what the worker did with
// the engine (the audio diagnostics file, the newest 96 events) and a running picture of the
// engine's statistics (the microphone statistics file). Both are rewritten whole after every
// change. Used on the worker's control queue only; with diagnostics off every call returns at
// once and nothing is written.

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "AudioTypes.h"

class AudioDiagnostics {
  public:
    static constexpr const char* kAudioFileName = "quorvane-audio-diagnostics.json";
    static constexpr const char* kStatisticsFileName = "open-tavik-microphone-stats.json";
    static constexpr std::size_t kEventsKept = 96;

    // What the worker is doing when a record is made.
    struct WorkerState {
        bool enginePresent = false;
        bool demandListenerInstalled = false;
        std::size_t processDemandListeners = 0;
    };

    AudioDiagnostics(bool enabled, QString directory, std::function<WorkerState()> state);

    bool enabled() const { return enabled_; }

    void recordRunStart();
    void recordEvent(const std::string& name, nlohmann::json details = nlohmann::json::object());
    void recordLifecycle(const std::string& event, const std::string& state,
                         const std::optional<std::string>& error);
    // `statistics`: the engine's statistics text as it was read (none without an engine).
    void recordPoll(const AudioSnapshot& snapshot, const std::optional<std::string>& statistics);
    void recordRecovery(const std::string& reason, int attempt, int delaySeconds);
    // The summary of the options of a start or an update.
    void setOptions(const EngineOptions& options);

    // The first `characters` user-perceived characters of `text`.
    static std::string cut(const std::string& text, int characters);

  private:
    nlohmann::json header() const;
    void writeStatistics(nlohmann::json body);
    void write(const nlohmann::json& object, const char* name) const;

    const bool enabled_;
    const QString directory_;
    const std::function<WorkerState()> state_;
    const std::string runID_;
    std::int64_t sequence_ = 0;
    std::deque<nlohmann::json> events_;
    nlohmann::json options_ = nlohmann::json::object();
    std::string lifecycleState_ = "unavailable";
    std::optional<std::string> lifecycleError_;
    std::optional<std::string> lastError_;
    std::optional<std::string> fingerprint_;
};
