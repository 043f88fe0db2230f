// One copy of the desktop application per user. The first copy holds a lock file and serves a
// local socket beside it (both in $XDG_RUNTIME_DIR, user-only access); a later copy finds the
// lock taken, hands its request ("reopen" or "setup") to the first over the socket and ends.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace quorvane::shell {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Role {
        Primary,    // this copy holds the lock and listens
        Secondary,  // another copy holds the lock
        Failed,     // neither could be decided (no usable folder); the caller runs on its own
    };

    static constexpr const char* kReopenMessage = "reopen";
    static constexpr const char* kSetupMessage = "setup";

    // `directory` holds the lock and the socket; empty means defaultDirectory().
    explicit SingleInstance(const QString& key, const QString& directory = {},
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, else a folder of our own under the temporary folder, created with
    // user-only access (empty when it exists with other owners or wider access).
    static QString defaultDirectory();

    // Takes the lock atomically; the holder then listens on the socket. Call once.
    Role claim();

    // From a secondary copy: delivers `message` to the copy holding the lock, retrying while it
    // is still starting, for up to `timeoutMs`. False when nobody took it.
    bool forward(const QString& message, int timeoutMs = 3000);

    QString lockPath() const;
    QString socketPath() const;

  signals:
    // A message from a later copy (main thread).
    void messageReceived(const QString& message);

  private:
    void acceptConnections();

    QString key_;
    QString directory_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace quorvane::shell
