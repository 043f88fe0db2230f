#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "DesktopConfirmation.h"
#include "DesktopPanel.h"

class AppLanguage;
class DesktopActionButton;
class DesktopCompatibilitySection;
class DesktopSettingsStatus;
class DesktopSwitch;
class DesktopText;
class SetupModel;

// The settings page: launch at login, microphone access (only while it is not granted), the
// virtual microphone's driver (status, install or reinstall, removal behind a confirmation,
// restart and error notes), compatibility mode and software update. It draws the setup and
// update models and calls their operations; its only state is whether the removal
// confirmation is open.
class DesktopSettingsPanel : public QWidget {
    Q_OBJECT

  public:
    DesktopSettingsPanel(SetupModel& setup, quorvane::updates::ReleaseUpdates& updates,
                         AppLanguage* language, const DesktopServices& services,
                         QWidget* parent = nullptr);
    ~DesktopSettingsPanel() override;

    // The English texts of the page's state-dependent elements.
    static QString permissionButtonText(const SetupModel& setup);
    static QString driverStatusText(const SetupModel& setup);
    static QString versionLine(const quorvane::updates::ReleaseUpdates& updates);
    // "Update check unavailable" wins over "Updates aren’t configured".
    static std::optional<QString> updateNotice(const quorvane::updates::ReleaseUpdates& updates);

    // The removal confirmation while it is open.
    DesktopConfirmation* confirmation() const { return confirmation_; }
    bool confirmUninstall() const { return confirmation_ != nullptr; }
    DesktopCompatibilitySection* compatibility() const { return compatibility_; }

  private:
    QWidget* buildLaunchSection();
    QWidget* buildPermissionRow();
    QWidget* buildDriverSection();
    QWidget* buildUpdateSection();
    void askToUninstall();
    void showDriverFolder();
    void render();

    SetupModel& setup_;
    quorvane::updates::ReleaseUpdates& updates_;
    QPointer<AppLanguage> language_;
    DesktopServices services_;

    DesktopSwitch* launchSwitch_ = nullptr;
    DesktopText* loginError_ = nullptr;
    QWidget* permissionRow_ = nullptr;
    DesktopActionButton* permissionButton_ = nullptr;
    DesktopSettingsStatus* driverStatus_ = nullptr;
    QWidget* driverButtons_ = nullptr;
    DesktopActionButton* installButton_ = nullptr;
    DesktopActionButton* uninstallButton_ = nullptr;
    DesktopText* restartNote_ = nullptr;
    QWidget* driverErrorRow_ = nullptr;
    DesktopText* driverError_ = nullptr;
    DesktopCompatibilitySection* compatibility_ = nullptr;
    DesktopText* version_ = nullptr;
    DesktopActionButton* checkButton_ = nullptr;
    DesktopSwitch* automaticSwitch_ = nullptr;
    DesktopText* updateNotice_ = nullptr;
    QPointer<DesktopConfirmation> confirmation_;
};
