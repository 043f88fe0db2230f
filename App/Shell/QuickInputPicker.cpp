/*
 * Drives the input-device combo box. setState stores the options, the selected id and the title.
 * It rebuilds the item list only when the options or the interface language have changed, then
 * re-selects and refreshes the tooltip and accessible texts. Rebuilding and programmatic selection
 * run under a signal blocker, so only a user pick arrives through activated at picked. picked
 * forwards an enabled entry to onSelect and then snaps the list back to the stored selection. The
 * closed field is painted by hand: the title is fitted to the space, with a chevron on the
 * trailing side.
 */
#include "QuickInputPicker.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QWheelEvent>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "ShellText.h"

namespace {

// Translates into the interface language current at the moment of the call. The built list is only
// re-translated when setState sees a new language code and calls rebuild.
QString translated(const QString& english) {
    return L10n::translate(english, AppLanguage::shared().code());
}

}  // namespace

QuickInputPicker::QuickInputPicker(QWidget* parent) : QComboBox(parent) {
    setObjectName(QStringLiteral("microphone-selector"));
    setFont(DesktopTheme::font(13));
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(kHeight);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    // Only a pick by the user counts: rebuilding or re-selecting never reports one.
    connect(this, &QComboBox::activated, this, &QuickInputPicker::picked);
}

QSize QuickInputPicker::sizeHint() const {
    return {200, kHeight};
}

QSize QuickInputPicker::minimumSizeHint() const {
    return {60, kHeight};
}

void QuickInputPicker::setState(const QList<PanelMenuOption>& options, const QString& selectedID,
                                const QString& title) {
    const QString code = AppLanguage::shared().code();
    // QList equality compares each PanelMenuOption. A repeated call with the same options in the
    // same language keeps the built list and leaves the rebuild count unchanged.
    if (options != options_ || code != languageCode_) {
        options_ = options;
        rebuild(code);
    }
    selectedID_ = selectedID;
    title_ = title;
    // Runs after any rebuild, because clear() drops the old selection. An id that matches no
    // option leaves the current index as it is.
    selectID(selectedID_);
    refreshTexts();
    update();
}

void QuickInputPicker::rebuild(const QString& languageCode) {
    // Silences the box's own signals, such as current-index changes, while items are cleared and
    // re-added.
    const QSignalBlocker blocker(this);
    clear();
    // If the item model is not a QStandardItemModel the cast yields null, and disabled options are
    // then added as ordinary items.
    auto* items = qobject_cast<QStandardItemModel*>(model());
    for (const PanelMenuOption& option : options_) {
        addItem(translated(option.title), option.id);
        if (items != nullptr && !option.enabled) {
            // The item just added is the last one, so count() - 1 is its row. A disabled row stays
            // listed but cannot be chosen.
            items->item(count() - 1)->setEnabled(false);
        }
    }
    languageCode_ = languageCode;
    ++rebuilds_;
}

void QuickInputPicker::selectID(const QString& id) {
    for (int i = 0; i < options_.size(); ++i) {
        if (options_[i].id == id) {
            if (currentIndex() != i) {
                const QSignalBlocker blocker(this);
                setCurrentIndex(i);
            }
            return;
        }
    }
}

void QuickInputPicker::picked(int index) {
    // An index out of range or a disabled entry is not forwarded to onSelect; the box just returns
    // to the stored selection.
    if (index < 0 || index >= options_.size() || !options_[index].enabled) {
        selectID(selectedID_);
        return;
    }
    if (onSelect) {
        onSelect(options_[index].id);
    }
    // The model may refuse the pick (the device has just gone): show what it holds, which the
    // update it sends on an accepted pick has already brought here.
    selectID(selectedID_);
}

void QuickInputPicker::refreshTexts() {
    // The title can be a device name, so it reaches the tooltip only through the plain-text
    // escaping. The accessible name stays the fixed translated label.
    const QString shown = translated(title_);
    setAccessibleName(translated(QStringLiteral("Input device")));
    setAccessibleDescription(shown);
    setToolTip(ShellText::plainToolTip(shown));
}

void QuickInputPicker::wheelEvent(QWheelEvent* event) {
    // Scrolling over the closed field never changes the microphone.
    event->ignore();
}

void QuickInputPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesktopTheme::paintField(painter, QRectF(rect()), kCornerRadius,
                             hasFocus() ? DesktopTheme::accent() : DesktopTheme::stroke());

    // With a right-to-left layout the chevron sits at the left of the padded area; otherwise it
    // sits at the right. Example for a 200-wide field: inner spans x 11 to 188, the chevron takes
    // 179 to 188, and the text gets 178 − 18 = 160 pixels.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect inner = rect().adjusted(kSidePadding, 0, -kSidePadding, 0);
    constexpr int kChevron = 10;
    constexpr int kSpacing = 8;
    const QRect chevron(rtl ? inner.left() : inner.right() - kChevron + 1,
                        inner.center().y() - kChevron / 2 + 1, kChevron, kChevron);
    QRect text =
        inner.adjusted(rtl ? kChevron + kSpacing : 0, 0, rtl ? 0 : -(kChevron + kSpacing), 0);

    painter.setPen(DesktopTheme::primaryText());
    painter.setFont(font());
    // The title is fitted to the text width for the current language and elided at the right when
    // it is too long.
    const QString shown = panelFittedTitle(title_, AppLanguage::shared().code(), fontMetrics(),
                                           text.width(), Qt::ElideRight);
    painter.drawText(text,
                     Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextSingleLine,
                     shown);

    QPen pen(DesktopTheme::primaryText(), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    // Draws a V inset 1 px sideways and 2.5 px vertically inside the 10 px square: top-left, down
    // to bottom-centre, up to top-right.
    const QRectF c = QRectF(chevron).adjusted(1, 2.5, -1, -2.5);
    painter.drawPolyline(
        QPolygonF{{c.left(), c.top()}, {c.center().x(), c.bottom()}, {c.right(), c.top()}});
}
