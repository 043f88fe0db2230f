#include "DiagnosticsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <random>

namespace {

constexpr mode_t kPrivateFolder = 0700;

QString runtimeDirectory() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.startsWith('/') ? QFile::decodeName(runtime) : QString();
}

// The folder as a descriptor, when it is a real directory (not a link). A folder in the shared
// temporary directory must also be this user's own and closed to everybody else.
int openFolder(const QByteArray& path, bool mustBePrivate) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 ||
        (mustBePrivate && (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Creates the folder and its missing parents; the folders made here are private.
void makeFolders(const QString& directory) {
    const QStringList parts = QDir::cleanPath(directory).split(QLatin1Char('/'));
    QString path;
    for (const QString& part : parts) {
        if (part.isEmpty()) {
            path = QStringLiteral("/");
            continue;
        }
        path = path.isEmpty() || path.endsWith(QLatin1Char('/')) ? path + part
                                                                 : path + QLatin1Char('/') + part;
        ::mkdir(QFile::encodeName(path).constData(), kPrivateFolder);
    }
}

// The default folder must be this user's own and closed to others; a folder the caller named
// is the caller's choice.
bool mustBePrivate(const QString& directory) {
    return QDir::cleanPath(directory) == QDir::cleanPath(defaultDiagnosticsDirectory());
}

}  // namespace

QString defaultDiagnosticsDirectory() {
    const QString runtime = runtimeDirectory();
    if (!runtime.isEmpty()) {
        return runtime + QStringLiteral("/quorvane");
    }
    return QDir::tempPath() + QStringLiteral("/quorvane-%1").arg(::geteuid());
}

bool writeDiagnosticsFile(const QString& directory, const QString& name, std::string_view bytes) {
    if (directory.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/'))) {
        return false;
    }
    makeFolders(directory);
    const int folder = openFolder(QFile::encodeName(directory), mustBePrivate(directory));
    if (folder < 0) {
        return false;
    }
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const QByteArray target = QFile::encodeName(name);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = "." + target + "." + QByteArray::number(random(), 36);
        fd = ::openat(folder, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        written = n > 0;
        done += written ? static_cast<std::size_t>(n) : 0;
    }
    if (fd >= 0) {
        written = ::close(fd) == 0 && written;
    }
    // A rename replaces whatever entry has the target's name, a planted link included, without
    // following it.
    if (written && ::renameat(folder, temporary.constData(), folder, target.constData()) != 0) {
        written = false;
    }
    if (!written && fd >= 0) {
        ::unlinkat(folder, temporary.constData(), 0);
    }
    ::close(folder);
    return written;
}

bool diagnosticsRequested() {
    return QCoreApplication::arguments().contains(QStringLiteral("--diagnostics"));
}
