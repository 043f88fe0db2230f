// Where the application looks for updates: build values and the loopback-only test overrides.
#include <gtest/gtest.h>

#include "ApplicationVersion.h"
#include "ReleaseUpdates.h"
#include "UpdateConfiguration.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

// The environment is built from nothing, not from the system, so only the listed variables can
// affect the configuration.
QProcessEnvironment environment(std::initializer_list<std::pair<const char*, QString>> values) {
    QProcessEnvironment env;
    for (const auto& [name, value] : values) {
        env.insert(name, value);
    }
    return env;
}

TEST(UpdateConfiguration, TestAddressesAreHonouredOnlyForHttpsOnLoopback) {
    struct Case {
        QString url;
        bool honoured;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/feed.xml", true},
        {"https://[::1]:8443/feed.xml", true},
        {"https://127.0.0.1/", true},
        {"http://127.0.0.1:8443/feed.xml", false},
        {"https://localhost:8443/feed.xml", false},
        {"https://127.0.0.2/feed.xml", false},
        {"https://example.com/feed.xml", false},
        {"https://127.0.0.1.example.com/feed.xml", false},
        {"ftp://127.0.0.1/feed.xml", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const auto driverMode =
            updateConfiguration(environment({{"QUORVANE_UPDATE_FEED_URL", c.url}}));
        // An empty text is excluded because its QUrl could equal an unset feedUrl and count as
        // honoured.
        EXPECT_EQ(driverMode.feedUrl == QUrl(c.url) && !c.url.isEmpty(), c.honoured);
        const auto repositoryMode = updateConfiguration(environment(
            {{"QUORVANE_UPDATE_REPOSITORY", "team/app"}, {"QUORVANE_UPDATE_API_BASE", c.url}}));
        // A rejected API base drops the repository, and the model then uses the gh tool instead.
        EXPECT_EQ(repositoryMode.repository.has_value(), c.honoured);
        EXPECT_EQ(repositoryMode.useTool, !c.honoured);  // gh only ever talks to the real service
    }
}

// The CA file is read only together with an honoured loopback address: alone, or with a remote
// one, it adds nothing.
TEST(UpdateConfiguration, TheExtraCertificateOnlyComesWithALoopbackAddress) {
    const QString caFile = QString::fromStdString(testing::testCertificate().certificateFile);
    const auto alone = updateConfiguration(environment({{"QUORVANE_UPDATE_CA_FILE", caFile}}));
    EXPECT_TRUE(alone.extraCa.isEmpty());
    const auto remote =
        updateConfiguration(environment({{"QUORVANE_UPDATE_FEED_URL", "https://example.com/f"},
                                         {"QUORVANE_UPDATE_CA_FILE", caFile}}));
    EXPECT_TRUE(remote.extraCa.isEmpty());
    const auto local =
        updateConfiguration(environment({{"QUORVANE_UPDATE_FEED_URL", "https://127.0.0.1:9/f"},
                                         {"QUORVANE_UPDATE_CA_FILE", caFile}}));
    ASSERT_EQ(local.extraCa.size(), 1);
    EXPECT_EQ(local.extraCa[0], testing::testCertificate().certificate);
}

// makeReleaseUpdates picks by configuration. With nothing set the model is unconfigured and cannot
// check. A repository gives a model without a driver that can check at once. A feed URL gives a
// driver-backed model in notChecked.
TEST(UpdateConfiguration, TheApplicationsModelFollowsTheConfiguration) {
    testing::ensureApplication();
    TempDir dir;
    QSettings settings(QString::fromStdString(dir / "s.ini"), QSettings::IniFormat);
    UpdateConfiguration none;
    EXPECT_FALSE(none.configured());
    auto unconfigured = makeReleaseUpdates(none, &settings);
    EXPECT_EQ(unconfigured->checkState(), ReleaseCheckState::unconfigured);
    EXPECT_FALSE(unconfigured->canCheck());

    UpdateConfiguration repository;
    repository.repository = "team/app";
    auto repositoryModel = makeReleaseUpdates(repository, &settings);
    EXPECT_FALSE(repositoryModel->hasAutomaticDriver());
    EXPECT_TRUE(repositoryModel->canCheck());

    UpdateConfiguration feed;
    feed.feedUrl = QUrl("https://127.0.0.1:9/feed.xml");
    auto feedModel = makeReleaseUpdates(feed, &settings);
    EXPECT_TRUE(feedModel->hasAutomaticDriver());
    EXPECT_EQ(feedModel->checkState(), ReleaseCheckState::notChecked);
    // The build's version bytes are read as UTF-8 to compare with the model's QString.
    EXPECT_EQ(feedModel->currentVersion(),
              QString::fromUtf8(kApplicationVersion.data(), kApplicationVersion.size()));
}

}  // namespace
}  // namespace quorvane::updates
