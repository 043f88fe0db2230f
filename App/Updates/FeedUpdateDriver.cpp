/*
 * Checks an RSS update feed over HTTPS and reports whether a newer release exists. parseUpdateFeed
 * turns the feed into items, and newestFeedItem picks the highest parseable version.
 * FeedUpdateDriver ties them together: start arms a timer chain, and each check flows through
 * runCheck, the session's callback and checked. sessionInProgress_ keeps two checks from
 * overlapping. Outcomes go out through onChange, availability through onCheckAvailabilityChange,
 * and a user-started check's result also through the presenter.
 */
#include "FeedUpdateDriver.h"

#include <QPointer>
#include <QXmlStreamReader>

#include "HttpsSession.h"

namespace quorvane::updates {
namespace {

// Requires a non-empty host as well as the scheme; used for the feed address and for each item's
// page.
bool isHttps(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// The feed's versions live in a namespace of their own (not RSS's empty one).
QString namespacedAttribute(const QXmlStreamAttributes& attributes, QStringView name) {
    // Any non-empty namespace matches, and the first attribute with that local name wins.
    for (const auto& attribute : attributes) {
        if (!attribute.namespaceUri().isEmpty() && attribute.name() == name) {
            return attribute.value().toString();
        }
    }
    return {};
}

}  // namespace

std::optional<std::vector<FeedItem>> parseUpdateFeed(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    // The root must be an unnamespaced rss element; anything else is not a feed.
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("rss") ||
        !reader.namespaceUri().isEmpty()) {
        return std::nullopt;
    }
    std::vector<FeedItem> items;
    bool sawChannel = false;
    // Only unnamespaced channel children of rss are read, and other elements are skipped whole.
    // Several channels all contribute items.
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String("channel") || !reader.namespaceUri().isEmpty()) {
            reader.skipCurrentElement();
            continue;
        }
        sawChannel = true;
        while (reader.readNextStartElement()) {
            if (reader.name() != QLatin1String("item") || !reader.namespaceUri().isEmpty()) {
                reader.skipCurrentElement();
                continue;
            }
            QString version;
            QString shortVersion;
            QString link;
            bool enclosure = false;
            // An own-namespace version or shortVersionString element sets the value outright,
            // whereas the enclosure's attributes only fill what is still empty. So with an element
            // "2" and an enclosure attribute "3", the item keeps "2" in either order.
            while (reader.readNextStartElement()) {
                const bool own = !reader.namespaceUri().isEmpty();
                const auto name = reader.name();
                if (!own && name == QLatin1String("enclosure")) {
                    enclosure = true;
                    const auto attributes = reader.attributes();
                    if (version.isEmpty()) {
                        version = namespacedAttribute(attributes, u"version");
                    }
                    if (shortVersion.isEmpty()) {
                        shortVersion = namespacedAttribute(attributes, u"shortVersionString");
                    }
                    reader.skipCurrentElement();
                } else if (!own && name == QLatin1String("link")) {
                    link = reader.readElementText().trimmed();
                } else if (own && name == QLatin1String("version")) {
                    version = reader.readElementText().trimmed();
                } else if (own && name == QLatin1String("shortVersionString")) {
                    shortVersion = reader.readElementText().trimmed();
                } else {
                    reader.skipCurrentElement();
                }
            }
            // The short version is preferred both for comparing and for showing. An item counts
            // only with an enclosure and some version. A link that is not a valid https URL leaves
            // the page empty, so checked falls back to the product page.
            const QString shown = shortVersion.isEmpty() ? version : shortVersion;
            if (enclosure && !shown.isEmpty()) {
                const QUrl page(link, QUrl::StrictMode);
                items.push_back(FeedItem{shown, shown, isHttps(page) ? page : QUrl()});
            }
        }
    }
    // A parse error anywhere, or a missing channel, fails the whole feed even after items were
    // collected. A channel without items gives an empty list.
    if (reader.hasError() || !sawChannel) {
        return std::nullopt;
    }
    return items;
}

std::optional<FeedItem> newestFeedItem(const std::vector<FeedItem>& items) {
    std::optional<FeedItem> newest;
    std::optional<VersionComponents> newestVersion;
    for (const FeedItem& item : items) {
        const auto version = parseVersionText(item.version);
        // Items whose version does not parse are skipped. A later item replaces the pick only when
        // isNewer says so, so with equal versions the first one stays.
        if (version && (!newestVersion || isNewer(*version, *newestVersion))) {
            newest = item;
            newestVersion = version;
        }
    }
    return newest;
}

FeedUpdateDriver::FeedUpdateDriver(FeedUpdateDriverSetup setup, QObject* parent)
    : QObject(parent),
      feedUrl_(setup.feedUrl),
      currentVersion_(setup.currentVersion),
      settings_(setup.settings),
      clock_(setup.clock ? std::move(setup.clock) : systemUpdateClock()),
      session_(std::move(setup.session)),
      productPage_(setup.productPage) {
    // Without an injected session, a default one is made on the same clock with no extra
    // certificates.
    if (!session_) {
        session_ = std::make_shared<HttpsSession>(clock_, QList<QSslCertificate>());
    }
}

