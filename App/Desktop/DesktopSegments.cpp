/*
 * Draws a segmented choice control: one rounded field that holds one DesktopSegmentButton per
 * option, each with an equal share of the width, and one-pixel dividers painted in the gaps
 * between them. A click on a segment emits chosen with that segment's id and changes nothing by
 * itself; the owner calls setSelection, which marks the segment whose id matches. Each segment
 * fits its translated title by first shrinking the font and then eliding it.
 */
#include "DesktopSegments.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"

namespace {

// The field's inner padding: segments are 43 - 2 * 2 = 39 pixels tall.
constexpr int kPadding = 2;
constexpr qreal kFieldRadius = 5;
constexpr qreal kSegmentRadius = 4;

}  // namespace

// --- DesktopSegmentButton ----------------------------------------------------------------------

DesktopSegmentButton::DesktopSegmentButton(const QString& id, const QString& english,
                                           const QString& identifier, AppLanguage* language,
                                           QWidget* parent)
    : QAbstractButton(parent), id_(id), english_(english), language_(language) {
    setObjectName(identifier);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // An Ignored horizontal policy lets the layout split the width by stretch alone, so long
    // titles do not widen their segment.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(DesktopSegments::kHeight - 2 * kPadding);
    // The segment shows the selection it is given; a click reports, it does not toggle.
    connect(this, &QAbstractButton::clicked, this, [this] { setChecked(selected_); });
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopSegmentButton::retranslate);
    }
    retranslate();
}

void DesktopSegmentButton::retranslate() {
    const QString title = language_ ? L10n::translate(english_, language_->code()) : english_;
    setText(title);
    setAccessibleName(title);
    updateGeometry();
    update();
}

void DesktopSegmentButton::setSelected(bool selected) {
    selected_ = selected;
    setChecked(selected);
    update();
}

// The font starts at 13 pixels, bold when selected, and drops one pixel at a time while the title
// is wider than the segment, stopping at ceil(13 * 0.75) = ceil(9.75) = 10 pixels.
QFont DesktopSegmentButton::drawnFont() const {
    QFont drawn = DesktopTheme::font(kTitlePixels, selected_ ? QFont::DemiBold : QFont::Normal);
    const int smallest = static_cast<int>(std::ceil(kTitlePixels * kMinimumScale));
    for (int pixels = kTitlePixels;
         pixels > smallest && DesktopTheme::textWidth(drawn, text()) > width();) {
        drawn.setPixelSize(--pixels);
    }
    return drawn;
}

// The title is elided only when it is still too wide at the smallest size drawnFont allows.
QString DesktopSegmentButton::drawnTitle() const {
    const QFont drawn = drawnFont();
    if (DesktopTheme::textWidth(drawn, text()) <= width()) {
        return text();
    }
    return QFontMetrics(drawn).elidedText(text(), Qt::ElideRight, width());
}

// Measured in the bold weight plus 16 pixels, so the hint does not depend on which segment is
// selected.
QSize DesktopSegmentButton::sizeHint() const {
    return {DesktopTheme::textWidth(DesktopTheme::font(kTitlePixels, QFont::DemiBold), text()) + 16,
            DesktopSegments::kHeight - 2 * kPadding};
}

void DesktopSegmentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : DesktopTheme::kDisabledOpacity);
    if (selected_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(DesktopTheme::accent());
        painter.drawRoundedRect(QRectF(rect()), kSegmentRadius, kSegmentRadius);
    }
    // Clipping keeps the text and ring inside the segment's own bounds.
    painter.setClipRect(rect());
    painter.setFont(drawnFont());
    // Black text on the accent fill when selected, primary text on the field otherwise.
    painter.setPen(selected_ ? QColor(Qt::black) : DesktopTheme::primaryText());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, drawnTitle());
    if (hasFocus() && keyboardFocus_) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(selected_ ? QColor(Qt::black) : DesktopTheme::accent(), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kSegmentRadius,
                                kSegmentRadius);
    }
}

void DesktopSegmentButton::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = DesktopTheme::keyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

void DesktopSegmentButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

// --- DesktopSegments ---------------------------------------------------------------------------

DesktopSegments::DesktopSegments(const QString& label, const QList<Option>& options,
                                 AppLanguage* language, QWidget* parent)
    : QWidget(parent), label_(label), language_(language) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    // The 1-point gaps between segments hold the dividers (painted here).
    row->setSpacing(1);
    // Each segment's object name is the prefix plus its option id, for example "audio-quality-"
    // followed by the id.
    const QString prefix = identifierPrefix(label);
    for (const Option& option : options) {
        auto* segment =
            new DesktopSegmentButton(option.id, option.title, prefix + option.id, language_, this);
        // The segment's own clicked handler, connected in its constructor, has already undone the
        // click's toggle when this emits.
        connect(segment, &QAbstractButton::clicked, this,
                [this, id = option.id] { emit chosen(id); });
        row->addWidget(segment, 1);
        segments_.append(segment);
    }
    // One divider fewer than there are segments: three options give 2, and no options give 0.
    dividers_ = std::max<int>(0, int(segments_.size()) - 1);
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopSegments::retranslate);
    }
    retranslate();
}

QString DesktopSegments::identifierPrefix(const QString& label) {
    // The English label is compared exactly, so the language shown has no effect on the prefix.
    return label == QStringLiteral("Audio quality") ? QStringLiteral("audio-quality-")
                                                    : QStringLiteral("studio-profile-");
}

void DesktopSegments::retranslate() {
    setAccessibleName(language_ ? L10n::translate(label_, language_->code()) : label_);
}

// The id is stored even when no segment matches it, and then no segment is marked.
void DesktopSegments::setSelection(const QString& id) {
    selection_ = id;
    for (DesktopSegmentButton* segment : segments_) {
        segment->setSelected(segment->id() == id);
    }
}

// The paint opacity depends on isEnabled, so the field must repaint when it is enabled or
// disabled.
void DesktopSegments::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        update();
    }
}

void DesktopSegments::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : DesktopTheme::kDisabledOpacity);
    DesktopTheme::paintField(painter, QRectF(rect()), kFieldRadius, DesktopTheme::stroke());
    // A divider after every segment but the last, padded 1 point at top and bottom.
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (qsizetype i = 0; i + 1 < segments_.size(); ++i) {
        const QRect a = segments_[i]->geometry();
        const QRect b = segments_[i + 1]->geometry();
        // The smaller of the two right edges plus one is the gap between the segments in either
        // layout direction; in right-to-left order the next segment lies to the left.
        const int x = std::min(a.right(), b.right()) + 1;
        // The divider starts at y = 3 and is 43 - 4 - 2 = 37 pixels tall, so it ends 1 pixel
        // inside the padding at top and bottom.
        painter.fillRect(QRect(x, kPadding + 1, 1, height() - 2 * kPadding - 2),
                         DesktopTheme::stroke());
    }
}
