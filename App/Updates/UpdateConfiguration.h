// Where the application looks for updates: the values fixed at build time (the feed address and
// whether the release repository is public), and, for testing against a local server, a few
// environment variables that are honoured only for https addresses on 127.0.0.1 or ::1.
//
//   QUORVANE_UPDATE_FEED_URL    the update feed (driver mode)
//   QUORVANE_UPDATE_REPOSITORY  owner/name of the release repository (repository mode), together
//   QUORVANE_UPDATE_API_BASE    with the releases service's API address
//   QUORVANE_UPDATE_CA_FILE     one extra trusted certificate (PEM) for those addresses
#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace quorvane::updates {

class ReleaseUpdates;
class UpdateClock;

struct UpdateConfiguration {
    QUrl feedUrl;  // empty: no driver
    std::optional<QString> repository;
    QUrl apiBase{QStringLiteral("https://api.github.com")};
    QUrl webBase{QStringLiteral("https://github.com")};
    QString ghHostname{QStringLiteral("github.com")};
    bool publicRepository = false;
    // The gh tool talks to the real service only: it is not used with a local test address.
    bool useTool = true;
    QList<QSslCertificate> extraCa;

    // Neither a feed nor a repository: the settings page says updates are not configured.
    bool configured() const { return !feedUrl.isEmpty() || repository.has_value(); }
};

// An https address whose host is the loopback address 127.0.0.1 or ::1.
bool isLoopbackHttps(const QUrl& url);

// The build's values with the environment's test overrides applied.
UpdateConfiguration updateConfiguration(
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

struct UserCheckResult;

// The application's update model for a configuration: with a feed, the feed driver; otherwise the
// repository check (token from the secret store, `gh` for the tool path). settings holds the
// throttle keys and the automatic-check setting and must outlive the model. presentUserCheck
// shows the outcome of a feed check the user started (the shell's small dialog).
std::unique_ptr<ReleaseUpdates> makeReleaseUpdates(
    const UpdateConfiguration& configuration, QSettings* settings,
    std::shared_ptr<UpdateClock> clock = nullptr,
    std::function<void(const UserCheckResult&)> presentUserCheck = nullptr);

}  // namespace quorvane::updates
