/*
 * Runs every engine call on a dedicated control thread and Test Mode playback on a second thread.
 * Each thread is driven by a parentless QObject moved onto it and fed with queued lambdas. The
 * public methods only post work: start, update, stop, poll and levels run their private
 * counterparts on the control queue, and complete hands the result back to the worker's own
 * thread. The engine handle, the current monitor request and the listener set are read and written
 * on the control queue. The monitor thread reaches that state only through queued or blocking
 * calls onto queue_. While an engine runs, platform property listeners on the control queue turn
 * process and virtual microphone changes into demand notifications.
 */
#include "AudioWorker.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "AudioDiagnostics.h"
#include "AudioMonitor.h"
#include "VirtualMicrophone.h"
#include "hal/hal.h"

namespace hal = quorvane::hal;

namespace {

// Upper bound for the process list. A reported size above this, a size of zero, or a size that is
// not a whole number of object IDs makes refreshProcessListeners return without touching the
// listeners it already holds.
constexpr std::uint32_t kMaxProcessListBytes = 1'048'576;

// The addresses the demand listeners watch: the system object's process list, each process's
// running-input flag and input-scope device list, and the virtual microphone's status.
const hal::PropertyAddress kProcessListAddress = hal::global(hal::kProcessObjectList);
const hal::PropertyAddress kProcessRunningAddress = hal::global(hal::kProcessIsRunningInput);
const hal::PropertyAddress kProcessDevicesAddress{hal::kProcessDevices, hal::kScopeInput,
                                                  hal::kElementMain};
const hal::PropertyAddress kDemandAddress = hal::global(hal::kVirtualMicStatus);

// The control queue as the platform sees it: listener blocks registered with it run there.
class ControlDispatchQueue final : public hal::DispatchQueue {
  public:
    explicit ControlDispatchQueue(QObject* context) : context_(context) {}
    // Posts the work to the context object's thread as a queued call, so listener blocks run
    // serially on the control thread, interleaved with the worker's own queued engine work.
    void async(std::function<void()> work) override {
        QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }

  private:
    QPointer<QObject> context_;
};

// Adapts a parameterless action to the listener signature, ignoring the object, count and address
// arguments. The shared pointer is kept so that the very same block can be handed back to
// remove_property_listener_block.
hal::ListenerBlock makeBlock(std::function<void()> action) {
    return std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [action = std::move(action)](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {
            action();
        });
}

}  // namespace

// demandDevice and demandBlock are set together and reset together; a null block means no status
// listener is installed. queue is the one dispatch queue passed to every add and remove call.
struct AudioWorker::Listeners {
    std::shared_ptr<ControlDispatchQueue> queue;
    hal::ObjectID demandDevice = 0;
    hal::ListenerBlock demandBlock;
    hal::ListenerBlock processListBlock;
    // One block per process serves both of its input properties.
    std::map<hal::ObjectID, hal::ListenerBlock> processListeners;
};

// Default Settings leave demand listeners and diagnostics off.
AudioWorker::AudioWorker(EngineCalls& engine, std::unique_ptr<AudioMonitoring> monitor,
                         QObject* parent)
    : AudioWorker(Settings{}, engine, std::move(monitor), parent) {}

