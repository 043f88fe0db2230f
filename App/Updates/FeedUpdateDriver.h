// The automatic update driver on Linux. A Linux installation is updated by its package manager, so
// this driver only checks: it reads a signed-update feed (an RSS feed whose items carry an
// enclosure and the release's version) over HTTPS and reports checking, up to date, available
// (with the release's page) or failed. It never reports downloading, ready or installing.
// It checks on its own 30 s after start and then every hour while "check automatically" (the
// automatic-download setting of other platforms) is on; that setting is kept in the settings.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSettings>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ReleaseUpdates.h"
#include "ReleaseVersion.h"

namespace quorvane::updates {

class HttpsSession;

struct FeedItem {
    QString version;         // compared with the running version
    QString displayVersion;  // shown
    QUrl page;               // the release's page (empty when the item names none)
};

// The items of a feed: rss/channel/item, each with an enclosure; the version comes from the
// item's or the enclosure's "shortVersionString" (else "version"), in the feed's own namespace.
// None when the text is not such a feed; an item without an enclosure or version is left out.
std::optional<std::vector<FeedItem>> parseUpdateFeed(const QByteArray& xml);

// The newest item whose version parses; none when no item does.
std::optional<FeedItem> newestFeedItem(const std::vector<FeedItem>& items);

struct UserCheckResult {
    ReleaseCheckState state = ReleaseCheckState::failed;  // upToDate, available or failed
    QString version;                                      // with available
    QUrl page;                                            // with available
};

struct FeedUpdateDriverSetup {
    QUrl feedUrl;
    QString currentVersion;
    QSettings* settings = nullptr;          // not owned; holds "updates.automaticChecks"
    std::shared_ptr<HttpsSession> session;  // none: a default session on the clock
    std::shared_ptr<UpdateClock> clock;     // none: the system clock
    QUrl productPage{QStringLiteral("https://quorvane.app")};
};

class FeedUpdateDriver : public QObject, public AutomaticUpdateDriving {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds kFirstCheckDelay{30};
    static constexpr std::chrono::seconds kCheckInterval{3600};
    static constexpr qint64 kMaxFeedBytes = 1048576;
    static constexpr const char* kAutomaticChecksKey = "updates.automaticChecks";

    explicit FeedUpdateDriver(FeedUpdateDriverSetup setup, QObject* parent = nullptr);
    ~FeedUpdateDriver() override;

    bool canCheckForUpdates() const override { return started_ && !sessionInProgress_; }
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool value) override;
    bool start() override;
    void checkForUpdates() override;
    void checkForUpdateInformation() override;
    QUrl releasePage() const override { return page_; }

    bool sessionInProgress() const { return sessionInProgress_; }
    // Shows the outcome of a check the user started (the shell's small dialog: up to date /
    // version available with "Open page" / could not check).
    void setUserCheckPresenter(std::function<void(const UserCheckResult&)> presenter) {
        presenter_ = std::move(presenter);
    }

  private:
    void armSchedule(std::chrono::milliseconds delay);
    void runCheck(bool userInitiated);
    void report(ReleaseCheckState state, std::optional<QString> version);
    void setSessionInProgress(bool value);
    void checked(bool userInitiated, std::optional<QByteArray> feed);

    QUrl feedUrl_;
    QString currentVersion_;
    QSettings* settings_;
    std::shared_ptr<UpdateClock> clock_;
    std::shared_ptr<HttpsSession> session_;
    QUrl productPage_;
    bool started_ = false;
    bool sessionInProgress_ = false;
    QUrl page_;
    std::unique_ptr<UpdateTimer> schedule_;
    std::function<void(const UserCheckResult&)> presenter_;
};

}  // namespace quorvane::updates
