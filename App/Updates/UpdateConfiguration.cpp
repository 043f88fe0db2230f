/*
 * Builds the update configuration from the build-time values. Environment variables may override
 * it, but only when they point at an https loopback host; any such override marks the run as
 * local, and only a local run loads the extra CA file. makeReleaseUpdates shares one clock and one
 * HttpsSession between the repository check and, when a feed is set, a feed driver that is handed
 * to the model.
 */
#include "UpdateConfiguration.h"

#include <QHostAddress>

#include "ApplicationVersion.h"
#include "FeedUpdateDriver.h"
#include "GhReleaseFetch.h"
#include "HttpsSession.h"
#include "ReleaseUpdates.h"
#include "UpdateBuildSettings.h"

namespace quorvane::updates {

bool isLoopbackHttps(const QUrl& url) {
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        return false;
    }
    // Only a literal address compares equal here. A host name such as localhost makes a null
    // QHostAddress and is refused.
    const QHostAddress host(url.host());
    return host == QHostAddress(QHostAddress::LocalHost) ||
           host == QHostAddress(QHostAddress::LocalHostIPv6);
}

UpdateConfiguration updateConfiguration(const QProcessEnvironment& environment) {
    UpdateConfiguration configuration;
    const QUrl builtFeed(QString::fromUtf8(kBuiltUpdateFeedUrl), QUrl::StrictMode);
    // A build value that is not a valid https URL leaves feedUrl empty, so no driver is created.
    if (builtFeed.isValid() && builtFeed.scheme() == QLatin1String("https")) {
        configuration.feedUrl = builtFeed;
    }
    configuration.publicRepository = kBuiltPublicRepository;

    bool local = false;
    const QUrl feed(environment.value(QStringLiteral("QUORVANE_UPDATE_FEED_URL")),
                    QUrl::StrictMode);
    if (isLoopbackHttps(feed)) {
        configuration.feedUrl = feed;
        local = true;
    }
    const QString repository = environment.value(QStringLiteral("QUORVANE_UPDATE_REPOSITORY"));
    const QUrl apiBase(environment.value(QStringLiteral("QUORVANE_UPDATE_API_BASE")),
                       QUrl::StrictMode);
    // Repository mode needs both values. The trailing slash is stripped so that a base with or
    // without it gives the same apiBase. The gh tool is switched off here.
    if (!repository.isEmpty() && isLoopbackHttps(apiBase)) {
        configuration.repository = repository;
        configuration.apiBase = apiBase.adjusted(QUrl::StripTrailingSlash);
        configuration.useTool = false;
        local = true;
    }
    const QString caFile = environment.value(QStringLiteral("QUORVANE_UPDATE_CA_FILE"));
    // A file that cannot be read or parsed as PEM gives an empty list.
    if (local && !caFile.isEmpty()) {
        configuration.extraCa = QSslCertificate::fromPath(caFile, QSsl::Pem);
    }
    return configuration;
}

std::unique_ptr<ReleaseUpdates> makeReleaseUpdates(
    const UpdateConfiguration& configuration, QSettings* settings,
    std::shared_ptr<UpdateClock> clock,
    std::function<void(const UserCheckResult&)> presentUserCheck) {
    // A null clock falls back to the shared system clock, so every part built below runs on the
    // same clock.
    if (!clock) {
        clock = systemUpdateClock();
    }
    auto session = std::make_shared<HttpsSession>(clock, configuration.extraCa);
    const QString version = QString::fromUtf8(kApplicationVersion.data(),
                                              static_cast<qsizetype>(kApplicationVersion.size()));
    ReleaseUpdatesSetup setup;
    setup.repository = configuration.repository;
    setup.currentVersion = version;
    setup.defaults = settings;
    setup.session = session;
    setup.publicRepository = configuration.publicRepository;
    setup.clock = clock;
    setup.apiBase = configuration.apiBase;
    setup.webBase = configuration.webBase;
    // A loopback repository override clears useTool, which leaves cliFetch unset.
    if (configuration.useTool) {
        setup.cliFetch = makeGhReleaseFetch({.hostname = configuration.ghHostname, .clock = clock});
    }
    if (!configuration.feedUrl.isEmpty()) {
        auto driver = std::make_unique<FeedUpdateDriver>(FeedUpdateDriverSetup{
            .feedUrl = configuration.feedUrl,
            .currentVersion = version,
            .settings = settings,
            .session = session,
            .clock = clock,
        });
        driver->setUserCheckPresenter(std::move(presentUserCheck));
        setup.automaticDriver = std::move(driver);
    }
    return std::make_unique<ReleaseUpdates>(std::move(setup));
}

}  // namespace quorvane::updates
