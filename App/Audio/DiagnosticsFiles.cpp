#include "DiagnosticsFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "sys/replace_file.h"

namespace {

constexpr mode_t kPrivateFolder = 0700;

QString runtimeDirectory() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return runtime.startsWith('/') ? QFile::decodeName(runtime) : QString();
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
    // The default folder must be a real folder of this user's own; one the caller named is
    // still never reached through a link.
    auto file = quorvane::sys::ReplacementFile::create(
        QFile::encodeName(directory).toStdString(), QFile::encodeName(name).toStdString(), 0600,
        {.may_be_link = false, .must_be_private = mustBePrivate(directory)});
    return file && file->write(bytes.data(), bytes.size()) && file->commit();
}

bool diagnosticsRequested() {
    return QCoreApplication::arguments().contains(QStringLiteral("--diagnostics"));
}
