/*
 * Performs bounded HTTPS GET requests for the update code. get refuses non-https addresses and
 * builds a request without redirects, cookies or cache, with peer verification. It hands the reply
 * to a Transfer, a child of the session that owns the reply. The Transfer enforces a body size
 * limit, an idle timer restarted by progress and a total timer. It delivers at most one
 * HttpsResponse through complete, then deletes itself.
 */
#include "HttpsSession.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

namespace quorvane::updates {

class HttpsSession::Transfer : public QObject {
  public:
    // Parented to the session, so the session's destructor removes pending transfers. The reply is
    // reparented here and dies with the transfer.
    Transfer(HttpsSession* session, QNetworkReply* reply, qint64 maxBodyBytes, QObject* context,
             std::function<void(HttpsResponse)> done)
        : QObject(session),
          session_(session),
          reply_(reply),
          maxBodyBytes_(maxBodyBytes),
          context_(context),
          done_(std::move(done)) {
        reply_->setParent(this);
        // Bounded memory: the reply holds at most this much before the body is read from it.
        reply_->setReadBufferSize(kReadBufferBytes);
        connect(reply_, &QNetworkReply::readyRead, this, &Transfer::readBody);
        connect(reply_, &QNetworkReply::metaDataChanged, this, &Transfer::headersArrived);
        connect(reply_, &QNetworkReply::uploadProgress, this, &Transfer::restartIdle);
        connect(reply_, &QNetworkReply::finished, this, &Transfer::replyFinished);
        // The total timer runs from creation regardless of progress; restartIdle then arms the
        // first idle timer.
        totalTimer_ = session_->clock_->startTimer(
            kTotalLimit, [this] { fail(QStringLiteral("the transfer took longer than 20 s")); });
        restartIdle();
    }

    ~Transfer() override {
        // The reply is deleted with this object; nothing it still emits may reach us.
        reply_->disconnect(this);
    }

  private:
    static constexpr qint64 kReadBufferBytes = 65536;

    void headersArrived() {
        restartIdle();
        // A body announced as too large is refused before any of it is read.
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        // A body without a Content-Length header is limited only while it is read.
        if (length.isValid() && length.toLongLong() > maxBodyBytes_) {
            fail(QStringLiteral("the body is larger than %1 bytes").arg(maxBodyBytes_));
        }
    }

    void restartIdle() {
        // Assigning a new timer replaces the previous one, so the idle limit counts from the
        // latest headers, data or upload progress.
        idleTimer_ = session_->clock_->startTimer(
            kIdleLimit, [this] { fail(QStringLiteral("no progress for 15 s")); });
    }

    void readBody() {
        restartIdle();
        const QByteArray chunk = reply_->readAll();
        // Checks the running total: with a limit of 1048576, holding 1048570 bytes and receiving
        // 10 more fails the transfer.
        if (body_.size() + chunk.size() > maxBodyBytes_) {
            fail(QStringLiteral("the body is larger than %1 bytes").arg(maxBodyBytes_));
            return;
        }
        body_ += chunk;
    }

    void replyFinished() {
        if (finished_) {
            return;
        }
        // Drains what arrived with the end of the reply. That read can itself exceed the limit and
        // finish the transfer, hence the second test.
        readBody();
        if (finished_) {
            return;
        }
        HttpsResponse response;
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A redirect is not followed: its 3xx status is the answer, body or not.
        const bool redirect = status.isValid() && status.toInt() >= 300 && status.toInt() < 400;
        // Even when the reply reports an error, a 3xx status is passed on as transferred, with its
        // status and any body.
        if (reply_->error() != QNetworkReply::NoError && !redirect) {
            response.error = reply_->errorString();
        } else {
            response.transferred = true;
            // Without an HTTP status attribute the status becomes 0.
            response.status = status.toInt();
            response.url = reply_->url();
            response.body = std::move(body_);
        }
        complete(std::move(response));
    }

    void fail(const QString& why) {
        if (finished_) {
            return;
        }
        HttpsResponse response;
        response.error = why;
        complete(std::move(response));
    }

    // Reached once: every caller returns early when finished_ is set.
    void complete(HttpsResponse response) {
        finished_ = true;
        idleTimer_.reset();
        totalTimer_.reset();
        // Aborting emits finished() again at once; finished_ makes that a no-op.
        reply_->abort();
        auto done = std::move(done_);
        // The context is read before deleteLater. The callback is skipped only when a context was
        // given and has since gone.
        const QPointer<QObject> context = context_;
        const bool hadContext = hasContext_;
        deleteLater();
        if (!hadContext || context) {
            done(std::move(response));
        }
    }

    HttpsSession* session_;
    QNetworkReply* reply_;
    qint64 maxBodyBytes_;
    QPointer<QObject> context_;
    // Initialised from context_, which is declared just above and so already set.
    bool hasContext_ = context_ != nullptr;
    std::function<void(HttpsResponse)> done_;
    QByteArray body_;
    bool finished_ = false;
    std::unique_ptr<UpdateTimer> idleTimer_;
    std::unique_ptr<UpdateTimer> totalTimer_;
};

HttpsSession::HttpsSession(std::shared_ptr<UpdateClock> clock, QList<QSslCertificate> extraCa,
                           QObject* parent)
    : QObject(parent),
      clock_(std::move(clock)),
      extraCa_(std::move(extraCa)),
      manager_(new QNetworkAccessManager(this)) {
    // Redirects are turned off for the whole manager and again on each request.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpsSession::~HttpsSession() {
    // Transfers first: they use the clock, which goes with this object's members before its
    // children would be deleted.
    const QObjectList children = this->children();
    for (QObject* child : children) {
        if (child != manager_) {
            delete child;
        }
    }
}

void HttpsSession::get(const HttpsRequest& request, QObject* context,
                       std::function<void(HttpsResponse)> done) {
    // A refused request is answered at once, inside get, with no context check.
    if (request.url.scheme() != QLatin1String("https") || !request.url.isValid() ||
        request.url.host().isEmpty()) {
        HttpsResponse refused;
        refused.error = QStringLiteral("only https addresses are fetched");
        done(std::move(refused));
        return;
    }
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers) {
        networkRequest.setRawHeader(name, value);
    }
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    // Cookies are neither sent nor stored, and the cache is bypassed both ways, so every check
    // sees the server's current answer.
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A timeout inside the network stack, alongside the transfer's own timers.
    networkRequest.setTransferTimeout(static_cast<int>(kRequestTimeout.count()));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Extra certificates are added to the system defaults, never in place of them.
    if (!extraCa_.isEmpty()) {
        ssl.addCaCertificates(extraCa_);
    }
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    networkRequest.setSslConfiguration(ssl);
    // A loopback address is never sent through a proxy.
    const QHostAddress host(request.url.host());
    // The proxy is set on the shared manager before each request, so each get restores the default
    // proxy for non-loopback hosts. A host name, which QHostAddress cannot parse, is never treated
    // as loopback.
    manager_->setProxy(!host.isNull() && host.isLoopback() ? QNetworkProxy(QNetworkProxy::NoProxy)
                                                           : QNetworkProxy());
    QNetworkReply* reply = manager_->get(networkRequest);
    new Transfer(this, reply, request.maxBodyBytes, context, std::move(done));
}

}  // namespace quorvane::updates
