// The Linux desktop behind the first-run setup: the autostart entry that launches at login, the
// install-prefix check, and the virtual microphone driver on the simulated host (its per-user
// state, which the engine's host follows) and on PipeWire (the drop-in, the install script and
// the trash), each through the setup model where the model decides what happens.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "SetupSystem.h"
#include "pipewire/pw_driver.h"
#include "pipewire/pw_virtual_microphone_files.h"
#include "quorvane_engine.h"
#include "setup_fakes.h"
#include "sim/sim_driver.h"

namespace {

using Status = SetupSystem::LoginItemStatus;

// Chooses the driver that makeSystem builds: the simulated one, whose state is a file under the
// configuration folder, or the PipeWire one, which works through the install script and the
// drop-in.
enum class DriverHost { Simulated, PipeWire };

// The setup's paths, and where the PipeWire driver's script and drop-in ship.
struct TestPaths : DesktopSetupSystem::Paths {
    // The install script that the PipeWire driver runs. It is passed to the driver at
    // construction, so a test that changes it must call makeSystem again.
    QString driverScript;
    // The packaged copy of the drop-in that the script copies into the user's PipeWire
    // configuration folder.
    QString dropInSource;
};

// A missing or unreadable file reads as an empty string. Checks such as `contains("install")`
// therefore stay false until the file appears, rather than failing.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Creates the parent folders first, so a file can be placed anywhere under the temporary folder.
// Because ASSERT_TRUE sits in a void function, a failed open ends only this helper, though the
// test is still marked failed.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(data);
}

// A private configuration folder, also as $XDG_CONFIG_HOME (where the simulated driver's state
// lives) for the length of a test.
class DesktopSystemTest : public SetupFixture {
  protected:
    // Saves the caller's XDG_CONFIG_HOME before pointing it at the private folder. This must
    // happen before any driver is made, because the simulated driver reads its state from there.
    // The prefix's bin folder is created, with an empty file at the executable path.
    DesktopSystemTest() : previousConfig_(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", config().toUtf8());
        paths.configHome = config();
        paths.executable = dir_.filePath("prefix/bin/quorvane");
        paths.installBinDir = dir_.filePath("prefix/bin");
        paths.driverScript = dir_.filePath("prefix/libexec/quorvane/virtual-microphone");
        paths.dropInSource = dir_.filePath("prefix/share/quorvane/pipewire/" +
                                           QLatin1String(quorvane::pipewire::kDropInName));
        writeFile(paths.executable, "");
    }
    // Puts the saved value back, so the override lasts only as long as one test.
    ~DesktopSystemTest() override { qputenv("XDG_CONFIG_HOME", previousConfig_); }

    QString config() const { return dir_.filePath("config"); }
    QString path(const QString& relative) const { return dir_.filePath(relative); }

    // Reads `paths` at the moment of the call, so a test that edits `paths.executable` or
    // `paths.driverScript` sees the change only in systems it makes afterwards.
    std::shared_ptr<DesktopSetupSystem> makeSystem(DriverHost host) {
        std::unique_ptr<quorvane::hal::Driver> driver;
        if (host == DriverHost::Simulated) {
            driver = quorvane::sim::make_driver();
        } else {
            // The PipeWire driver receives the configuration home, the script and the drop-in
            // source, in that order, as standard strings.
            driver = quorvane::pipewire::make_driver({paths.configHome.toStdString(),
                                                      paths.driverScript.toStdString(),
                                                      paths.dropInSource.toStdString()});
        }
        return std::make_shared<DesktopSetupSystem>(std::move(driver), paths);
    }
    // Replaces the fixture's `setup`, which destroys any model made before. The returned reference
    // is valid only until the next call.
    SetupModel& makeSetupOver(std::shared_ptr<SetupSystem> desktop) {
        setup = std::make_unique<SetupModel>(*audio, std::move(desktop), *settings.get(), &clock);
        return *setup;
    }

    TestPaths paths;

  private:
    // The temporary folder and everything under it are deleted when the fixture is destroyed.
    QTemporaryDir dir_;
    QByteArray previousConfig_;
};

