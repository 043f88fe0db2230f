/*
 * The sidebar's globe button opens a popup holding a grid of language cells, and a click on a cell
 * sets the shared AppLanguage and closes the popup. The button, the popup title and every cell
 * each listen to AppLanguage::codeChanged, so all of them follow the code whoever changes it. The
 * button creates the popup on first use and keeps it after it closes, because closing only hides
 * it. The popup's `closed` signal tells the button to repaint its globe. Cells and button draw
 * their own text on one line, shrinking, narrowing or eliding it rather than wrapping.
 */
#include "LanguageButton.h"

#include <QGridLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "DesktopTheme.h"
#include "L10n.h"

namespace {

// sizeHint and paintEvent both use these padding and gap widths, so the hinted width matches what
// is drawn.
constexpr int kCellPadding = 5;
constexpr int kCellSpacing = 5;
constexpr int kFlagPixels = 13;
constexpr int kNamePixels = 11;

// The globe symbol, drawn as lines so that it is crisp at every scale.
void drawGlobe(QPainter& painter, const QRectF& box, const QColor& color) {
    // The stroke is a 13th of the shorter side, and the disc is inset by half a stroke so the line
    // stays inside the box: a 23-pixel box gives a line of about 1.77 and a disc about 21.2
    // across.
    const qreal side = std::min(box.width(), box.height());
    const qreal line = side / 13.0;
    const QRectF disc(box.center().x() - side / 2 + line / 2,
                      box.center().y() - side / 2 + line / 2, side - line, side - line);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, line));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(disc);
    // The meridian ellipse is the disc narrowed by 27 % of its width on each side.
    painter.drawEllipse(disc.adjusted(disc.width() * 0.27, 0, -disc.width() * 0.27, 0));
    painter.drawLine(QPointF(disc.center().x(), disc.top()),
                     QPointF(disc.center().x(), disc.bottom()));
    painter.drawLine(QPointF(disc.left(), disc.center().y()),
                     QPointF(disc.right(), disc.center().y()));
    // The latitude arcs run from edge to edge of the disc's bounding box, so the clip keeps their
    // ends from showing outside the circle.
    painter.setClipRegion(QRegion(disc.toAlignedRect(), QRegion::Ellipse));
    // The two latitudes sit 27 % of the disc's height above and below the equator and bow outward
    // by a further 5 %.
    const qreal latitude = disc.height() * 0.27;
    QPainterPath upper;
    upper.moveTo(disc.left(), disc.center().y() - latitude);
    upper.quadTo(disc.center().x(), disc.center().y() - latitude - disc.height() * 0.05,
                 disc.right(), disc.center().y() - latitude);
    QPainterPath lower;
    lower.moveTo(disc.left(), disc.center().y() + latitude);
    lower.quadTo(disc.center().x(), disc.center().y() + latitude + disc.height() * 0.05,
                 disc.right(), disc.center().y() + latitude);
    painter.drawPath(upper);
    painter.drawPath(lower);
    // This undoes the antialiasing, pen, brush and clip, so the caller's painter comes back
    // unchanged.
    painter.restore();
}

}  // namespace

// --- LanguageCell ------------------------------------------------------------------------------

LanguageCell::LanguageCell(const AppLocale& locale, AppLanguage* language, QWidget* parent)
    : QAbstractButton(parent), locale_(locale), language_(language) {
    // Each cell gets its own object name, built from its locale id, so it can be found by name.
    setObjectName(QStringLiteral("language-") + locale.id);
    setAccessibleName(locale.name);
    setCheckable(true);
    // The checked state mirrors whether this locale is current. The codeChanged handler below
    // keeps it in step, and the click handler undoes the toggle QAbstractButton makes.
    setChecked(current());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
    connect(language_, &AppLanguage::codeChanged, this, [this] {
        setChecked(current());
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The cell shows the current language; a click picks, it does not toggle.
        setChecked(current());
    });
}

// This compares the shared code with this cell's locale id. Exactly one cell is current only when
// the code equals one locale's id.
bool LanguageCell::current() const {
    return language_->code() == locale_.id;
}

void LanguageCell::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = DesktopTheme::keyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

void LanguageCell::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

// The hint is the flag and name at their full font sizes plus both paddings and the gap. A
// narrower grid column is absorbed by paintEvent, which shrinks the name.
QSize LanguageCell::sizeHint() const {
    return {
        2 * kCellPadding + DesktopTheme::textWidth(DesktopTheme::font(kFlagPixels), locale_.flag) +
            kCellSpacing + DesktopTheme::textWidth(DesktopTheme::font(kNamePixels), locale_.name),
        kHeight};
}

void LanguageCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The current locale is marked with the accent colour at 16 % opacity in a rectangle rounded
    // by 6 pixels.
    if (current()) {
        QColor fill = DesktopTheme::accent();
        fill.setAlphaF(0.16f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }

    // The content is the cell less the padding on the left and right, at full height. The flag
    // goes first at its natural width.
    const QRect content = rect().adjusted(kCellPadding, 0, -kCellPadding, 0);
    const QFont flagFont = DesktopTheme::font(kFlagPixels);
    const int flagWidth = DesktopTheme::textWidth(flagFont, locale_.flag);
    painter.setPen(DesktopTheme::primaryText());
    painter.setFont(flagFont);
    painter.drawText(QRect(content.left(), 0, flagWidth, height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, locale_.flag);

    // The name keeps to one line, shrinking to 80 % of its size before it is cut.
    const QRect nameRect(
        content.left() + flagWidth + kCellSpacing, 0,
        std::max(0, content.right() + 1 - (content.left() + flagWidth + kCellSpacing)), height());
    // fits measures the name at a given font against the room left after the flag and gap.
    const auto fits = [&](const QFont& font) {
        return DesktopTheme::textWidth(font, locale_.name) <= nameRect.width();
    };
    QFont nameFont = DesktopTheme::font(kNamePixels);
    // The floor is 80 % of 11 rounded up: (44 + 4) / 5 = 9. A name that does not fit is tried at
    // 10 and then 9 pixels, and the loop stops at 9.
    const int smallest = (kNamePixels * 4 + 4) / 5;
    for (int pixels = kNamePixels; pixels > smallest && !fits(nameFont);) {
        nameFont.setPixelSize(--pixels);
    }
    // A name still too wide at 80 % is set narrower before it would be cut: the system font's
    // letters here are wider than the ones the grid was drawn for.
    for (int stretch = 93; stretch >= 75 && !fits(nameFont); stretch -= 6) {
        // The stretch steps are 93, 87, 81 and 75 percent, and the loop stops at the first one
        // that fits.
        nameFont.setStretch(stretch);
    }
    painter.setFont(nameFont);
    // A name still too wide at size 9 and stretch 75 is elided at the right.
    painter.drawText(
        nameRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
        QFontMetrics(nameFont).elidedText(locale_.name, Qt::ElideRight, nameRect.width()));
    // The ring shows only when focusInEvent recorded keyboard focus, so a mouse click does not
    // draw it.
    if (hasFocus() && keyboardFocus_) {
        DesktopTheme::paintFocusRing(painter, QRectF(rect()), 6);
    }
}

// --- LanguagePopup -----------------------------------------------------------------------------

LanguagePopup::LanguagePopup(AppLanguage* language, QWidget* parent)
    : QFrame(parent, Qt::Popup), language_(language), title_(new QLabel(this)) {
    setObjectName(QStringLiteral("language-popup"));
    // A click outside closes the popup without reaching the widget under it, so a click on the
    // language button closes it instead of opening it again.
    setAttribute(Qt::WA_NoMouseReplay);
    // Closing only hides the popup, so the button's pointer stays valid and the same popup is
    // shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);

    DesktopTheme::fillBackground(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(10);
    title_->setFont(DesktopTheme::font(13, QFont::DemiBold));
    column->addWidget(title_);

    auto* grid = new QWidget(this);
    // The grid is forced left to right so the order of the cells does not mirror under a
    // right-to-left language.
    grid->setLayoutDirection(Qt::LeftToRight);
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(4);
    cells->setVerticalSpacing(4);
    const QList<AppLocale>& all = AppLocale::all();
    // Cells fill rows of three in AppLocale::all() order. For example, index 7 lands in row 2,
    // column 1.
    for (int i = 0; i < all.size(); ++i) {
        auto* cell = new LanguageCell(all[i], language_, grid);
        cells->addWidget(cell, i / 3, i % 3);
        cells_.append(cell);
        // The id is captured by value. The click sets the shared language first, so every listener
        // updates, and then closes the popup.
        connect(cell, &QAbstractButton::clicked, this, [this, id = all[i].id] {
            language_->set(id);
            close();
        });
    }
    // Equal stretch shares the fixed width evenly. The 10-pixel minimum matches the cell's
    // minimumSizeHint, so columns may be narrower than the names' hints.
    for (int c = 0; c < 3; ++c) {
        cells->setColumnStretch(c, 1);
        cells->setColumnMinimumWidth(c, 10);
    }
    column->addWidget(grid);
    // The fixed width is 303 + 2 × 12 = 327 pixels.
    setFixedWidth(kContentWidth + 2 * kPadding);

    connect(language_, &AppLanguage::codeChanged, this, &LanguagePopup::retranslate);
    language_->applyTo(this);
    // codeChanged covers only later changes, so the title is set once here.
    retranslate();
}

void LanguagePopup::retranslate() {
    title_->setText(L10n::translate(QStringLiteral("Language"), language_->code()));
}

void LanguagePopup::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(DesktopTheme::stroke());
    // The border rectangle is shrunk by one pixel because a one-pixel pen draws one pixel beyond
    // the right and bottom of the rectangle.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void LanguagePopup::popUp(QWidget* anchor) {
    // adjustSize runs first so width() and height() are final before the position is computed.
    adjustSize();
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    // Without a screen the area is an invalid rectangle, and the popup goes to the computed point
    // without clamping.
    QRect area = anchor->screen() ? anchor->screen()->availableGeometry() : QRect();
    // The popup is centred on the anchor horizontally, with its bottom 4 pixels above the anchor's
    // top.
    QPoint place(anchorRect.center().x() - width() / 2, anchorRect.top() - height() - 4);
    if (area.isValid()) {
        // When there is no room above the anchor, the popup flips below it with the same 4-pixel
        // gap.
        if (place.y() < area.top()) {
            place.setY(anchorRect.bottom() + 4);
        }
        // The max keeps the upper bound at least the lower one when the popup is wider or taller
        // than the screen. The popup is then pinned to the left or top edge.
        place.setX(
            std::clamp(place.x(), area.left(), std::max(area.left(), area.right() - width())));
        place.setY(
            std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(place);
    show();
}

void LanguagePopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // This fires on every hide: after a cell click, after a click outside the popup, or from
    // setPresented(false).
    emit closed();
}

// --- LanguageButton ----------------------------------------------------------------------------

LanguageButton::LanguageButton(AppLanguage* language, QWidget* parent)
    : QAbstractButton(parent), language_(language) {
    setObjectName(QStringLiteral("language-selector"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kHeight);
    setFont(DesktopTheme::font(14));
    // A click toggles the popup through setPresented.
    connect(this, &QAbstractButton::clicked, this, [this] { setPresented(!presented()); });
    connect(language_, &AppLanguage::codeChanged, this, &LanguageButton::retranslate);
    retranslate();
}

void LanguageButton::retranslate() {
    const QString caption = L10n::translate(QStringLiteral("Language"), language_->code());
    setText(caption);
    setToolTip(caption);
    setAccessibleName(caption);
    // The accessible description names the current language, or English when the code matches no
    // locale.
    const AppLocale* current = AppLocale::find(language_->code());
    setAccessibleDescription(current ? current->name : QStringLiteral("English"));
    // The caption's width feeds sizeHint, so the layout is told to ask again.
    updateGeometry();
    update();
}

void LanguageButton::setPresented(bool presented) {
    // presented() is false whenever popup_ is null, so the close branch below is reached only
    // while a popup exists and is visible.
    if (presented == this->presented()) {
        return;
    }
    if (!presented) {
        popup_->close();
        return;
    }
    // The popup is created on first presentation as a child of the button and is reused
    // afterwards.
    if (!popup_) {
        popup_ = new LanguagePopup(language_, this);
        // The repaint on close returns the globe to the secondary text colour.
        connect(popup_, &LanguagePopup::closed, this, [this] { update(); });
    }
    popup_->popUp(this);
    update();
}

QSize LanguageButton::sizeHint() const {
    // The hint is an 18-pixel margin, the 27-pixel globe slot, a 12-pixel gap, the caption and an
    // 18-pixel trailing margin, the same layout paintEvent uses.
    return {18 + 27 + 12 + DesktopTheme::textWidth(font(), text()) + 18, kHeight};
}

void LanguageButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Qt::LayoutDirection direction = layoutDirection();
    // visualRect mirrors the globe's slot to the right edge in a right-to-left layout.
    const QRect globe = QStyle::visualRect(direction, rect(), QRect(18, 0, 27, height()));
    // The globe fills a 23-pixel square 2 pixels into its slot, centred vertically: at height 42
    // its top is at 9.5. It is accent-coloured while the popup shows.
    drawGlobe(painter, QRectF(globe.x() + 2, (height() - 23) / 2.0, 23, 23),
              presented() ? DesktopTheme::accent() : DesktopTheme::secondaryText());
    // The caption takes whatever width remains, clamped at zero, and is elided to it.
    const QRect caption = QStyle::visualRect(
        direction, rect(),
        QRect(18 + 27 + 12, 0, std::max(0, width() - 18 - 27 - 12 - 18), height()));
    painter.setPen(DesktopTheme::primaryText());
    painter.setFont(font());
    painter.drawText(caption,
                     int(Qt::AlignVCenter | QStyle::visualAlignment(direction, Qt::AlignLeading)) |
                         Qt::TextSingleLine,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, caption.width()));
    if (showsFocusRing()) {
        DesktopTheme::paintFocusRing(painter, QRectF(rect()), 4, 2);
    }
}

void LanguageButton::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = DesktopTheme::keyboardFocus(event);
    QAbstractButton::focusInEvent(event);
}

void LanguageButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}
