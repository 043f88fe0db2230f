#include "AudioWorker.h"

#include <QMetaObject>

AudioWorker::AudioWorker(EngineCalls& engine, QObject* parent) : QObject(parent), calls_(engine) {
    thread_.setObjectName(QString::fromLatin1(kControlQueueLabel));
    queue_ = new QObject;
    queue_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, queue_, &QObject::deleteLater);
    thread_.start();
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
    thread_.quit();
    thread_.wait();
}

template <typename Work>
void AudioWorker::onQueue(Work work) {
    QMetaObject::invokeMethod(queue_, std::move(work), Qt::QueuedConnection);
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

// Test Mode playback on the physical output is not part of this worker yet: switching it on
// takes the start token so that a later player finds the same bookkeeping.
void AudioWorker::testModeOn() {
    if (testModeRequested_ || engine_ == nullptr) {
        return;
    }
    monitorRequest_ = std::make_shared<MonitorStartRequest>();
    testModeRequested_ = true;
    monitorStartError_.reset();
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
}
