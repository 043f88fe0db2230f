// The single-instance rule: one copy holds the lock and serves the socket, a later copy hands
// over its request; a socket left behind by a copy that has gone is taken over, a live one never.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <barrier>

#include "SingleInstance.h"
#include "audio_fakes.h"
#include "qt_text_printers.h"

using quorvane::shell::SingleInstance;

namespace {

constexpr const char* kKey = "audio.opentavik.voice";

// Leaves a bound Unix socket file behind with nobody listening, as a killed copy does.
void leaveStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), native.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(path));
}

TEST(SingleInstance, ASecondCopyHandsItsRequestToTheFirst) {
    QTemporaryDir dir;
    SingleInstance first(kKey, dir.path());
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    QStringList received;
    QObject::connect(&first, &SingleInstance::messageReceived,
                     [&](const QString& message) { received << message; });

    SingleInstance second(kKey, dir.path());
    ASSERT_EQ(second.claim(), SingleInstance::Role::Secondary);
    // The first copy answers on this thread's event loop, so the hand-over runs beside it.
    std::atomic<int> delivered{0};
    std::unique_ptr<QThread> sender(QThread::create([&] {
        SingleInstance third(kKey, dir.path());
        delivered += third.forward(SingleInstance::kReopenMessage) ? 1 : 0;
        delivered += third.forward(SingleInstance::kSetupMessage) ? 1 : 0;
    }));
    sender->start();
    EXPECT_TRUE(processUntil([&] { return received.size() == 2; }));
    sender->wait();
    EXPECT_EQ(delivered.load(), 2);
    EXPECT_EQ(received, (QStringList{"reopen", "setup"}));

    // Lock and socket are for this user only.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(SingleInstance, TheLockOfACopyThatHasGoneIsTakenOver) {
    QTemporaryDir dir;
    {
        SingleInstance gone(kKey, dir.path());
        ASSERT_EQ(gone.claim(), SingleInstance::Role::Primary);
    }
    leaveStaleSocket(SingleInstance(kKey, dir.path()).socketPath());

    SingleInstance next(kKey, dir.path());
    ASSERT_EQ(next.claim(), SingleInstance::Role::Primary);
    QStringList received;
    QObject::connect(&next, &SingleInstance::messageReceived,
                     [&](const QString& message) { received << message; });
    std::unique_ptr<QThread> sender(
        QThread::create([&] { SingleInstance(kKey, dir.path()).forward("reopen"); }));
    sender->start();
    EXPECT_TRUE(processUntil([&] { return !received.isEmpty(); }));
    sender->wait();
}

TEST(SingleInstance, ASocketSomebodyStillServesIsNeverRemoved) {
    QTemporaryDir dir;
    const QString path = SingleInstance(kKey, dir.path()).socketPath();
    QLocalServer live;
    ASSERT_TRUE(live.listen(path));

    SingleInstance copy(kKey, dir.path());
    EXPECT_EQ(copy.claim(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(live.isListening());
    // The lock is free again for whoever serves the socket.
    EXPECT_FALSE(QFile::exists(copy.lockPath()));
}

TEST(SingleInstance, CopiesStartedTogetherElectExactlyOne) {
    QTemporaryDir dir;
    constexpr int kCopies = 8;
    std::barrier start(kCopies);
    std::atomic<int> primaries{0};
    std::atomic<int> secondaries{0};
    // Qt threads: the socket server needs one to live in.
    std::vector<std::unique_ptr<QThread>> copies;
    for (int i = 0; i < kCopies; ++i) {
        copies.emplace_back(QThread::create([&] {
            SingleInstance copy(kKey, dir.path());
            start.arrive_and_wait();
            const auto role = copy.claim();
            (role == SingleInstance::Role::Primary ? primaries : secondaries)++;
            // Everyone has claimed before anyone lets go.
            start.arrive_and_wait();
        }));
        copies.back()->start();
    }
    for (auto& copy : copies) {
        copy->wait();
    }
    EXPECT_EQ(primaries.load(), 1);
    EXPECT_EQ(secondaries.load(), kCopies - 1);
}

TEST(SingleInstance, TheDefaultFolderIsPrivate) {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemp = qgetenv("TMPDIR");
    QTemporaryDir runtime;
    QTemporaryDir temp;

    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(SingleInstance::defaultDirectory(), runtime.path());

    // Without a runtime folder: one of our own under the temporary folder, user-only.
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", temp.path().toUtf8());
    const QString own = SingleInstance::defaultDirectory();
    ASSERT_FALSE(own.isEmpty());
    EXPECT_TRUE(own.startsWith(temp.path()));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder of that name that others may enter is refused, and nothing is claimed in it.
    ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0755), 0);
    EXPECT_TRUE(SingleInstance::defaultDirectory().isEmpty());
    EXPECT_EQ(SingleInstance(kKey).claim(), SingleInstance::Role::Failed);

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTemp.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", savedTemp);
    }
}

}  // namespace
