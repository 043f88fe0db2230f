/*
 * Creates and owns the top-level desktop window, restores and stores its geometry in QSettings,
 * and reports changes in whether its controls are visible. DesktopMinimumWindow forwards moves,
 * resizes, minimise toggles and closing to three callbacks that the controller installs in its
 * constructor and clears in its destructor before deleting the window. Geometry is kept as the
 * client area in "x y width height" text under kFrameKey; parseFrame and formatFrame convert it,
 * and fittedFrame clamps a frame onto the screen that shows most of it. show, minimising, closing
 * and refreshVisibility update controlsVisible_ and announce it through report().
 */
#include "DesktopWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "BrandMark.h"
#include "DesktopPanel.h"
#include "DesktopTheme.h"

// The desktop window itself: a top-level widget that never gets smaller than its minimum client
// area (Qt enforces the minimum on every resize, whoever asks for it), that only hides when it is
// closed, and that tells its controller about moves, resizes, minimising and closing.
class DesktopMinimumWindow : public QWidget {
  public:
    // Each callback is empty until the controller sets it and is checked before every call.
    std::function<void()> onFrameChanged;
    std::function<void(bool)> onMinimizedChanged;
    std::function<void()> onClose;

    DesktopMinimumWindow() {
        // Closing the desktop window never ends the application.
        setAttribute(Qt::WA_QuitOnClose, false);
        // With deletion off, closing only hides the window; the controller deletes it in its
        // destructor.
        setAttribute(Qt::WA_DeleteOnClose, false);
    }

  protected:
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (onFrameChanged) {
            onFrameChanged();
        }
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onFrameChanged) {
            onFrameChanged();
        }
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::WindowStateChange) {
            // minimized_ caches the last state, so only real minimise toggles are reported and
            // other state changes such as maximising pass silently.
            const bool minimized = isMinimized();
            if (minimized != minimized_) {
                minimized_ = minimized;
                if (onMinimizedChanged) {
                    onMinimizedChanged(minimized);
                }
            }
        }
    }
    void closeEvent(QCloseEvent* event) override {
        // Accepting lets the window hide; onClose then saves the frame and reports.
        event->accept();
        if (onClose) {
            onClose();
        }
    }

  private:
    bool minimized_ = false;
};

namespace {

QList<QRect> availableScreenAreas() {
    QList<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens()) {
        areas.append(screen->availableGeometry());
    }
    return areas;
}

qint64 overlapArea(const QRect& a, const QRect& b) {
    const QRect common = a.intersected(b);
    // The product is taken in 64 bits because a width times a height of large rectangles can
    // overflow int; no overlap gives 0.
    return common.isEmpty() ? 0 : qint64(common.width()) * common.height();
}

}  // namespace

DesktopWindowController::DesktopWindowController(AudioAppModel& model, SetupModel& setup,
                                                 ReleaseUpdates& updates, QSettings& settings,
                                                 std::function<void()> showSetup, QObject* parent)
    : DesktopWindowController(model, setup, updates, settings, std::move(showSetup),
                              DesktopServices::system(), parent) {}

DesktopWindowController::DesktopWindowController(AudioAppModel& model, SetupModel& setup,
                                                 ReleaseUpdates& updates, QSettings& settings,
                                                 std::function<void()> showSetup,
                                                 DesktopServices services, QObject* parent)
    : QObject(parent), settings_(settings) {
    // An absent or malformed saved frame gives nullopt, and the window is then centred on the
    // primary screen.
    const std::optional<QRect> saved =
        parseFrame(settings_.value(QString::fromUtf8(kFrameKey)).toString());

    window_ = new DesktopMinimumWindow;
    window_->setObjectName(QStringLiteral("desktop-window"));
    window_->setWindowTitle(QStringLiteral("Quorvane"));
    window_->setAccessibleName(QStringLiteral("Quorvane"));
    window_->setWindowIcon(BrandMark::appIcon().icon());
    DesktopTheme::fillBackground(window_, false);

    panel_ = new DesktopPanel(model, setup, updates, std::move(showSetup), &AppLanguage::shared(),
                              std::move(services));
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);

    // The minimum size is set before any geometry, so the centred frame uses it and Qt raises a
    // saved frame that is smaller than it.
    window_->setMinimumSize(kMinimumContentWidth, kMinimumContentHeight);
    window_->resize(kMinimumContentWidth, kMinimumContentHeight);
    if (saved) {
        window_->setGeometry(*saved);
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // For an available area of 0, 0, 1920 × 1040 and a 480 × 600 window, the frame becomes
        // 720, 220, 480 × 600.
        QRect centred(QPoint(0, 0), window_->size());
        centred.moveCenter(screen->availableGeometry().center());
        window_->setGeometry(centred);
    }

    // Ctrl+Q quits from the window as it does from the tray.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_);
    quit->setContext(Qt::WindowShortcut);
    // The weak pointer makes the shortcut do nothing once the model is gone; an onQuit callback,
    // when set, takes precedence over the model's quit.
    QPointer<AudioAppModel> audio(&model);
    connect(quit, &QShortcut::activated, this, [this, audio] {
        if (onQuit) {
            onQuit();
        } else if (audio) {
            audio->quit();
        }
    });

    window_->onFrameChanged = [this] { saveFrame(); };
    window_->onMinimizedChanged = [this](bool minimized) { minimizedChanged(minimized); };
    window_->onClose = [this] { closed(); };

    // saving_ stays false until now, so geometry set while building the window is not written
    // back; the fitted frame applied next is the first one saved.
    saving_ = true;
    applyFrame(fitted());
    // The window's place until it is first shown; kept as its client area, since the outer frame
    // is only known once the window is on the screen.
    initialFrame_ = window_->geometry();
}

