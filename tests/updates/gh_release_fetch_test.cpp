// The gh tool path with a stub script in place of gh: exact arguments and environment, exit
// status, output limit, and the time limit that ends even a tool that ignores SIGTERM or leaves a
// child holding its output open. Time runs on a simulated clock.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <signal.h>

#include <fstream>

#include "GhReleaseFetch.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdateClock;
using testing::releaseJson;
using testing::waitUntil;

// Each fetch uses a stub script as the only executable. `result` is set exactly once when done
// runs: its inner value is the tool's output, or empty on any failure.
class GhFetch : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }

    // Writes the stub gh: a POSIX shell script with the given body, run from the temp folder.
    QString stub(const std::string& body) {
        // The script first changes into the temp folder, so the files it writes (args.txt, pid
        // files) land there. Execute permission is set only after the file is written and closed.
        const auto path = dir / "gh";
        std::ofstream(path) << "#!/bin/sh\ncd '" << dir.path().string() << "'\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return QString::fromStdString(path.string());
    }

    // The done callback asserts that it runs only once; the context QObject is owned by the
    // fixture.
    void fetch(const QString& executable, const QString& repository = "team/app") {
        auto run = makeGhReleaseFetch(
            {.executables = {executable}, .hostname = "github.com", .clock = clock});
        run(repository, &context, [this](std::optional<QByteArray> output) {
            ASSERT_FALSE(result.has_value()) << "done twice";
            result = std::move(output);
        });
    }

    bool finished() {
        return waitUntil([this] { return result.has_value(); });
    }

    // Signal 0 sends nothing; kill() succeeds only while the process still exists and can be
    // signalled.
    static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

    // Polls until the script has written a positive pid into the named file. It returns 0 if the
    // wait times out, after the EXPECT has failed.
    pid_t readPid(const char* name) {
        pid_t pid = 0;
        EXPECT_TRUE(waitUntil([&] {
            std::ifstream in(dir / name);
            return static_cast<bool>(in >> pid) && pid > 0;
        }));
        return pid;
    }

    TempDir dir;
    QObject context;
    std::shared_ptr<FakeUpdateClock> clock = std::make_shared<FakeUpdateClock>();
    std::optional<std::optional<QByteArray>> result;  // set once done ran
};

// The test's own environment sets GH_DEBUG and turns prompts back on. The checks below show that
// the fetch overrides both for the child: prompts are disabled, terminal prompts are off, GH_DEBUG
// is removed, and stdin is empty.
TEST_F(GhFetch, RunsTheToolWithItsArgumentsAndWithoutPrompts) {
    qputenv("GH_DEBUG", "api");
    qputenv("GH_PROMPT_DISABLED", "0");
    const QByteArray record = releaseJson("v2.0");
    std::ofstream(dir / "record.json") << record.toStdString();
    // The stub records each argument on its own line, its environment, and whatever it reads on
    // stdin, then prints the record as its output.
    fetch(
        stub("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
             "env > env.txt\n"
             "cat > stdin.txt\n"
             "cat record.json"));
    ASSERT_TRUE(finished());
    ASSERT_TRUE(result->has_value());
    // A successful run passes the tool's output through byte for byte.
    EXPECT_EQ(**result, record);

    QFile args(QString::fromStdString(dir / "args.txt"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The repository is inserted into the path repos/<owner>/<name>/releases/latest, after the
    // method, the hostname and two fixed headers.
    const QStringList expected = {"api",
                                  "--method",
                                  "GET",
                                  "--hostname",
                                  "github.com",
                                  "-H",
                                  "Accept: application/vnd.github+json",
                                  "-H",
                                  "X-GitHub-Api-Version: 2022-11-28",
                                  "repos/team/app/releases/latest"};
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts), expected);

    QFile env(QString::fromStdString(dir / "env.txt"));
    ASSERT_TRUE(env.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(env.readAll()).split('\n');
    EXPECT_TRUE(lines.contains("GH_PROMPT_DISABLED=1"));
    EXPECT_TRUE(lines.contains("GIT_TERMINAL_PROMPT=0"));
    EXPECT_FALSE(lines.filter(QRegularExpression("^GH_DEBUG=")).size() > 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "stdin.txt"), 0u);  // the null device
}

