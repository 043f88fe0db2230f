#pragma once

#include <QString>
#include <memory>

#include "SetupModel.h"
#include "hal/driver.h"

// What the first-run setup needs of a Linux desktop.
//
// - Microphone permission: desktop applications have none to ask for, so access is always
//   authorized and there is no privacy pane to open.
// - Launch at login: an XDG autostart entry, "quorvane.desktop" in the autostart folder of the
//   user's configuration ($XDG_CONFIG_HOME, else ~/.config). Its Exec line starts this executable
//   with kLoginLaunchArgument, by which the application knows it was started at login. An entry
//   never waits for approval.
// - The virtual microphone driver, as the audio host the engine runs on has it
//   (hal::make_process_driver); removing it moves what the user installed to the user's trash.
class DesktopSetupSystem final : public SetupSystem {
  public:
    static constexpr const char* kLoginLaunchArgument = "--login-launch";
    static constexpr const char* kAutostartFileName = "quorvane.desktop";

    // Where things are; the defaults come from the environment and the executable's place.
    struct Paths {
        QString configHome;     // $XDG_CONFIG_HOME, else ~/.config
        QString executable;     // what the autostart entry starts
        QString installBinDir;  // where an installed copy's executable lives

        static Paths fromEnvironment();
    };

    // Without a driver (a program with no host to fall back on) there is none to install.
    DesktopSetupSystem(std::unique_ptr<quorvane::hal::Driver> driver, Paths paths);
    // For the application: the driver of the engine's host, and the paths of this environment.
    static std::shared_ptr<DesktopSetupSystem> create();

    const Paths& paths() const { return paths_; }
    QString autostartPath() const;

    // The Exec value that starts `executable` at login, quoted and escaped as desktop entries
    // require.
    static QString execLine(const QString& executable);

    MicrophoneAuthorization authorizationStatus() override;
    void requestAccess(std::function<void()> done) override;
    bool openPrivacySettings() override;

    LoginItemStatus loginItemStatus() override;
    std::optional<QString> registerLoginItem() override;
    std::optional<QString> unregisterLoginItem() override;
    bool runsFromInstallLocation() override;

    QString driverPath() override;
    bool driverInstalled() override;
    bool driverPackageAvailable() override;
    bool openDriverPackage() override;
    void recycleDriver(std::function<void(std::optional<QString>)> done) override;

  private:
    std::unique_ptr<quorvane::hal::Driver> driver_;
    Paths paths_;
};