AudioWorker::AudioWorker(const Settings& settings, EngineCalls& engine,
                         std::unique_ptr<AudioMonitoring> monitor, QObject* parent)
    : QObject(parent),
      calls_(engine),
      monitor_(monitor
                   ? std::move(monitor)
                   : std::make_unique<AudioMonitor>(
                         engine, AudioMonitor::Diagnostics{[enabled = settings.diagnosticsEnabled] {
                                                               // The flag is captured by value, so the default
                                                               // monitor's diagnostics setting is fixed at
                                                               // construction.
                                                               return enabled;
                                                           },
                                                           settings.diagnosticsDirectory})),
      settings_(settings),
      listeners_(std::make_unique<Listeners>()),
      diagnostics_(std::make_unique<AudioDiagnostics>(
          settings.diagnosticsEnabled, settings.diagnosticsDirectory, [this] {
              // Reads engine_ and the listener set, which belong to the control queue, so the
              // diagnostics object is used from there as well.
              return AudioDiagnostics::WorkerState{engine_ != nullptr, demandListenerInstalled(),
                                                   processDemandListeners()};
          })) {
    thread_.setObjectName(QString::fromLatin1(kControlQueueLabel));
    // Created without a parent so it can be moved to thread_. Work invoked on it then runs in that
    // thread's event loop.
    queue_ = new QObject;
    queue_->moveToThread(&thread_);
    // The object is deleted on its own thread once the loop ends, which the destructor's quit
    // brings about.
    connect(&thread_, &QThread::finished, queue_, &QObject::deleteLater);
    monitorThread_.setObjectName(QString::fromLatin1(kMonitorQueueLabel));
    monitorQueue_ = new QObject;
    monitorQueue_->moveToThread(&monitorThread_);
    connect(&monitorThread_, &QThread::finished, monitorQueue_, &QObject::deleteLater);
    // Listener blocks target queue_ itself, so platform callbacks join the same serial queue as
    // engine calls and never run concurrently with them.
    listeners_->queue = std::make_shared<ControlDispatchQueue>(queue_);
    thread_.start();
    monitorThread_.start();
    if (settings_.diagnosticsEnabled) {
        // Queued rather than called directly, so that even the first diagnostics record is written
        // on the control thread.
        onQueue([this] { diagnostics_->recordRunStart(); });
    }
}

AudioWorker::~AudioWorker() {
    // Blocks until any running engine is stopped. stopEngine's testModeOff also queues a player
    // stop on the monitor queue.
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
    // Control work posted while the monitor queue was being drained, such as a monitorStarted
    // result, runs here before the loop ends.
    QMetaObject::invokeMethod(
        queue_, [] {}, Qt::BlockingQueuedConnection);
    // After wait returns, no listener block or queued lambda can still reach this object through
    // the control thread.
    thread_.quit();
    thread_.wait();
    // The player is stopped once more with the control queue gone. The monitor thread must still
    // be running for this blocking call, so it is ended only afterwards.
    QMetaObject::invokeMethod(
        monitorQueue_, [this] { monitor_->stop(); }, Qt::BlockingQueuedConnection);
    monitorThread_.quit();
    monitorThread_.wait();
}

template <typename Work>
void AudioWorker::onQueue(Work work) {
    // Returns at once. Work runs on the control thread in the order it was posted.
    QMetaObject::invokeMethod(queue_, std::move(work), Qt::QueuedConnection);
}

template <typename Work>
void AudioWorker::onMonitorQueue(Work work) {
    QMetaObject::invokeMethod(monitorQueue_, std::move(work), Qt::QueuedConnection);
}

// Hands a result to the main thread once every effect of the work is in place.
template <typename Done, typename... Args>
void AudioWorker::complete(Done done, Args... args) {
    // Targets this object, which lives on the thread that created it. The arguments are moved into
    // the lambda, and mutable lets done be called as a non-const callable.
    QMetaObject::invokeMethod(
        this, [done = std::move(done), ... args = std::move(args)]() mutable { done(args...); },
        Qt::QueuedConnection);
}

