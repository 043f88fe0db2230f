// The worker's diagnostics files: written only when asked, what the event log and the statistics
// file hold, the limits on their sizes, and files that never follow a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "AudioDiagnostics.h"
#include "AudioWorker.h"
#include "DiagnosticsFiles.h"
#include "audio_fakes.h"
#include "sim/scoped_host.h"
#include "stub_engine.h"

namespace {

using nlohmann::json;
namespace sim = quorvane::sim;

// Returns nullopt only when the file cannot be opened. Parsing with exceptions off turns malformed
// text into a discarded value instead of throwing. The callers below take value() directly, so a
// missing file fails the test with an exception, while a garbled one does not.
std::optional<json> readJson(const QString& path) {
    std::ifstream in(path.toStdString());
    if (!in) {
        return std::nullopt;
    }
    return json::parse(in, nullptr, false);
}

// Builds the device list in the JSON form the stub engine hands back, with only the first entry
// marked default. For example, a count of 2 gives "mic-0" (the default) and "mic-1", both mono at
// 48000 Hz.
std::string devicesText(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"name", "Microphone " + std::to_string(i)},
                        {"uid", "mic-" + std::to_string(i)},
                        {"sample_rate", 48000},
                        {"channels", 1},
                        {"is_default", i == 0}});
    }
    return list.dump();
}

// Each test gets its own temporary root, and the worker is pointed at root/nested/diagnostics, two
// levels that do not exist yet, so a test can see whether the worker made the folder. The second
// settings field is the diagnostics switch that the subclass below turns off.
class DiagnosticsTest : public ::testing::Test {
  protected:
    // Members are built in declaration order (root, folder, engine, worker), not in the order of
    // this list, so root.path() is ready when folder is made and the engine exists before the
    // worker is handed it.
    explicit DiagnosticsTest(bool enabled = true)
        : folder(root.path() + "/nested/diagnostics"),
          worker(AudioWorker::Settings{false, enabled, folder}, engine) {}

    // The worker answers through a callback, so the helper spins the event loop until it fires. On
    // a timeout EXPECT_TRUE records the failure and value_or returns no error, leaving the
    // caller's own assertion to decide.
    AudioControlling::Result start(EngineOptions options = {}) {
        std::optional<AudioControlling::Result> result;
        worker.start(options, [&](AudioControlling::Result r) { result = std::move(r); });
        EXPECT_TRUE(processUntil([&] { return result.has_value(); }));
        return result.value_or(std::nullopt);
    }
    // Like start, these wait for their completion callback; update drops the result, since these
    // tests read its effect from the log instead.
    void update(EngineOptions options = {}) {
        bool done = false;
        worker.update(options, [&](AudioControlling::Result) { done = true; });
        EXPECT_TRUE(processUntil([&] { return done; }));
    }
    void stop() {
        bool done = false;
        worker.stop([&] { done = true; });
        EXPECT_TRUE(processUntil([&] { return done; }));
    }
    // A poll's answer comes after the worker's earlier queued work, so tests also use it as a
    // barrier before reading the files.
    void poll() {
        bool done = false;
        worker.poll([&](AudioSnapshot) { done = true; });
        EXPECT_TRUE(processUntil([&] { return done; }));
    }
    // Reads the file afresh on every call, so each check sees the newest write; a missing file
    // throws from value().
    json events() {
        return readJson(folder + "/quorvane-audio-diagnostics.json").value()["events"];
    }
    json audio() { return readJson(folder + "/quorvane-audio-diagnostics.json").value(); }
    json statistics() { return readJson(folder + "/open-tavik-microphone-stats.json").value(); }
    // Event names in log order, so a whole run can be compared in one assertion.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            out.push_back(e["event"]);
        }
        return out;
    }

    QTemporaryDir root;
    QString folder;
    StubEngine engine;
    AudioWorker worker;
};

class DiagnosticsOffTest : public DiagnosticsTest {
  protected:
    DiagnosticsOffTest() : DiagnosticsTest(false) {}
};

// The whole lifecycle runs, including a recovery record and a synchronous stop, and only then is
// the folder's parent checked, so no step may create even the directory tree.
TEST_F(DiagnosticsOffTest, NothingIsWrittenNorCreated) {
    ASSERT_EQ(start(), std::nullopt);
    poll();
    update();
    worker.recordRecovery(QStringLiteral("Microphone health check requested restart"), 1, 1);
    stop();
    worker.stopSynchronously();
    EXPECT_FALSE(QDir(root.path() + "/nested").exists()) << "not even the folder";
}

