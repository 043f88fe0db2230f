// Fixtures of the update tests: a Qt event loop, a simulated update clock, a local HTTPS server on
// 127.0.0.1 with a certificate made for the test, and small helpers. Nothing leaves loopback.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMetaEnum>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ReleaseUpdates.h"
#include "UpdateClock.h"
#include "temp_dir.h"

namespace quorvane::updates {
// Readable states in test failures.
inline void PrintTo(ReleaseCheckState state, std::ostream* os) {
    *os << QMetaEnum::fromType<ReleaseCheckState>().valueToKey(static_cast<int>(state));
}
}  // namespace quorvane::updates

namespace quorvane::updates::testing {

// The application object the update code needs for its event loop and queued calls.
void ensureApplication();

// Runs the event loop until pred holds (true) or 10 s of real time have passed (false). The limit
// only keeps a broken test from hanging; no behaviour is timed by it.
bool waitUntil(const std::function<bool()>& pred);

// A simulated clock: timers fire only when the test advances time.
class FakeUpdateClock final : public UpdateClock {
  public:
    double now() const override { return start_ + static_cast<double>(elapsed_.count()) / 1000.0; }
    std::unique_ptr<UpdateTimer> startTimer(std::chrono::milliseconds delay,
                                            std::function<void()> fn) override;

    // Moves time forward, firing due timers in order (each at its own due time).
    void advance(std::chrono::milliseconds by);
    std::size_t pendingTimers() const;
    // Timers ever started (a transfer restarts its idle timer on progress).
    std::uint64_t timersStarted() const { return nextId_ - 1; }
    void setNow(double secondsSince1970) {
        start_ = secondsSince1970 - static_cast<double>(elapsed_.count()) / 1000.0;
    }

  private:
    struct Entry {
        std::chrono::milliseconds due;
        std::function<void()> fn;
    };
    std::shared_ptr<std::map<std::uint64_t, Entry>> timers_ =
        std::make_shared<std::map<std::uint64_t, Entry>>();
    std::chrono::milliseconds elapsed_{0};
    double start_ = 1.8e9;
    std::uint64_t nextId_ = 1;
};

// A certificate for 127.0.0.1 and ::1 made with openssl for this test run.
struct TestCertificate {
    TempDir dir;
    QSslCertificate certificate;
    QSslKey key;
    std::filesystem::path certificateFile;
};
const TestCertificate& testCertificate();

struct ReceivedRequest {
    QByteArray method;
    QByteArray path;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // in the order received
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    qsizetype headerIndex(const QByteArray& name) const;
};

struct CannedResponse {
    int status = 200;
    QByteArray reason = "OK";
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // hang: answer nothing; headersOnly: send the status line and headers (with the body's
    // length) and then only what the test sends with sendMore().
    enum class Mode { complete, hang, headersOnly } mode = Mode::complete;

    static CannedResponse ok(QByteArray body) {
        CannedResponse r;
        r.body = std::move(body);
        return r;
    }
    static CannedResponse answer(int code, QByteArray reason, QByteArray body = {},
                                 std::vector<std::pair<QByteArray, QByteArray>> headers = {}) {
        CannedResponse r;
        r.status = code;
        r.reason = std::move(reason);
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }
    static CannedResponse hanging() {
        CannedResponse r;
        r.mode = Mode::hang;
        return r;
    }
    static CannedResponse headersThenWait(QByteArray body) {
        CannedResponse r;
        r.body = std::move(body);
        r.mode = Mode::headersOnly;
        return r;
    }
};

// HTTPS/1.1 on 127.0.0.1; answers each path with its canned response (404 otherwise).
class HttpsTestServer {
  public:
    HttpsTestServer();
    ~HttpsTestServer();

    QUrl url(const QString& path) const;
    void respond(const QByteArray& path, CannedResponse response);
    void sendMore(const QByteArray& bytes);  // to the last connection of a headersOnly answer
    const std::vector<ReceivedRequest>& requests() const { return requests_; }

  private:
    void accept();
    void readRequest(QSslSocket* socket);

    QSslServer server_;
    std::map<QByteArray, CannedResponse> responses_;
    std::vector<ReceivedRequest> requests_;
    std::map<QSslSocket*, QByteArray> buffers_;
    QSslSocket* lastOpen_ = nullptr;
};

// A release record as the releases service sends it.
QByteArray releaseJson(const std::string& tag, const char* name = nullptr, bool draft = false,
                       bool prerelease = false);

}  // namespace quorvane::updates::testing
