// The application's one update-checking model. It takes its update information from exactly one
// source: an automatic driver (AutomaticUpdateDriving) when it has one, otherwise a throttled
// check of the latest release of a repository on the GitHub releases service, over HTTPS or
// through the `gh` command-line tool. Lives on the main thread; properties notify on change only.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ReleaseVersion.h"
#include "UpdateClock.h"

namespace quorvane::updates {

Q_NAMESPACE

enum class ReleaseCheckState {
    notChecked,
    checking,
    upToDate,
    available,
    downloading,
    ready,
    installing,
    failed,
    unconfigured,
};
Q_ENUM_NS(ReleaseCheckState)

// checking, downloading and installing; ready is not busy.
constexpr bool isBusy(ReleaseCheckState state) {
    return state == ReleaseCheckState::checking || state == ReleaseCheckState::downloading ||
           state == ReleaseCheckState::installing;
}

// parseVersion of a text's UTF-8 bytes.
std::optional<VersionComponents> parseVersionText(const QString& text);

struct AvailableRelease {
    QString version;  // the version text to show
    QUrl pageURL;     // the web page of that release
    bool operator==(const AvailableRelease&) const = default;
};

// An update source that does its own checking (and, where the platform has one, its own download
// and installation) and reports states. Start may fail and be retried.
class AutomaticUpdateDriving {
  public:
    virtual ~AutomaticUpdateDriving() = default;

    // Every state the driver observes, with the version text it knows.
    std::function<void(ReleaseCheckState, std::optional<QString>)> onChange;
    // Each new value of canCheckForUpdates, on the main thread.
    std::function<void(bool)> onCheckAvailabilityChange;

