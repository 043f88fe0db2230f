/*
 * Tracks whether the desktop asks for reduced motion. With a connected bus it listens for the
 * portal's SettingChanged signal and reads three namespaces once, asynchronously. An error or
 * empty reply, or having no bus at all, falls back to KDE's settings file, which is watched for
 * changes. take() stores each source's answer separately, decide() ORs them, and
 * reduceMotionChanged is emitted only when the combined answer flips. Once the portal has
 * answered, by reply or by signal, the file's contents are no longer read.
 */
#include "MotionPreference.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kKdeGroup = QStringLiteral("org.kde.kdeglobals.KDE");

// Each pass strips one QDBusVariant layer until the value holds something else.
QVariant unwrapped(QVariant value) {
    // Older portals wrap the value in one variant more than they announce.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    return value;
}

}  // namespace

MotionPreference::MotionPreference(const QDBusConnection& bus, const QString& kdeGlobals,
                                   QObject* parent)
    : QObject(parent), bus_(bus), kdeGlobals_(kdeGlobals) {
    if (bus_.isConnected()) {
        bus_.connect(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                     QLatin1String(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                     SLOT(settingChanged(QDBusMessage)));
        readPortal();
    } else {
        // Without a bus connection only the settings file is consulted.
        readKdeGlobals();
    }
}

MotionPreference* MotionPreference::install(QCoreApplication& application) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // An empty config location gives an empty path, and then no file is read or watched.
    return new MotionPreference(
        QDBusConnection::sessionBus(),
        config.isEmpty() ? QString() : config + QStringLiteral("/kdeglobals"), &application);
}

bool MotionPreference::reduced() {
    QCoreApplication* application = QCoreApplication::instance();
    // Only a direct child of the application object counts. With no application or no preference
    // the answer is false.
    const auto* preference = application ? application->findChild<MotionPreference*>(
                                               QString(), Qt::FindDirectChildrenOnly)
                                         : nullptr;
    return preference != nullptr && preference->reduceMotion();
}

void MotionPreference::readPortal() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(kPortalService), QLatin1String(kPortalPath),
        QLatin1String(kSettingsInterface), QStringLiteral("ReadAll"));
    call << QStringList{kAppearance, kGnomeInterface, kKdeGroup};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                // deleteLater frees the watcher after this handler returns.
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                // An error reply or one without arguments leaves portal_ false and falls back to
                // the file.
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                    readKdeGlobals();
                    return;
                }
                // From here on readKdeGlobals still tracks the file but no longer reads it,
                // because the portal's keys cover KDE's factor too.
                portal_ = true;
                // a{sa{sv}}: each namespace with its keys.
                const auto groups = qvariant_cast<QDBusArgument>(reply.arguments().constFirst());
                groups.beginMap();
                while (!groups.atEnd()) {
                    QString group;
                    QVariantMap keys;
                    groups.beginMapEntry();
                    groups >> group >> keys;
                    groups.endMapEntry();
                    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
                        // Keys that take() does not recognise are ignored.
                        take(group, it.key(), it.value());
                    }
                }
                groups.endMap();
                // decide runs once after the whole map, so at most one change signal is emitted
                // per reply.
                decide();
            });
}

void MotionPreference::settingChanged(const QDBusMessage& message) {
    // (namespace, key, value)
    const QVariantList arguments = message.arguments();
    // A message without exactly three arguments is ignored, and it does not mark the portal as
    // answered.
    if (arguments.size() != 3) {
        return;
    }
    portal_ = true;
    take(arguments[0].toString(), arguments[1].toString(), arguments[2]);
    decide();
}

void MotionPreference::take(const QString& group, const QString& key, const QVariant& wrapped) {
    const QVariant value = unwrapped(wrapped);
    if (group == kAppearance && key == QLatin1String("reduced-motion")) {
        // Only the value 1 counts as reduced motion.
        appearance_ = value.toUInt() == 1;
    } else if (group == kGnomeInterface && key == QLatin1String("enable-animations")) {
        // Animations disabled counts as reduced motion.
        gnome_ = !value.toBool();
    } else if (group == kKdeGroup && key == QLatin1String("AnimationDurationFactor")) {
        bool number = false;
        const double factor = value.toDouble(&number);
        // A factor of zero or less counts as reduced motion. A value that is not a number is
        // stored as false rather than left unset.
        kde_ = number && factor <= 0.0;
    }
}

void MotionPreference::readKdeGlobals() {
    // With no path there is nothing to watch, and kde_ keeps whatever it held.
    if (kdeGlobals_.isEmpty()) {
        return;
    }
    if (!watcher_) {
        // KDE replaces the file when it saves it: watch the folder too, to see it come back.
        watcher_ = new QFileSystemWatcher(this);
        const QString folder = QFileInfo(kdeGlobals_).absolutePath();
        if (QFileInfo(folder).isDir()) {
            watcher_->addPath(folder);
        }
        connect(watcher_, &QFileSystemWatcher::fileChanged, this,
                &MotionPreference::readKdeGlobals);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
                &MotionPreference::readKdeGlobals);
    }
    // The file is added whenever it exists but is not watched. This covers its first appearance
    // and its return after being replaced, which the folder signal reports.
    if (QFileInfo::exists(kdeGlobals_) && !watcher_->files().contains(kdeGlobals_)) {
        watcher_->addPath(kdeGlobals_);
    }
    if (portal_) {
        return;  // the portal speaks for the desktop now
    }
    // The INI key "KDE/AnimationDurationFactor" is the AnimationDurationFactor entry in the file's
    // [KDE] group.
    const QSettings file(kdeGlobals_, QSettings::IniFormat);
    const QVariant factor = file.value(QStringLiteral("KDE/AnimationDurationFactor"));
    if (factor.isValid()) {
        take(kKdeGroup, QStringLiteral("AnimationDurationFactor"), factor);
    } else {
        // A missing key clears KDE's answer, so it stops counting toward the result.
        kde_.reset();
    }
    decide();
}

void MotionPreference::decide() {
    // Any source that says reduce wins. A source that has said nothing counts as not reduce.
    const bool reduce =
        appearance_.value_or(false) || gnome_.value_or(false) || kde_.value_or(false);
    if (reduce != reduce_) {
        reduce_ = reduce;
        emit reduceMotionChanged();
    }
}