// The output limit is 131072 bytes: exactly that many succeeds, and one byte more fails, as does
// far more. A nonzero exit fails even when the tool printed output, and so does death by a signal.
TEST_F(GhFetch, FailsOnExitStatusMissingToolBadRepositoryOrTooMuchOutput) {
    struct Case {
        const char* what;
        std::string script;
        bool ok;
        qsizetype size;
    };
    const Case cases[] = {
        {"exit 1", "echo '{}'; exit 1", false, 0},
        {"killed", "kill -KILL $$", false, 0},
        {"exactly the limit", "head -c 131072 /dev/zero", true, 131072},
        {"one byte over", "head -c 131073 /dev/zero", false, 0},
        {"far over", "head -c 5000000 /dev/zero", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        result.reset();
        fetch(stub(c.script));
        ASSERT_TRUE(finished());
        EXPECT_EQ(result->has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ((*result)->size(), c.size);
        }
    }

    // The marker file would exist if the tool had ever run. It stays absent through every call
    // below, because each one is refused before starting anything.
    const QString marker = QString::fromStdString(dir / "ran");
    const QString tool = stub("touch ran; echo '{}'");
    // A repository that is not owner/name, or that uses "..", and an executable that does not
    // exist, are all rejected within the call itself.
    for (const auto& [executable, repository] :
         {std::pair<QString, QString>{tool, "team/app/x"},
          {tool, "team/.."},
          {QString::fromStdString(dir / "missing"), "team/app"}}) {
        result.reset();
        fetch(executable, repository);
        ASSERT_TRUE(result.has_value());  // at once, nothing started
        EXPECT_FALSE(result->has_value());
    }
    // Taking away execute permission makes the same script fail at once, without running.
    std::filesystem::permissions(dir / "gh", std::filesystem::perms::owner_read);
    result.reset();
    fetch(tool);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(QFile::exists(marker));
}

// exec replaces the shell with sleep, so the pid in tool.pid is the process that has to die. The
// limit is 20 s on the fake clock: there is no result at 19999 ms, and a failure at 20000 ms.
TEST_F(GhFetch, AHangingToolIsTerminatedAfter20Seconds) {
    fetch(stub("echo $$ > tool.pid\nexec sleep 1000"));
    const pid_t tool = readPid("tool.pid");
    clock->advance(19999ms);
    EXPECT_FALSE(result.has_value());
    clock->advance(1ms);
    ASSERT_TRUE(finished());
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(waitUntil([&] { return !alive(tool); }));
}

// Because the script ignores TERM, it is still alive right after the 20 s limit and nothing has
// been reported. The forced kill follows 2 s later, and only then does done report failure.
TEST_F(GhFetch, AToolIgnoringSigtermIsKilledTwoSecondsLater) {
    fetch(stub("trap '' TERM\necho $$ > tool.pid\nsleep 1000\nsleep 1000"));
    const pid_t tool = readPid("tool.pid");
    clock->advance(20s);
    QCoreApplication::processEvents();
    EXPECT_TRUE(alive(tool));
    EXPECT_FALSE(result.has_value());
    clock->advance(2s);
    ASSERT_TRUE(finished());
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(waitUntil([&] { return !alive(tool); }));
}

TEST_F(GhFetch, AChildHoldingTheOutputOpenCannotKeepTheCheckRunning) {
    // The grandchild leaves the tool's process group (so the kill does not reach it) and keeps
    // standard output open; the tool itself ignores SIGTERM.
    fetch(
        stub("setsid sleep 1000 &\necho $! > child.pid\ntrap '' TERM\necho $$ > tool.pid\n"
             "sleep 1000\nsleep 1000"));
    const pid_t child = readPid("child.pid");
    readPid("tool.pid");
    // 25 s is past both the 20 s limit and the 2 s grace period. The result is checked at once,
    // without waitUntil, even though the detached grandchild still holds the output open.
    clock->advance(25s);
    EXPECT_TRUE(result.has_value());
    // Guards the dereference so that a missing result fails only the line above.
    if (result) {
        EXPECT_FALSE(result->has_value());
    }
    ::kill(child, SIGKILL);
}

// The token source gives nothing, so the check goes through cliFetch. The stub's record names
// release 3.1, which is newer than the running 3.0, so the model reports "3.1" taken from the
// release name.
TEST_F(GhFetch, APrivateRepositoryWithoutATokenIsCheckedThroughTheTool) {
    std::ofstream(dir / "record.json") << releaseJson("v3.1", "Quorvane 3.1").toStdString();
    TempDir settingsDir;
    QSettings settings(QString::fromStdString(settingsDir / "s.ini"), QSettings::IniFormat);
    ReleaseUpdatesSetup setup;
    setup.repository = "team/app";
    setup.currentVersion = "3.0";
    setup.defaults = &settings;
    setup.token = [](const QString&) { return std::optional<std::string>(); };
    setup.cliFetch = makeGhReleaseFetch({.executables = {stub("cat record.json")}, .clock = clock});
    setup.clock = clock;
    ReleaseUpdates model(std::move(setup));
    bool done = false;
    model.check(true, clock->now(), [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(model.checkState(), ReleaseCheckState::available);
    EXPECT_EQ(model.availableVersion(), "3.1");
}

}  // namespace
}  // namespace quorvane::updates