FeedUpdateDriver::~FeedUpdateDriver() = default;

bool FeedUpdateDriver::automaticallyDownloadsUpdates() const {
    // With no settings object, or no stored value, automatic checks are on.
    return settings_ == nullptr || settings_->value(kAutomaticChecksKey, true).toBool();
}

void FeedUpdateDriver::setAutomaticallyDownloadsUpdates(bool value) {
    if (settings_ != nullptr) {
        settings_->setValue(kAutomaticChecksKey, value);
        // Written through at once, so the choice survives an abrupt exit.
        settings_->sync();
    }
}

bool FeedUpdateDriver::start() {
    // A second call succeeds without arming a second schedule.
    if (started_) {
        return true;
    }
    // An invalid feed URL or an unparseable running version leaves the driver unstarted, so
    // canCheckForUpdates stays false.
    if (!isHttps(feedUrl_) || !parseVersionText(currentVersion_)) {
        return false;
    }
    started_ = true;
    armSchedule(kFirstCheckDelay);
    if (onCheckAvailabilityChange) {
        onCheckAvailabilityChange(canCheckForUpdates());
    }
    return true;
}

void FeedUpdateDriver::armSchedule(std::chrono::milliseconds delay) {
    // Each firing arms the next, so the first check comes kFirstCheckDelay after start and later
    // ones every kCheckInterval. Reassigning schedule_ keeps a single pending timer.
    schedule_ = clock_->startTimer(delay, [this] {
        // The schedule keeps running while automatic checks are off; it just does not check.
        if (automaticallyDownloadsUpdates()) {
            checkForUpdateInformation();
        }
        armSchedule(kCheckInterval);
    });
}

void FeedUpdateDriver::checkForUpdates() {
    if (canCheckForUpdates()) {
        runCheck(true);
    }
}

// The scheduled path: skipped while a check runs, and its result is never shown to the user.
void FeedUpdateDriver::checkForUpdateInformation() {
    if (started_ && !sessionInProgress_) {
        runCheck(false);
    }
}

void FeedUpdateDriver::setSessionInProgress(bool value) {
    // Listeners hear only real changes.
    if (value == sessionInProgress_) {
        return;
    }
    sessionInProgress_ = value;
    if (onCheckAvailabilityChange) {
        onCheckAvailabilityChange(canCheckForUpdates());
    }
}

void FeedUpdateDriver::report(ReleaseCheckState state, std::optional<QString> version) {
    if (onChange) {
        onChange(state, std::move(version));
    }
}

// The session is marked busy before the request, so further checks are refused until checked
// clears it.
void FeedUpdateDriver::runCheck(bool userInitiated) {
    setSessionInProgress(true);
    report(ReleaseCheckState::checking, std::nullopt);
    HttpsRequest request;
    request.url = feedUrl_;
    request.headers.emplace_back("Accept", "application/rss+xml, application/xml, text/xml");
    request.headers.emplace_back("User-Agent", "OpenTavik-UpdateCheck");
    request.maxBodyBytes = kMaxFeedBytes;
    // The driver may be gone when the response arrives; the QPointer makes the callback return
    // then. Passing this as the context also lets the session drop it.
    const QPointer<FeedUpdateDriver> self(this);
    session_->get(request, this, [self, userInitiated](HttpsResponse response) {
        if (!self) {
            return;
        }
        // A transport failure or any status other than 200 counts as a failed check, including a
        // redirect, which the session does not follow.
        if (!response.transferred || response.status != 200) {
            self->checked(userInitiated, std::nullopt);
            return;
        }
        self->checked(userInitiated, std::move(response.body));
    });
}

void FeedUpdateDriver::checked(bool userInitiated, std::optional<QByteArray> feed) {
    UserCheckResult result;
    std::optional<std::vector<FeedItem>> items;
    if (feed) {
        items = parseUpdateFeed(*feed);
    }
    const auto current = parseVersionText(currentVersion_);
    // A missing or unparseable feed fails, while a valid but empty feed means up to date.
    if (!items || !current) {
        result.state = ReleaseCheckState::failed;
    } else if (items->empty()) {
        result.state = ReleaseCheckState::upToDate;
    } else if (const auto newest = newestFeedItem(*items); !newest) {
        result.state = ReleaseCheckState::failed;  // items, none of them readable
    } else if (isNewer(*parseVersionText(newest->version), *current)) {
        result.state = ReleaseCheckState::available;
        result.version = newest->displayVersion;
        result.page = newest->page.isEmpty() ? productPage_ : newest->page;
    } else {
        result.state = ReleaseCheckState::upToDate;
    }
    // Only an available release leaves a page behind; every other outcome clears releasePage.
    page_ = result.state == ReleaseCheckState::available ? result.page : QUrl();
    // Cleared before report, so a listener reacting to the outcome can already start another
    // check.
    setSessionInProgress(false);
    report(result.state, result.state == ReleaseCheckState::available
                             ? std::optional<QString>(result.version)
                             : std::nullopt);
    // Scheduled checks only report; a user-started one also shows its result.
    if (userInitiated && presenter_) {
        presenter_(result);
    }
}

}  // namespace quorvane::updates
