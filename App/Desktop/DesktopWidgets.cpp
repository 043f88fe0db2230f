/*
 * Implements the desktop window's shared style helpers and two small widgets. DesktopStyle writes
 * theme colours into palettes and builds the page scroller. DesktopText is a label that keeps its
 * English source and translates it again through L10n whenever its AppLanguage emits codeChanged;
 * in single-line mode it paints itself, shrinking the font pixel by pixel to fit its width and
 * then eliding. DesktopRule paints a one-pixel stroke line whose size limits pin its thickness.
 * desktopSetEnglish gives buttons the same translation binding through a dynamic property, and
 * desktopPadded wraps a widget in margins.
 */
#include "DesktopWidgets.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "L10n.h"

namespace DesktopStyle {

QColor standardGreen() {
    return QColor(52, 199, 89);
}

QColor standardOrange() {
    return QColor(255, 149, 0);
}

QPalette windowPalette(QPalette colors) {
    colors.setColor(QPalette::Window, DesktopTheme::background());
    colors.setColor(QPalette::WindowText, DesktopTheme::primaryText());
    colors.setColor(QPalette::Text, DesktopTheme::primaryText());
    colors.setColor(QPalette::ButtonText, DesktopTheme::primaryText());
    colors.setColor(QPalette::Base, DesktopTheme::surface());
    colors.setColor(QPalette::AlternateBase, DesktopTheme::surface());
    colors.setColor(QPalette::Button, DesktopTheme::surface());
    colors.setColor(QPalette::Light, DesktopTheme::stroke());
    colors.setColor(QPalette::Midlight, DesktopTheme::stroke());
    colors.setColor(QPalette::Mid, DesktopTheme::stroke());
    colors.setColor(QPalette::Dark, DesktopTheme::headerBackground());
    colors.setColor(QPalette::Shadow, Qt::black);
    colors.setColor(QPalette::Highlight, DesktopTheme::accent());
    colors.setColor(QPalette::HighlightedText, Qt::black);
    colors.setColor(QPalette::ToolTipBase, DesktopTheme::surface());
    colors.setColor(QPalette::ToolTipText, DesktopTheme::primaryText());
    colors.setColor(QPalette::PlaceholderText, DesktopTheme::secondaryText());
    // These disabled-group colours must come after the plain setColor calls above, which set a
    // role in every group and would otherwise overwrite them.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        colors.setColor(QPalette::Disabled, role, DesktopTheme::secondaryText());
    }
    return colors;
}

void setTextColor(QWidget* widget, const QColor& color) {
    // All three text roles are set, so labels, text fields and buttons take the colour alike.
    QPalette colors = widget->palette();
    colors.setColor(QPalette::WindowText, color);
    colors.setColor(QPalette::Text, color);
    colors.setColor(QPalette::ButtonText, color);
    widget->setPalette(colors);
}

QScrollArea* makePageScroller(QWidget* content, QWidget* parent) {
    auto* scroller = new QScrollArea(parent);
    scroller->setFrameShape(QFrame::NoFrame);
    // A resizable widget is kept as wide as the viewport, and with the horizontal bar off, content
    // only ever scrolls vertically.
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPalette colors = scroller->palette();
    colors.setColor(QPalette::Window, DesktopTheme::background());
    colors.setColor(QPalette::Base, DesktopTheme::background());
    scroller->setPalette(colors);
    scroller->setAutoFillBackground(true);
    scroller->viewport()->setAutoFillBackground(true);
    // A slim indicator in the palette's stroke colour instead of the style's light bar.
    scroller->verticalScrollBar()->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
            "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 30px; }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(DesktopTheme::secondaryText().name()));
    // The content does not paint its own background, so the viewport's themed fill shows through
    // it.
    content->setAutoFillBackground(false);
    scroller->setWidget(content);
    return scroller;
}

}  // namespace DesktopStyle

// --- DesktopText -------------------------------------------------------------------------------

DesktopText::DesktopText(AppLanguage* language, int pixelSize, QFont::Weight weight,
                         const QColor& color, QWidget* parent)
    : QLabel(parent), language_(language) {
    setFont(DesktopTheme::font(pixelSize, weight));
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    applyAlignment();
    // The default QColor is invalid, so a text built without a colour keeps its inherited palette.
    if (color.isValid()) {
        setColor(color);
    }
    if (language_) {
        // Without a language no connection is made and setEnglish shows the English as it is.
        connect(language_, &AppLanguage::codeChanged, this, &DesktopText::retranslate);
    }
}

void DesktopText::setEnglish(const QString& english) {
    english_ = english;
    // translated_ tells retranslate whether to act; setVerbatim clears it, so later language
    // changes leave verbatim text alone.
    translated_ = true;
    retranslate();
}

void DesktopText::setVerbatim(const QString& text) {
    english_ = text;
    translated_ = false;
    setText(text);
}

void DesktopText::retranslate() {
    if (!translated_) {
        return;
    }
    setText(language_ ? L10n::translate(english_, language_->code()) : english_);
    // A translation can be longer or shorter than the English, so the layout is asked to read the
    // size hint again.
    updateGeometry();
}

void DesktopText::setTextAlignment(Qt::Alignment alignment) {
    logicalAlignment_ = alignment;
    applyAlignment();
}

