/*
 * Provides the fixtures for the update tests: a lazily created Qt application, a simulated clock
 * whose timers fire only inside advance(), a one-off openssl certificate, and a loopback HTTPS
 * server. The server takes the shared certificate, gets connections through accept(), and parses
 * each request header block in readRequest(). It records every request, then answers from the
 * table that respond() fills. A headersOnly answer leaves its socket in lastOpen_ for sendMore()
 * to feed.
 */
#include "update_test_support.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quorvane::updates::testing {

void ensureApplication() {
    if (QCoreApplication::instance() == nullptr) {
        // QCoreApplication keeps references to argc and argv, so they are static to outlive the
        // call.
        static int argc = 1;
        static char name[] = "update_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives for the whole test process
    }
}

bool waitUntil(const std::function<bool()>& pred) {
    QDeadlineTimer deadline(10000);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Waits at most 20 ms for events, so the deadline is checked even when nothing arrives.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

namespace {

class FakeTimerHandle final : public UpdateTimer {
  public:
    // Cancels its timer by erasing the id on destruction; the weak pointer makes this a no-op once
    // the clock is gone, and erasing an already fired id changes nothing.
    template <class Map>
    FakeTimerHandle(std::weak_ptr<Map> timers, std::uint64_t id)
        : cancel_([timers, id] {
              if (auto map = timers.lock()) {
                  map->erase(id);
              }
          }) {}
    ~FakeTimerHandle() override { cancel_(); }

  private:
    std::function<void()> cancel_;
};

}  // namespace

std::unique_ptr<UpdateTimer> FakeUpdateClock::startTimer(std::chrono::milliseconds delay,
                                                         std::function<void()> fn) {
    // Ids start at 1 and only grow, which lets timersStarted() return nextId_ - 1.
    const std::uint64_t id = nextId_++;
    (*timers_)[id] = Entry{elapsed_ + delay, std::move(fn)};
    return std::make_unique<FakeTimerHandle>(std::weak_ptr(timers_), id);
}

// Each pass fires the earliest timer due by target, with ties going to the lowest id. Example: at
// elapsed 0 with timers due at 100 and 50, advance(200) fires 50 then 100 and leaves elapsed at
// 200; timers that callbacks start within the window also fire.
void FakeUpdateClock::advance(std::chrono::milliseconds by) {
    const auto target = elapsed_ + by;
    while (true) {
        auto next = timers_->end();
        for (auto it = timers_->begin(); it != timers_->end(); ++it) {
            if (it->second.due <= target &&
                (next == timers_->end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == timers_->end()) {
            break;
        }
        // Keeps simulated time from moving backwards.
        elapsed_ = std::max(elapsed_, next->second.due);
        // The entry is taken out before the call, so the callback may start or cancel timers
        // without invalidating next.
        auto fn = std::move(next->second.fn);
        timers_->erase(next);
        fn();
        // Let what the timer started (aborts, signals, queued calls) happen at this time.
        QCoreApplication::processEvents();
    }
    elapsed_ = target;
}

std::size_t FakeUpdateClock::pendingTimers() const {
    return timers_->size();
}

const TestCertificate& testCertificate() {
    // Built once on first use and never deleted, so its TempDir and files last the whole process.
    // If openssl fails, the throw leaves the static unset and the next call tries again.
    static TestCertificate* made = [] {
        auto* cert = new TestCertificate;
        const auto keyFile = cert->dir / "key.pem";
        cert->certificateFile = cert->dir / "cert.pem";
        const int status = QProcess::execute(
            QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1,IP:::1", "-keyout", QString::fromStdString(keyFile),
             "-out", QString::fromStdString(cert->certificateFile)});
        if (status != 0) {
            throw std::runtime_error("openssl could not make a test certificate");
        }
        QFile keyIn(QString::fromStdString(keyFile));
        keyIn.open(QIODevice::ReadOnly);
        cert->key = QSslKey(keyIn.readAll(), QSsl::Ec);
        cert->certificate =
            QSslCertificate::fromPath(QString::fromStdString(cert->certificateFile)).value(0);
        return cert;
    }();
    return *made;
}

QByteArray ReceivedRequest::header(const QByteArray& name) const {
    // Case-insensitive, first match wins; a missing header and an empty value both give an empty
    // array, hence hasHeader().
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool ReceivedRequest::hasHeader(const QByteArray& name) const {
    return headerIndex(name) >= 0;
}

// Position in arrival order, or -1, so tests can check header order.
qsizetype ReceivedRequest::headerIndex(const QByteArray& name) const {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].first.compare(name, Qt::CaseInsensitive) == 0) {
            return static_cast<qsizetype>(i);
        }
    }
    return -1;
}

HttpsTestServer::HttpsTestServer() {
    ensureApplication();
    const auto& cert = testCertificate();
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setLocalCertificate(cert.certificate);
    ssl.setPrivateKey(cert.key);
    // Clients are not asked for certificates.
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(ssl);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] { accept(); });
    // Port 0 lets the system pick a free port; url() reads it back.
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    }
}

HttpsTestServer::~HttpsTestServer() {
    for (auto& [socket, buffer] : buffers_) {
        // Signals are cut first so aborting cannot call readRequest() during destruction.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

QUrl HttpsTestServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
}

void HttpsTestServer::respond(const QByteArray& path, CannedResponse response) {
    // Replaces any earlier answer; lookup is exact on the request target.
    responses_[path] = std::move(response);
}

void HttpsTestServer::accept() {
    while (server_.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
        buffers_[socket] = {};
        QObject::connect(socket, &QSslSocket::readyRead, [this, socket] { readRequest(socket); });
        // Data may already be waiting before the readyRead connection existed.
        readRequest(socket);
    }
}

void HttpsTestServer::readRequest(QSslSocket* socket) {
    // Bytes accumulate until the blank line ending the headers; any body is not read.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // Bytes after the header end are dropped along with the buffer.
    buffer.clear();
    ReceivedRequest request;
    // "GET /x HTTP/1.1" gives method "GET" and path "/x".
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
    }
    // Recorded before answering, so hanging requests still show up.
    requests_.push_back(request);
    CannedResponse response;
    if (const auto it = responses_.find(request.path); it != responses_.end()) {
        response = it->second;
    } else {
        response.status = 404;
        response.reason = "Not Found";
        response.body = R"({"message":"Not Found"})";
    }
    if (response.mode == CannedResponse::Mode::hang) {
        // The socket stays open with nothing written.
        return;
    }
    // Content-Length is the full body size even for headersOnly, so the client keeps waiting for
    // sendMore().
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " " + response.reason +
                     "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    if (response.mode == CannedResponse::Mode::headersOnly) {
        socket->write(out);
        // Only the latest headersOnly socket is remembered.
        lastOpen_ = socket;
        return;
    }
    socket->write(out + response.body);
    socket->disconnectFromHost();
}

void HttpsTestServer::sendMore(const QByteArray& bytes) {
    if (lastOpen_ != nullptr) {
        lastOpen_->write(bytes);
    }
}

QByteArray releaseJson(const std::string& tag, const char* name, bool draft, bool prerelease) {
    nlohmann::json json = {{"tag_name", tag},
                           {"draft", draft},
                           {"prerelease", prerelease},
                           {"html_url", "https://example.invalid/release"}};
    // A null name becomes JSON null rather than an empty string.
    json["name"] = name != nullptr ? nlohmann::json(name) : nlohmann::json(nullptr);
    return QByteArray::fromStdString(json.dump());
}

}  // namespace quorvane::updates::testing
