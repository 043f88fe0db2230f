#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <cstdint>
#include <memory>
#include <optional>

class AudioClock;
struct CompatibilitySnapshot;

// The virtual microphone's compatibility mode: whether its driver presents it as a USB device.
// One instance per compatibility section; main thread only. Every driver property call runs on
// the model's own worker thread; every property notifies only when its value changes.
class MicrophoneCompatibility : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool supported READ supported NOTIFY supportedChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QString transportLabel READ transportLabel NOTIFY transportLabelChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool changed READ changed NOTIFY changedChanged)

  public:
    // `hintClock` (kept, not owned) times the hint after a confirmed switch; none: the system's
    // clock that keeps counting while the computer sleeps.
    explicit MicrophoneCompatibility(QObject* parent = nullptr, AudioClock* hintClock = nullptr);
    // Waits for a driver access under way, then ends the queue. Every access is bounded: a
    // change of mode that the audio system does not complete fails at its deadline (the
    // platform ends the script it waits for), so closing the page never hangs on a stuck daemon.
    ~MicrophoneCompatibility() override;

    bool enabled() const { return enabled_; }
    bool supported() const { return supported_; }
    bool isBusy() const { return isBusy_; }
    // "Checking…" until the first read, then "USB", "Virtual" or "Unavailable".
    QString transportLabel() const { return transportLabel_; }
    std::optional<QString> error() const { return error_; }
    bool changed() const { return changed_; }

    // Reads the driver's state unless a read or write is under way; returns at once.
    void refresh();
    // Switches the mode (when supported, idle and different) and confirms it; returns at once.
    void setEnabled(bool value);

  signals:
    void enabledChanged();
    void supportedChanged();
    void isBusyChanged();
    void transportLabelChanged();
    void errorChanged();
    void changedChanged();

  private:
    void apply(const CompatibilitySnapshot& snapshot);
    void setBusy(bool value);
    void setChanged(bool value);
    void setError(std::optional<QString> value);
    void cancelHint();
    template <typename Work>
    void onQueue(Work work);

    bool enabled_ = false;
    bool supported_ = false;
    bool isBusy_ = false;
    QString transportLabel_ = QStringLiteral("Checking…");
    std::optional<QString> error_;
    bool changed_ = false;
    // The last write's error; shown instead of a read's until the next write.
    std::optional<QString> mutationError_;
    std::unique_ptr<AudioClock> ownClock_;
    AudioClock* clock_ = nullptr;
    std::uint64_t hintTask_ = 0;  // the clock's handle; 0 when none is pending
    QThread queue_;               // "audio.opentavik.microphone-compatibility"
    QObject* queueContext_ = nullptr;
};
