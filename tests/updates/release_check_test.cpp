// The repository check against a local HTTPS server: versions, strict decoding, limits, headers,
// token use, throttling, time limits and the schedule, all on a simulated clock.
#include <gtest/gtest.h>

#include <QSettings>

#include <atomic>
#include <future>

#include "HttpsSession.h"
#include "ReleaseUpdates.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::FakeUpdateClock;
using testing::HttpsTestServer;
using testing::releaseJson;
using testing::waitUntil;

// The path the check requests for the repository "team/app", as served by the test server.
const QByteArray kPath = "/repos/team/app/releases/latest";

class ReleaseCheck : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }

    // A model for "team/app" at the given version against the test server.
    std::unique_ptr<ReleaseUpdates> makeModel(const QString& version = "1.9.9",
                                              bool publicRepository = true,
                                              TokenSource token = nullptr,
                                              CliFetch cliFetch = nullptr,
                                              std::optional<QString> repository = "team/app") {
        // Unless a test passes its own, the token source counts its calls and returns no token.
        ReleaseUpdatesSetup setup;
        setup.repository = repository;
        setup.currentVersion = version;
        setup.defaults = &settings;
        setup.session = std::make_shared<HttpsSession>(
            clock, QList<QSslCertificate>{testing::testCertificate().certificate});
        setup.token = token ? std::move(token) : [this](const QString&) {
            ++tokenCalls;
            return std::optional<std::string>();
        };
        setup.cliFetch = std::move(cliFetch);
        setup.publicRepository = publicRepository;
        setup.clock = clock;
        // API requests go to the test server. webBase only forms the page offered for a found
        // release.
        setup.apiBase = server.url("");
        setup.webBase = QUrl("https://releases.example/web");
        return std::make_unique<ReleaseUpdates>(std::move(setup));
    }

    // Runs one check to its end and returns the final state.
    ReleaseCheckState runCheck(ReleaseUpdates& model, bool force = true) {
        bool done = false;
        model.check(force, clock->now(), [&] { done = true; });
        EXPECT_TRUE(waitUntil([&] { return done; }));
        return model.checkState();
    }

    // The next time an unforced check may run, stored per repository on the same scale as
    // clock->now(). It reads 0.0 when nothing is stored.
    double throttle() { return settings.value("updates.nextCheck.team/app", 0.0).toDouble(); }

    TempDir dir;
    QSettings settings{QString::fromStdString(dir / "settings.ini"), QSettings::IniFormat};
    std::shared_ptr<FakeUpdateClock> clock = std::make_shared<FakeUpdateClock>();
    HttpsTestServer server;
    // Atomic, because token lookups run away from the test's thread; the blocking lookups in later
    // tests would otherwise stall the test itself.
    std::atomic<int> tokenCalls{0};
};

