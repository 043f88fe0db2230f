#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class AppLanguage;
class DesktopActionButton;
class DesktopSettingsStatus;
class SetupModel;

// The help page: the three steps of a call and the "Audio setup" row, which tells whether the
// audio setup is complete now (permission, virtual microphone, the chosen microphone connected)
// and reopens the setup window.
class DesktopHelpPanel : public QWidget {
    Q_OBJECT

  public:
    DesktopHelpPanel(SetupModel& setup, std::function<void()> showSetup, AppLanguage* language,
                     QWidget* parent = nullptr);

    // The conditions under which setup can be finished, as they hold now (not whether setup was
    // ever finished).
    static bool setupComplete(const SetupModel& setup);

    DesktopSettingsStatus* status() const { return status_; }

  private:
    QWidget* buildStep(const char* number, const char* title, const char* detail);
    void render();

    SetupModel& setup_;
    std::function<void()> showSetup_;
    QPointer<AppLanguage> language_;
    DesktopSettingsStatus* status_ = nullptr;
};