TEST_F(DiagnosticsTest, TheRunStartsWithItsHeaderAndTheStatisticsOfNoEngine) {
    // No call is made first: the run header and the statistics of no engine are written when the
    // worker is built, and they land asynchronously, hence the wait.
    ASSERT_TRUE(
        processUntil([&] { return QFile::exists(folder + "/open-tavik-microphone-stats.json"); }));
    poll();  // the first record has certainly been written
    const json first = events().front();
    EXPECT_EQ(first["event"], "session_started");
    EXPECT_EQ(first["sequence"], 1);
    EXPECT_EQ(first["engine_present"], false);
    // Empty because no start has supplied options yet.
    EXPECT_EQ(first["options"], json::object());
    const json file = audio();
    // The run id must be an uppercase UUID in its 8-4-4-4-12 groups of hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(QString::fromStdString(file["run_id"]))
                    .hasMatch());
    // The worker runs inside the test process, so the recorded process id is this process's own.
    EXPECT_EQ(file["process_id"], static_cast<std::int64_t>(getpid()));
    EXPECT_TRUE(file["app_version"].is_string());
    EXPECT_TRUE(file["last_error"].is_null());
    const json stats = statistics();
    // Both files carry the same run id, which ties the statistics to the log of the same worker
    // run.
    EXPECT_EQ(stats["run_id"], file["run_id"]);
    EXPECT_EQ(stats["state"], "unavailable") << "no engine has been started yet";
    EXPECT_EQ(stats["failed"], false);
    EXPECT_EQ(stats["demand_listener_installed"], false);
}

TEST_F(DiagnosticsTest, TheLogKeepsTheNewest96Events) {
    // "session_started", 49 updates without an engine ("configure_requested" and "configured")
    // and one recovery: 100 events.
    for (int i = 0; i < 49; ++i) {
        update();
    }
    worker.recordRecovery(QStringLiteral("Could not start the microphone."), 1, 1);
    poll();  // the first poll adds a state only after the 100th event
    const json log = events();
    // With the poll's state as the 101st event, the oldest five (sequences 1 to 5) are dropped.
    // The log then runs from sequence 6 at index 0 to sequence 100 at index 94, and index 95 is
    // the poll state.
    ASSERT_EQ(log.size(), 96u);
    EXPECT_EQ(log.front()["sequence"], 6);
    EXPECT_EQ(log[94]["sequence"], 100);
    EXPECT_EQ(log[94]["event"], "recovery_scheduled");
    EXPECT_EQ(log[93]["event"], "configured");
}

// The cut counts whole characters, not bytes or code points. The 1024 kept characters are 2048
// code points and 3072 bytes, and every kept letter still has its accent.
TEST_F(DiagnosticsTest, ALongStartErrorIsCutTo1024CharactersEverywhere) {
    // Each character is two code points (a letter and a combining accent).
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "e\xCC\x81";
    }
    std::string kept;
    for (int i = 0; i < 1024; ++i) {
        kept += "e\xCC\x81";
    }
    engine.startError = text;
    // The fixture's own worker writes its run header into the same folder on its own queue: let
    // it land first, so the second worker's events are the newest.
    poll();
    FailingStart calls(engine);
    // The second worker shares the fixture's folder and file names, so its records go into the
    // same two files the fixture's helpers read.
    AudioWorker failing(AudioWorker::Settings{false, true, folder}, calls);
    std::optional<AudioControlling::Result> result;
    failing.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->value().toStdString(), text) << "the model gets the whole text";
    const json log = events();
    EXPECT_EQ(log.back()["event"], "start_failed");
    // The same cut text reaches the log entry's reason, the header's last_error and the
    // statistics' error, while the result callback received all 2000 characters.
    EXPECT_EQ(log.back()["reason"], kept);
    EXPECT_EQ(audio()["last_error"], kept);
    EXPECT_EQ(statistics()["error"], kept);
    EXPECT_EQ(statistics()["state"], "start_failed");
    EXPECT_EQ(statistics()["failed"], true);
}

