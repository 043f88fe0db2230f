/*
 * Holds the fixed colour palette and the painting helpers the custom controls share, plus two of
 * those controls. The switch keeps a knob position from 0 to 1 that a QVariantAnimation drives
 * after each toggle; paint reads it both to blend the track colour and to place the knob. The
 * action button derives its fill, label colour and border from three style flags and its pressed
 * state. It lays out its icon and label as one centred group, eliding the label when the button is
 * narrower than its hint. Both controls limit clicks to their rounded shapes through hitButton.
 */
#include "DesktopTheme.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "MotionPreference.h"

namespace DesktopTheme {

QColor background() {
    return QColor::fromRgbF(0.125f, 0.118f, 0.106f);
}
QColor headerBackground() {
    return QColor::fromRgbF(0.071f, 0.069f, 0.065f);
}
QColor primaryText() {
    return QColor::fromRgbF(0.96f, 0.95f, 0.93f);
}
QColor secondaryText() {
    return QColor::fromRgbF(0.69f, 0.68f, 0.65f);
}
QColor accent() {
    return QColor::fromRgbF(0.96f, 0.74f, 0.32f);
}
QColor attention() {
    return QColor::fromRgb(244, 168, 80);
}
QColor stroke() {
    return QColor::fromRgbF(0.27f, 0.26f, 0.24f);
}
QColor surface() {
    return QColor::fromRgbF(0.16f, 0.15f, 0.14f);
}

// The stroke is inset half a pixel with a radius half a pixel smaller, so a one-pixel pen lies
// inside the filled shape. save and restore leave the caller's pen and brush as they were.
void paintField(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& stroke) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(surface());
    painter.drawRoundedRect(bounds, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(stroke, 1));
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.restore();
}

// Auto-fill makes Qt paint the palette's Window colour behind the widget; without it the palette
// change would not show as a background.
void fillBackground(QWidget* widget, bool withText) {
    QPalette colors = widget->palette();
    colors.setColor(QPalette::Window, background());
    if (withText) {
        colors.setColor(QPalette::WindowText, primaryText());
    }
    widget->setPalette(colors);
    widget->setAutoFillBackground(true);
}

// Only pixel size and weight are set on a default QFont. Pixel sizing keeps text in logical pixels
// whatever the screen's point-to-pixel ratio.
QFont font(int pixelSize, QFont::Weight weight) {
    QFont result;
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

int textWidth(const QFont& font, const QString& text) {
    // The fractional advance is rounded up and one pixel added: an advance of 41.2 gives 42 + 1 =
    // 43, leaving slack against rounding when the text is later drawn into that width.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
}

bool keyboardFocus(const QFocusEvent* event) {
    return event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
}

void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal radius, qreal inset) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Opacity is reset so the ring stays fully opaque even when the caller dimmed a disabled
    // control.
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent(), 1.5));
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), radius, radius);
    painter.restore();
}

QColor adjustedBrightness(const QColor& color, qreal delta) {
    const auto shift = [delta](float component) {
        // Each channel is shifted and clamped to 0..1. A red of 0.96 with delta 0.07 stops at 1.0,
        // while a delta of -0.07 gives 0.89; alpha is kept as it was.
        return std::clamp(component + static_cast<float>(delta), 0.0f, 1.0f);
    };
    return QColor::fromRgbF(shift(color.redF()), shift(color.greenF()), shift(color.blueF()),
                            color.alphaF());
}

}  // namespace DesktopTheme

// --- DesktopSwitch -----------------------------------------------------------------------------

DesktopSwitch::DesktopSwitch(QWidget* parent)
    : QAbstractButton(parent), animation_(new QVariantAnimation(this)) {
    // Checkable makes a click flip the checked state, which emits toggled and so reaches
    // onToggled.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kWidth, kHeight);
    // With Tab focus only, a click does not take focus, so the focus ring appears only after
    // keyboard navigation.
    setFocusPolicy(Qt::TabFocus);
    animation_->setDuration(130);
    animation_->setEasingCurve(QEasingCurve::OutQuad);
    // Each animation step stores the interpolated knob position and repaints; paintEvent reads
    // position_ alone.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        position_ = value.toReal();
        update();
    });
    connect(this, &QAbstractButton::toggled, this, &DesktopSwitch::onToggled);
}

