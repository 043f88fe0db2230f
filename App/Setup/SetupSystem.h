#pragma once

#include <QString>
#include <memory>

#include "SetupModel.h"

// What the first-run setup needs of a Linux desktop.
//
// - Microphone permission: desktop applications have none to ask for, so access is always
//   authorized and there is no privacy pane to open.
// - Launch at login: an XDG autostart entry, "quorvane.desktop" in the autostart folder of the
//   user's configuration ($XDG_CONFIG_HOME, else ~/.config). Its Exec line starts this executable
//   with kLoginLaunchArgument, by which the application knows it was started at login. An entry
//   never waits for approval.
// - The virtual microphone driver, as the audio host the engine runs on has it:
//   on PipeWire, the configuration drop-in in the user's pipewire.conf.d folder. Installing runs
//   the virtual-microphone script that ships with the application (a copy of the drop-in renamed
//   into place, and the loopback brought up at once); removing moves the drop-in to the trash
//   and takes down the loopback that script started.
//   On the simulated host, the driver's per-user installed state that the host itself reads;
//   removing writes that state and moves nothing to the trash.
class DesktopSetupSystem final : public SetupSystem {
  public:
    static constexpr const char* kLoginLaunchArgument = "--login-launch";
    static constexpr const char* kAutostartFileName = "quorvane.desktop";
    static constexpr const char* kDropInFileName = "50-quorvane-virtual-microphone.conf";

    enum class DriverHost { Simulated, PipeWire };

    // Where things are; the defaults come from the environment and the executable's place.
    struct Paths {
        QString configHome;     // $XDG_CONFIG_HOME or ~/.config
        QString executable;     // what the autostart entry starts
        QString installBinDir;  // where an installed copy's executable lives
        QString driverScript;   // libexec/quorvane/virtual-microphone beside the executable
        QString dropInSource;   // share/quorvane/pipewire/<drop-in> beside the executable

        static Paths fromEnvironment();
    };

    // The host the engine picks in this environment: simulated when QUORVANE_AUDIO_HOST says so
    // or a simulated scenario is named without a choice, else PipeWire when its socket exists.
    static DriverHost driverHostFromEnvironment();

    DesktopSetupSystem(DriverHost host, Paths paths);
    // For the application: the host and paths of this environment.
    static std::shared_ptr<DesktopSetupSystem> create();

    DriverHost driverHost() const { return host_; }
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
    DriverHost host_;
    Paths paths_;
};