TEST_F(DesktopSystemTest, PermissionIsAlwaysAuthorizedAndNeverPrompts) {
    auto desktop = makeSystem(DriverHost::Simulated);
    EXPECT_EQ(desktop->authorizationStatus(), MicrophoneAuthorization::Authorized);
    EXPECT_FALSE(desktop->openPrivacySettings());
    int done = 0;
    desktop->requestAccess([&] { ++done; });
    EXPECT_EQ(done, 1);
}

// Each case pairs an executable path with the Exec value expected for it. A plain path stays
// unquoted. A space forces double quotes. Inside quotes, `$`, `"` and `\` are each preceded by an
// escaped backslash, so the C++ literal `\\\\$` is two backslashes and then a dollar sign. A `%`
// is doubled whether quoted or not, so `100%` becomes `100%%`.
TEST_F(DesktopSystemTest, ExecLineQuotesAndEscapesAsDesktopEntriesRequire) {
    struct Case {
        const char* executable;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/quorvane", "/usr/bin/quorvane --login-launch"},
        {"/opt/My Apps/quorvane", "\"/opt/My Apps/quorvane\" --login-launch"},
        {"/home/a$b/quorvane", "\"/home/a\\\\$b/quorvane\" --login-launch"},
        {"/tmp/say\"hi\"/quorvane", "\"/tmp/say\\\\\"hi\\\\\"/quorvane\" --login-launch"},
        {"/tmp/back\\slash/quorvane", "\"/tmp/back\\\\\\\\slash/quorvane\" --login-launch"},
        {"/tmp/100%/quorvane", "/tmp/100%%/quorvane --login-launch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopSetupSystem::execLine(QString::fromUtf8(c.executable)),
                  QString::fromUtf8(c.exec))
            << c.executable;
    }
}

// A space in the executable path makes the Exec line need quoting, so the entry's contents show
// that quoting reaches the written file.
TEST_F(DesktopSystemTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    paths.executable = path("prefix/bin/with space/quorvane");
    auto desktop = makeSystem(DriverHost::Simulated);
    EXPECT_EQ(desktop->autostartPath(), config() + "/autostart/quorvane.desktop");
    EXPECT_EQ(desktop->loginItemStatus(), Status::NotRegistered);
    // With no entry on disk, unregistering reports no error rather than failing.
    EXPECT_EQ(desktop->unregisterLoginItem(), std::nullopt);  // nothing to remove

    SetupModel& model = makeSetupOver(desktop);
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_FALSE(model.loginRequiresApproval());
    const QString entry = readAll(desktop->autostartPath());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nExec=\"" + paths.executable + "\" --login-launch\n"))
        << entry.toStdString();

    // Switched off in the desktop's start-up settings: counts as off, and on again rewrites it.
    writeFile(desktop->autostartPath(), entry.toUtf8() + "Hidden=true\n");
    // refresh re-reads the entry. A hidden entry counts as not launching at login even though the
    // file exists.
    model.refresh();
    EXPECT_FALSE(model.launchAtLogin());
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_FALSE(readAll(desktop->autostartPath()).contains("Hidden"));

    model.setLaunchAtLogin(false);
    EXPECT_FALSE(QFileInfo::exists(desktop->autostartPath()));
    EXPECT_FALSE(model.launchAtLogin());
    // Turning it off is stored as an explicit false, not as a removed key.
    EXPECT_EQ(settings.get()->value("launchAtLogin"), QVariant(false));
}

TEST_F(DesktopSystemTest, AnAutostartEntryThatCannotBeWrittenIsReportedAndNothingStored) {
    // A file where the autostart folder belongs means the entry's folder cannot be created, so
    // writing the entry fails.
    writeFile(config() + "/autostart", "a file where the folder belongs");
    SetupModel& model = makeSetupOver(makeSystem(DriverHost::Simulated));
    model.setLaunchAtLogin(true);
    ASSERT_TRUE(model.loginError().has_value());
    EXPECT_TRUE(model.loginError()->startsWith("Couldn’t change Launch at login. "))
        << model.loginError()->toStdString();
    // Longer than the fixed prefix means a reason follows it in the message.
    EXPECT_GT(model.loginError()->size(), QString("Couldn’t change Launch at login. ").size());
    // On failure the preference is not stored, and the model does not report launch at login as
    // on.
    EXPECT_FALSE(settings.get()->contains("launchAtLogin"));
    EXPECT_FALSE(model.launchAtLogin());
}