bool DesktopSwitch::reduceMotion() const {
    return reduceMotion_ || MotionPreference::reduced();
}

bool DesktopSwitch::animating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void DesktopSwitch::onToggled(bool on) {
    const qreal target = on ? 1.0 : 0.0;
    // Stopping first lets a quick second toggle start from wherever the knob is now instead of
    // finishing the earlier run.
    animation_->stop();
    // With reduced motion, or while hidden where no animation would be seen, the knob jumps
    // straight to its end position.
    if (reduceMotion() || !isVisible()) {
        position_ = target;
        update();
        return;
    }
    // Starting from the present position means a reversal mid-run turns back from where the knob
    // stands rather than from an end.
    animation_->setStartValue(position_);
    animation_->setEndValue(target);
    animation_->start();
}

bool DesktopSwitch::hitButton(const QPoint& pos) const {
    QPainterPath capsule;
    // Clicks count only inside the capsule, whose ends have a radius of half the height, not in
    // the widget's square corners.
    capsule.addRoundedRect(QRectF(0, 0, kWidth, kHeight), kHeight / 2.0, kHeight / 2.0);
    return capsule.contains(pos);
}

void DesktopSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : DesktopTheme::kDisabledOpacity);

    const QColor off = QColor::fromRgbF(0.28f, 0.28f, 0.28f);
    const QColor on = DesktopTheme::accent();
    // Linear blend per channel: at position 0.5 the red channel is 0.28 + (0.96 - 0.28) × 0.5 =
    // 0.62.
    const auto mix = [](const QColor& a, const QColor& b, qreal t) {
        return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                                a.greenF() + (b.greenF() - a.greenF()) * t,
                                a.blueF() + (b.blueF() - a.blueF()) * t);
    };
    painter.setPen(Qt::NoPen);
    painter.setBrush(mix(off, on, position_));
    painter.drawRoundedRect(QRectF(0, 0, kWidth, kHeight), kHeight / 2.0, kHeight / 2.0);

    // The knob slides from the leading end (off) to the trailing end (on).
    const qreal travel = kWidth - kHeight;
    // Travel is 57 - 28 = 29 pixels. Left to right, an on switch puts the knob at 29; right to
    // left the offset is reversed, so on sits at 0, the trailing end there.
    const qreal offset =
        layoutDirection() == Qt::RightToLeft ? travel * (1.0 - position_) : travel * position_;
    painter.setBrush(QColor::fromRgbF(0.98f, 0.98f, 0.98f));
    // The knob is inset 3 pixels on each side, a 22-pixel circle inside the 28-pixel track.
    painter.drawEllipse(QRectF(offset + 3, 3, kHeight - 6, kHeight - 6));

    if (hasFocus()) {
        // Opacity returns to 1 so the ring is not dimmed on a disabled switch. The ring is inset
        // 0.75 so the 1.5-wide pen stays inside the capsule.
        painter.setOpacity(1.0);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(DesktopTheme::accent(), 1.5));
        painter.drawRoundedRect(QRectF(0.75, 0.75, kWidth - 1.5, kHeight - 1.5),
                                kHeight / 2.0 - 0.75, kHeight / 2.0 - 0.75);
    }
}

// --- DesktopActionButton -----------------------------------------------------------------------

