// The feed driver: reading update feeds, and the driver behind the update model against the local
// HTTPS server on a simulated clock.
#include <gtest/gtest.h>

#include <QSettings>

#include "FeedUpdateDriver.h"
#include "HttpsSession.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::FakeUpdateClock;
using testing::HttpsTestServer;
using testing::waitUntil;

// Wraps the given item elements in an RSS 2.0 channel that declares the u: prefix the items use.
// feed("") is still a well-formed feed, just with no items, which the parser accepts as an empty
// list.
QByteArray feed(const QByteArray& items) {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:u="https://quorvane.app/xml-namespaces/updates">
<channel><title>Quorvane</title>)" +
           items + "</channel></rss>";
}

// Builds one feed item whose u:version is always 900 and whose u:shortVersionString is the
// argument; that short string is what the parser reports as the item's version. The link element
// is written only when a link is given, so calls without one test the fallback page.
QByteArray item(const QByteArray& shortVersion, const QByteArray& link = {}) {
    QByteArray text = "<item><title>Quorvane " + shortVersion + "</title>";
    if (!link.isEmpty()) {
        text += "<link>" + link + "</link>";
    }
    return text + "<u:version>900</u:version><u:shortVersionString>" + shortVersion +
           R"(</u:shortVersionString><enclosure url="https://quorvane.app/q.tar" length="1" )"
           R"(type="application/octet-stream" u:edSignature="c2ln"/></item>)";
}

TEST(UpdateFeed, ReadsItemsWithEnclosuresAndTheirVersions) {
    const auto items = parseUpdateFeed(feed(
        item("2.1", "https://quorvane.app/releases/2.1") + item("2.0", "http://plain.example") +
        R"(<item><title>no enclosure</title><u:shortVersionString>9.0</u:shortVersionString></item>)"
        R"(<item><enclosure url="https://q/x" u:version="2.2" u:shortVersionString="2.2"/></item>)"
        R"(<item><enclosure url="https://q/y" u:version="2.3"/></item>)"
        R"(<item><enclosure url="https://q/z"/></item>)"));
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].version, "2.1");
    EXPECT_EQ((*items)[0].page, QUrl("https://quorvane.app/releases/2.1"));
    EXPECT_EQ((*items)[1].page, QUrl());  // only https pages are offered
    EXPECT_EQ((*items)[2].version, "2.2");
    EXPECT_EQ((*items)[3].version, "2.3");

    // An empty channel is a valid feed with zero items, which is not the same as the bad inputs
    // below. Those give no value at all: a wrong root element, rss without a channel, an unclosed
    // item, JSON, and empty bytes.
    EXPECT_EQ(parseUpdateFeed(feed(""))->size(), 0u);
    for (const QByteArray& bad :
         {QByteArray("<feed><channel/></feed>"), QByteArray("<rss></rss>"),
          QByteArray("<rss><channel><item></rss>"), QByteArray("{}"), QByteArray()}) {
        EXPECT_FALSE(parseUpdateFeed(bad).has_value()) << bad.toStdString();
    }
}

TEST(UpdateFeed, NewestItemIsTheHighestReadableVersion) {
    // Versions compare by number, component by component: 2.10 beats 2.9 although "2.10" sorts
    // lower as text. "3.0-beta" is not a readable version, so it is passed over even though it
    // would otherwise be the highest.
    const auto items = *parseUpdateFeed(feed(item("2.9") + item("3.0-beta") + item("2.10")));
    EXPECT_EQ(newestFeedItem(items)->version, "2.10");
    // When no item has a readable version, newestFeedItem returns no value rather than some item.
    EXPECT_FALSE(newestFeedItem(*parseUpdateFeed(feed(item("next")))).has_value());
}

// Each model gets a FeedUpdateDriver as its automatic driver. The model and the driver share one
// HttpsSession that trusts only the test server's certificate, and both use the same fake clock
// and the same settings file.
class FeedDriver : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }

    std::unique_ptr<ReleaseUpdates> makeModel(const QUrl& feedUrl, const QString& version = "2.0") {
        auto session = std::make_shared<HttpsSession>(
            clock, QList<QSslCertificate>{testing::testCertificate().certificate});
        auto driver = std::make_unique<FeedUpdateDriver>(FeedUpdateDriverSetup{
            .feedUrl = feedUrl,
            .currentVersion = version,
            .settings = &settings,
            .session = session,
            .clock = clock,
            .productPage = QUrl("https://quorvane.app"),
        });
        // This raw pointer is kept after ownership moves into the model, so it is valid only while
        // the returned model lives.
        driver_ = driver.get();
        // Collects every result the driver presents. A user-started check must add exactly one
        // entry, and a scheduled check must add none.
        driver_->setUserCheckPresenter([this](const UserCheckResult& r) { shown.push_back(r); });
        ReleaseUpdatesSetup setup;
        setup.currentVersion = version;
        setup.defaults = &settings;
        setup.session = session;
        setup.automaticDriver = std::move(driver);
        setup.clock = clock;
        auto model = std::make_unique<ReleaseUpdates>(std::move(setup));
        // Appends the state read at the moment of each change, so `states` holds the order of the
        // transitions.
        QObject::connect(model.get(), &ReleaseUpdates::checkStateChanged,
                         [this, m = model.get()] { states.push_back(m->checkState()); });
        return model;
    }

    // Members are built in declaration order. dir must come before settings, whose file lies
    // inside it, and it is destroyed after settings.
    TempDir dir;
    QSettings settings{QString::fromStdString(dir / "settings.ini"), QSettings::IniFormat};
    std::shared_ptr<FakeUpdateClock> clock = std::make_shared<FakeUpdateClock>();
    HttpsTestServer server;
    FeedUpdateDriver* driver_ = nullptr;
    std::vector<UserCheckResult> shown;
    std::vector<ReleaseCheckState> states;
};

