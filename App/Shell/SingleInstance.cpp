#include "SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace quorvane::shell {

namespace {

constexpr qsizetype kMaxMessageBytes = 256;

// A folder only this user may enter (created so when missing).
bool privateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    return info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

}  // namespace

SingleInstance::SingleInstance(const QString& key, const QString& directory, QObject* parent)
    : QObject(parent), key_(key), directory_(directory.isEmpty() ? defaultDirectory() : directory) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

SingleInstance::~SingleInstance() {
    if (server_.isListening()) {
        server_.close();
    }
}

QString SingleInstance::defaultDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return runtime;
    }
    const QString own = QDir::tempPath() + QStringLiteral("/quorvane-%1").arg(::getuid());
    return privateFolder(own) ? own : QString();
}

QString SingleInstance::lockPath() const {
    return directory_ + u'/' + key_ + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return directory_ + u'/' + key_ + QStringLiteral(".socket");
}

SingleInstance::Role SingleInstance::claim() {
    if (directory_.isEmpty() || !QFileInfo(directory_).isDir()) {
        return Role::Failed;
    }
    lock_ = std::make_unique<QLockFile>(lockPath());
    // Never stale by age: only a lock whose process has gone is taken over.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        const bool taken = lock_->error() == QLockFile::LockFailedError;
        lock_.reset();
        return taken ? Role::Secondary : Role::Failed;
    }
    // We hold the lock, so a socket left behind belongs to a copy that has gone; but remove it
    // only once a connection to it has failed, never a socket somebody still serves.
    const QString path = socketPath();
    if (QFileInfo::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(200)) {
            probe.abort();
            lock_->unlock();
            lock_.reset();
            return Role::Secondary;
        }
        QLocalServer::removeServer(path);
    }
    if (!server_.listen(path)) {
        // The lock alone still keeps later copies out; they just cannot reach us.
        return Role::Primary;
    }
    return Role::Primary;
}

bool SingleInstance::forward(const QString& message, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    const QByteArray line = message.toUtf8() + '\n';
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(line);
            const bool written = socket.waitForBytesWritten(
                static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
            socket.disconnectFromServer();
            if (written) {
                return true;
            }
        }
        // The first copy may hold the lock but not listen yet.
        QThread::msleep(50);
    }
    return false;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                const QString message = QString::fromUtf8(socket->readLine()).trimmed();
                if (!message.isEmpty()) {
                    emit messageReceived(message);
                }
            }
            if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
            }
        });
    }
}

}  // namespace quorvane::shell
