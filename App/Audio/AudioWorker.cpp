#include "AudioWorker.h"

#include <QMetaObject>

AudioWorker::AudioWorker(EngineCalls& engine, std::unique_ptr<AudioMonitoring> monitor,
                         QObject* parent)
    : QObject(parent),
      calls_(engine),
      monitor_(monitor ? std::move(monitor) : std::make_unique<ReaderOnlyMonitor>(engine)) {
    thread_.setObjectName(QString::fromLatin1(kControlQueueLabel));
    queue_ = new QObject;
    queue_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, queue_, &QObject::deleteLater);
    monitorThread_.setObjectName(QString::fromLatin1(kMonitorQueueLabel));
    monitorQueue_ = new QObject;
    monitorQueue_->moveToThread(&monitorThread_);
    connect(&monitorThread_, &QThread::finished, monitorQueue_, &QObject::deleteLater);
    thread_.start();
    monitorThread_.start();
}

AudioWorker::~AudioWorker() {
    QMetaObject::invokeMethod(
        queue_,
        [this] {
            if (engine_ != nullptr) {
                stopEngine();
            }
        },
        Qt::BlockingQueuedConnection);
    // The Test Mode queue may still wait for the control queue (opening a reader): drain it
    // while the control queue runs, then end the control queue, then the Test Mode queue.
    QMetaObject::invokeMethod(
        monitorQueue_, [] {}, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        queue_, [] {}, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    QMetaObject::invokeMethod(
        monitorQueue_, [this] { monitor_->stop(); }, Qt::BlockingQueuedConnection);
    monitorThread_.quit();
    monitorThread_.wait();
}

template <typename Work>
void AudioWorker::onQueue(Work work) {
    QMetaObject::invokeMethod(queue_, std::move(work), Qt::QueuedConnection);
}

template <typename Work>
void AudioWorker::onMonitorQueue(Work work) {
    QMetaObject::invokeMethod(monitorQueue_, std::move(work), Qt::QueuedConnection);
}

// Hands a result to the main thread once every effect of the work is in place.
template <typename Done, typename... Args>
void AudioWorker::complete(Done done, Args... args) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done), ... args = std::move(args)]() mutable { done(args...); },
        Qt::QueuedConnection);
}

void AudioWorker::start(const EngineOptions& options, std::function<void(Result)> done) {
    onQueue([this, options, done = std::move(done)]() mutable {
        complete(std::move(done), startEngineOnQueue(options));
    });
}

void AudioWorker::update(const EngineOptions& options, std::function<void(Result)> done) {
    onQueue([this, options, done = std::move(done)]() mutable {
        complete(std::move(done), updateEngine(options));
    });
}

void AudioWorker::stop(std::function<void()> done) {
    onQueue([this, done = std::move(done)]() mutable {
        stopEngine();
        complete(std::move(done));
    });
}

void AudioWorker::stopSynchronously() {
    QMetaObject::invokeMethod(
        queue_, [this] { stopEngine(); }, Qt::BlockingQueuedConnection);
    // The player's stop that switching Test Mode off queued has run when this returns.
    QMetaObject::invokeMethod(
        monitorQueue_, [] {}, Qt::BlockingQueuedConnection);
}

void AudioWorker::poll(std::function<void(AudioSnapshot)> done) {
    onQueue([this, done = std::move(done)]() mutable { complete(std::move(done), pollEngine()); });
}

void AudioWorker::levels(std::function<void(AudioLevels)> done) {
    onQueue([this, done = std::move(done)]() mutable { complete(std::move(done), readLevels()); });
}

void AudioWorker::recordRecovery(const QString&, int, int) {
    // Only the diagnostics files record recoveries; without them nothing is queued.
}

void AudioWorker::setDemandHandler(std::function<void()> handler) {
    onQueue(
        [this, handler = std::move(handler)]() mutable { demandHandler_ = std::move(handler); });
}

std::string AudioWorker::take(char* text) {
    if (text == nullptr) {
        return {};
    }
    std::string copy(text);
    calls_.stringFree(text);
    return copy;
}

AudioControlling::Result AudioWorker::startEngineOnQueue(const EngineOptions& options) {
    // A start always stops the previous engine first, even when the new one then fails.
    stopEngine();

    const std::string json = encodeEngineOptions(options);
    char* errorText = nullptr;
    engine_ = calls_.startEx(json.c_str(), &errorText);
    std::optional<std::string> error;
    if (errorText != nullptr) {
        error = take(errorText);
    }
    if (engine_ != nullptr) {
        if (options.test_mode) {
            testModeOn();
        } else {
            testModeOff();
        }
        if (error) {
            return QString::fromStdString(*error);
        }
        return std::nullopt;
    }
    return error ? QString::fromStdString(*error)
                 : QStringLiteral("Could not start the microphone.");
}

