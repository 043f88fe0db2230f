#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioMonitoring.h"
#include "EngineCalls.h"

namespace quorvane::hal {
struct AudioBufferList;
class Sleeper;
}  // namespace quorvane::hal

// What Test Mode's render callback holds: the engine's Test Mode reader and a fixed buffer for
// one read. The last reference ends the engine's subscription.
struct MonitorRenderState {
    static constexpr std::uint32_t kMaxFrames = 65536;
    static constexpr float kGain = 0.2f;

    MonitorRenderState(EngineCalls& engine, Reader* reader);
    ~MonitorRenderState();
    MonitorRenderState(const MonitorRenderState&) = delete;
    MonitorRenderState& operator=(const MonitorRenderState&) = delete;

    EngineCalls& calls;
    Reader* const reader;
    std::vector<float> samples;  // kMaxFrames, zero-filled
};

// Fills one render request: silence, then, for 1 to 65,536 frames, one engine read scaled by
// 0.2 into every channel of every buffer that has room for it. Real-time safe.
void renderTestMode(MonitorRenderState& state, std::uint32_t frames,
                    quorvane::hal::AudioBufferList* buffers);

// One measurement of the default output.
struct MonitorOutputSnapshot {
    std::uint32_t device = 0;
    std::string uid;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    bool operator==(const MonitorOutputSnapshot&) const = default;
};

// Test Mode playback: the processed microphone, read from the engine's Test Mode ring, played
// on the default physical output. The output is screened (aggregate, virtual and loopback-style
// devices are refused), measured before and after the engine's capture wakes, given time to
// settle, checked once playing, and retried at most twice within 2.5 s of the start, polls
// included. Used on the Test Mode queue only; waits and the deadline follow the platform's clock.
class AudioMonitor final : public AudioMonitoring {
  public:
    static constexpr const char* kDiagnosticsFileName = "quorvane-monitor-diagnostics.json";
    static constexpr std::size_t kDiagnosticsKept = 24;

    struct Diagnostics {
        // Asked at every event; null: "--diagnostics" is on the command line.
        std::function<bool()> enabled;
        QString directory;  // empty: the default diagnostics folder
    };

    explicit AudioMonitor(EngineCalls& engine, Diagnostics diagnostics = {});
    ~AudioMonitor() override;  // stops first

    std::optional<std::string> start(const std::shared_ptr<MonitorStartRequest>& request,
                                     const OpenReader& openReader) override;
    void poll() override;
    void stop() override;
    std::optional<std::string> error() const override { return error_; }

    // The device playback is meant to use (0 when none) and whether it plays there now.
    std::uint32_t outputDevice() const { return outputDevice_; }
    bool playing() const;

  private:
    struct Graph;
    struct Startup {
        MonitorOutputSnapshot prepared;
        double deadline = 0;
        int retries = 0;
    };
    enum class Outcome { healthy, retry, fail };
    struct Judgement {
        Outcome outcome;
        const char* reason;
    };

    bool cancelled() const;
    void shortWait();
    double uptime() const;
    MonitorOutputSnapshot probeOutput() const;
    void settleAndStart(const MonitorOutputSnapshot& expected);
    void openPlayback(const MonitorOutputSnapshot& snapshot);
    void tearDownPlayback();
    std::uint32_t unitDevice() const;
    Judgement judge(const MonitorOutputSnapshot& now, bool running);
    void record(const char* stage, const MonitorOutputSnapshot* measurement = nullptr,
                const std::string* reason = nullptr);

    EngineCalls& calls_;
    Diagnostics diagnosticsSettings_;
    std::unique_ptr<Graph> playback_;
    std::shared_ptr<MonitorRenderState> renderState_;
    std::uint32_t outputDevice_ = 0;
    std::optional<std::string> error_;
    std::shared_ptr<MonitorStartRequest> request_;
    std::optional<Startup> startup_;
    std::vector<std::string> diagnostics_;             // serialised events, newest last
    std::unique_ptr<quorvane::hal::Sleeper> sleeper_;  // during a start or a poll
};
