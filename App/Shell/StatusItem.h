// The application's permanent presence: one icon in the desktop's status area (tray). Bright
// while noise cancellation works, dimmed otherwise; its tooltip carries the one-line status; a
// left click toggles the quick controls.
#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

class AudioAppModel;
class QSystemTrayIcon;
class QTimer;

// What the icon shows for the model's state in the interface language `code`.
struct StatusIconAppearance {
    bool bright = false;  // running with noise cancellation on: full opacity, else 0.7
    QString toolTip;      // "Quorvane — " and the translated status line

    bool operator==(const StatusIconAppearance&) const = default;

    static constexpr qreal kDimmedOpacity = 0.7;
    static StatusIconAppearance of(const AudioAppModel& model, const QString& code);
};

class StatusItem : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    // A status area exists to show the icon in.
    virtual bool available() const = 0;
    // Puts the icon into the status area, now or as soon as one appears.
    virtual void show() = 0;
    virtual void setAppearance(const StatusIconAppearance& appearance) = 0;
    // The icon's rectangle on screen; empty when the status area does not tell.
    virtual QRect geometry() const = 0;

  signals:
    // A left click (or the status area's activation) on the icon.
    void activated();
};

// The real one: a QSystemTrayIcon, watched for a status area that appears later (panels often
// start after the applications of the session).
class TrayStatusItem final : public StatusItem {
    Q_OBJECT

  public:
    static constexpr int kWatchIntervalMs = 1000;

    explicit TrayStatusItem(QObject* parent = nullptr);
    ~TrayStatusItem() override;

    bool available() const override { return available_; }
    void show() override;
    void setAppearance(const StatusIconAppearance& appearance) override;
    QRect geometry() const override;

    QSystemTrayIcon* tray() const { return tray_; }

    // The status-area icon at full or dimmed opacity.
    static QIcon icon(bool bright);

  private:
    void watch();

    QSystemTrayIcon* tray_;
    QTimer* watcher_;
    bool available_ = false;
    bool wanted_ = false;
};