TEST_F(DesktopSystemTest, OnlyACopyInTheInstallPrefixCountsAsInstalled) {
    writeFile(path("elsewhere/quorvane"), "");
    // A symbolic link to the prefix's bin folder. It checks that the comparison follows links
    // instead of comparing the path text.
    QFile::link(path("prefix/bin"), path("linked-bin"));
    struct Case {
        QString executable;
        bool installed;
    };
    const Case cases[] = {
        {path("prefix/bin/quorvane"), true},
        {path("elsewhere/quorvane"), false},
        {path("linked-bin/quorvane"), true},  // the same folder through a link
        {path("prefix/bin/sub/quorvane"), false},
    };
    for (const Case& c : cases) {
        paths.executable = c.executable;
        EXPECT_EQ(makeSystem(DriverHost::Simulated)->runsFromInstallLocation(), c.installed)
            << c.executable.toStdString();
    }

    // The default at the end of setup registers an installed copy only.
    paths.executable = path("elsewhere/quorvane");
    // With a copy outside the prefix, the default leaves no autostart entry behind.
    SetupModel& model = makeSetupOver(makeSystem(DriverHost::Simulated));
    model.applyDefaultLaunchAtLogin();
    EXPECT_FALSE(QFileInfo::exists(config() + "/autostart/quorvane.desktop"));
    paths.executable = path("prefix/bin/quorvane");
    SetupModel& installed = makeSetupOver(makeSystem(DriverHost::Simulated));
    installed.applyDefaultLaunchAtLogin();
    EXPECT_TRUE(installed.launchAtLogin());
    EXPECT_TRUE(QFileInfo::exists(config() + "/autostart/quorvane.desktop"));
}

