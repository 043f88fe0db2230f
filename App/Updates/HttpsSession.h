// One HTTPS session for the update checks: GET requests with fixed header fields, no cookies, no
// cache, no redirects followed (a 3xx response is the answer), certificates always verified
// (optionally against one extra trusted certificate), a bounded body, and time limits measured
// on the update clock: 15 s without any progress or 20 s in all end a transfer.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "UpdateClock.h"

class QNetworkAccessManager;

namespace quorvane::updates {

struct HttpsRequest {
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // sent in this order
    qint64 maxBodyBytes = 0;
};

struct HttpsResponse {
    bool transferred = false;  // false: refused, transfer error, time limit or body too large
    int status = 0;
    QUrl url;  // address of the response
    QByteArray body;
    QString error;  // why the transfer failed (for diagnostics; never shown)
};

class HttpsSession : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kIdleLimit{15000};
    static constexpr std::chrono::milliseconds kTotalLimit{20000};
    static constexpr std::chrono::milliseconds kRequestTimeout{60000};

    // extraCa: trusted in addition to the system's certificates (empty for none).
    HttpsSession(std::shared_ptr<UpdateClock> clock, QList<QSslCertificate> extraCa,
                 QObject* parent = nullptr);
    ~HttpsSession() override;

    // Sends a GET; done runs once on this thread unless context is destroyed first.
    void get(const HttpsRequest& request, QObject* context,
             std::function<void(HttpsResponse)> done);

  private:
    class Transfer;
    std::shared_ptr<UpdateClock> clock_;
    QList<QSslCertificate> extraCa_;
    QNetworkAccessManager* manager_;
};

}  // namespace quorvane::updates
