/*
 * Builds the tray's quick controls and the window that carries them. The panel stacks its rows in
 * one fixed-size column and keeps two of them live: the switch follows microphoneEnabledChanged
 * and the device picker follows four microphone signals of the model, while clicks and choices go
 * straight back to the model. Visible texts are set in retranslate and set again on each language
 * change, together with the picker. The popover wraps one panel, chooses its window type by
 * platform, places itself at the tray icon or the pointer inside the screen's available area, and
 * reports showing and hiding through its shown and hidden signals.
 */
#include "QuickControlsPanel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "BrandMark.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "QuickInputMeter.h"
#include "QuickInputPicker.h"

namespace {

// Looks the English text up for the current language on each call, so code that reruns it after a
// language change gets the new text.
QString translated(const char* english) {
    return L10n::translate(QString::fromUtf8(english), AppLanguage::shared().code());
}

QLabel* label(int pixels, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* text = new QLabel(parent);
    // Plain text keeps a translated string from being read as rich-text markup.
    text->setTextFormat(Qt::PlainText);
    text->setFont(DesktopTheme::font(pixels, weight));
    // QLabel paints its text in the palette's WindowText colour, so the colour is set through that
    // role.
    QPalette colors = text->palette();
    colors.setColor(QPalette::WindowText, color);
    text->setPalette(colors);
    return text;
}

// An arrow leaving a square, in `color`, at `size` logical pixels.
QIcon openIcon(const QColor& color, int size, qreal ratio) {
    // The pixmap is allocated in device pixels with the ratio recorded, so at ratio 2 a 15-pixel
    // icon is drawn on 30 × 30 pixels while the painter keeps working in logical units.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // Every coordinate is a fraction of the size: the square spans 0.18 to 0.82 and is left open
    // at its top-right corner, where the arrow leaves it.
    const qreal s = size;
    QPainterPath square;
    square.moveTo(s * 0.45, s * 0.18);
    square.lineTo(s * 0.18, s * 0.18);
    square.lineTo(s * 0.18, s * 0.82);
    square.lineTo(s * 0.82, s * 0.82);
    square.lineTo(s * 0.82, s * 0.55);
    painter.drawPath(square);
    painter.drawLine(QPointF(s * 0.48, s * 0.52), QPointF(s * 0.86, s * 0.14));
    painter.drawPolyline(
        QPolygonF{{s * 0.58, s * 0.14}, {s * 0.86, s * 0.14}, {s * 0.86, s * 0.42}});
    return QIcon(pixmap);
}

}  // namespace

// --- QuickPowerButton --------------------------------------------------------------------------

QuickPowerButton::QuickPowerButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("quit-quorvane"));
    // Fixed at sizeHint's 28 × 36, so the layout cannot stretch or shrink the click area.
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    // Keyboard focus is accepted, and paintEvent draws an accent ring while the button has it.
    setFocusPolicy(Qt::StrongFocus);
}

void QuickPowerButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = DesktopTheme::secondaryText();
    // A pressed button draws the glyph in the primary text colour instead of the secondary one.
    if (isDown()) {
        color = DesktopTheme::primaryText();
    }
    QPen pen(color, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // A 21-pixel power symbol: an open ring with a bar through its gap.
    const qreal d = 17;
    const QRectF ring(QPointF(width() / 2.0 - d / 2, height() / 2.0 - d / 2 + 1), QSizeF(d, d));
    // Qt angles are in sixteenths of a degree: the arc starts at 120° and sweeps 300°, leaving a
    // 60° gap centred on the top, where the bar stands.
    painter.drawArc(ring, 120 * 16, 300 * 16);
    // The bar starts 2.5 pixels above the ring's top and stops just above its centre.
    painter.drawLine(QPointF(ring.center().x(), ring.top() - 2.5),
                     QPointF(ring.center().x(), ring.center().y() - 0.5));
    if (hasFocus()) {
        painter.setPen(QPen(DesktopTheme::accent(), 1.5));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the 1.5-pixel pen so the focus ring stays inside the widget's rectangle.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
    }
}

// --- QuickControlsPanel ------------------------------------------------------------------------

