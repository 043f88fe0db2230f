/*
 * Reads and writes the virtual microphone driver's compatibility property and turns the results
 * into the model's properties. Each driver access runs as a lambda on the worker thread `queue_`.
 * Its result comes back as a queued call on the main thread, where `apply` copies a snapshot into
 * the fields. `isBusy_` is raised before each access and lowered after its result is applied, so
 * only one read or write runs at a time. A confirmed write also starts the hint timer on `clock_`,
 * which clears `changed_` after eight seconds.
 */
#include "MicrophoneCompatibility.h"

#include <QMetaObject>
#include <QPointer>
#include <cstdint>

#include "AudioClock.h"
#include "VirtualMicrophone.h"
#include "cf/cf.h"
#include "hal/clock.h"
#include "hal/hal.h"

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;

// What one read of the driver found.
struct CompatibilitySnapshot {
    bool enabled = false;
    bool supported = false;
    // "Virtual", "USB" or "Unavailable"; any other transport, or one that cannot be read, gives
    // "Unavailable".
    QString transport;
    std::optional<QString> error;
};

namespace {

constexpr const char* kQueueLabel = "audio.opentavik.microphone-compatibility";
// Re-reads after the first one; at 0.15 s apart, a switch is given up after 5 × 0.15 = 0.75 s of
// waiting.
constexpr int kConfirmationReads = 5;
constexpr std::uint64_t kConfirmationInterval = 150'000'000;  // ns
// How long `changed` stays true after a confirmed switch.
constexpr double kHintSeconds = 8.0;

const QString kInstallDriver =
    QStringLiteral("Install the microphone driver to change compatibility.");
const QString kUpdateDriver =
    QStringLiteral("Update the microphone driver to change compatibility.");
const QString kCannotRead = QStringLiteral("Couldn’t read microphone compatibility. Try again.");
const QString kDriverUnavailable = QStringLiteral("The microphone driver is unavailable.");
const QString kCannotChange =
    QStringLiteral("Couldn’t change microphone compatibility. Try again.");

using Snapshot = CompatibilitySnapshot;

// The compatibility value: 0 or 1, or none when it cannot be read as such.
std::optional<std::int32_t> readMode(hal::ObjectID device) {
    cf::Ref value = nullptr;
    // In and out: the driver writes back how many bytes it filled, which the check below requires
    // to be a whole reference.
    std::uint32_t size = sizeof value;
    const hal::Status status = hal::get_property_data(
        device, hal::global(hal::kVirtualMicCompatibility), 0, nullptr, &size, &value);
    if (status != hal::kNoError || value == nullptr) {
        return std::nullopt;
    }
    // Adopted so that the returned reference is released on every return that follows, the
    // rejected ones included.
    cf::Ptr owned = cf::Ptr::adopt(value);
    std::int32_t mode = -1;
    // Only a whole number of 0 or 1 counts; for example, a float 1.0 or an integer 2 both give
    // none.
    if (size != sizeof value || !cf::is_number(value) || cf::number_is_float(value) ||
        !cf::number_get_i32(value, &mode) || (mode != 0 && mode != 1)) {
        return std::nullopt;
    }
    return mode;
}

Snapshot readCompatibility() {
    const hal::ObjectID device = findVirtualMicrophone();
    // An object ID of 0 means the driver could not be found.
    if (device == 0) {
        return {false, false, QStringLiteral("Unavailable"), kInstallDriver};
    }
    std::uint32_t transport = 0;
    const bool transportRead =
        hal::read_u32(device, hal::global(hal::kTransportType), &transport) == hal::kNoError;
    QString label = QStringLiteral("Unavailable");
    if (transportRead && transport == hal::kTransportVirtual) {
        label = QStringLiteral("Virtual");
    } else if (transportRead && transport == hal::kTransportUSB) {
        label = QStringLiteral("USB");
    }
    const auto address = hal::global(hal::kVirtualMicCompatibility);
    bool settable = false;
    // The property must exist and be settable; otherwise the snapshot is unsupported, and its
    // error asks for a driver update.
    if (!hal::has_property(device, address) ||
        hal::is_property_settable(device, address, &settable) != hal::kNoError || !settable) {
        return {false, false, label, kUpdateDriver};
    }
    const auto mode = readMode(device);
    if (!mode) {
        return {false, false, label, kCannotRead};
    }
    // The transport must agree with the mode before the snapshot counts as supported. For example,
    // mode 1 read while the transport is still Virtual gives {enabled, unsupported, "Virtual",
    // kCannotRead}, which is the state a switch still settling shows.
    const std::uint32_t expected = *mode == 1 ? hal::kTransportUSB : hal::kTransportVirtual;
    if (!transportRead || transport != expected) {
        return {*mode == 1, false, label, kCannotRead};
    }
    return {*mode == 1, true, label, std::nullopt};
}

struct WriteResult {
    Snapshot snapshot;
    std::optional<QString> error;
};

// A write is confirmed only by a supported snapshot whose mode is the one wanted.
bool confirms(const Snapshot& snapshot, bool wanted) {
    return snapshot.supported && snapshot.enabled == wanted;
}

// Sets the mode and reads it back: at once, then up to five more times 0.15 s apart (on the
// platform's clock, which tests run virtually).
WriteResult writeCompatibility(bool wanted) {
    const hal::ObjectID device = findVirtualMicrophone();
    if (device == 0) {
        return {readCompatibility(), kDriverUnavailable};
    }
    auto sleeper = hal::make_sleeper();
    // A failed number creation leaves `number` empty, and the write then fails without touching
    // the driver.
    cf::Ptr number = cf::Ptr::adopt(cf::number_create_i32(wanted ? 1 : 0));
    if (!number) {
        return {readCompatibility(), kCannotChange};
    }
    // The property is set to the reference itself: its address is passed, and the size is that of
    // the reference.
    cf::Ref value = number.get();
    const hal::Status status = hal::set_property_data(
        device, hal::global(hal::kVirtualMicCompatibility), 0, nullptr, sizeof value, &value);
    // Read at once, even after a failed set, so that the model shows the driver's actual state
    // next to the error.
    Snapshot snapshot = readCompatibility();
    if (status != hal::kNoError) {
        return {snapshot, kCannotChange};
    }
    // Trace: `read` 0 to 4 each sleep and re-read; at `read` 5 the loop gives up, so a write reads
    // back at most six times and sleeps five times.
    for (int read = 0; !confirms(snapshot, wanted); ++read) {
        if (read == kConfirmationReads) {
            return {snapshot, kCannotChange};
        }
        sleeper->sleep_for(kConfirmationInterval);
        snapshot = readCompatibility();
    }
    return {snapshot, std::nullopt};
}

}  // namespace