AudioControlling::Result AudioWorker::updateEngine(const EngineOptions& options) {
    if (!options.test_mode) {
        testModeOff();  // before anything reaches the engine
    }
    if (engine_ == nullptr) {
        return std::nullopt;  // takes effect at the next start, which builds its options afresh
    }
    const std::string json = encodeEngineOptions(options);
    char* errorText = nullptr;
    const bool applied = (calls_.configureEx(engine_, json.c_str(), &errorText) & 1) != 0;
    std::optional<std::string> error;
    if (errorText != nullptr) {
        error = take(errorText);
    }
    if (applied) {
        if (options.test_mode) {
            testModeOn();
        } else {
            testModeOff();
        }
    }
    if (applied && !error) {
        return std::nullopt;
    }
    return error ? QString::fromStdString(*error)
                 : QStringLiteral("Could not update microphone processing.");
}

void AudioWorker::stopEngine() {
    testModeOff();
    if (engine_ != nullptr) {
        calls_.stop(engine_);
    }
    engine_ = nullptr;
}

AudioSnapshot AudioWorker::pollEngine() {
    AudioSnapshot snapshot;
    snapshot.microphones =
        decodeAudioDevices(take(calls_.devices())).value_or(std::vector<AudioDevice>{});
    snapshot.virtualAvailable = calls_.virtualAvailable();
    if (engine_ != nullptr) {
        checkMonitor();
        if (testModeRequested_) {
            snapshot.monitorError = monitorStartError_;
        }
        snapshot.stats = decodeAudioStats(take(calls_.stats(engine_)));
    }
    return snapshot;
}

AudioLevels AudioWorker::readLevels() {
    AudioLevels levels;
    if (engine_ != nullptr) {
        levels.active = calls_.meterLevels(engine_, &levels.input, &levels.output);
    }
    return levels;
}

void AudioWorker::testModeOn() {
    if (testModeRequested_ || engine_ == nullptr) {
        return;  // a request without an engine is not remembered
    }
    auto request = std::make_shared<MonitorStartRequest>();
    monitorRequest_ = request;
    testModeRequested_ = true;
    monitorStartError_.reset();
    onMonitorQueue([this, request] {
        auto error = monitor_->start(request, [this, request] { return openReader(request); });
        onQueue([this, request, error = std::move(error)] { monitorStarted(request, error); });
    });
}

// Runs on the Test Mode queue while the player starts: the reader comes from the control queue,
// and only for the start that is still the current one.
Reader* AudioWorker::openReader(const std::shared_ptr<MonitorStartRequest>& request) {
    Reader* reader = nullptr;
    QMetaObject::invokeMethod(
        queue_,
        [this, &request, &reader] {
            if (isCurrent(request) && engine_ != nullptr) {
                reader = calls_.monitorEnable(engine_);
            }
        },
        Qt::BlockingQueuedConnection);
    return reader;
}

bool AudioWorker::isCurrent(const std::shared_ptr<MonitorStartRequest>& request) const {
    return request == monitorRequest_ && !request->isCancelled();
}

void AudioWorker::monitorStarted(const std::shared_ptr<MonitorStartRequest>& request,
                                 std::optional<std::string> error) {
    if (!isCurrent(request)) {
        return;  // Test Mode was switched off or started again meanwhile
    }
    monitorStartError_ = std::move(error);
    notifyDemand();  // the model polls at once and sees the outcome
}

void AudioWorker::checkMonitor() {
    if (!testModeRequested_ || monitorPollPending_ || !monitorRequest_) {
        return;
    }
    monitorPollPending_ = true;
    auto request = monitorRequest_;
    onMonitorQueue([this, request] {
        if (!request->isCancelled()) {
            monitor_->poll();
        }
        auto error = monitor_->error();
        onQueue([this, request, error = std::move(error)] {
            monitorPollPending_ = false;
            if (!isCurrent(request) || !error || error == monitorStartError_) {
                return;
            }
            monitorStartError_ = error;  // reported by the next poll
        });
    });
}

void AudioWorker::testModeOff() {
    if (monitorRequest_) {
        monitorRequest_->cancel();
    }
    monitorRequest_.reset();
    if (engine_ != nullptr) {
        calls_.monitorCancel(engine_);
    }
    testModeRequested_ = false;
    monitorStartError_.reset();
    onMonitorQueue([this] { monitor_->stop(); });
}

void AudioWorker::notifyDemand() {
    if (demandHandler_) {
        QMetaObject::invokeMethod(this, demandHandler_, Qt::QueuedConnection);
    }
}