DesktopWindowController::~DesktopWindowController() {
    // The callbacks are cleared first so that events raised while the window is destroyed cannot
    // call back into the controller.
    window_->onFrameChanged = nullptr;
    window_->onMinimizedChanged = nullptr;
    window_->onClose = nullptr;
    delete window_;
}

QWidget* DesktopWindowController::window() const {
    return window_;
}

std::optional<QRect> DesktopWindowController::parseFrame(const QString& text) {
    // Empty parts are skipped, so extra spaces are accepted; anything other than exactly four
    // integers is rejected.
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4) {
        return std::nullopt;
    }
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
    }
    // Zero or negative sizes are rejected, while negative positions pass, as on a screen left of
    // or above the primary one.
    if (values[2] <= 0 || values[3] <= 0) {
        return std::nullopt;
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

QString DesktopWindowController::formatFrame(const QRect& frame) {
    return QStringLiteral("%1 %2 %3 %4")
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.width())
        .arg(frame.height());
}

QRect DesktopWindowController::fittedFrame(const QRect& frame, const QSize& minimum,
                                           const QList<QRect>& screens) {
    // With no screen to fit against, the frame is returned unchanged.
    if (screens.isEmpty()) {
        return frame;
    }
    // The screen showing most of the frame; on a tie (or none at all) the earlier one.
    QRect visible = screens.first();
    qint64 best = overlapArea(visible, frame);
    for (qsizetype i = 1; i < screens.size(); ++i) {
        const qint64 area = overlapArea(screens[i], frame);
        if (area > best) {
            best = area;
            visible = screens[i];
        }
    }
    // For a visible area of 0, 0, 1920 × 1080, a frame of 1800, 100, 400 × 300 and a minimum of
    // 300 × 200, the size stays 400 × 300, x becomes max(0, min(1520, 1800)) = 1520 and y stays
    // 100. A minimum larger than the area wins over it.
    const int width = std::max(minimum.width(), std::min(frame.width(), visible.width()));
    const int height = std::max(minimum.height(), std::min(frame.height(), visible.height()));
    // Inside the visible area; a frame wider than it starts at its left edge, and one taller
    // than it at its top edge, so that the title bar always stays on the screen.
    const int x =
        std::max(visible.left(), std::min(visible.left() + visible.width() - width, frame.left()));
    const int y =
        std::max(visible.top(), std::min(visible.top() + visible.height() - height, frame.top()));
    return {x, y, width, height};
}

QRect DesktopWindowController::currentFrame() const {
    return window_->frameGeometry();
}

QSize DesktopWindowController::minimumFrameSize() const {
    // The decoration is the difference between the outer frame and the client area, which is zero
    // until the window is on the screen.
    const QSize decoration = window_->frameGeometry().size() - window_->geometry().size();
    return window_->minimumSize() + decoration;
}

QRect DesktopWindowController::fitted() const {
    return fittedFrame(currentFrame(), minimumFrameSize(), availableScreenAreas());
}

void DesktopWindowController::applyFrame(const QRect& frame) {
    const QRect outer = window_->frameGeometry();
    const QRect inner = window_->geometry();
    // setGeometry takes the client area, so the decoration margins are removed from the outer
    // frame; an outer left of 100 and an inner left of 108 give a left margin of 8.
    const QMargins decoration(inner.left() - outer.left(), inner.top() - outer.top(),
                              outer.right() - inner.right(), outer.bottom() - inner.bottom());
    window_->setGeometry(frame.marginsRemoved(decoration));
    saveFrame();
}

void DesktopWindowController::saveFrame() {
    if (!saving_) {
        return;
    }
    // The client geometry is stored, the form that parseFrame and setGeometry use directly;
    // writing only on change and syncing at once keeps each move from rewriting the file.
    const QString text = formatFrame(window_->geometry());
    if (settings_.value(QString::fromUtf8(kFrameKey)).toString() != text) {
        settings_.setValue(QString::fromUtf8(kFrameKey), text);
        settings_.sync();
    }
}

void DesktopWindowController::show() {
    presented_ = true;
    if (window_->isMinimized()) {
        // The minimised flag is cleared first, so showing brings the window back instead of
        // leaving it iconified.
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    }
    window_->show();
    if (initialFrame_) {
        // The pre-show place is applied only once, after the first show, when the frame decoration
        // becomes known.
        window_->setGeometry(*initialFrame_);
        initialFrame_.reset();
    }
    // Refitted on every show: a window left on a screen since removed comes back onto one.
    applyFrame(fitted());
    window_->raise();
    window_->activateWindow();
    controlsVisible_ = true;
    report();
}

void DesktopWindowController::refreshVisibility(bool applicationHidden) {
    // The controls count as visible only when the window was presented, is shown, is not minimised
    // and the application is not hidden.
    controlsVisible_ =
        presented_ && window_->isVisible() && !window_->isMinimized() && !applicationHidden;
    report();
}

void DesktopWindowController::minimizedChanged(bool minimized) {
    // A minimise toggle sets visibility straight from the new state without checking the other
    // conditions.
    controlsVisible_ = !minimized;
    report();
}

void DesktopWindowController::closed() {
    // The frame is saved before the window goes, and presented_ is cleared so that
    // refreshVisibility reports hidden until show() runs again.
    saveFrame();
    presented_ = false;
    controlsVisible_ = false;
    report();
}

void DesktopWindowController::report() {
    // Listeners read the controller's state themselves; report only tells them that it may have
    // changed.
    if (onVisibilityChange) {
        onVisibilityChange();
    }
}