void DesktopText::applyAlignment() {
    // A label otherwise aligns by the direction of its text, whatever its window's direction.
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // For example, AlignLeading in a right-to-left window becomes AlignRight; AlignAbsolute then
    // keeps Qt from mirroring it again by the text's own direction. Vertical bits pass through
    // unchanged.
    Qt::Alignment horizontal = logicalAlignment_ & Qt::AlignHorizontal_Mask;
    if (horizontal & Qt::AlignLeading) {
        horizontal = rightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    } else if (horizontal & Qt::AlignTrailing) {
        horizontal = rightToLeft ? Qt::AlignLeft : Qt::AlignRight;
    }
    setAlignment(horizontal | Qt::AlignAbsolute | (logicalAlignment_ & Qt::AlignVertical_Mask));
}

void DesktopText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) {
        // The leading/trailing mapping depends on the direction, so it is recomputed whenever the
        // direction changes.
        applyAlignment();
    }
}

void DesktopText::setSingleLine(qreal minimumScale) {
    singleLine_ = true;
    // The scale is held in 0.1 to 1; a vertical Fixed policy keeps the widget at one line's
    // height.
    minimumScale_ = std::clamp(minimumScale, 0.1, 1.0);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    updateGeometry();
}

void DesktopText::setColor(const QColor& color) {
    color_ = color;
    DesktopStyle::setTextColor(this, color);
    update();
}

QFont DesktopText::drawnFont() const {
    QFont drawn = font();
    if (!singleLine_) {
        return drawn;
    }
    const int base = font().pixelSize();
    // For a 14-pixel font with a scale of 0.8, smallest is ceil(11.2) = 12: the loop tries 13 and
    // then 12 while the text is still wider than the widget, and stops at 12 even if it still does
    // not fit.
    const int smallest = static_cast<int>(std::ceil(base * minimumScale_));
    for (int pixels = base;
         pixels > smallest && DesktopTheme::textWidth(drawn, text()) > width();) {
        drawn.setPixelSize(--pixels);
    }
    return drawn;
}

QString DesktopText::drawnText() const {
    if (!singleLine_) {
        return text();
    }
    const QFont drawn = drawnFont();
    // The text is cut only when even the shrunk font cannot fit it, and then it is elided at that
    // shrunk font.
    if (DesktopTheme::textWidth(drawn, text()) <= width()) {
        return text();
    }
    return QFontMetrics(drawn).elidedText(text(), Qt::ElideRight, width());
}

QSize DesktopText::sizeHint() const {
    if (!singleLine_) {
        return QLabel::sizeHint();
    }
    // The hint asks for the full-size width so that layouts give room before shrinking starts,
    // while the minimum hint below lets them squeeze the text down to a lone ellipsis.
    return {DesktopTheme::textWidth(font(), text()), QFontMetrics(font()).height()};
}

QSize DesktopText::minimumSizeHint() const {
    if (!singleLine_) {
        return QLabel::minimumSizeHint();
    }
    return {DesktopTheme::textWidth(font(), QStringLiteral("…")), QFontMetrics(font()).height()};
}

void DesktopText::paintEvent(QPaintEvent* event) {
    if (!singleLine_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setFont(drawnFont());
    // Painting here bypasses QLabel's own drawing, so the colour is read from the palette, in the
    // Disabled group when the widget is disabled.
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // alignment() already carries AlignAbsolute from applyAlignment, so visualAlignment keeps the
    // edge chosen there.
    painter.drawText(
        rect(), int(QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextSingleLine,
        drawnText());
}

// --- DesktopRule -------------------------------------------------------------------------------

DesktopRule::DesktopRule(Qt::Orientation orientation, qreal opacity, QWidget* parent)
    : QWidget(parent), orientation_(orientation), opacity_(opacity) {
    if (orientation == Qt::Horizontal) {
        setHorizontal();
    } else {
        // A length of -1 means a vertical rule that stretches to its place instead of a fixed
        // length.
        setVertical(-1);
    }
}

void DesktopRule::setVertical(int length) {
    orientation_ = Qt::Vertical;
    // The width is pinned to one pixel; setVertical(20), for example, gives a fixed 1 × 20 rule.
    setMinimumSize(1, 0);
    setMaximumSize(1, QWIDGETSIZE_MAX);
    if (length >= 0) {
        setFixedSize(1, length);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    } else {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    updateGeometry();
}

void DesktopRule::setHorizontal() {
    orientation_ = Qt::Horizontal;
    setMinimumSize(0, 1);
    setMaximumSize(QWIDGETSIZE_MAX, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updateGeometry();
}

void DesktopRule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Opacity blends the stroke colour with whatever lies behind the rule.
    painter.setOpacity(opacity_);
    painter.fillRect(rect(), DesktopTheme::stroke());
}

void desktopSetEnglish(QAbstractButton* button, AppLanguage* language, const QString& english) {
    static const char* const kProperty = "quorvaneEnglishText";
    // The property holds the latest English, and the lambda reads it each time it runs, so calling
    // again with new English needs no new connection; bound keeps connect from running twice.
    const bool bound = button->property(kProperty).isValid();
    button->setProperty(kProperty, english);
    const auto apply = [button, language = QPointer<AppLanguage>(language)] {
        const QString text = button->property(kProperty).toString();
        const QString shown = language ? L10n::translate(text, language->code()) : text;
        // The text is reset only when it changes, which avoids needless relayouts.
        if (button->text() != shown) {
            button->setText(shown);
            button->updateGeometry();
        }
    };
    apply();
    if (!bound && language) {
        // The button is the connection's context, so the binding ends when the button is
        // destroyed; the language is held weakly.
        QObject::connect(language, &AppLanguage::codeChanged, button, apply);
    }
}

QWidget* desktopPadded(QWidget* widget, int left, int top, int right, int bottom) {
    // The box has no parent; the caller takes ownership by placing it, and the layout makes
    // `widget` a child of the box.
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(widget);
    return box;
}