QuickControlsPanel::QuickControlsPanel(AudioAppModel& model, std::function<void()> openApp,
                                       std::function<void()> quit, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("quick-controls"));
    setFixedSize(kWidth, kHeight);
    DesktopTheme::fillBackground(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(0);

    // 1. Header: the mark and the product name, never translated.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new BrandMarkView(26, this), 0, Qt::AlignVCenter);
    QLabel* name = label(20, QFont::DemiBold, DesktopTheme::primaryText(), this);
    name->setText(QStringLiteral("Quorvane"));
    header->addWidget(name, 0, Qt::AlignVCenter);
    header->addStretch(1);
    auto* headerRow = new QWidget(this);
    headerRow->setFixedHeight(30);
    headerRow->setLayout(header);
    // Margins are cleared so the 30-pixel row adds no padding around the mark and the name.
    header->setContentsMargins(0, 0, 0, 0);
    column->addWidget(headerRow);

    // 2. Noise cancellation.
    column->addSpacing(15);
    auto* switchRow = new QWidget(this);
    switchRow->setFixedHeight(30);
    auto* switchLayout = new QHBoxLayout(switchRow);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    switchLabel_ = label(14, QFont::DemiBold, DesktopTheme::primaryText(), switchRow);
    switch_ = new DesktopSwitch(switchRow);
    switch_->setObjectName(QStringLiteral("noise-cancellation-toggle"));
    switchLayout->addWidget(switchLabel_, 0, Qt::AlignVCenter);
    switchLayout->addStretch(1);
    switchLayout->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addWidget(switchRow);
    // After writing the enabled state and applying the processing settings, the switch re-reads
    // the model, so it shows what the model holds rather than the clicked value.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setMicrophoneEnabled(on);
        model_.applyProcessingSettings(true);
        syncSwitch();
    });
    connect(&model_, &AudioAppModel::microphoneEnabledChanged, this,
            &QuickControlsPanel::syncSwitch);
    // Sets the starting position before any model signal arrives.
    syncSwitch();

    // 3. Caption and 4. the input-device pop-up.
    column->addSpacing(16);
    caption_ = label(13, QFont::Normal, DesktopTheme::secondaryText(), this);
    column->addWidget(caption_);
    column->addSpacing(6);
    picker_ = new QuickInputPicker(this);
    // Choosing a device only asks the model; the picker's shown state changes when the model's
    // signals run syncPicker.
    picker_->onSelect = [this](const QString& id) { model_.selectMicrophone(id); };
    column->addWidget(picker_);
    // Each of the four signals rebuilds the picker's whole state, so the order in which they
    // arrive does not matter.
    for (auto changed :
         {&AudioAppModel::microphonesChanged, &AudioAppModel::microphoneSelectionUIDChanged,
          &AudioAppModel::selectedMicrophoneUIDChanged,
          &AudioAppModel::preferredMicrophoneNameChanged}) {
        connect(&model_, changed, this, &QuickControlsPanel::syncPicker);
    }

    // 5. The input meter.
    column->addSpacing(16);
    meter_ = new QuickInputMeter(model_, this);
    column->addWidget(meter_);

    // 6. Separator.
    column->addSpacing(15);
    auto* separator = new QWidget(this);
    separator->setFixedHeight(1);
    // A 1-pixel-high widget that paints its palette's Window colour, set to the stroke colour, as
    // a line.
    separator->setAutoFillBackground(true);
    QPalette line = separator->palette();
    line.setColor(QPalette::Window, DesktopTheme::stroke());
    separator->setPalette(line);
    column->addWidget(separator);

    // 7. Open and quit, left to right in every language.
    column->addSpacing(15);
    buttons_ = new QWidget(this);
    // Fixed left to right, so the power button stays at the right edge in a right-to-left layout
    // too.
    buttons_->setLayoutDirection(Qt::LeftToRight);
    auto* buttonLayout = new QHBoxLayout(buttons_);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(14);
    open_ = new DesktopActionButton(QString(), buttons_);
    open_->setObjectName(QStringLiteral("open-quorvane"));
    open_->setProminent(true);
    open_->setFont(DesktopTheme::font(13, QFont::DemiBold));
    open_->setIconSize(QSize(15, 15));
    // The icon is drawn in the button's text colour at the panel's device pixel ratio at
    // construction.
    open_->setIcon(openIcon(open_->textColor(), 15, devicePixelRatioF()));
    // Expanding with no minimum width, the open button takes whatever width the power button and
    // the 14-pixel spacing leave, and its label does not set a minimum for the row.
    open_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    open_->setMinimumWidth(0);
    quit_ = new QuickPowerButton(buttons_);
    buttonLayout->addWidget(open_, 1, Qt::AlignVCenter);
    buttonLayout->addWidget(quit_, 0, Qt::AlignVCenter);
    column->addWidget(buttons_);
    column->addStretch(1);
    // Each callback is moved into its connection; an empty function makes the click do nothing.
    connect(open_, &QAbstractButton::clicked, this, [openApp = std::move(openApp)] {
        if (openApp) {
            openApp();
        }
    });
    connect(quit_, &QAbstractButton::clicked, this, [quit = std::move(quit)] {
        if (quit) {
            quit();
        }
    });

    // The texts and the picker are set once here and again on every codeChanged.
    AppLanguage::shared().applyTo(this);
    connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this, [this] {
        retranslate();
        syncPicker();
    });
    retranslate();
    syncPicker();
}

