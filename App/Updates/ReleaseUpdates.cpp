/*
 * Implements the update-checking model in one of two ways: it forwards to an automatic driver,
 * whose callbacks feed the check state and the available release, or it runs its own check of a
 * repository's latest release. A repository check runs through check, then readToken on a worker
 * thread with a time limit, then checkWithToken, which applies the throttle kept in the settings
 * and fetches over HTTPS or through the command-line tool. The body goes to fetched, which decodes
 * it and compares versions, and every path ends in finishCheck. inFlight_ and checkGeneration_ are
 * shared by these steps: each asynchronous answer carries the generation it started under and is
 * dropped once finishCheck has advanced it. Setters emit only on a real change, and those that
 * affect availability recompute canCheck.
 */
#include "ReleaseUpdates.h"

#include <QCoreApplication>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "HttpsSession.h"
#include "ReleaseVersion.h"
#include "SecretToken.h"

namespace quorvane::updates {
namespace {

// Any byte of a multi-byte UTF-8 sequence is 0x80 or above, so non-ASCII text always fails here.
constexpr bool isAsciiRepositoryCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Holds only the fields of the release record that this model reads; name stays empty when the
// record's name is null or absent.
struct Release {
    std::string tagName;
    std::optional<std::string> name;
    bool draft = false;
    bool prerelease = false;
};

// Strict decoding: tag_name a string, draft and prerelease booleans, name a string, null or
// absent; other keys are ignored.
std::optional<Release> decodeRelease(const QByteArray& bytes) {
    // With exceptions disabled, malformed input yields a discarded value instead of throwing. A
    // top-level array or scalar is then refused by the object test.
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto tag = json.find("tag_name");
    const auto draft = json.find("draft");
    const auto prerelease = json.find("prerelease");
    // Each of the three keys must be present with its exact type: "draft": "false", a string,
    // rejects the whole record.
    if (tag == json.end() || !tag->is_string() || draft == json.end() || !draft->is_boolean() ||
        prerelease == json.end() || !prerelease->is_boolean()) {
        return std::nullopt;
    }
    Release release;
    release.tagName = tag->get<std::string>();
    release.draft = draft->get<bool>();
    release.prerelease = prerelease->get<bool>();
    // A name of another type, such as a number, rejects the record, while null or a missing key
    // leaves name empty.
    if (const auto name = json.find("name"); name != json.end() && !name->is_null()) {
        if (!name->is_string()) {
            return std::nullopt;
        }
        release.name = name->get<std::string>();
    }
    return release;
}

}  // namespace

std::optional<VersionComponents> parseVersionText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // The view spans exactly size() bytes, so an embedded NUL is passed on rather than ending the
    // text.
    return parseVersion(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

ReleaseUpdates::ReleaseUpdates(ReleaseUpdatesSetup setup, QObject* parent)
    : QObject(parent),
      publicRepository_(setup.publicRepository),
      currentVersion_(setup.currentVersion),
      defaults_(setup.defaults),
      clock_(setup.clock ? std::move(setup.clock) : systemUpdateClock()),
      session_(std::move(setup.session)),
      token_(std::move(setup.token)),
      cliFetch_(std::move(setup.cliFetch)),
      driver_(std::move(setup.automaticDriver)),
      apiBase_(setup.apiBase),
      webBase_(setup.webBase),
      productPage_(setup.productPage) {
    // A repository that fails validation is dropped and the state starts as unconfigured; a driver
    // later replaces this with notChecked.
    if (setup.repository && isValidRepository(*setup.repository)) {
        repository_ = setup.repository;
    } else {
        checkState_ = ReleaseCheckState::unconfigured;
    }
    if (!session_) {
        session_ = std::make_shared<HttpsSession>(clock_, QList<QSslCertificate>());
    }
    if (!token_) {
        token_ = [](const QString& repository) {
            return readSecretStoreToken(repository.toStdString());
        };
    }
    if (driver_) {
        automaticallyUpdates_ = driver_->automaticallyDownloadsUpdates();
        automaticCanCheckForUpdates_ = driver_->canCheckForUpdates();
        checkState_ = ReleaseCheckState::notChecked;
        // The callbacks hold a QPointer, so a call arriving after this object is gone does
        // nothing.
        const QPointer<ReleaseUpdates> self(this);
        driver_->onCheckAvailabilityChange = [self](bool value) {
            if (self) {
                self->setAutomaticCanCheckForUpdates(value);
            }
        };
        driver_->onChange = [self](ReleaseCheckState state, std::optional<QString> version) {
            if (self) {
                self->driverStateChanged(state, std::move(version));
            }
        };
    }
    // canCheck_ caches the last value so that updateCanCheck emits only on change; it is seeded
    // here without a signal.
    canCheck_ = canCheck();
}

ReleaseUpdates::~ReleaseUpdates() {
    if (driver_) {
        // The driver is a member and is destroyed only after this body, so clearing its callbacks
        // keeps it from calling into a half-destroyed model.
        driver_->onChange = nullptr;
        driver_->onCheckAvailabilityChange = nullptr;
    }
}

bool ReleaseUpdates::canCheck() const {
    if (driver_) {
        // startupFailed_ keeps checking possible after a failed start, so that checkNow can call
        // start again.
        return startupFailed_ || automaticCanCheckForUpdates_;
    }
    return repository_.has_value() && !isBusy(checkState_);
}

void ReleaseUpdates::updateCanCheck() {
    const bool value = canCheck();
    if (value != canCheck_) {
        canCheck_ = value;
        emit canCheckChanged();
    }
}

void ReleaseUpdates::setCheckState(ReleaseCheckState state) {
    // Setting an equal state emits nothing. Otherwise canCheck is recomputed, because it depends
    // on whether the state is busy.
    if (state == checkState_) {
        return;
    }
    checkState_ = state;
    emit checkStateChanged();
    updateCanCheck();
}

void ReleaseUpdates::setAvailable(std::optional<AvailableRelease> available) {
    // The comparison is by value, so setting the same version and page again emits nothing.
    if (available == available_) {
        return;
    }
    available_ = std::move(available);
    emit availableChanged();
}

void ReleaseUpdates::setAutomaticStarted(bool value) {
    if (value != automaticStarted_) {
        automaticStarted_ = value;
        emit automaticStartedChanged();
    }
}

void ReleaseUpdates::setAutomaticCanCheckForUpdates(bool value) {
    if (value != automaticCanCheckForUpdates_) {
        automaticCanCheckForUpdates_ = value;
        emit automaticCanCheckForUpdatesChanged();
        updateCanCheck();
    }
}

void ReleaseUpdates::setStartupFailed(bool value) {
    if (value != startupFailed_) {
        startupFailed_ = value;
        emit startupFailedChanged();
        updateCanCheck();
    }
}

void ReleaseUpdates::setAutomaticallyUpdatesValue(bool value) {
    if (value != automaticallyUpdates_) {
        automaticallyUpdates_ = value;
        emit automaticallyUpdatesChanged();
    }
}

void ReleaseUpdates::setAutomaticallyUpdates(bool value) {
    if (!driver_) {
        return;
    }
    driver_->setAutomaticallyDownloadsUpdates(value);
    // The value is read back from the driver instead of taking value, so the property always shows
    // the driver's actual setting.
    setAutomaticallyUpdatesValue(driver_->automaticallyDownloadsUpdates());
}

void ReleaseUpdates::driverStateChanged(ReleaseCheckState state, std::optional<QString> version) {
    setCheckState(state);
    if (version) {
        QUrl page = driver_ ? driver_->releasePage() : QUrl();
        // An empty release page from the driver falls back to the product page.
        setAvailable(AvailableRelease{*version, page.isEmpty() ? productPage_ : page});
    } else {
        setAvailable(std::nullopt);
    }
}

void ReleaseUpdates::start() {
    if (driver_) {
        // A started driver is never started twice. A failure sets failed and startupFailed, which
        // keeps canCheck true for a retry.
        if (automaticStarted_) {
            return;
        }
        if (!driver_->start()) {
            setCheckState(ReleaseCheckState::failed);
            setStartupFailed(true);
            return;
        }
        setAutomaticStarted(true);
        setStartupFailed(false);
        setAutomaticCanCheckForUpdates(driver_->canCheckForUpdates());
        return;
    }
    // scheduleArmed_ makes the schedule arm only once, however often start is called.
    if (repository_ && !scheduleArmed_) {
        scheduleArmed_ = true;
        armSchedule(kFirstCheckDelay);
    }
}

void ReleaseUpdates::armSchedule(std::chrono::milliseconds delay) {
    // The next timer is armed only when the unforced check calls done, so the interval counts from
    // the end of a check. Example: the first check fires at 30 s and takes 5 s, so the next fires
    // at 35 s + 3600 s. Assigning schedule_ destroys the previous timer object.
    schedule_ = clock_->startTimer(delay, [this] {
        const QPointer<ReleaseUpdates> self(this);
        check(false, clock_->now(), [self] {
            if (self) {
                self->armSchedule(kCheckInterval);
            }
        });
    });
}

void ReleaseUpdates::checkNow() {
    if (driver_) {
        start();
        // The driver's interactive check runs only when start succeeded and the driver currently
        // allows checking.
        if (automaticStarted_ && driver_->canCheckForUpdates()) {
            driver_->checkForUpdates();
        }
        return;
    }
    // The check is forced, so the throttle does not apply.
    check(true, clock_->now());
}

QString ReleaseUpdates::throttleKey(const QString& repository) {
    // For example, "owner/repo" gives the key "updates.nextCheck.owner/repo".
    return QStringLiteral("updates.nextCheck.") + repository;
}

bool ReleaseUpdates::isValidRepository(const QString& repository) {
    const QByteArray utf8 = repository.toUtf8();
    if (utf8.size() > 200) {
        return false;
    }
    // Exactly one '/' is allowed: "a/b/c" splits into three pieces and fails, and "owner/" fails
    // on its empty second piece.
    const QList<QByteArray> pieces = utf8.split('/');
    if (pieces.size() != 2) {
        return false;
    }
    for (const QByteArray& piece : pieces) {
        if (piece.isEmpty() || piece == "." || piece == "..") {
            return false;
        }
        for (const char c : piece) {
            if (!isAsciiRepositoryCharacter(c)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::string> ReleaseUpdates::sanitizedToken(const std::string& text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Only ASCII whitespace is trimmed: "  abc\n" becomes "abc", while "ab c" fails on the inner
    // space (0x20) and text made only of spaces gives nullopt.
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    for (std::size_t i = begin; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x21 || byte > 0x7E) {
            return std::nullopt;
        }
    }
    return text.substr(begin, end - begin);
}

void ReleaseUpdates::check(bool force, double now, std::function<void()> done) {
    if (driver_) {
        // A ready update is not disturbed by a new check. Only forced checks ask the driver for
        // background information, and done runs at once on this path.
        if (!isBusy(checkState_) && checkState_ != ReleaseCheckState::ready) {
            start();
            if (automaticStarted_ && force) {
                driver_->checkForUpdateInformation();
            }
        }
        if (done) {
            done();
        }
        return;
    }
    // 1. A check already under way (waiting for its token or fetching) is not started twice.
    if (inFlight_ || checkState_ == ReleaseCheckState::checking) {
        if (done) {
            done();
        }
        return;
    }
    // 2. Nothing to check, or a running version that cannot be compared.
    if (!repository_ || !parseVersionText(currentVersion_)) {
        // A current version that cannot be parsed can never be compared, so the check stops as
        // unconfigured.
        setCheckState(ReleaseCheckState::unconfigured);
        if (done) {
            done();
        }
        return;
    }
    inFlight_ = true;
    if (done) {
        // Every caller's done waits here until finishCheck runs them all.
        checkDone_.push_back(std::move(done));
    }
    // The token answer proceeds only if this generation is still current; any finishCheck in
    // between advances it, so the answer is dropped.
    const std::uint64_t generation = ++checkGeneration_;
    // 3. The token: never for a public repository.
    if (publicRepository_) {
        checkWithToken(force, now, std::nullopt);
        return;
    }
    const QPointer<ReleaseUpdates> self(this);
    readToken([self, generation, force, now](std::optional<std::string> token) {
        if (self && self->checkGeneration_ == generation) {
            self->checkWithToken(force, now, std::move(token));
        }
    });
}

void ReleaseUpdates::readToken(std::function<void(std::optional<std::string>)> done) {
    // The lookup may block (a slow or stuck secret service): it runs on a worker thread, and
    // after the time limit the check goes on without a token and the late answer is dropped.
    struct Shared {
        std::atomic<bool> answered{false};
    };
    // answered is exchanged by both the timer and the worker's answer, so only the first of them
    // calls finish and the later one is ignored.
    auto shared = std::make_shared<Shared>();
    auto finish =
        std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    const QPointer<ReleaseUpdates> self(this);
    // After 5 s the check continues without a token.
    tokenTimer_ = clock_->startTimer(kTokenTimeLimit, [shared, finish, self] {
        if (!shared->answered.exchange(true) && self) {
            self->tokenTimer_.reset();
            (*finish)(std::nullopt);
        }
    });
    QObject* receiver = QCoreApplication::instance();
    // Without an application object the worker's answer would have no receiver, so the check
    // continues at once without a token.
    if (receiver == nullptr) {
        tokenTimer_.reset();
        (*finish)(std::nullopt);
        return;
    }
    // The lookup and the repository are captured by copy, so the worker thread reads no member of
    // this object. self is tested only in the queued call on the receiver's thread.
    std::thread([lookup = token_, repository = *repository_, shared, finish, self, receiver] {
        std::optional<std::string> token = lookup(repository);
        QMetaObject::invokeMethod(
            receiver,
            [token = std::move(token), shared, finish, self] {
                if (!shared->answered.exchange(true) && self) {
                    self->tokenTimer_.reset();
                    (*finish)(token);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}

void ReleaseUpdates::checkWithToken(bool force, double now, std::optional<std::string> rawToken) {
    std::optional<std::string> token;
    if (!publicRepository_ && rawToken) {
        // A token that sanitizedToken rejects counts as none, which leads to the command-line
        // tool, or to failure when there is no tool.
        token = sanitizedToken(*rawToken);
    }
    // 4. HTTPS with a token or for a public repository; otherwise the command-line tool.
    const bool useHttps = token.has_value() || publicRepository_;
    if (!useHttps && !cliFetch_) {
        setCheckState(ReleaseCheckState::failed);
        finishCheck();
        return;
    }
    // 5. Throttle; a stored time more than a day ahead (a clock set back) is disregarded.
    const QString key = throttleKey(*repository_);
    const double next = defaults_ ? defaults_->value(key, 0.0).toDouble() : 0.0;
    // The check is skipped when next falls in (now, now + 86400]. Example: with now 1000, a next
    // of 4600 skips the check, while a next of 100000 is more than a day ahead and is ignored.
    if (!force && now < next && next <= now + kThrottleWindow) {
        finishCheck();
        return;
    }
    // 6.
    setCheckState(ReleaseCheckState::checking);
    if (defaults_) {
        // Before fetching, the next unforced check is pushed one hour ahead. A failure keeps that
        // hour, and a success later raises it to a day.
        defaults_->setValue(key, now + kNextCheckAfterStart);
        defaults_->sync();
    }
    // 7. Fetch the release record.
    const std::uint64_t generation = checkGeneration_;
    const QPointer<ReleaseUpdates> self(this);
    auto deliver = [self, generation, now](std::optional<QByteArray> body) {
        // Answers that arrive after destruction, after a finishCheck, or for an older generation
        // are dropped.
        if (self && self->checkGeneration_ == generation && self->inFlight_) {
            self->fetched(now, std::move(body));
        }
    };
    if (!useHttps) {
        cliFetch_(*repository_, this, deliver);
        return;
    }
    HttpsRequest request;
    QUrl url = apiBase_;
    url.setPath(url.path() + QStringLiteral("/repos/") + *repository_ +
                QStringLiteral("/releases/latest"));
    request.url = url;
    if (!publicRepository_ && token) {
        // Only a private repository with a sanitized token sends the header, so no spaces or
        // control bytes reach it.
        request.headers.emplace_back("Authorization",
                                     QByteArray("Bearer ") + QByteArray::fromStdString(*token));
    }
    request.headers.emplace_back("Accept", "application/vnd.github+json");
    request.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
    request.headers.emplace_back("User-Agent", "OpenTavik-UpdateCheck");
    request.maxBodyBytes = kMaxReleaseBytes;
    session_->get(request, this, [deliver, url](HttpsResponse response) {
        std::optional<QByteArray> body;
        // Only a 200 response from exactly the requested URL counts. The session follows no
        // redirects, so a 3xx arrives here and becomes a failure.
        if (response.transferred && response.status == 200 && response.url == url) {
            body.emplace(std::move(response.body));
        }
        deliver(std::move(body));
    });
}

void ReleaseUpdates::fetched(double now, std::optional<QByteArray> body) {
    // The 131072-byte limit is applied to bodies from either fetch path.
    if (!body || body->size() > kMaxReleaseBytes) {
        finishCheck();
        return;
    }
    // 8, 9. Decode; drafts, pre-releases and tags that are no version fail.
    const auto release = decodeRelease(*body);
    // A draft or pre-release returns with the state still checking, which finishCheck turns into
    // failed; the one-hour throttle stays in place.
    if (!release || release->draft || release->prerelease) {
        finishCheck();
        return;
    }
    const auto latest = parseVersion(release->tagName);
    const auto current = parseVersionText(currentVersion_);
    if (!latest || !current) {
        finishCheck();
        return;
    }
    // 10. Display version: the name's version after "Quorvane ", else the tag as received.
    QString display = QString::fromStdString(release->tagName);
    static constexpr std::string_view kNamePrefix = "Quorvane ";
    // When the part of the name after the prefix parses as a version, it is shown; otherwise the
    // tag is shown as received.
    if (release->name && release->name->starts_with(kNamePrefix)) {
        const std::string rest = release->name->substr(kNamePrefix.size());
        if (parseVersion(rest)) {
            display = QString::fromStdString(rest);
        }
    }
    // 11.
    if (isNewer(*latest, *current)) {
        QUrl page = webBase_;
        page.setPath(page.path() + QStringLiteral("/") + *repository_ +
                     QStringLiteral("/releases/latest"));
        setAvailable(AvailableRelease{display, page});
    } else {
        setAvailable(std::nullopt);
    }
    setCheckState(available_ ? ReleaseCheckState::available : ReleaseCheckState::upToDate);
    if (defaults_) {
        // After a success, unforced checks are throttled for a day, so the hourly timer keeps
        // firing but skips at step 5.
        defaults_->setValue(throttleKey(*repository_), now + kNextCheckAfterSuccess);
        defaults_->sync();
    }
    finishCheck();
}

void ReleaseUpdates::finishCheck() {
    // 12. Every path ends here: a check still in checking has failed.
    if (checkState_ == ReleaseCheckState::checking) {
        setCheckState(ReleaseCheckState::failed);
    }
    inFlight_ = false;
    // Advancing the generation drops late token and fetch answers of this check.
    ++checkGeneration_;
    tokenTimer_.reset();
    // The list is moved out before the calls, so a callback that starts a new check adds to a
    // fresh list and is not run in this loop.
    auto done = std::move(checkDone_);
    checkDone_.clear();
    for (auto& fn : done) {
        fn();
    }
}

}  // namespace quorvane::updates