DesktopActionButton::DesktopActionButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
    setFont(DesktopTheme::font(13, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
}

void DesktopActionButton::setProminent(bool prominent) {
    prominent_ = prominent;
    update();
}

void DesktopActionButton::setDestructive(bool destructive) {
    destructive_ = destructive;
    update();
}

void DesktopActionButton::setAttention(bool attention) {
    attention_ = attention;
    update();
}

QColor DesktopActionButton::fillColor() const {
    const QColor fill = prominent_   ? DesktopTheme::accent()
                        : attention_ ? DesktopTheme::attention()
                                     : DesktopTheme::surface();
    // Prominent takes precedence over attention, which takes precedence over the plain surface.
    // While pressed, every fill channel is darkened by 0.07.
    return isDown() ? DesktopTheme::adjustedBrightness(fill, -0.07) : fill;
}

QColor DesktopActionButton::textColor() const {
    QColor text = DesktopTheme::primaryText();
    // Both filled variants take a black label whatever destructive is set to; the reddish label
    // applies only on the surface fill.
    if (prominent_ || attention_) {
        text = Qt::black;
    } else if (destructive_) {
        text = QColor::fromRgbF(0.96f, 0.49f, 0.43f);
    }
    return isDown() ? DesktopTheme::adjustedBrightness(text, -0.07) : text;
}

QSize DesktopActionButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // An icon adds its width plus a 6-pixel gap, the same gap labelRect uses. The height is at
    // least 32, or the font's line height plus 8 if that is taller.
    int width = DesktopTheme::textWidth(font(), text()) + 2 * kSidePadding;
    if (!icon().isNull()) {
        width += iconSize().width() + 6;
    }
    return {width, std::max(kMinimumHeight, metrics.height() + 8)};
}

bool DesktopActionButton::hitButton(const QPoint& pos) const {
    QPainterPath shape;
    // Presses in the corners outside the rounded rectangle do not count as hits.
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    return shape.contains(pos);
}

void DesktopActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : DesktopTheme::kDisabledOpacity);

    const QRectF bounds(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor());
    painter.drawRoundedRect(bounds, kCornerRadius, kCornerRadius);
    if (borderWidth() > 0) {
        // Stroked inside the edge: the line lies wholly within the shape.
        const qreal half = borderWidth() / 2.0;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(DesktopTheme::stroke(), borderWidth()));
        painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), kCornerRadius - half,
                                kCornerRadius - half);
    }
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(DesktopTheme::accent(), 1.5));
        // The ring is inset 0.75 so the 1.5-wide pen stays inside the button's edge.
        painter.drawRoundedRect(bounds.adjusted(0.75, 0.75, -0.75, -0.75), kCornerRadius,
                                kCornerRadius);
    }

    const QRect label = labelRect();
    if (!icon().isNull()) {
        const QSize size = iconSize();
        // The icon sits 6 pixels before the label's left edge, centred vertically on it. Like the
        // label, it is computed left to right and mirrored with visualRect.
        const QRect iconRect(label.left() - size.width() - 6,
                             label.top() + (label.height() - size.height()) / 2, size.width(),
                             size.height());
        icon().paint(&painter, QStyle::visualRect(layoutDirection(), rect(), iconRect));
    }
    painter.setPen(textColor());
    painter.setFont(font());
    // displayedText has already elided the text to the label width, and TextSingleLine keeps it on
    // one line.
    painter.drawText(QStyle::visualRect(layoutDirection(), rect(), label),
                     Qt::AlignCenter | Qt::TextSingleLine, displayedText());
}

QRect DesktopActionButton::labelRect() const {
    // Icon and label are centred together between the side paddings.
    const QRect content = rect().adjusted(kSidePadding, 0, -kSidePadding, 0);
    const int iconWidth = icon().isNull() ? 0 : iconSize().width() + 6;
    const int wanted = DesktopTheme::textWidth(font(), text());
    // The label gets the width its text wants, but no more than is left after the icon, and never
    // below zero.
    const int labelWidth = std::max(0, std::min(wanted, content.width() - iconWidth));
    // The icon and label group is centred in the padded content. In a button 200 wide the content
    // is 172 from x 14; with a 16-pixel icon (22 with its gap) and an 80-pixel label, start is 14
    // + (172 - 22 - 80) / 2 = 49, so the label begins at 71.
    const int start = content.left() + std::max(0, (content.width() - iconWidth - labelWidth) / 2);
    return {start + iconWidth, content.top(), labelWidth, content.height()};
}

QString DesktopActionButton::displayedText() const {
    const int width = labelRect().width();
    // The whole text is kept when its measured width fits; otherwise Qt cuts it at the right with
    // an ellipsis to the label width.
    if (DesktopTheme::textWidth(font(), text()) <= width) {
        return text();
    }
    return QFontMetrics(font()).elidedText(text(), Qt::ElideRight, width);
}