void QuickControlsPanel::retranslate() {
    switchLabel_->setText(translated("Noise cancellation"));
    // The switch carries the same text as its label, both as its own text and as its accessible
    // name.
    switch_->setText(translated("Noise cancellation"));
    switch_->setAccessibleName(translated("Noise cancellation"));
    caption_->setText(translated("Input device"));
    open_->setText(translated("Open Quorvane"));
    quit_->setToolTip(translated("Quit Quorvane"));
    quit_->setAccessibleName(translated("Quit Quorvane"));
}

void QuickControlsPanel::syncSwitch() {
    // Only a click reaches the model, so the switch may follow the model with its signals on
    // (its knob moves on `toggled`).
    switch_->setChecked(model_.microphoneEnabled());
}

void QuickControlsPanel::syncPicker() {
    // The options, the current selection id and the title are read from the model together on each
    // call.
    picker_->setState(panelInputOptions(model_), model_.microphoneSelectionUID(),
                      panelInputTitle(model_));
}

// --- QuickControlsPopover ----------------------------------------------------------------------

namespace {

// A pop-up window needs a parent window on Wayland, which a click on a tray icon never gives:
// there the popover is a frameless tool window that closes when it loses the focus.
Qt::WindowFlags popoverFlags() {
    // Qt's Wayland platform plugins have names beginning with "wayland", such as "wayland" or
    // "wayland-egl".
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    }
    return Qt::Popup | Qt::FramelessWindowHint;
}

}  // namespace

QuickControlsPopover::QuickControlsPopover(AudioAppModel& model, std::function<void()> openApp,
                                           std::function<void()> quit, QWidget* parent)
    : QWidget(parent, popoverFlags()) {
    setObjectName(QStringLiteral("quick-controls-popover"));
    setWindowTitle(QStringLiteral("Quorvane Microphone controls"));
    setAccessibleName(QStringLiteral("Quorvane Microphone controls"));
    // A click on the tray icon that closes the popover must not open it again.
    setAttribute(Qt::WA_NoMouseReplay);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel fills the popover without margins, and the popover takes the panel's fixed size.
    panel_ = new QuickControlsPanel(model, std::move(openApp), std::move(quit), this);
    layout->addWidget(panel_);
    setFixedSize(QuickControlsPanel::kWidth, QuickControlsPanel::kHeight);
}

QPoint QuickControlsPopover::placement(const QRect& anchor, const QPoint& cursor,
                                       const QRect& available, const QSize& size) {
    // An empty anchor becomes a 1 × 1 rectangle at the cursor, so the same centring and the same
    // above-or-below choice apply.
    const QRect at = anchor.isEmpty() ? QRect(cursor, QSize(1, 1)) : anchor;
    // Example: an anchor at x 1000 and 24 wide with a 344-wide popover gives x = 1000 + 12 − 172 =
    // 840.
    int x = at.x() + at.width() / 2 - size.width() / 2;
    // Compares the anchor's centre with the centre of the available area; an anchor in the lower
    // half puts the popover above it.
    const bool panelAtBottom = at.y() + at.height() / 2 > available.y() + available.height() / 2;
    // QRect::bottom() is top + height − 1, so bottom() + 1 places the popover right under the
    // anchor; above, its last row is the one just over the anchor's top.
    int y = panelAtBottom ? at.top() - size.height() : at.bottom() + 1;
    // The std::max keeps the upper bound at least the lower one when the popover is larger than
    // the area, which then pins it to the left or top edge. Example: an area from 0 to 1919 and a
    // width of 344 allow x up to 1576.
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void QuickControlsPopover::popUp(const QRect& anchor, const QPoint& cursor) {
    // The screen is found from the anchor's centre or the pointer; if no screen contains that
    // point the primary one is used, and with no screen the area is the popover's own rectangle at
    // the point.
    const QPoint point = anchor.isEmpty() ? cursor : anchor.center();
    QScreen* screen = QGuiApplication::screenAt(point);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(point, size());
    move(placement(anchor, cursor, available, size()));
    // Raising, activating and focusing the panel let it take keyboard input at once; on Wayland
    // the activation is also what a later loss of focus closes it from.
    show();
    raise();
    activateWindow();
    panel_->setFocus(Qt::PopupFocusReason);
}

void QuickControlsPopover::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Emitted after the base class handled the event; the controller syncs the model's visibility
    // flags from it.
    emit shown();
}

void QuickControlsPopover::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A pop-up closes itself on a click elsewhere; a tool window closes when it loses the focus
    // (but not to a list it opened itself).
    if (event->type() == QEvent::ActivationChange && windowType() == Qt::Tool && isVisible() &&
        !isActiveWindow() && QApplication::activePopupWidget() == nullptr) {
        close();
    }
}

void QuickControlsPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}
