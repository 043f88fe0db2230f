#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "AudioControlling.h"
#include "AudioMonitoring.h"
#include "EngineCalls.h"

// The application's only bridge to the engine. It owns the engine handle and makes every engine
// call on one serial control queue, a thread of its own running a Qt event loop; results come back
// to the main thread as queued calls. Test Mode playback runs on a second serial queue. Created
// and used on the main thread.
class AudioWorker final : public QObject, public AudioControlling {
    Q_OBJECT

  public:
    static constexpr const char* kControlQueueLabel = "audio.opentavik.microphone.control";
    static constexpr const char* kMonitorQueueLabel = "audio.opentavik.monitor.playback";

    // What the worker does besides the engine calls.
    struct Settings {
        // Listen for readers of the virtual microphone while an engine runs (demand listeners).
        bool observeDemand = false;
        // Write the diagnostics files, into `diagnosticsDirectory` (empty: the private
        // diagnostics folder of the user's runtime directory).
        bool diagnosticsEnabled = false;
        QString diagnosticsDirectory;

        // As the application runs it: demand listeners on, diagnostics as "--diagnostics" says,
        // in the default diagnostics folder.
        static Settings forApplication(bool diagnostics) {
            Settings settings;
            settings.observeDemand = true;
            settings.diagnosticsEnabled = diagnostics;
            return settings;
        }
    };

    // `engine` (kept, not owned) defaults to the engine library; `monitor` (owned) defaults to
    // the Test Mode player on the physical output.
    explicit AudioWorker(EngineCalls& engine = engineLibrary(),
                         std::unique_ptr<AudioMonitoring> monitor = nullptr,
                         QObject* parent = nullptr);
    // As the application makes it: with demand listeners and, on request, diagnostics.
    explicit AudioWorker(const Settings& settings, EngineCalls& engine = engineLibrary(),
                         std::unique_ptr<AudioMonitoring> monitor = nullptr,
                         QObject* parent = nullptr);
    // Ends both queues after their queued work. A handle still held is stopped then, so the
    // engine's threads never outlive the worker.
    ~AudioWorker() override;

    void start(const EngineOptions& options, std::function<void(Result)> done) override;
    void update(const EngineOptions& options, std::function<void(Result)> done) override;
    void stop(std::function<void()> done) override;
    void stopSynchronously() override;
    void poll(std::function<void(AudioSnapshot)> done) override;
    void levels(std::function<void(AudioLevels)> done) override;
    void recordRecovery(const QString& reason, int attempt, int delaySeconds) override;
    void setDemandHandler(std::function<void()> handler) override;

    // The queues' threads (tests check where calls run).
    QThread* controlThread() { return &thread_; }
    QThread* monitorThread() { return &monitorThread_; }

  private:
    // Everything below runs on the control queue only.
    Result startEngineOnQueue(const EngineOptions& options);
    Result updateEngine(const EngineOptions& options);
    void stopEngine();
    AudioSnapshot pollEngine();
    AudioLevels readLevels();
    void testModeOn();
    void testModeOff();
    void monitorStarted(const std::shared_ptr<MonitorStartRequest>& request,
                        std::optional<std::string> error);
    void checkMonitor();
    Reader* openReader(const std::shared_ptr<MonitorStartRequest>& request);
    bool isCurrent(const std::shared_ptr<MonitorStartRequest>& request) const;
    void notifyDemand();
    // Demand listeners: any change they report only makes the model poll.
    void installDemandListeners();
    void removeDemandListeners();
    void refreshProcessListeners();
    bool demandListenerInstalled() const;
    std::size_t processDemandListeners() const;
    // Copies an engine string and releases it; null reads as the empty text.
    std::string take(char* text);

    template <typename Work>
    void onQueue(Work work);
    template <typename Work>
    void onMonitorQueue(Work work);
    template <typename Done, typename... Args>
    void complete(Done done, Args... args);

    EngineCalls& calls_;
    QThread thread_;
    QObject* queue_ = nullptr;  // lives on thread_; target of the queued work
    QThread monitorThread_;
    QObject* monitorQueue_ = nullptr;
    std::unique_ptr<AudioMonitoring> monitor_;  // used on the Test Mode queue only

    Engine* engine_ = nullptr;
    std::shared_ptr<MonitorStartRequest> monitorRequest_;
    bool monitorPollPending_ = false;
    bool testModeRequested_ = false;
    std::optional<std::string> monitorStartError_;
    std::function<void()> demandHandler_;

    const Settings settings_;
    // The demand listeners installed and the control queue they run on (control queue only).
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;
    std::unique_ptr<class AudioDiagnostics> diagnostics_;  // control queue only
};
