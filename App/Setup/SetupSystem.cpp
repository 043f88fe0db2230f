#include "SetupSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTextStream>
#include <algorithm>
#include <memory>
#include <utility>

#include "sim/driver_state.h"

namespace {

QString environment(const char* name, const QString& fallback = {}) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// Beside the executable, as the build tree and an install lay things out: bin/../<relative>.
QString besideExecutable(const QString& relative) {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../") +
                           relative);
}

// Moves `path` to the user's trash; the failure's description, or nothing.
std::optional<QString> moveToTrash(const QString& path) {
    // Qt "trashes" into ./files/ under the working directory when the data folder that holds
    // the trash does not exist yet (a fresh account): make sure it does.
    const QString data = environment("XDG_DATA_HOME", QDir::homePath() + "/.local/share");
    QDir().mkpath(data);
    QFile file(path);
    if (!file.moveToTrash()) {
        return file.errorString();
    }
    if (QDir::isRelativePath(file.fileName())) {
        // Whatever went wrong, the file is not in a trash: put it back.
        QFile::rename(file.fileName(), path);
        return QStringLiteral("The trash folder could not be found.");
    }
    return std::nullopt;
}

}  // namespace

DesktopSetupSystem::Paths DesktopSetupSystem::Paths::fromEnvironment() {
    Paths paths;
    paths.configHome =
        environment("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
    paths.executable = QCoreApplication::applicationFilePath();
    paths.installBinDir = QStringLiteral(QUORVANE_INSTALL_BINDIR);
    paths.driverScript = besideExecutable(QStringLiteral(QUORVANE_INSTALL_LIBEXECDIR) +
                                          QStringLiteral("/quorvane/virtual-microphone"));
    paths.dropInSource =
        besideExecutable(QStringLiteral(QUORVANE_INSTALL_DATADIR) +
                         QStringLiteral("/quorvane/pipewire/") + QLatin1String(kDropInFileName));
    return paths;
}

DesktopSetupSystem::DriverHost DesktopSetupSystem::driverHostFromEnvironment() {
    // The same choice the engine's host makes: forced, a named scenario, or a daemon to talk to.
    const QString forced = qEnvironmentVariable("QUORVANE_AUDIO_HOST");
    if (forced == QLatin1String("simulated")) {
        return DriverHost::Simulated;
    }
    if (forced.isEmpty() && !qEnvironmentVariable("QUORVANE_AUDIO_SCENARIO").isEmpty()) {
        return DriverHost::Simulated;
    }
    const QString remote = environment("PIPEWIRE_REMOTE", QStringLiteral("pipewire-0"));
    const QString socket =
        QDir::isAbsolutePath(remote)
            ? remote
            : environment("PIPEWIRE_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR")) +
                  QLatin1Char('/') + remote;
    return QFileInfo::exists(socket) ? DriverHost::PipeWire : DriverHost::Simulated;
}

DesktopSetupSystem::DesktopSetupSystem(DriverHost host, Paths paths)
    : host_(host), paths_(std::move(paths)) {}

std::shared_ptr<DesktopSetupSystem> DesktopSetupSystem::create() {
    return std::make_shared<DesktopSetupSystem>(driverHostFromEnvironment(),
                                                Paths::fromEnvironment());
}

// ---- Permission ----

MicrophoneAuthorization DesktopSetupSystem::authorizationStatus() {
    return systemMicrophoneAuthorization();
}

void DesktopSetupSystem::requestAccess(std::function<void()> done) {
    done();
}

bool DesktopSetupSystem::openPrivacySettings() {
    return false;
}

// ---- Launch at login ----

QString DesktopSetupSystem::autostartPath() const {
    return paths_.configHome + QStringLiteral("/autostart/") + QLatin1String(kAutostartFileName);
}

QString DesktopSetupSystem::execLine(const QString& executable) {
    // Desktop entries: an argument with a reserved character is double-quoted, and inside the
    // quotes `"`, `` ` ``, `$` and `\` take a backslash; a literal `%` is doubled; then the
    // value as a whole is a string in which every backslash is written twice.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString argument = executable;
    const bool quote =
        std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); });
    if (quote) {
        QString escaped;
        for (QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\')) {
                escaped += QLatin1Char('\\');
            }
            escaped += c;
        }
        argument = QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    argument.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return argument + QLatin1Char(' ') + QLatin1String(kLoginLaunchArgument);
}

