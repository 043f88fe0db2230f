#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "AudioClock.h"

class AppLanguage;
class DesktopSwitch;
class DesktopText;
class MicrophoneCompatibility;

// The settings page's compatibility mode: the transport the virtual microphone's driver reports,
// the switch, and the last error or the hint after a change. While it is on screen it reads the
// driver again 2 seconds after each read has ended; hidden, it reads nothing.
//
// The section shares its model: a switch change keeps the model alive until the write has
// ended, also when the section goes away meanwhile (the user leaves the page).
class DesktopCompatibilitySection : public QWidget {
    Q_OBJECT

  public:
    static constexpr double kRefreshInterval = 2.0;

    // `clock` (kept, not owned) spaces the reads.
    DesktopCompatibilitySection(std::shared_ptr<MicrophoneCompatibility> model, AudioClock& clock,
                                AppLanguage* language, QWidget* parent = nullptr);
    ~DesktopCompatibilitySection() override;

    MicrophoneCompatibility& model() const { return *model_; }
    // The refresh loop runs (the section is shown).
    bool looping() const { return looping_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void startLoop();
    void stopLoop();
    void read();
    void readEnded();
    void switched(bool on);
    void render();

    std::shared_ptr<MicrophoneCompatibility> model_;
    AudioClock& clock_;
    QPointer<AppLanguage> language_;
    DesktopText* transport_ = nullptr;
    DesktopSwitch* switch_ = nullptr;
    DesktopText* message_ = nullptr;
    QWidget* row_ = nullptr;
    bool looping_ = false;
    bool awaitingRead_ = false;
    AudioClock::Handle next_ = 0;
};
