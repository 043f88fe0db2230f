// The quorvane executable as the desktop application, run as child processes on the offscreen
// platform with private runtime, configuration and temporary folders: no display, one copy per
// user, a second launch handing over, the verification modes beside a running copy, and quitting
// on a signal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>

#include "audio_fakes.h"
#include "qt_text_printers.h"

namespace {

class ApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* folder : {"run", "config", "tmp"}) {
            ASSERT_TRUE(QDir(root.path()).mkpath(folder));
        }
        QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QString path(const char* name) const { return root.filePath(QString::fromUtf8(name)); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUORVANE_AUDIO_HOST", "simulated");
        env.insert("XDG_RUNTIME_DIR", path("run"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("TMPDIR", path("tmp"));
        return env;
    }

    // The application's own settings file in the private configuration folder.
    void completeSetup() {
        QSettings settings(path("config") + "/Quorvane/quorvane.conf", QSettings::IniFormat);
        settings.setValue("onboardingCompleted_2_3", true);
        settings.setValue("launchAtLogin", false);
    }

    QProcess& start(const QStringList& arguments,
                    const QProcessEnvironment& env = QProcessEnvironment()) {
        processes.push_back(std::make_unique<QProcess>());
        QProcess& process = *processes.back();
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        process.start(QStringLiteral(QUORVANE_EXECUTABLE), arguments);
        EXPECT_TRUE(process.waitForStarted());
        return process;
    }

    bool finished(QProcess& process) {
        return processUntil([&] { return process.state() == QProcess::NotRunning; });
    }

    QJsonObject readJson(const QString& file) const {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(in.readAll()).object();
    }

    QTemporaryDir root;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ApplicationTest, WithoutADisplayItSaysSoAndFails) {
    QProcessEnvironment env = environment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        env.remove(name);
    }
    QProcess& app = start({}, env);
    ASSERT_TRUE(finished(app));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(app.readAllStandardError()).contains("no display"));
    EXPECT_TRUE(QDir(path("run")).isEmpty()) << "nothing claimed";
}

TEST_F(ApplicationTest, ASecondLaunchHandsOverAndVerificationRunsBesideTheRunningCopy) {
    completeSetup();
    // Diagnostics live in the private runtime folder, never in the shared temporary one.
    const QString startup = path("run") + "/quorvane/open-tavik-startup.json";
    const QString panel = path("run") + "/quorvane/open-tavik-panel-state.json";
    QProcess& first = start({"--login-launch", "--diagnostics"});
    ASSERT_TRUE(processUntil([&] { return QFile::exists(startup); }))
        << first.readAllStandardError().toStdString();
    EXPECT_FALSE(readJson(startup)["show_controls_at_launch"].toBool());
    EXPECT_FALSE(QFile::exists(panel));

    // Another launch asks the first to come forward and ends; the first opens its window.
    QProcess& second = start({});
    ASSERT_TRUE(finished(second));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(processUntil([&] { return readJson(panel)["desktop_visible"].toBool(); }));
    EXPECT_EQ(first.state(), QProcess::Running);

    // A verification run never meets the rule: a wrong argument count ends it with its own
    // status, while the first copy keeps running.
    QProcess& verification = start({"--verify-file", "only-one-operand"});
    ASSERT_TRUE(finished(verification));
    EXPECT_EQ(verification.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(verification.readAllStandardError()).startsWith("Usage:"));
    EXPECT_EQ(first.state(), QProcess::Running);

    // SIGTERM quits cleanly and frees the rule for the next copy.
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(finished(first));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    // Only the diagnostics folder stays: the lock and the socket are gone.
    EXPECT_EQ(QDir(path("run")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"quorvane"});
}

// The command line of a Linux program: --help and --version answer and end, an unknown "--"
// option is refused with the usage and status 2 before anything starts, and the arguments Qt and
// a session manager add still start the application.
TEST_F(ApplicationTest, HelpVersionAndUnknownOptionsEndBeforeAnythingStarts) {
    struct Case {
        QStringList arguments;
        int status;
        const char* out;  // a line standard output starts with ("" for none)
        const char* err;  // a text standard error holds ("" for none)
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: quorvane [--setup]", ""},
        {{"--background", "-h"}, 0, "Usage: quorvane [--setup]", ""},
        {{"--version"}, 0, "quorvane ", ""},
        {{"--frobnicate"}, 2, "", "quorvane: unknown option --frobnicate\n\nUsage: quorvane"},
        {{"--setup", "--verbose=1"}, 2, "", "unknown option --verbose=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess& app = start(c.arguments);
        ASSERT_TRUE(finished(app));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), c.status);
        const QString out = QString::fromUtf8(app.readAllStandardOutput());
        const QString err = QString::fromUtf8(app.readAllStandardError());
        if (*c.out != '\0') {
            EXPECT_TRUE(out.startsWith(QString::fromUtf8(c.out))) << out.toStdString();
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        } else {
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        }
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.err))) << err.toStdString();
        EXPECT_TRUE(QDir(path("run")).isEmpty()) << "nothing started";
    }
    // The usage names every mode, and the version is the build's.
    QProcess& help = start({"--help"});
    ASSERT_TRUE(finished(help));
    const QString usage = QString::fromUtf8(help.readAllStandardOutput());
    for (const char* mode : {"--setup", "--background", "--diagnostics", "--verify-file",
                             "--verify-echo", "--help", "--version"}) {
        EXPECT_TRUE(usage.contains(QString::fromUtf8(mode))) << mode;
    }
    QProcess& version = start({"--version"});
    ASSERT_TRUE(finished(version));
    EXPECT_TRUE(QRegularExpression("^quorvane [0-9]+(\\.[0-9]+){0,3}\n$")
                    .match(QString::fromUtf8(version.readAllStandardOutput()))
                    .hasMatch());

    // Qt's own options, with one dash or two, and a session manager's -session.
    completeSetup();
    const QString startup = path("run") + "/quorvane/open-tavik-startup.json";
    QProcess& app = start({"-platform", "offscreen", "--style=fusion", "-session", "1234_5",
                           "--login-launch", "--diagnostics"});
    ASSERT_TRUE(processUntil([&] { return QFile::exists(startup); }))
        << app.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(finished(app));
    EXPECT_EQ(app.exitCode(), 0);
}

TEST_F(ApplicationTest, CopiesLaunchedTogetherLeaveExactlyOneRunning) {
    completeSetup();
    constexpr int kCopies = 4;
    std::vector<QProcess*> copies;
    for (int i = 0; i < kCopies; ++i) {
        copies.push_back(&start({"--login-launch"}));
    }
    // All but one hand over and end; the one left keeps running.
    ASSERT_TRUE(processUntil([&] {
        return std::count_if(copies.begin(), copies.end(), [](QProcess* p) {
                   return p->state() == QProcess::NotRunning;
               }) == kCopies - 1;
    }));
    for (QProcess* copy : copies) {
        if (copy->state() == QProcess::NotRunning) {
            EXPECT_EQ(copy->exitCode(), 0);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](QProcess* p) { return p->state() == QProcess::Running; }),
              1);
}

}  // namespace