    // A user-initiated check may start now.
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
    // False when the driver could not start; a later call tries again.
    virtual bool start() = 0;
    // User-initiated check with the driver's own interface; nothing while it cannot check.
    virtual void checkForUpdates() = 0;
    // Background check without interface; nothing while a check is in progress.
    virtual void checkForUpdateInformation() = 0;
    // The page of the release last reported as available; empty means the product's page.
    virtual QUrl releasePage() const { return {}; }
};

// A release record fetched through the command-line tool: done(bytes) or done(none) on any
// failure. done runs on the calling thread unless context is destroyed first.
using CliFetch = std::function<void(const QString& repository, QObject* context,
                                    std::function<void(std::optional<QByteArray>)> done)>;
// The stored access token of a repository; runs on a worker thread, may block.
using TokenSource = std::function<std::optional<std::string>(const QString& repository)>;

class HttpsSession;

struct ReleaseUpdatesSetup {
    std::optional<QString> repository;
    QString currentVersion;
    QSettings* defaults = nullptr;  // holds the throttle keys; not owned, must outlive the model
    std::shared_ptr<HttpsSession> session;  // none: a default session on the clock
    TokenSource token;                      // none: the desktop's secret store
    CliFetch cliFetch;                      // none: no tool path
    std::unique_ptr<AutomaticUpdateDriving> automaticDriver;
    bool publicRepository = false;
    std::shared_ptr<UpdateClock> clock;  // none: the system clock
    QUrl apiBase{QStringLiteral("https://api.github.com")};
    QUrl webBase{QStringLiteral("https://github.com")};
    QUrl productPage{QStringLiteral("https://quorvane.app")};
};

class ReleaseUpdates : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        quorvane::updates::ReleaseCheckState checkState READ checkState NOTIFY checkStateChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableChanged)
    Q_PROPERTY(QUrl availablePage READ availablePage NOTIFY availableChanged)
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(bool automaticStarted READ automaticStarted NOTIFY automaticStartedChanged)
    Q_PROPERTY(bool automaticCanCheckForUpdates READ automaticCanCheckForUpdates NOTIFY
                   automaticCanCheckForUpdatesChanged)
    Q_PROPERTY(bool startupFailed READ startupFailed NOTIFY startupFailedChanged)
    Q_PROPERTY(bool automaticallyUpdates READ automaticallyUpdates WRITE setAutomaticallyUpdates
                   NOTIFY automaticallyUpdatesChanged)
    Q_PROPERTY(bool hasAutomaticDriver READ hasAutomaticDriver CONSTANT)
    Q_PROPERTY(bool hasRepository READ hasRepository CONSTANT)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

  public:
    static constexpr std::chrono::seconds kFirstCheckDelay{30};
    static constexpr std::chrono::seconds kCheckInterval{3600};
    static constexpr double kNextCheckAfterStart = 3600;
    static constexpr double kNextCheckAfterSuccess = 86400;
    static constexpr double kThrottleWindow = 86400;
    static constexpr qint64 kMaxReleaseBytes = 131072;
    static constexpr std::chrono::seconds kTokenTimeLimit{5};

    explicit ReleaseUpdates(ReleaseUpdatesSetup setup, QObject* parent = nullptr);
    ~ReleaseUpdates() override;

    ReleaseCheckState checkState() const { return checkState_; }
    const std::optional<AvailableRelease>& available() const { return available_; }
    QString availableVersion() const { return available_ ? available_->version : QString(); }
    QUrl availablePage() const { return available_ ? available_->pageURL : QUrl(); }
    bool canCheck() const;
    bool automaticStarted() const { return automaticStarted_; }
    bool automaticCanCheckForUpdates() const { return automaticCanCheckForUpdates_; }
    bool startupFailed() const { return startupFailed_; }
    bool automaticallyUpdates() const { return automaticallyUpdates_; }
    // The settings page's switch: writes the driver's setting and copies its value back.
    void setAutomaticallyUpdates(bool value);
    bool hasAutomaticDriver() const { return driver_ != nullptr; }
    bool hasRepository() const { return repository_.has_value(); }
    const std::optional<QString>& repository() const { return repository_; }
    QString currentVersion() const { return currentVersion_; }
    bool publicRepository() const { return publicRepository_; }

    // Starts the driver, or arms the repository schedule (first check after 30 s, then one hour
    // after each check has finished). Arms at most once.
    void start();
    // The user's "Check for updates".
    void checkNow();
    // One check at time now (seconds since 1970); done runs when it has finished.
    void check(bool force, double now, std::function<void()> done = {});

    static bool isValidRepository(const QString& repository);
    // The trimmed token when it is usable in a header: 0x21 to 0x7E only, not empty.
    static std::optional<std::string> sanitizedToken(const std::string& text);
    static QString throttleKey(const QString& repository);

  signals:
    void checkStateChanged();
    void availableChanged();
    void canCheckChanged();
    void automaticStartedChanged();
    void automaticCanCheckForUpdatesChanged();
    void startupFailedChanged();
    void automaticallyUpdatesChanged();

  private:
    void setCheckState(ReleaseCheckState state);
    void setAvailable(std::optional<AvailableRelease> available);
    void setAutomaticStarted(bool value);
    void setAutomaticCanCheckForUpdates(bool value);
    void setStartupFailed(bool value);
    void setAutomaticallyUpdatesValue(bool value);
    void updateCanCheck();
    void driverStateChanged(ReleaseCheckState state, std::optional<QString> version);
    void armSchedule(std::chrono::milliseconds delay);

    void readToken(std::function<void(std::optional<std::string>)> done);
    void checkWithToken(bool force, double now, std::optional<std::string> token);
    void fetched(double now, std::optional<QByteArray> body);
    void finishCheck();

    std::optional<AvailableRelease> available_;
    ReleaseCheckState checkState_ = ReleaseCheckState::notChecked;
    bool publicRepository_ = false;
    std::optional<QString> repository_;
    QString currentVersion_;
    QSettings* defaults_;
    std::shared_ptr<UpdateClock> clock_;
    std::shared_ptr<HttpsSession> session_;
    TokenSource token_;
    CliFetch cliFetch_;
    std::unique_ptr<UpdateTimer> schedule_;
    bool scheduleArmed_ = false;
    std::unique_ptr<AutomaticUpdateDriving> driver_;
    bool automaticStarted_ = false;
    bool automaticCanCheckForUpdates_ = false;
    bool startupFailed_ = false;
    bool automaticallyUpdates_ = true;
    bool canCheck_ = false;
    QUrl apiBase_;
    QUrl webBase_;
    QUrl productPage_;

    // A check is under way from its token lookup to its end (covers the wait for the token,
    // before the state says checking).
    bool inFlight_ = false;
    std::uint64_t checkGeneration_ = 0;
    std::unique_ptr<UpdateTimer> tokenTimer_;
    std::vector<std::function<void()>> checkDone_;
};

}  // namespace quorvane::updates
