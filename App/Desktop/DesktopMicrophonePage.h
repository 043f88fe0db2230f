#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "MeterLevelSource.h"

class AppLanguage;
class AudioAppModel;
class DesktopInputPicker;
class DesktopLevelMeters;
class DesktopRule;
class DesktopSegments;
class DesktopSwitch;
class DesktopText;
class QBoxLayout;

// The desktop window's meters read the audio model while the window is on screen and the
// microphone runs.
class DesktopMeterSource : public MeterLevelSource {
    Q_OBJECT

  public:
    explicit DesktopMeterSource(AudioAppModel& model, QObject* parent = nullptr);

    bool metersLive() const override;
    void readMeterLevels(std::function<void(const AudioLevels&)> done) override;

  private:
    QPointer<AudioAppModel> model_;
};

// The dot and the word ON or OFF of the microphone page's header, green while noise cancellation
// is switched on and in the attention colour otherwise. One accessible element.
class DesktopStatusIndicator : public QWidget {
    Q_OBJECT

  public:
    explicit DesktopStatusIndicator(AppLanguage* language, QWidget* parent = nullptr);

    void setActive(bool active);
    bool active() const { return active_; }
    QString word() const;
    QColor color() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void retranslate();

    QPointer<AppLanguage> language_;
    bool active_ = false;
};

// The microphone page: the header (title, status, input device and its warning), the level
// meters, the audio-quality and studio-voice sections (side by side from a content width of 700,
// else stacked) and Test Mode. It keeps no state: every control shows the audio model's value
// and calls the model; a change the model does not take leaves the control at the model's value.
class DesktopMicrophonePage : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kSideBySideWidth = 700;
    static constexpr int kTop = 34;
    static constexpr int kBottom = 28;
    static constexpr int kSide = 32;

    DesktopMicrophonePage(AudioAppModel& model, AppLanguage* language, QWidget* parent = nullptr);

    // The content width: the page's width less its side margins.
    int contentWidth() const;
    bool sideBySide() const { return sideBySide_; }
    bool inputRowStacked() const { return inputStacked_; }

    // The warning line under the device field: what setup still needs (the status line's
    // "Finish setup" while the virtual microphone is missing), else the device warning.
    static std::optional<QString> inputWarning(const AudioAppModel& model);
    // The header's indicator follows the noise-cancellation switch, not the running engine.
    static bool microphoneActive(const AudioAppModel& model);
    // The switch's action: stores the value and applies the settings, on every flip.
    static void setNoiseCancellation(AudioAppModel& model, bool enabled);

    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    // Installed on the page's scroller: the arrangement is chosen from the scroller's new width
    // before the scroller measures the page, so that it measures the arrangement it will show.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildHeader();
    QWidget* buildAudioQualitySection();
    QWidget* buildStudioVoiceSection();
    QWidget* buildTestModeSection();
    void arrange(int contentWidth);
    void render();

    AudioAppModel& model_;
    QPointer<AppLanguage> language_;
    DesktopMeterSource* meterSource_;

    DesktopStatusIndicator* status_ = nullptr;
    DesktopText* title_ = nullptr;
    QWidget* titleGroup_ = nullptr;
    QBoxLayout* inputRow_ = nullptr;
    DesktopText* inputCaption_ = nullptr;
    DesktopInputPicker* picker_ = nullptr;
    DesktopText* inputWarning_ = nullptr;
    DesktopLevelMeters* meters_ = nullptr;

    QBoxLayout* sections_ = nullptr;
    QWidget* audioQuality_ = nullptr;
    QWidget* studioVoice_ = nullptr;
    DesktopRule* sectionDivider_ = nullptr;
    DesktopSwitch* noiseSwitch_ = nullptr;
    DesktopSegments* qualitySegments_ = nullptr;
    DesktopText* processingError_ = nullptr;
    DesktopSwitch* studioSwitch_ = nullptr;
    DesktopSegments* profileSegments_ = nullptr;
    DesktopSwitch* testModeSwitch_ = nullptr;
    DesktopText* monitorError_ = nullptr;

    bool sideBySide_ = true;
    bool inputStacked_ = false;
    bool arranged_ = false;
};