TEST_F(DesktopSystemTest, SimulatedDriverRemovalAndInstallReachTheEnginesHost) {
    auto desktop = makeSystem(DriverHost::Simulated);
    SetupModel& model = makeSetupOver(desktop);
    // The simulated driver keeps its state in a file under XDG_CONFIG_HOME, which the fixture
    // points at the private folder.
    EXPECT_EQ(model.driverPath(), config() + "/quorvane/virtual-microphone-driver");
    EXPECT_TRUE(model.driverInstalled());  // nothing recorded: installed
    ASSERT_TRUE(tv_virtual_available());

    model.uninstallDriver();
    hop();
    EXPECT_FALSE(model.removingDriver());
    EXPECT_FALSE(model.driverInstalled());
    EXPECT_TRUE(model.driverRestartRequired());
    EXPECT_EQ(model.driverError(), std::nullopt);
    // Removal writes `removed` into the state file instead of deleting anything, which is why no
    // trash folder appears.
    EXPECT_EQ(readAll(model.driverPath()).trimmed(), "removed");
    EXPECT_FALSE(QDir(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files").exists());
    EXPECT_FALSE(tv_virtual_available()) << "the audio model's next poll must miss it";

    // For the simulated driver, installing takes effect without any event processing: the model
    // and the engine's host report it straight away.
    model.installDriver();
    EXPECT_TRUE(model.driverInstalled());
    EXPECT_FALSE(model.driverRestartRequired());
    EXPECT_EQ(model.driverError(), std::nullopt);
    EXPECT_TRUE(tv_virtual_available());
}

// A stand-in for the install script: records its arguments, and "install" puts the drop-in in
// place the way the real one does.
void writeStubScript(const TestPaths& paths, const QString& log) {
    const QString target = paths.configHome + "/pipewire/pipewire.conf.d/" +
                           QLatin1String(quorvane::pipewire::kDropInName);
    writeFile(paths.driverScript,
              QString("#!/bin/sh\n"
                      "if [ \"$1\" = install ]; then mkdir -p \"$(dirname '%1')\" && "
                      "cp '%2' '%1'; fi\n"
                      "echo \"$@\" >> '%3'\n")
                  .arg(target, paths.dropInSource, log)
                  .toUtf8());
    // Owner read, write and execute only. Without the execute bit the driver reports the package
    // as incomplete.
    QFile::setPermissions(paths.driverScript, QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadUser |
                                                  QFile::ExeUser);
}

TEST_F(DesktopSystemTest, PipeWireDriverInstallsThroughTheScriptAndMovesTheDropInToTheTrash) {
    const QString log = path("script.log");
    auto desktop = makeSystem(DriverHost::PipeWire);
    SetupModel& model = makeSetupOver(desktop);
    EXPECT_EQ(model.driverPath(),
              config() + "/pipewire/pipewire.conf.d/50-quorvane-virtual-microphone.conf");
    EXPECT_FALSE(model.driverInstalled());

    // Without the script and the drop-in beside the executable there is nothing to install.
    model.installDriver();
    EXPECT_EQ(model.driverError(),
              QString("Reinstall Quorvane to restore its virtual microphone."));

    writeFile(paths.dropInSource, "context.modules = [ ]\n");
    writeStubScript(paths, log);
    model.installDriver();
    EXPECT_EQ(model.driverError(), std::nullopt);
    // The script runs asynchronously, so events are processed until its log shows that it ran.
    ASSERT_TRUE(processUntil([&] { return readAll(log).contains("install"); }));
    clock.advance(1.0);
    EXPECT_TRUE(model.driverInstalled());
    EXPECT_EQ(readAll(model.driverPath()), "context.modules = [ ]\n");

    // The test's data folder does not exist yet, as on a fresh account: the drop-in must still
    // land in the trash, not beside the working directory.
    ASSERT_FALSE(QFileInfo::exists(qEnvironmentVariable("XDG_DATA_HOME")));
    // Done once the script has taken the loopback down.
    model.uninstallDriver();
    // Removal is asynchronous: the model stays in its removing state until the script's `stop` run
    // has finished.
    ASSERT_TRUE(processUntil([&] { return !model.removingDriver(); }));
    EXPECT_TRUE(readAll(log).contains("stop"));
    EXPECT_FALSE(model.driverInstalled());
    EXPECT_TRUE(model.driverRestartRequired());
    EXPECT_EQ(model.driverError(), std::nullopt);
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
    // Exactly one file reached the trash.
    const QStringList trashed = QDir(trash + "/files").entryList(QDir::Files);
    ASSERT_EQ(trashed.size(), 1);
    // The trashed name is checked by prefix only, since the stored name need not match the
    // original exactly.
    EXPECT_TRUE(trashed.first().startsWith("50-quorvane-virtual-microphone"));
    EXPECT_EQ(readAll(trash + "/files/" + trashed.first()), "context.modules = [ ]\n");
    // Each trashed file has a matching `.trashinfo` record under `info`, as the freedesktop trash
    // layout requires.
    EXPECT_TRUE(QFileInfo::exists(trash + "/info/" + trashed.first() + ".trashinfo"));
    ASSERT_TRUE(processUntil([&] { return readAll(log).contains("stop"); }));
    // The script ran exactly twice, installing and then stopping, with no extra runs.
    EXPECT_EQ(readAll(log), "install\nstop\n");
    // Removes the data folder that the trash created, so later tests again start with it missing.
    QDir(qEnvironmentVariable("XDG_DATA_HOME")).removeRecursively();
}

TEST_F(DesktopSystemTest, AnInstallerThatCannotStartIsReported) {
    writeFile(paths.dropInSource, "context.modules = [ ]\n");
    writeFile(paths.driverScript, "#!/bin/sh\n");
    SetupModel& model = makeSetupOver(makeSystem(DriverHost::PipeWire));
    model.installDriver();  // not executable: the copy is incomplete
    EXPECT_EQ(model.driverError(),
              QString("Reinstall Quorvane to restore its virtual microphone."));

    // After the script is made executable, its path is pointed at a folder instead. A folder there
    // also counts as no package.
    QFile::setPermissions(paths.driverScript, QFile::ReadOwner | QFile::ExeOwner);
    paths.driverScript = path("prefix/libexec/quorvane/virtual-microphone/");  // a folder now
    auto broken = makeSystem(DriverHost::PipeWire);
    EXPECT_FALSE(broken->driverPackageAvailable());
}

}  // namespace
