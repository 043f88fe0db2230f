// The desktop's wish for reduced motion, read where the desktop keeps it: the settings portal
// (org.freedesktop.portal.Settings: the standard "reduced-motion" appearance key, GNOME's
// "enable-animations" and KDE's animation speed, "AnimationDurationFactor" 0) and, where no
// portal answers, KDE's own settings file. It follows changes while the application runs.
//
// The application installs one on its application object; the switches and meters ask it, as a
// view asks its environment, whenever they are about to animate.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <optional>

class QCoreApplication;
class QFileSystemWatcher;

class MotionPreference : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
    static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

    // Reads the setting over `bus`; `kdeGlobals` is KDE's settings file, read only while no
    // portal answers (empty: none).
    MotionPreference(const QDBusConnection& bus, const QString& kdeGlobals,
                     QObject* parent = nullptr);

    // A preference for the session's desktop (the session bus, the user's kdeglobals), made a
    // child of `application` so that `reduced()` finds it.
    static MotionPreference* install(QCoreApplication& application);
    // Whether this process's animations are to be left out: what the installed preference
    // says, false without one.
    static bool reduced();

    bool reduceMotion() const { return reduce_; }
    // Whether the settings portal has answered (else the settings file is read).
    bool portalAnswered() const { return portal_; }

  signals:
    void reduceMotionChanged();

  private slots:
    void settingChanged(const QDBusMessage& message);

  private:
    void readPortal();
    void readKdeGlobals();
    void take(const QString& group, const QString& key, const QVariant& value);
    void decide();

    QDBusConnection bus_;
    QString kdeGlobals_;
    QFileSystemWatcher* watcher_ = nullptr;
    bool portal_ = false;
    // What each source said (nothing: it has not said).
    std::optional<bool> appearance_;
    std::optional<bool> gnome_;
    std::optional<bool> kde_;
    bool reduce_ = false;
};