MicrophoneCompatibility::MicrophoneCompatibility(QObject* parent, AudioClock* hintClock)
    : QObject(parent), clock_(hintClock) {
    // With no clock given, the model owns a system clock, and `clock_` points at it.
    if (clock_ == nullptr) {
        ownClock_ = std::make_unique<SystemAudioClock>();
        clock_ = ownClock_.get();
    }
    queue_.setObjectName(QString::fromLatin1(kQueueLabel));
    // Created without a parent so that it can move to the worker thread; it is deleted through
    // `deleteLater` once that thread finishes.
    queueContext_ = new QObject;
    queueContext_->moveToThread(&queue_);
    connect(&queue_, &QThread::finished, queueContext_, &QObject::deleteLater);
    queue_.start(QThread::LowPriority);
}

MicrophoneCompatibility::~MicrophoneCompatibility() {
    // Cancelled first, so that a pending hint callback is not left on the clock after the model is
    // gone.
    cancelHint();
    queue_.quit();
    queue_.wait();
}

template <typename Work>
void MicrophoneCompatibility::onQueue(Work work) {
    // Because `queueContext_` lives on the worker thread, a queued call on it runs `work` there.
    QMetaObject::invokeMethod(queueContext_, std::move(work), Qt::QueuedConnection);
}

void MicrophoneCompatibility::refresh() {
    // A refresh asked for while busy is dropped, not queued.
    if (isBusy_) {
        return;
    }
    setBusy(true);
    // The result comes back as a queued call on this object, which Qt drops once it is gone;
    // the destructor ends the queue before that.
    onQueue([this] {
        Snapshot snapshot = readCompatibility();
        QMetaObject::invokeMethod(
            this,
            [this, snapshot = std::move(snapshot)] {
                // The fields are applied before `isBusy` drops, so an observer that reacts to the
                // busy change already sees the new values.
                apply(snapshot);
                setBusy(false);
            },
            Qt::QueuedConnection);
    });
}

void MicrophoneCompatibility::setEnabled(bool value) {
    if (!supported_ || isBusy_ || value == enabled_) {
        return;
    }
    setBusy(true);
    // Only the visible error and hint are cleared here; `mutationError_` is replaced when the
    // result arrives.
    setError(std::nullopt);
    setChanged(false);
    onQueue([this, value] {
        WriteResult result = writeCompatibility(value);
        QMetaObject::invokeMethod(
            this,
            [this, value, result = std::move(result)] {
                // Set before `apply` so that `apply` shows this write's error; a successful write
                // stores none and clears the error of an earlier write.
                mutationError_ = result.error;
                apply(result.snapshot);
                // `changed` becomes true only for a write that reported no error and whose final
                // snapshot confirms the wanted mode.
                setChanged(!result.error && confirms(result.snapshot, value));
                // Any earlier hint is cancelled, so a new confirmed switch restarts the full eight
                // seconds.
                cancelHint();
                if (changed_) {
                    // The clock is not owned and can outlive the model, so the callback holds a
                    // QPointer and does nothing once the model is gone.
                    QPointer<MicrophoneCompatibility> self(this);
                    hintTask_ = clock_->after(kHintSeconds, [self] {
                        if (self) {
                            // The handle is cleared first, so that a later `cancelHint` does not
                            // cancel a task that has already run.
                            self->hintTask_ = 0;
                            self->setChanged(false);
                        }
                    });
                }
                setBusy(false);
            },
            Qt::QueuedConnection);
    });
}

void MicrophoneCompatibility::apply(const CompatibilitySnapshot& snapshot) {
    if (enabled_ != snapshot.enabled) {
        enabled_ = snapshot.enabled;
        emit enabledChanged();
    }
    if (supported_ != snapshot.supported) {
        supported_ = snapshot.supported;
        emit supportedChanged();
    }
    if (transportLabel_ != snapshot.transport) {
        transportLabel_ = snapshot.transport;
        emit transportLabelChanged();
    }
    // The last write's error, while there is one, is shown instead of the read's.
    setError(mutationError_ ? mutationError_ : snapshot.error);
}

void MicrophoneCompatibility::setBusy(bool value) {
    if (isBusy_ != value) {
        isBusy_ = value;
        emit isBusyChanged();
    }
}

void MicrophoneCompatibility::setChanged(bool value) {
    if (changed_ != value) {
        changed_ = value;
        emit changedChanged();
    }
}

void MicrophoneCompatibility::setError(std::optional<QString> value) {
    if (error_ != value) {
        error_ = std::move(value);
        emit errorChanged();
    }
}

void MicrophoneCompatibility::cancelHint() {
    // A handle of 0 means no hint is pending.
    if (hintTask_ != 0) {
        clock_->cancel(hintTask_);
        hintTask_ = 0;
    }
}