void AudioWorker::start(const EngineOptions& options, std::function<void(Result)> done) {
    // The options are copied into the lambda, so the caller's object need not outlive the call.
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
    // Blocks the caller until the engine is stopped on the control queue.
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

// Without diagnostics, nothing is queued at all.
void AudioWorker::recordRecovery(const QString& reason, int attempt, int delaySeconds) {
    if (!settings_.diagnosticsEnabled) {
        return;  // only the diagnostics files record recoveries
    }
    // The reason is converted to std::string before queuing, so the lambda carries its own text to
    // the control thread.
    onQueue([this, reason = reason.toStdString(), attempt, delaySeconds] {
        diagnostics_->recordRecovery(reason, attempt, delaySeconds);
    });
}

void AudioWorker::setDemandHandler(std::function<void()> handler) {
    // Stored on the control queue, the same thread on which notifyDemand reads it.
    onQueue(
        [this, handler = std::move(handler)]() mutable { demandHandler_ = std::move(handler); });
}

std::string AudioWorker::take(char* text) {
    if (text == nullptr) {
        return {};
    }
    // The copy is made before stringFree, since the engine's buffer is gone afterwards; the copy
    // ends at the first NUL.
    std::string copy(text);
    calls_.stringFree(text);
    return copy;
}

AudioControlling::Result AudioWorker::startEngineOnQueue(const EngineOptions& options) {
    // A start always stops the previous engine first, even when the new one then fails.
    stopEngine();
    diagnostics_->setOptions(options);
    diagnostics_->recordLifecycle("start_requested", "starting", std::nullopt);

    // The engine may hand back error text even when it returns a handle. In that case the engine
    // counts as started, but the text still reaches the caller as the result.
    const std::string json = encodeEngineOptions(options);
    char* errorText = nullptr;
    engine_ = calls_.startEx(json.c_str(), &errorText);
    std::optional<std::string> error;
    if (errorText != nullptr) {
        error = take(errorText);
    }
    // Test Mode is applied only after engine_ is set, because testModeOn does nothing without an
    // engine.
    if (engine_ != nullptr) {
        if (options.test_mode) {
            testModeOn();
        } else {
            testModeOff();
        }
        // Listeners go in last. installDemandListeners first removes any left from a previous run.
        installDemandListeners();
        diagnostics_->recordLifecycle("started", "running", error);
        if (error) {
            return QString::fromStdString(*error);
        }
        return std::nullopt;
    }
    // A failed start with no error text gets this fixed message.
    const std::string result = error ? *error : std::string("Could not start the microphone.");
    diagnostics_->recordLifecycle("start_failed", "start_failed", result);
    return QString::fromStdString(result);
}

AudioControlling::Result AudioWorker::updateEngine(const EngineOptions& options) {
    diagnostics_->setOptions(options);
    diagnostics_->recordEvent("configure_requested");
    if (!options.test_mode) {
        testModeOff();  // before anything reaches the engine
    }
    if (engine_ == nullptr) {
        diagnostics_->recordEvent("configured");
        return std::nullopt;  // takes effect at the next start, which builds its options afresh
    }
    const std::string json = encodeEngineOptions(options);
    char* errorText = nullptr;
    // Only the lowest bit of the return value is tested: 1 or 3 counts as applied, while 0 or 2
    // does not.
    const bool applied = (calls_.configureEx(engine_, json.c_str(), &errorText) & 1) != 0;
    std::optional<std::string> error;
    if (errorText != nullptr) {
        error = take(errorText);
    }
    // Test Mode follows the new options only when the engine accepted them. A rejected update
    // leaves it as it was, unless the earlier testModeOff already ended it.
    if (applied) {
        if (options.test_mode) {
            testModeOn();
        } else {
            testModeOff();
        }
    }
    // Unlike start, an update that applied but returned error text is reported as a failure.
    if (applied && !error) {
        diagnostics_->recordEvent("configured");
        return std::nullopt;
    }
    const std::string result =
        error ? *error : std::string("Could not update microphone processing.");
    diagnostics_->recordEvent("configure_failed", {{"reason", result}});
    return QString::fromStdString(result);
}

// Test Mode ends first, while engine_ is still set, so monitorCancel reaches the engine. Listeners
// are removed before the handle is stopped. With no engine running, the stop is still recorded.
void AudioWorker::stopEngine() {
    diagnostics_->recordEvent("stop_requested");
    testModeOff();
    removeDemandListeners();
    if (engine_ != nullptr) {
        calls_.stop(engine_);
    }
    engine_ = nullptr;
    diagnostics_->recordLifecycle("stopped", "stopped", std::nullopt);
}

AudioSnapshot AudioWorker::pollEngine() {
    AudioSnapshot snapshot;
    // A device list that fails to decode yields an empty microphone list.
    snapshot.microphones =
        decodeAudioDevices(take(calls_.devices())).value_or(std::vector<AudioDevice>{});
    snapshot.virtualAvailable = calls_.virtualAvailable();
    snapshot.audioSystemAvailable = calls_.audioSystemAvailable();
    std::optional<std::string> statistics;
    if (engine_ != nullptr) {
        // Only posts a monitor poll; an error it finds is reported by a later poll.
        checkMonitor();
        if (testModeRequested_) {
            snapshot.monitorError = monitorStartError_;
        }
        // The raw statistics text is kept for recordPoll alongside the decoded stats.
        statistics = take(calls_.stats(engine_));
        snapshot.stats = decodeAudioStats(*statistics);
    }
    diagnostics_->recordPoll(snapshot, statistics);
    return snapshot;
}

AudioLevels AudioWorker::readLevels() {
    AudioLevels levels;
    // With no engine, the default AudioLevels is returned.
    if (engine_ != nullptr) {
        levels.active = calls_.meterLevels(engine_, &levels.input, &levels.output);
    }
    return levels;
}

void AudioWorker::testModeOn() {
    // Repeated calls while Test Mode is on keep the current request.
    if (testModeRequested_ || engine_ == nullptr) {
        return;  // a request without an engine is not remembered
    }
    // Each start gets a fresh request object. Results from an older one fail isCurrent and are
    // dropped.
    auto request = std::make_shared<MonitorStartRequest>();
    monitorRequest_ = request;
    testModeRequested_ = true;
    monitorStartError_.reset();
    // The player starts on the monitor queue and may call openReader, which waits on the control
    // queue. The outcome is posted back to the control queue.
    onMonitorQueue([this, request] {
        auto error = monitor_->start(request, [this, request] { return openReader(request); });
        onQueue([this, request, error = std::move(error)] { monitorStarted(request, error); });
    });
}

// Runs on the Test Mode queue while the player starts: the reader comes from the control queue,
// and only for the start that is still the current one.
Reader* AudioWorker::openReader(const std::shared_ptr<MonitorStartRequest>& request) {
    Reader* reader = nullptr;
    // A blocking call, so the lambda can write the reader into the local variable before it is
    // returned.
    QMetaObject::invokeMethod(
        queue_,
        [this, &request, &reader] {
            // A start that was cancelled or replaced in the meantime gets a null reader, and no
            // reader is enabled.
            if (isCurrent(request) && engine_ != nullptr) {
                reader = calls_.monitorEnable(engine_);
            }
        },
        Qt::BlockingQueuedConnection);
    return reader;
}

bool AudioWorker::isCurrent(const std::shared_ptr<MonitorStartRequest>& request) const {
    // Identity rejects results of a replaced start. The cancel flag is what monitor-queue code can
    // check without reading monitorRequest_.
    return request == monitorRequest_ && !request->isCancelled();
}

void AudioWorker::monitorStarted(const std::shared_ptr<MonitorStartRequest>& request,
                                 std::optional<std::string> error) {
    if (!isCurrent(request)) {
        return;  // Test Mode was switched off or started again meanwhile
    }
    monitorStartError_ = std::move(error);
    if (monitorStartError_) {
        diagnostics_->recordEvent("monitor_failed", {{"reason", *monitorStartError_}});
    } else {
        diagnostics_->recordEvent("monitor_started");
    }
    notifyDemand();  // the model polls at once and sees the outcome
}

void AudioWorker::checkMonitor() {
    // monitorPollPending_ keeps at most one monitor poll in flight; it is cleared when the result
    // comes back.
    if (!testModeRequested_ || monitorPollPending_ || !monitorRequest_) {
        return;
    }
    monitorPollPending_ = true;
    auto request = monitorRequest_;
    onMonitorQueue([this, request] {
        if (!request->isCancelled()) {
            monitor_->poll();
        }
        // The error is read even for a cancelled request; the control-queue check below then
        // discards it.
        auto error = monitor_->error();
        onQueue([this, request, error = std::move(error)] {
            monitorPollPending_ = false;
            // Only a new error that differs from the current one is stored. If the same error
            // comes back twice, it is recorded once.
            if (!isCurrent(request) || !error || error == monitorStartError_) {
                return;
            }
            monitorStartError_ = error;  // reported by the next poll
            diagnostics_->recordEvent("monitor_failed", {{"reason", *error}});
        });
    });
}

void AudioWorker::testModeOff() {
    // Cancelling before the reset lets monitor-queue work holding this request see that it is
    // stale.
    if (monitorRequest_) {
        monitorRequest_->cancel();
    }
    monitorRequest_.reset();
    if (engine_ != nullptr) {
        calls_.monitorCancel(engine_);
    }
    testModeRequested_ = false;
    monitorStartError_.reset();
    // Queued on every call, even when Test Mode was not on.
    onMonitorQueue([this] { monitor_->stop(); });
}

void AudioWorker::notifyDemand() {
    if (demandHandler_) {
        // The handler is copied into a queued call on the worker's thread; nothing happens while
        // none is set.
        QMetaObject::invokeMethod(this, demandHandler_, Qt::QueuedConnection);
    }
}

// Listener blocks run on the control queue, which the destructor ends before the worker goes,
// so they may use the worker directly.
void AudioWorker::installDemandListeners() {
    // Removing first keeps repeated starts from stacking duplicate registrations.
    removeDemandListeners();
    if (!settings_.observeDemand) {
        return;
    }
    auto& l = *listeners_;
    // Any change to the process list rewatches the processes and then asks the model to poll.
    if (hal::has_property(hal::kSystemObject, kProcessListAddress)) {
        auto block = makeBlock([this] {
            refreshProcessListeners();
            notifyDemand();
        });
        if (hal::add_property_listener_block(hal::kSystemObject, kProcessListAddress, l.queue,
                                             block) == hal::kNoError) {
            l.processListBlock = block;
            refreshProcessListeners();
        }
    }
    const hal::ObjectID device = findVirtualMicrophone();
    // An ID of 0 leaves only the process listeners in place.
    if (device == 0) {
        return;
    }
    if (hal::has_property(device, kDemandAddress)) {
        auto block = makeBlock([this] { notifyDemand(); });
        if (hal::add_property_listener_block(device, kDemandAddress, l.queue, block) ==
            hal::kNoError) {
            l.demandDevice = device;
            l.demandBlock = block;
        }
    }
}

void AudioWorker::refreshProcessListeners() {
    auto& l = *listeners_;
    std::uint32_t size = 0;
    // The size is read first so the buffer can be sized before the data call.
    if (hal::get_property_data_size(hal::kSystemObject, kProcessListAddress, 0, nullptr, &size) !=
            hal::kNoError ||
        size == 0 || size > kMaxProcessListBytes || size % sizeof(hal::ObjectID) != 0) {
        return;
    }
    std::vector<hal::ObjectID> ids(size / sizeof(hal::ObjectID), 0);
    if (hal::get_property_data(hal::kSystemObject, kProcessListAddress, 0, nullptr, &size,
                               ids.data()) != hal::kNoError) {
        return;
    }
    // The data call may report fewer bytes than the first query, and the list is trimmed to what
    // was written, never grown. With 4-byte IDs, sizes of 40 and then 32 bytes leave 8 of 10
    // entries.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(hal::ObjectID)));
    // Drops the listeners of processes no longer listed, on both properties, with the block each
    // was added with.
    for (auto it = l.processListeners.begin(); it != l.processListeners.end();) {
        if (std::find(ids.begin(), ids.end(), it->first) != ids.end()) {
            ++it;
            continue;
        }
        hal::remove_property_listener_block(it->first, kProcessRunningAddress, l.queue, it->second);
        hal::remove_property_listener_block(it->first, kProcessDevicesAddress, l.queue, it->second);
        it = l.processListeners.erase(it);
    }
    // Processes that already have an entry are skipped, so a refresh adds each process only once.
    for (hal::ObjectID process : ids) {
        if (l.processListeners.count(process) != 0) {
            continue;
        }
        auto block = makeBlock([this] { notifyDemand(); });
        if (hal::add_property_listener_block(process, kProcessRunningAddress, l.queue, block) !=
            hal::kNoError) {
            continue;  // this process goes unwatched
        }
        // The same block serves both properties. A failure to add the device-list listener is
        // ignored, and the process still counts as watched.
        l.processListeners[process] = block;
        hal::add_property_listener_block(process, kProcessDevicesAddress, l.queue, block);
    }
}

void AudioWorker::removeDemandListeners() {
    auto& l = *listeners_;
    if (l.demandBlock) {
        // Removal passes the stored device and block, the same pair that was added.
        hal::remove_property_listener_block(l.demandDevice, kDemandAddress, l.queue, l.demandBlock);
        l.demandBlock.reset();
        l.demandDevice = 0;
    }
    if (l.processListBlock) {
        hal::remove_property_listener_block(hal::kSystemObject, kProcessListAddress, l.queue,
                                            l.processListBlock);
        l.processListBlock.reset();
    }
    for (const auto& [process, block] : l.processListeners) {
        hal::remove_property_listener_block(process, kProcessRunningAddress, l.queue, block);
        hal::remove_property_listener_block(process, kProcessDevicesAddress, l.queue, block);
    }
    l.processListeners.clear();
}

// Reported in the diagnostics worker state.
bool AudioWorker::demandListenerInstalled() const {
    return static_cast<bool>(listeners_->demandBlock);
}

std::size_t AudioWorker::processDemandListeners() const {
    return listeners_->processListeners.size();
}