// The first scheduled check comes 30 s after start(): nothing has been sent at 29999 ms, and the
// request goes out at 30000 ms. The next check follows 3600 s later.
TEST_F(FeedDriver, ChecksOnItsOwnScheduleWhileAutomaticChecksAreOn) {
    server.respond("/feed.xml",
                   CannedResponse::ok(feed(item("2.1", "https://quorvane.app/releases/2.1"))));
    auto model = makeModel(server.url("/feed.xml"));
    EXPECT_EQ(model->checkState(), ReleaseCheckState::notChecked);
    // Before start() the model offers no check.
    EXPECT_FALSE(model->canCheck());
    EXPECT_TRUE(model->automaticallyUpdates());
    model->start();
    EXPECT_TRUE(model->automaticStarted());
    EXPECT_TRUE(model->canCheck());
    clock->advance(29999ms);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return model->checkState() == ReleaseCheckState::available; }));
    EXPECT_EQ(states, (std::vector{ReleaseCheckState::checking, ReleaseCheckState::available}));
    EXPECT_EQ(model->availableVersion(), "2.1");
    EXPECT_EQ(model->availablePage(), QUrl("https://quorvane.app/releases/2.1"));
    EXPECT_TRUE(shown.empty());  // no dialog for a check nobody asked for
    const auto& sent = server.requests().at(0);
    EXPECT_EQ(sent.header("User-Agent"), "OpenTavik-UpdateCheck");

    // One hour after the first check, the schedule sends a second request.
    clock->advance(3600s);
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    // Waits for the second check to finish, so that switching off happens while no check is
    // running.
    ASSERT_TRUE(waitUntil([&] { return model->canCheck(); }));

    // Switched off: saved, and the schedule no longer checks.
    model->setAutomaticallyUpdates(false);
    EXPECT_FALSE(model->automaticallyUpdates());
    // The choice is stored under this settings key, which a later model reads back.
    EXPECT_EQ(settings.value("updates.automaticChecks"), QVariant(false));
    clock->advance(7200s);
    // Lets any timer callback that became due during the two hours run. The request count must
    // still be two.
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 2u);
    // Read back by the next driver.
    auto again = makeModel(server.url("/feed.xml"));
    EXPECT_FALSE(again->automaticallyUpdates());
}

// Each case uses a fresh model. checkNow() on a model that was never started starts the driver and
// then checks. The presenter is called exactly once, with the same state and version the model
// then reports.
TEST_F(FeedDriver, ACheckTheUserStartsEndsInItsOwnOutcome) {
    struct Case {
        CannedResponse response;
        ReleaseCheckState state;
        QString version;
        QUrl page;
    };
    // A newer version without a link falls back to the productPage given in the setup. The same or
    // an older version, or an empty feed, counts as up to date. Broken XML, an unreadable version,
    // a 503 answer, and a 302 answer (which is not followed) all fail.
    const Case cases[] = {
        {CannedResponse::ok(feed(item("2.0.1"))), ReleaseCheckState::available, "2.0.1",
         QUrl("https://quorvane.app")},
        {CannedResponse::ok(feed(item("2.0") + item("1.9"))), ReleaseCheckState::upToDate, "", {}},
        {CannedResponse::ok(feed("")), ReleaseCheckState::upToDate, "", {}},
        {CannedResponse::ok("<rss><channel><item>"), ReleaseCheckState::failed, "", {}},
        {CannedResponse::ok(feed(item("soon"))), ReleaseCheckState::failed, "", {}},
        {CannedResponse::answer(503, "Unavailable"), ReleaseCheckState::failed, "", {}},
        {CannedResponse::answer(302, "Found", {}, {{"Location", "/feed.xml"}}),
         ReleaseCheckState::failed,
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.body.toStdString());
        server.respond("/user.xml", c.response);
        shown.clear();
        auto model = makeModel(server.url("/user.xml"));
        model->checkNow();  // starts the driver, then checks
        // The model offers no check while one is running.
        EXPECT_FALSE(model->canCheck());
        ASSERT_TRUE(waitUntil([&] { return !shown.empty(); }));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].state, c.state);
        EXPECT_EQ(shown[0].version, c.version);
        EXPECT_EQ(shown[0].page, c.page);
        EXPECT_EQ(model->checkState(), c.state);
        EXPECT_EQ(model->availableVersion(), c.version);
        EXPECT_TRUE(model->canCheck());
    }
}

// An http feed URL stops the driver from starting. The model ends up failed but still offers a
// check, and a retry through checkNow() fails the same way without arming a timer or sending a
// request.
TEST_F(FeedDriver, ADriverThatCannotStartLeavesTheButtonForARetry) {
    auto model = makeModel(QUrl("http://127.0.0.1/feed.xml"));
    model->start();
    EXPECT_EQ(model->checkState(), ReleaseCheckState::failed);
    EXPECT_TRUE(model->startupFailed());
    EXPECT_FALSE(model->automaticStarted());
    EXPECT_TRUE(model->canCheck());
    model->checkNow();
    EXPECT_TRUE(model->startupFailed());
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorvane::updates
