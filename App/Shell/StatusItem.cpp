/*
 * Drives the tray icon. StatusIconAppearance derives the icon's brightness and tooltip from the
 * model. TrayStatusItem renders the brand mark at several sizes, dimmed unless the microphone is
 * both running and enabled, and reports only plain clicks as activated. A timer polls whether a
 * system tray exists, and when one appears while the icon is wanted, it shows the icon again so it
 * lands there.
 */
#include "StatusItem.h"

#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>

#include "AudioAppModel.h"
#include "BrandMark.h"
#include "DesktopTheme.h"
#include "L10n.h"

StatusIconAppearance StatusIconAppearance::of(const AudioAppModel& model, const QString& code) {
    StatusIconAppearance appearance;
    // Needs both conditions: a running but disabled microphone still gives the dimmed icon.
    appearance.bright = model.microphoneRunning() && model.microphoneEnabled();
    // The status text is translated into the given language code; the product prefix stays as
    // written.
    appearance.toolTip = QStringLiteral("Quorvane — ") + L10n::translate(model.statusText(), code);
    return appearance;
}

TrayStatusItem::TrayStatusItem(QObject* parent)
    : StatusItem(parent), tray_(new QSystemTrayIcon(this)), watcher_(new QTimer(this)) {
    tray_->setObjectName(QStringLiteral("open-tavik-status-icon"));
    tray_->setIcon(icon(false));
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Context-menu, double-click and middle-click activations are dropped; only
                // Trigger is reported.
                if (why == QSystemTrayIcon::Trigger) {
                    emit activated();
                }
            });
    // Set before the timer starts, so watch() reacts only to changes after construction.
    available_ = QSystemTrayIcon::isSystemTrayAvailable();
    watcher_->setInterval(kWatchIntervalMs);
    connect(watcher_, &QTimer::timeout, this, &TrayStatusItem::watch);
    watcher_->start();
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::watch() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == available_) {
        return;
    }
    available_ = available;
    // Nothing is shown if show() was never called. A tray that disappears only updates the flag.
    if (available_ && wanted_) {
        // Shown again so that the icon lands in the new status area.
        tray_->hide();
        tray_->show();
    }
}

void TrayStatusItem::show() {
    wanted_ = true;
    tray_->show();
}

void TrayStatusItem::setAppearance(const StatusIconAppearance& appearance) {
    tray_->setIcon(icon(appearance.bright));
    tray_->setToolTip(appearance.toolTip);
}

QRect TrayStatusItem::geometry() const {
    return tray_->geometry();
}

QIcon TrayStatusItem::icon(bool bright) {
    const BrandImage& image = BrandMark::statusItemImage();
    const qreal opacity = bright ? 1.0 : StatusIconAppearance::kDimmedOpacity;
    QIcon result;
    // One pixmap per common tray size lets QIcon pick the closest one instead of scaling a single
    // image.
    for (const int size : {16, 22, 24, 32, 48}) {
        const QPixmap mark = image.pixmap(QSize(size, size), 1.0, DesktopTheme::primaryText());
        // Panels come light or dark and do not tell which: a dark rim one pixel wide keeps the
        // light mark readable on a light panel and disappears into a dark one.
        const QPixmap rim = image.pixmap(QSize(size, size), 1.0, QColor(0, 0, 0));
        QPixmap shown(mark.size());
        shown.fill(Qt::transparent);
        QPainter painter(&shown);
        // The rim is drawn at 55 % of the icon's opacity: 0.55 when bright, kDimmedOpacity × 0.55
        // when dimmed.
        painter.setOpacity(opacity * 0.55);
        // Four copies of the black mark, shifted one pixel left, right, up and down, form an
        // outline one pixel wide around the mark drawn on top.
        for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)}) {
            painter.drawPixmap(offset, rim);
        }
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, mark);
        painter.end();
        result.addPixmap(shown);
    }
    return result;
}