TEST_F(DiagnosticsTest, AStartAndAStopAreLoggedInTheirSteps) {
    EngineOptions options;
    options.input_uid = "usb-headset";
    options.performance_mode = "efficient";
    ASSERT_EQ(start(options), std::nullopt);
    update(options);
    worker.recordRecovery(QStringLiteral("Microphone health check requested restart"), 2, 2);
    stop();
    poll();
    // The stop pair before "start_requested" is logged during the start itself, since construction
    // only adds "session_started"; the final poll adds one poll state.
    EXPECT_EQ(names(), (std::vector<std::string>{
                           "session_started", "stop_requested", "stopped", "start_requested",
                           "started", "configure_requested", "configured", "recovery_scheduled",
                           "stop_requested", "stopped", "poll_state"}));
    const json log = events();
    // Index 4 is "started": it records that an engine now exists, with a copy of the options in
    // which all six fields appear even though only two were set here.
    EXPECT_EQ(log[4]["engine_present"], true);
    EXPECT_EQ(log[4]["options"]["input_uid"], "usb-headset");
    EXPECT_EQ(log[4]["options"]["performance_mode"], "efficient");
    EXPECT_EQ(log[4]["options"].size(), 6u);
    // Index 7 is the recovery record, carrying the attempt and the delay that were passed to
    // recordRecovery.
    EXPECT_EQ(log[7]["attempt"], 2);
    EXPECT_EQ(log[7]["delay_seconds"], 2);
    EXPECT_EQ(statistics()["state"], "stopped") << "without an engine: the last lifecycle state";
}

// The demand counter serves as the sign that the worker has acted on a test-mode switch; here each
// switch into test mode raises it once.
TEST_F(DiagnosticsTest, TestModeOutcomesAreLogged) {
    int demands = 0;
    worker.setDemandHandler([&] { ++demands; });
    EngineOptions options;
    options.test_mode = true;
    ASSERT_EQ(start(options), std::nullopt);
    ASSERT_TRUE(processUntil([&] { return demands == 1; }));
    poll();
    auto all = names();
    // A single "monitor_started" shows the successful test-mode start was logged once and not
    // repeated by the poll.
    EXPECT_EQ(std::count(all.begin(), all.end(), "monitor_started"), 1);

    // With no readers the next monitor cannot be prepared. Switching test mode off and on makes
    // the worker try again, and the failure is logged with its reason and copied into last_error.
    engine.readersAvailable = false;
    options.test_mode = false;
    update(options);
    options.test_mode = true;
    update(options);
    ASSERT_TRUE(processUntil([&] { return demands == 2; }));
    poll();
    const json log = events();
    auto failed = std::find_if(log.begin(), log.end(),
                               [](const json& e) { return e["event"] == "monitor_failed"; });
    ASSERT_NE(failed, log.end());
    EXPECT_EQ((*failed)["reason"], "Could not prepare processed audio playback.");
    EXPECT_EQ(audio()["last_error"], "Could not prepare processed audio playback.");
    worker.stopSynchronously();
}

TEST_F(DiagnosticsTest, PollsLogChangesOnlyAndRewriteTheStatisticsEveryTime) {
    // Forty devices are listed so that the statistics file's cap of 32 shows, and the engine's
    // statistics carry a "rings" key the file is expected to drop.
    engine.devicesText = devicesText(40);
    engine.statsText = R"({"state":"running","failed":false,"frames":12,"consumers":1,
                           "rings":{"capture":3},"input_uid":"mic-0"})";
    ASSERT_EQ(start(), std::nullopt);
    poll();
    // Deleting the file shows that the next poll writes it again, even though that poll logs no
    // new poll state.
    QFile::remove(folder + "/open-tavik-microphone-stats.json");
    engine.statsText = R"({"state":"running","failed":false,"frames":13,"consumers":1,
                           "rings":{"capture":4},"input_uid":"mic-0"})";
    poll();  // only the frame count moved: not a new poll state
    json stats = statistics();
    EXPECT_EQ(stats["frames"], 13);
    EXPECT_FALSE(stats.contains("rings")) << "only the statistics keys the file keeps";
    // Only the first 32 devices are kept, identified by uid and without their names.
    ASSERT_EQ(stats["microphones"].size(), 32u);
    EXPECT_EQ(stats["microphones"][31]["uid"], "mic-31");
    EXPECT_FALSE(stats["microphones"][0].contains("name"));
    auto all = names();
    EXPECT_EQ(std::count(all.begin(), all.end(), "poll_state"), 1);

    // Unreadable statistics turn the state into "stats_unavailable". That counts as a change, so a
    // second poll state is logged.
    engine.statsText = "not json";
    poll();
    EXPECT_EQ(statistics()["state"], "stats_unavailable");
    all = names();
    EXPECT_EQ(std::count(all.begin(), all.end(), "poll_state"), 2);
}

