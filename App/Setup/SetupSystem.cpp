/*
 * Answers the first-run setup's questions on a Linux desktop. Permission comes from
 * systemMicrophoneAuthorization, a request completes at once and no settings pane is opened.
 * Launch at login is a desktop entry in the autostart folder: registerLoginItem writes it whole
 * through QSaveFile, loginItemStatus reads it back line by line and unregisterLoginItem deletes
 * it. Driver calls go to the hal driver when there is one. Removal hands that driver a callback
 * that moves files to the user's trash, converting strings between Qt and the standard library.
 */
#include "SetupSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

QString environment(const char* name, const QString& fallback = {}) {
    // An unset variable and an empty one both give the fallback.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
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
    // After a move, QFile's fileName is where the file went; a relative name is the ./files/ case
    // described above.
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
    // A string macro given when the program is built.
    paths.installBinDir = QStringLiteral(QUORVANE_INSTALL_BINDIR);
    return paths;
}

DesktopSetupSystem::DesktopSetupSystem(std::unique_ptr<quorvane::hal::Driver> driver, Paths paths)
    : driver_(std::move(driver)), paths_(std::move(paths)) {}

std::shared_ptr<DesktopSetupSystem> DesktopSetupSystem::create() {
    return std::make_shared<DesktopSetupSystem>(quorvane::hal::make_process_driver(),
                                                Paths::fromEnvironment());
}

// ---- Permission ----

MicrophoneAuthorization DesktopSetupSystem::authorizationStatus() {
    return systemMicrophoneAuthorization();
}

void DesktopSetupSystem::requestAccess(std::function<void()> done) {
    // Runs done at once, on the caller's thread, before returning; no prompt is shown.
    done();
}

bool DesktopSetupSystem::openPrivacySettings() {
    return false;
}

// ---- Launch at login ----

QString DesktopSetupSystem::autostartPath() const {
    return paths_.configHome + QStringLiteral("/autostart/") + QLatin1String(kAutostartFileName);
}

// Worked examples: /a%b has no reserved character, so only the percent is doubled, giving /a%%b
// followed by the login argument. /x\y is quoted because of the backslash and escaped to "/x\\y",
// and the final doubling makes that "/x\\\\y". Quoting runs before the doubling, so the escape
// backslashes are doubled too.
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
    // A missing or unreadable entry counts as not registered; any other entry without a switch-off
    // line is Enabled, so RequiresApproval and NotFound never come from here.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return LoginItemStatus::NotRegistered;
    }
    // An entry the user switched off in the desktop's start-up settings counts as absent.
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // Lines are trimmed and compared without regard to case, so hidden=TRUE also counts.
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
    // QSaveFile replaces the target only on commit, so a failed write leaves any earlier entry as
    // it was.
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
    // Flushed before commit so the stream's buffered text reaches the file. The enabled line
    // written above keeps loginItemStatus reporting Enabled.
    out.flush();
    if (!file.commit()) {
        return file.errorString();
    }
    return std::nullopt;
}

std::optional<QString> DesktopSetupSystem::unregisterLoginItem() {
    QFile file(autostartPath());
    // An entry that is already gone counts as success.
    if (!file.exists() || file.remove()) {
        return std::nullopt;
    }
    return file.errorString();
}

bool DesktopSetupSystem::runsFromInstallLocation() {
    const QString executableFolder = QFileInfo(paths_.executable).canonicalPath();
    const QString installFolder = QFileInfo(paths_.installBinDir).canonicalFilePath();
    // Both paths are resolved through symlinks. A canonical path is empty for something missing,
    // so the non-empty check stops a missing executable from matching a missing install folder.
    return !executableFolder.isEmpty() && executableFolder == installFolder;
}

// ---- The virtual microphone driver ----

QString DesktopSetupSystem::driverPath() {
    // With no driver, the path is empty, nothing is installed, no package is available and opening
    // the installer fails.
    return driver_ ? QString::fromStdString(driver_->path()) : QString();
}

bool DesktopSetupSystem::driverInstalled() {
    return driver_ && driver_->installed();
}

bool DesktopSetupSystem::driverPackageAvailable() {
    return driver_ && driver_->package_available();
}

bool DesktopSetupSystem::openDriverPackage() {
    return driver_ && driver_->install();
}

void DesktopSetupSystem::recycleDriver(std::function<void(std::optional<QString>)> done) {
    if (!driver_) {
        done(std::nullopt);  // nothing installed, nothing to remove
        return;
    }
    // Adapts moveToTrash to the driver's std::string interface for each path the driver passes in.
    const auto trash = [](const std::string& path) -> std::optional<std::string> {
        if (auto failure = moveToTrash(QString::fromStdString(path))) {
            return failure->toStdString();
        }
        return std::nullopt;
    };
    driver_->remove(trash, [done = std::move(done)](std::optional<std::string> failure) {
        // The driver's failure text is turned back into a QString; done runs on whichever thread
        // the driver calls this from.
        done(failure ? std::optional<QString>(QString::fromStdString(*failure)) : std::nullopt);
    });
}
