/*
 * Draws a status row, a narrow accent bar at the leading edge beside wrapped secondary-colour
 * text, and reports sizes that let a layout give it the height its wrapped text needs at a given
 * width. The shown string is worked out again from the English title and the current language on
 * every paint and measure. So retranslate only has to refresh the accessible name, the size hints
 * and the painting whenever the title or the language changes. Bar and text rectangles are laid
 * out left to right and then mirrored with QStyle::visualRect for right-to-left layouts.
 */
#include "DesktopSettingsStatus.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <climits>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "L10n.h"

namespace {

// Word wrapping is shared by measuring and drawing, so the height a layout reserves matches the
// lines that are painted.
constexpr int kTextFlags = Qt::TextWordWrap;
// The narrowest text column before the row asks its layout for more room.
constexpr int kMinimumTextWidth = 60;

}  // namespace

DesktopSettingsStatus::DesktopSettingsStatus(const QString& title, QWidget* parent)
    : QWidget(parent), title_(title) {
    setFont(DesktopTheme::font(kFontSize));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets a layout ask heightForWidth for the extra lines wrapping needs at a
    // narrower width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The connection is tied to this widget, and a language change runs the same refresh as a new
    // title.
    connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this,
            &DesktopSettingsStatus::retranslate);
    retranslate();
}

void DesktopSettingsStatus::setTitle(const QString& title) {
    // An unchanged title skips the refresh and the relayout it would cause.
    if (title == title_) {
        return;
    }
    title_ = title;
    retranslate();
}

QString DesktopSettingsStatus::displayedText() const {
    return L10n::translate(title_, AppLanguage::shared().code());
}

void DesktopSettingsStatus::retranslate() {
    setAccessibleName(displayedText());
    // A translation can be longer or shorter than the English title, so the size hints must be
    // recomputed.
    updateGeometry();
    update();
}

int DesktopSettingsStatus::textHeight(int textWidth) const {
    const QFontMetrics metrics(font());
    const QString text = displayedText();
    // An empty title still reserves one line of height, so the row keeps at least its bar height.
    if (text.isEmpty()) {
        return metrics.height();
    }
    // A rectangle of unlimited height at the given width yields the height of all wrapped lines.
    // The width is clamped to 1 so a column squeezed to zero or below still gives a valid
    // rectangle.
    return metrics.boundingRect(QRect(0, 0, std::max(1, textWidth), INT_MAX), kTextFlags, text)
        .height();
}

QSize DesktopSettingsStatus::sizeHint() const {
    const int textWidth = DesktopTheme::textWidth(font(), displayedText());
    // The preferred size keeps the whole text on one line: a text width of 100 gives 2 + 9 + 100 =
    // 111 wide, and the height is the larger of 15 and one line.
    return {kBarWidth + kSpacing + textWidth, std::max(kBarHeight, textHeight(textWidth))};
}

QSize DesktopSettingsStatus::minimumSizeHint() const {
    // The text column may shrink to 60 pixels, or less if the text is narrower. heightForWidth
    // then gives the wrapped height at that width.
    const int textWidth =
        std::min(kMinimumTextWidth, DesktopTheme::textWidth(font(), displayedText()));
    return {kBarWidth + kSpacing + textWidth, heightForWidth(kBarWidth + kSpacing + textWidth)};
}

int DesktopSettingsStatus::heightForWidth(int width) const {
    return std::max(kBarHeight, textHeight(width - kBarWidth - kSpacing));
}

QRect DesktopSettingsStatus::barRect() const {
    // The bar is centred vertically: in a row 40 high it starts at (40 - 15) / 2 = 12.
    const QRect bar(0, (height() - kBarHeight) / 2, kBarWidth, kBarHeight);
    return QStyle::visualRect(layoutDirection(), rect(), bar);
}

QRect DesktopSettingsStatus::textRect() const {
    const int left = kBarWidth + kSpacing;
    // Clamped to 0 so a row narrower than bar plus spacing gives an empty text rectangle rather
    // than a negative one.
    const QRect text(left, 0, std::max(0, width() - left), height());
    return QStyle::visualRect(layoutDirection(), rect(), text);
}

void DesktopSettingsStatus::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(barRect(), DesktopTheme::accent());
    painter.setPen(DesktopTheme::secondaryText());
    painter.setFont(font());
    const Qt::Alignment alignment =
        Qt::AlignVCenter | QStyle::visualAlignment(layoutDirection(), Qt::AlignLeading);
    // Drawn as plain text: a status never renders markup.
    painter.drawText(textRect(), int(alignment) | kTextFlags, displayedText());
}

void DesktopSettingsStatus::changeEvent(QEvent* event) {
    // Mirroring only moves what is drawn, so a repaint is enough. A font change alters the text
    // metrics, so the size hints are recomputed.
    if (event->type() == QEvent::LayoutDirectionChange) {
        update();
    } else if (event->type() == QEvent::FontChange) {
        updateGeometry();
    }
    QWidget::changeEvent(event);
}