TEST_F(DiagnosticsTest, ListenerFiguresInTheStatistics) {
    // The fixture's own worker writes the statistics of no engine into the same folder on its
    // own queue: let that land first, so the watching worker's figures are the newest.
    poll();
    // The simulated host offers a virtual microphone and gets one extra process, pid 4242, as the
    // caller.
    sim::ScopedHost host({.virtual_microphone = true});
    sim::ProcessSpec caller;
    caller.pid = 4242;
    host->add_process(caller);
    // This worker differs from the fixture's only in its first settings flag, and with it the
    // statistics report the demand listener as installed.
    AudioWorker watching(AudioWorker::Settings{true, true, folder}, engine);
    std::optional<AudioControlling::Result> result;
    watching.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    bool polled = false;
    // The poll rewrites the statistics with the listener figures once the start has finished.
    watching.poll([&](AudioSnapshot) { polled = true; });
    ASSERT_TRUE(processUntil([&] { return polled; }));
    const json stats = statistics();
    EXPECT_EQ(stats["demand_listener_installed"], true);
    EXPECT_EQ(stats["process_demand_listeners"], 2) << "our own process and the caller";
    watching.stopSynchronously();
}

// A regular file occupies the path "taken", so the diagnostics folder below it can never be made;
// the start must still answer with no error.
TEST(DiagnosticsFolder, AFolderThatCannotBeMadeLeavesTheWorkerWorking) {
    QTemporaryDir root;
    QFile blocker(root.path() + "/taken");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StubEngine engine;
    AudioWorker worker(AudioWorker::Settings{false, true, root.path() + "/taken/diagnostics"},
                       engine);
    std::optional<AudioControlling::Result> result;
    worker.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    worker.stopSynchronously();
}

// A symlink named like the diagnostics file points at an unrelated file. The write must replace
// the link itself and leave the target's text intact.
TEST(DiagnosticsFolder, APlantedLinkIsReplacedNeverFollowed) {
    QTemporaryDir root;
    const auto dir = std::filesystem::path(root.path().toStdString());
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, dir / "quorvane-audio-diagnostics.json");
    ASSERT_TRUE(writeDiagnosticsFile(root.path(), "quorvane-audio-diagnostics.json", "{}"));
    std::ifstream in(victim);
    // The target still holds its text, so the write did not go through the link.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep me");
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(dir / "quorvane-audio-diagnostics.json")));
    // The folder holds exactly the target file and the newly written file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2)
        << "no temporary file is left behind";

    // A folder that is itself a link is not written into.
    std::filesystem::create_directory(dir / "elsewhere");
    // writeDiagnosticsFile refuses when the folder path is itself a link, and nothing appears in
    // the folder the link points to.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_FALSE(writeDiagnosticsFile(root.path() + "/linked", "file.json", "{}"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "file.json"));
}

// XDG_RUNTIME_DIR is pointed at a fresh temporary folder, so the default folder resolves to its
// "quorvane" child. That child must be created with owner-only permissions: 0700 for the folder
// and 0600 for the file.
TEST(DiagnosticsFolder, TheDefaultFolderIsPrivate) {
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(defaultDiagnosticsDirectory(), runtime.path() + "/quorvane");
    ASSERT_TRUE(writeDiagnosticsFile(defaultDiagnosticsDirectory(), "a.json", "{}"));
    struct stat info {};
    ASSERT_EQ(::stat((runtime.path() + "/quorvane").toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((runtime.path() + "/quorvane/a.json").toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A default folder someone opened to others is not written into.
    ::chmod((runtime.path() + "/quorvane").toUtf8().constData(), 0777);
    EXPECT_FALSE(writeDiagnosticsFile(defaultDiagnosticsDirectory(), "b.json", "{}"));
    // qgetenv gives a null array when the variable was unset, so an unset variable is removed
    // again rather than restored as empty, leaving later tests their original environment.
    if (saved.isNull()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        qputenv("XDG_RUNTIME_DIR", saved);
    }
}

}  // namespace