SetupSystem::LoginItemStatus DesktopSetupSystem::loginItemStatus() {
    QFile file(autostartPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return LoginItemStatus::NotRegistered;
    }
    // An entry the user switched off in the desktop's start-up settings counts as absent.
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.compare(QLatin1String("Hidden=true"), Qt::CaseInsensitive) == 0 ||
            line.compare(QLatin1String("X-GNOME-Autostart-enabled=false"), Qt::CaseInsensitive) ==
                0) {
            return LoginItemStatus::NotRegistered;
        }
    }
    return LoginItemStatus::Enabled;
}

std::optional<QString> DesktopSetupSystem::registerLoginItem() {
    const QString path = autostartPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("The folder %1 could not be created.").arg(folder);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return file.errorString();
    }
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Quorvane\n"
        << "Comment=Cleans your microphone for calls and recordings\n"
        << "Exec=" << execLine(paths_.executable) << '\n'
        << "Icon=quorvane\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!file.commit()) {
        return file.errorString();
    }
    return std::nullopt;
}

std::optional<QString> DesktopSetupSystem::unregisterLoginItem() {
    QFile file(autostartPath());
    if (!file.exists() || file.remove()) {
        return std::nullopt;
    }
    return file.errorString();
}

bool DesktopSetupSystem::runsFromInstallLocation() {
    const QString executableFolder = QFileInfo(paths_.executable).canonicalPath();
    const QString installFolder = QFileInfo(paths_.installBinDir).canonicalFilePath();
    return !executableFolder.isEmpty() && executableFolder == installFolder;
}

// ---- The virtual microphone driver ----

QString DesktopSetupSystem::driverPath() {
    if (host_ == DriverHost::Simulated) {
        return QString::fromStdString(quorvane::sim::driver_state_file().string());
    }
    return paths_.configHome + QStringLiteral("/pipewire/pipewire.conf.d/") +
           QLatin1String(kDropInFileName);
}

bool DesktopSetupSystem::driverInstalled() {
    if (host_ == DriverHost::Simulated) {
        return quorvane::sim::read_driver_state();
    }
    return QFileInfo::exists(driverPath());
}

bool DesktopSetupSystem::driverPackageAvailable() {
    if (host_ == DriverHost::Simulated) {
        return true;
    }
    return QFileInfo(paths_.driverScript).isExecutable() && QFileInfo::exists(paths_.dropInSource);
}

bool DesktopSetupSystem::openDriverPackage() {
    if (host_ == DriverHost::Simulated) {
        return quorvane::sim::write_driver_state(true);
    }
    // The script waits for the loopback to come up; the next refresh and poll see the result.
    return QProcess::startDetached(paths_.driverScript, {QStringLiteral("install")});
}

void DesktopSetupSystem::recycleDriver(std::function<void(std::optional<QString>)> done) {
    if (host_ == DriverHost::Simulated) {
        if (quorvane::sim::write_driver_state(false)) {
            done(std::nullopt);
        } else {
            done(QStringLiteral("%1 could not be written.").arg(driverPath()));
        }
        return;
    }
    const QString path = driverPath();
    if (QFileInfo::exists(path)) {
        if (const auto failure = moveToTrash(path)) {
            done(failure);
            return;
        }
    }
    // The loopback our install started goes too, before the removal counts as done, so that
    // the poll that follows sees the microphone gone; one PipeWire loaded from the drop-in
    // stays until it restarts.
    auto* stop = new QProcess;
    auto report = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    const auto finish = [stop, report] {
        stop->deleteLater();
        if (*report) {
            std::exchange(*report, nullptr)(std::nullopt);
        }
    };
    QObject::connect(stop, &QProcess::finished, stop, finish);
    QObject::connect(stop, &QProcess::errorOccurred, stop, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            finish();
        }
    });
    stop->start(paths_.driverScript, {QStringLiteral("stop")});
}