TEST_F(ReleaseCheck, ComparesTheLatestReleaseWithTheRunningVersion) {
    struct Case {
        QString running;
        QByteArray body;
        ReleaseCheckState state;
        QString shown;
    };
    const Case cases[] = {
        {"1.9.9", releaseJson("v2.0"), ReleaseCheckState::available, "v2.0"},
        {"1.2.0.0", releaseJson("1.2"), ReleaseCheckState::upToDate, ""},
        {"1.3", releaseJson("1.2.9"), ReleaseCheckState::upToDate, ""},
        {"2.0.9", releaseJson("v2.1.0", "Quorvane 2.1"), ReleaseCheckState::available, "2.1"},
        {"2.0.9", releaseJson("v2.1.0", "Quorvane beta"), ReleaseCheckState::available, "v2.1.0"},
        {"2.0.9", releaseJson("v2.1.0", "Other 2.1"), ReleaseCheckState::available, "v2.1.0"},
        {"2.0.9", releaseJson("v2.1.0", "Quorvane  2.1"), ReleaseCheckState::available, "v2.1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running.toStdString() + " " + c.body.toStdString());
        server.respond(kPath, CannedResponse::ok(c.body));
        auto model = makeModel(c.running);
        EXPECT_EQ(runCheck(*model), c.state);
        EXPECT_EQ(model->availableVersion(), c.shown);
        if (c.state == ReleaseCheckState::available) {
            // The page is webBase followed by /team/app/releases/latest.
            EXPECT_EQ(model->availablePage(),
                      QUrl("https://releases.example/web/team/app/releases/latest"));
        }
        EXPECT_DOUBLE_EQ(throttle(), clock->now() + 86400);
    }
}

// Each round first finds 2.0, then gets a bad answer 60 s later. That check fails, 2.0 stays
// offered, the next check moves 3600 s ahead, and exactly one more request is sent, so the moved
// location is never asked for.
TEST_F(ReleaseCheck, AnythingButAStrictPublishedRecordFailsAndKeepsTheEarlierRelease) {
    std::string padded = releaseJson("v3.0").toStdString();
    struct Case {
        const char* what;
        CannedResponse response;
    };
    // Decoding is strict. Draft or pre-release records fail, as do versions with five components
    // or a suffix, fields of the wrong JSON type, a missing prerelease field, and any non-200
    // answer.
    const Case cases[] = {
        {"malformed", CannedResponse::ok(R"({"tag_name": "v3.0", "draft": false,)")},
        {"not an object", CannedResponse::ok(R"(["v3.0"])")},
        {"draft", CannedResponse::ok(releaseJson("v3.0", nullptr, true))},
        {"pre-release", CannedResponse::ok(releaseJson("v3.0", nullptr, false, true))},
        {"five components", CannedResponse::ok(releaseJson("1.2.3.4.5"))},
        {"suffix", CannedResponse::ok(releaseJson("3.0-rc1"))},
        {"draft as text",
         CannedResponse::ok(R"({"tag_name":"v3.0","draft":"false","prerelease":false})")},
        {"no prerelease", CannedResponse::ok(R"({"tag_name":"v3.0","draft":false})")},
        {"tag a number", CannedResponse::ok(R"({"tag_name":3,"draft":false,"prerelease":false})")},
        {"name a number",
         CannedResponse::ok(R"({"tag_name":"v3.0","name":3,"draft":false,"prerelease":false})")},
        {"server error", CannedResponse::answer(500, "Internal Server Error", "{}")},
        {"rate limited",
         CannedResponse::answer(403, "Forbidden", R"({"message":"API rate limit exceeded"})",
                                {{"X-RateLimit-Remaining", "0"}, {"Retry-After", "60"}})},
        {"moved", CannedResponse::answer(301, "Moved Permanently", releaseJson("v3.0"),
                                         {{"Location", "/repos/team/moved/releases/latest"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the good answer, because the previous round left a bad one at this path.
        server.respond(kPath, CannedResponse::ok(releaseJson("v2.0", "Quorvane 2.0")));
        // The moved location serves a newer release, so following the redirect would have turned
        // the check into a success.
        server.respond("/repos/team/moved/releases/latest",
                       CannedResponse::ok(releaseJson("v3.0")));
        auto model = makeModel("1.0");
        ASSERT_EQ(runCheck(*model), ReleaseCheckState::available);
        server.respond(kPath, c.response);
        const auto before = server.requests().size();
        clock->advance(60s);
        EXPECT_EQ(runCheck(*model), ReleaseCheckState::failed);
        EXPECT_EQ(model->availableVersion(), "2.0");  // the earlier find stays
        EXPECT_DOUBLE_EQ(throttle(), clock->now() + 3600);
        EXPECT_EQ(server.requests().size(), before + 1);  // a redirect is never followed
    }
}

// The body is padded with spaces after the JSON to an exact size: 131072 bytes is accepted and
// 131073 fails.
TEST_F(ReleaseCheck, BodyIsLimitedTo131072Bytes) {
    const QByteArray record = releaseJson("v2.0");
    for (const qsizetype size : {qsizetype{131072}, qsizetype{131073}}) {
        QByteArray body = record + QByteArray(size - record.size(), ' ');
        ASSERT_EQ(body.size(), size);
        server.respond(kPath, CannedResponse::ok(body));
        auto model = makeModel("1.0");
        EXPECT_EQ(runCheck(*model),
                  size == 131072 ? ReleaseCheckState::available : ReleaseCheckState::failed)
            << size;
    }
}

// For a public repository no token is asked for, and the three fixed headers are sent in this
// order with no Authorization and no Cookie. For a private repository the token is trimmed of
// surrounding blanks and line ends, sent as a Bearer credential, and placed before Accept.
TEST_F(ReleaseCheck, SendsTheFixedHeadersAndATokenOnlyForAPrivateRepository) {
    server.respond(kPath, CannedResponse::ok(releaseJson("1.0")));
    auto publicModel = makeModel("1.0", true);
    EXPECT_EQ(runCheck(*publicModel), ReleaseCheckState::upToDate);
    EXPECT_EQ(tokenCalls, 0);  // never asked for a public repository
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& sent = server.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, kPath);
    EXPECT_FALSE(sent.hasHeader("Authorization"));
    EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(sent.header("User-Agent"), "OpenTavik-UpdateCheck");
    EXPECT_FALSE(sent.hasHeader("Cookie"));
    EXPECT_LT(sent.headerIndex("Accept"), sent.headerIndex("X-GitHub-Api-Version"));
    EXPECT_LT(sent.headerIndex("X-GitHub-Api-Version"), sent.headerIndex("User-Agent"));

    auto privateModel = makeModel("1.0", false, [](const QString& repository) {
        EXPECT_EQ(repository, "team/app");
        return std::optional<std::string>(" \tghp_Secret42\r\n");
    });
    EXPECT_EQ(runCheck(*privateModel), ReleaseCheckState::upToDate);
    ASSERT_EQ(server.requests().size(), 2u);
    const auto& authorised = server.requests()[1];
    EXPECT_EQ(authorised.header("Authorization"), "Bearer ghp_Secret42");
    EXPECT_LT(authorised.headerIndex("Authorization"), authorised.headerIndex("Accept"));
}

// Tokens with an inner newline or space, no token, or only whitespace are all unusable. With a
// tool, the tool is called once and the check succeeds. Without one, the check fails without
// writing a throttle time. No HTTP request is ever sent.
TEST_F(ReleaseCheck, AnUnusableTokenGoesThroughTheToolOrFailsWithoutOne) {
    server.respond(kPath, CannedResponse::ok(releaseJson("v5.0")));
    for (const std::optional<std::string>& raw :
         {std::optional<std::string>("ghp_a\nb"), std::optional<std::string>("ghp a"),
          std::optional<std::string>(), std::optional<std::string>("  \n")}) {
        SCOPED_TRACE(raw.value_or("<none>"));
        int toolCalls = 0;
        auto viaTool = makeModel(
            "1.0", false, [raw](const QString&) { return raw; },
            [&](const QString& repository, QObject*, auto done) {
                ++toolCalls;
                EXPECT_EQ(repository, "team/app");
                done(releaseJson("v5.0"));
            });
        EXPECT_EQ(runCheck(*viaTool), ReleaseCheckState::available);
        EXPECT_EQ(toolCalls, 1);

        // Clearing the settings makes the absence check below show that this failed check wrote
        // nothing.
        settings.clear();
        auto noTool = makeModel("1.0", false, [raw](const QString&) { return raw; });
        EXPECT_EQ(runCheck(*noTool), ReleaseCheckState::failed);
        EXPECT_FALSE(settings.contains("updates.nextCheck.team/app"));  // untouched
    }
    EXPECT_TRUE(server.requests().empty());
}

// A stored next-check 600 s ahead holds an unforced check at notChecked without sending anything.
// A forced check ignores the throttle.
TEST_F(ReleaseCheck, ThrottleHoldsUnforcedChecksUpToADayAhead) {
    server.respond(kPath, CannedResponse::ok(releaseJson("1.0")));
    auto model = makeModel("1.0");

    settings.setValue("updates.nextCheck.team/app", clock->now() + 600);
    EXPECT_EQ(runCheck(*model, false), ReleaseCheckState::notChecked);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(runCheck(*model, true), ReleaseCheckState::upToDate);
    EXPECT_EQ(server.requests().size(), 1u);

    // A time more than a day ahead (a clock set back) is disregarded.
    settings.setValue("updates.nextCheck.team/app", clock->now() + 2 * 86400);
    EXPECT_EQ(runCheck(*model, false), ReleaseCheckState::upToDate);
    EXPECT_EQ(server.requests().size(), 2u);

    // After a failure the next unforced check may run one hour later, not earlier.
    server.respond(kPath, CannedResponse::answer(500, "Error"));
    // After a failure the next unforced check waits 3600 s: at 3599 s nothing is sent, and at 3600
    // s a fourth request goes out.
    EXPECT_EQ(runCheck(*model, true), ReleaseCheckState::failed);
    clock->advance(3599s);
    runCheck(*model, false);
    EXPECT_EQ(server.requests().size(), 3u);
    clock->advance(1s);
    runCheck(*model, false);
    EXPECT_EQ(server.requests().size(), 4u);
}

// There are two limits: 15 s with no progress, and 20 s in total.
TEST_F(ReleaseCheck, TransferTimeLimitsEndAStalledOrCrawlingResponse) {
    // Nothing at all: 15 s without progress.
    server.respond(kPath, CannedResponse::hanging());
    auto model = makeModel("1.0");
    model->check(true, clock->now());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    EXPECT_EQ(model->checkState(), ReleaseCheckState::checking);
    EXPECT_FALSE(model->canCheck());
    clock->advance(14999ms);
    EXPECT_EQ(model->checkState(), ReleaseCheckState::checking);
    clock->advance(1ms);
    EXPECT_EQ(model->checkState(), ReleaseCheckState::failed);
    EXPECT_TRUE(model->canCheck());

    // Progress every 10 s: the 20 s total limit still ends it.
    const QByteArray body = releaseJson("v2.0");
    server.respond(kPath, CannedResponse::headersThenWait(body));
    model->check(true, clock->now());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    // At 10 s the idle limit has not been reached. The data sent next counts as progress and arms
    // a new idle timer, which the timer count confirms.
    clock->advance(10s);
    const auto started = clock->timersStarted();
    server.sendMore(body.left(5));
    // Progress at 10 s (the headers or this part of the body) restarts the idle limit.
    ASSERT_TRUE(waitUntil([&] { return clock->timersStarted() > started; }));
    // At 19.999 s of total time the check is still running. At 20 s the total limit ends it,
    // although the restarted idle limit would only end it at 25 s.
    clock->advance(9999ms);
    EXPECT_EQ(model->checkState(), ReleaseCheckState::checking);
    clock->advance(1ms);
    EXPECT_EQ(model->checkState(), ReleaseCheckState::failed);

    // A model that goes away in the middle of a transfer takes it along quietly.
    server.respond(kPath, CannedResponse::hanging());
    model->check(true, clock->now());
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));
    // Destroying the model mid-transfer leaves no timer pending, even after the old limits would
    // have passed.
    model.reset();
    clock->advance(30s);
    QCoreApplication::processEvents();
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(ReleaseCheck, ACheckUnderWayIsNeverStartedTwice) {
    server.respond(kPath, CannedResponse::ok(releaseJson("v2.0")));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // The lookup blocks until released, so the first check is still waiting for its token while
    // the later calls arrive.
    auto model = makeModel("1.0", false, [&, released](const QString&) {
        ++calls;
        released.wait();  // a slow secret store
        return std::optional<std::string>("ghp_token");
    });
    int finished = 0;
    model->check(true, clock->now(), [&] { ++finished; });
    model->check(true, clock->now(), [&] { ++finished; });
    model->checkNow();
    EXPECT_EQ(finished, 1);  // the second one returned at once
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
    EXPECT_EQ(model->checkState(), ReleaseCheckState::available);
    // Only the first check looked up the token and sent a request; the others were refused while
    // it ran.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

// A lookup that outlasts kTokenTimeLimit is abandoned and the check goes on through the tool. The
// late token is ignored: nothing is sent over HTTP and the state does not change.
TEST_F(ReleaseCheck, ASecretStoreThatDoesNotAnswerIsPassedOver) {
    server.respond(kPath, CannedResponse::ok(releaseJson("v2.0")));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int toolCalls = 0;
    std::atomic<bool> lookupReturned{false};
    auto model = makeModel(
        "1.0", false,
        [released, &lookupReturned](const QString&) {
            released.wait();
            lookupReturned = true;
            return std::optional<std::string>("ghp_late");
        },
        [&](const QString&, QObject*, auto done) {
            ++toolCalls;
            done(releaseJson("1.0"));
        });
    bool done = false;
    model->check(true, clock->now(), [&] { done = true; });
    clock->advance(ReleaseUpdates::kTokenTimeLimit - 1ms);
    EXPECT_FALSE(done);
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(toolCalls, 1);  // went on without the token
    EXPECT_EQ(model->checkState(), ReleaseCheckState::upToDate);
    release.set_value();  // the late answer, whenever it arrives, changes nothing
    ASSERT_TRUE(waitUntil([&] { return lookupReturned.load(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(model->checkState(), ReleaseCheckState::upToDate);
}

// Calling start() twice arms only one timer. The first check fires at 30 s, and the next one 3600
// s after that check ends.
TEST_F(ReleaseCheck, ScheduleChecks30SecondsAfterStartThenHourlyAfterEachCheck) {
    server.respond(kPath, CannedResponse::answer(500, "Error"));  // so the throttle allows an hour
    auto model = makeModel("1.0");
    model->start();
    model->start();  // arms nothing more
    EXPECT_EQ(clock->pendingTimers(), 1u);
    clock->advance(29999ms);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return model->checkState() == ReleaseCheckState::failed; }));
    EXPECT_EQ(server.requests().size(), 1u);
    clock->advance(3599s);
    EXPECT_EQ(server.requests().size(), 1u);
    clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));

    // Destroying the model removes its pending schedule timer.
    model.reset();  // the schedule ends with the model
    EXPECT_TRUE(waitUntil([&] { return clock->pendingTimers() == 0; }));
}

// "team/app/extra" is not a valid repository, so the model is unconfigured and offers no check,
// start() arms nothing, and checkNow() changes nothing. A version like "1.2-beta" is only found
// out when a check runs, which then ends unconfigured without sending a request.
TEST_F(ReleaseCheck, WithoutAValidRepositoryOrVersionNothingIsChecked) {
    auto noRepository = makeModel("1.0", true, nullptr, nullptr, "team/app/extra");
    EXPECT_EQ(noRepository->checkState(), ReleaseCheckState::unconfigured);
    EXPECT_FALSE(noRepository->canCheck());
    EXPECT_FALSE(noRepository->hasRepository());
    noRepository->start();
    EXPECT_EQ(clock->pendingTimers(), 0u);
    noRepository->checkNow();
    EXPECT_EQ(noRepository->checkState(), ReleaseCheckState::unconfigured);

    auto badVersion = makeModel("1.2-beta");
    EXPECT_EQ(badVersion->checkState(), ReleaseCheckState::notChecked);
    EXPECT_TRUE(badVersion->canCheck());
    EXPECT_EQ(runCheck(*badVersion), ReleaseCheckState::unconfigured);
    EXPECT_TRUE(server.requests().empty());
}

// checkStateChanged fires on each transition, so a repeated check adds two more. availableChanged
// fires only when the found release differs, so the same release found again does not notify.
TEST_F(ReleaseCheck, PropertiesNotifyOnlyOnChange) {
    server.respond(kPath, CannedResponse::ok(releaseJson("v2.0")));
    auto model = makeModel("1.0");
    int stateChanges = 0;
    int availableChanges = 0;
    QObject::connect(model.get(), &ReleaseUpdates::checkStateChanged, [&] { ++stateChanges; });
    QObject::connect(model.get(), &ReleaseUpdates::availableChanged, [&] { ++availableChanges; });
    EXPECT_EQ(runCheck(*model), ReleaseCheckState::available);
    EXPECT_EQ(stateChanges, 2);  // checking, available
    EXPECT_EQ(availableChanges, 1);
    EXPECT_EQ(runCheck(*model), ReleaseCheckState::available);
    EXPECT_EQ(stateChanges, 4);
    EXPECT_EQ(availableChanges, 1);  // the same release again notifies nobody
}

}  // namespace
}  // namespace quorvane::updates
