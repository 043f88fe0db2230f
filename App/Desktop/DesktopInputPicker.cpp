/*
 * Implements the input-device combo box. setState stores the options, the selected id and the
 * English title, then calls rebuildIfNeeded and updateSelectionAndTexts. rebuildIfNeeded refills
 * the list only when the options or the language code differ from those of the last build.
 * updateSelectionAndTexts moves the current index to the selected id and refreshes the accessible
 * texts and the tooltip, and a language change runs the same two steps. paintEvent draws the field
 * itself, so the text shown comes from title_ and not from the current item. picked screens each
 * user pick before it reaches onSelect.
 */
#include "DesktopInputPicker.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyle>
#include <QWheelEvent>

#include "AppLanguage.h"
#include "DesktopSymbols.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "PanelMenuOption.h"

namespace {

constexpr qreal kRadius = 5;
constexpr int kSidePadding = 13;
constexpr int kSpacing = 8;
constexpr int kChevronSize = 12;
// Font size in pixels; displayedTitle measures with the same font(), so the elision matches the
// text that paintEvent draws.
constexpr int kTitlePixels = 14;

}  // namespace

DesktopInputPicker::DesktopInputPicker(AppLanguage* language, QWidget* parent)
    : QComboBox(parent), language_(language) {
    setObjectName(QStringLiteral("microphone-selector"));
    setFont(DesktopTheme::font(kTitlePixels));
    setCursor(Qt::PointingHandCursor);
    setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(kHeight);

    // The field and its pop-up list take every colour role from the theme; the pop-up view is
    // given the same palette explicitly.
    QPalette colors = palette();
    colors.setColor(QPalette::Base, DesktopTheme::surface());
    colors.setColor(QPalette::Window, DesktopTheme::surface());
    colors.setColor(QPalette::Button, DesktopTheme::surface());
    colors.setColor(QPalette::Text, DesktopTheme::primaryText());
    colors.setColor(QPalette::WindowText, DesktopTheme::primaryText());
    colors.setColor(QPalette::ButtonText, DesktopTheme::primaryText());
    colors.setColor(QPalette::Highlight, DesktopTheme::accent());
    colors.setColor(QPalette::HighlightedText, Qt::black);
    // Text of disabled entries, and of the field while disabled, uses a darkened secondary colour.
    colors.setColor(QPalette::Disabled, QPalette::Text, DesktopTheme::secondaryText().darker(130));
    setPalette(colors);
    view()->setPalette(colors);

    connect(this, &QComboBox::activated, this, &DesktopInputPicker::picked);
    // With no language object the picker stays in English (code() returns "en") and never
    // retranslates.
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, [this] {
            rebuildIfNeeded();
            updateSelectionAndTexts();
        });
    }
}

QString DesktopInputPicker::code() const {
    return language_ ? language_->code() : QStringLiteral("en");
}

void DesktopInputPicker::setState(const QList<PanelMenuOption>& options, const QString& selectedID,
                                  const QString& title) {
    options_ = options;
    selectedID_ = selectedID;
    title_ = title;
    rebuildIfNeeded();
    updateSelectionAndTexts();
}

// Compares against a snapshot of the last build, so repeated setState calls with equal options and
// the same language neither clear the list nor reset its pop-up; menuBuilds_ counts only real
// rebuilds.
void DesktopInputPicker::rebuildIfNeeded() {
    const QString current = code();
    if (built_ && builtOptions_ == options_ && builtCode_ == current) {
        return;
    }
    // Clearing and refilling moves the current index; only `activated` is acted on.
    clear();
    // Disabled flags need the item model; if the model is not a QStandardItemModel the cast yields
    // null and every entry stays enabled.
    auto* items = qobject_cast<QStandardItemModel*>(model());
    for (const PanelMenuOption& option : options_) {
        addItem(L10n::translate(option.title, current), option.id);
        if (items && !option.enabled) {
            // count() - 1 is the row that addItem has just appended.
            items->item(count() - 1)->setEnabled(false);
        }
    }
    builtOptions_ = options_;
    builtCode_ = current;
    built_ = true;
    ++menuBuilds_;
}

// If selectedID_ matches no option, the index stays wherever clear() and the refill left it.
void DesktopInputPicker::updateSelectionAndTexts() {
    for (int i = 0; i < options_.size(); ++i) {
        if (options_[i].id == selectedID_) {
            if (currentIndex() != i) {
                setCurrentIndex(i);
            }
            break;
        }
    }
    const QString current = code();
    // title_ is English and is translated here for the description and tooltip; the accessible
    // name is the fixed label "Input device".
    const QString shown = L10n::translate(title_, current);
    setAccessibleName(L10n::translate(QStringLiteral("Input device"), current));
    setAccessibleDescription(shown);
    setToolTip(shown);
    update();
}

void DesktopInputPicker::picked(int index) {
    // Guards the index before item() is dereferenced.
    if (index < 0 || index >= count()) {
        return;
    }
    const auto* items = qobject_cast<QStandardItemModel*>(model());
    // A disabled entry never reaches onSelect, however it was activated.
    if (items && !items->item(index)->isEnabled()) {
        return;
    }
    const QVariant id = itemData(index, Qt::UserRole);
    // Only string ids stored as item data by addItem are passed on; nothing happens while onSelect
    // is unset.
    if (id.typeId() != QMetaType::QString || !onSelect) {
        return;
    }
    onSelect(id.toString());
}

QRect DesktopInputPicker::titleRect() const {
    // Field width less both paddings, the gap and the chevron: at kWidth 240 that is 240 − 26 − 8
    // − 12 = 194; it is clamped at 0 for very narrow fields.
    const int width = this->width() - 2 * kSidePadding - kSpacing - kChevronSize;
    return {kSidePadding, 0, std::max(0, width), height()};
}

QString DesktopInputPicker::displayedTitle() const {
    return panelFittedTitle(title_, code(), QFontMetrics(font()), titleRect().width(),
                            Qt::ElideMiddle);
}

void DesktopInputPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The whole field, border included, fades while disabled.
    painter.setOpacity(isEnabled() ? 1.0 : DesktopTheme::kDisabledOpacity);
    // The border takes the accent colour while the field has keyboard focus.
    DesktopTheme::paintField(painter, QRectF(rect()), kRadius,
                             hasFocus() ? DesktopTheme::accent() : DesktopTheme::stroke());

    const Qt::LayoutDirection direction = layoutDirection();
    painter.setFont(font());
    painter.setPen(DesktopTheme::primaryText());
    // visualRect mirrors the rectangle in right-to-left layouts, so the title sits on the right
    // and the chevron on the left.
    painter.drawText(QStyle::visualRect(direction, rect(), titleRect()),
                     int(QStyle::visualAlignment(direction, Qt::AlignLeading)) | Qt::AlignVCenter |
                         Qt::TextSingleLine,
                     displayedTitle());
    // Chevron at the trailing edge, centred vertically: at height 39 its top is (39 − 12) / 2 =
    // 13.
    const QRect chevron(width() - kSidePadding - kChevronSize, (height() - kChevronSize) / 2,
                        kChevronSize, kChevronSize);
    DesktopSymbols::draw(painter, DesktopSymbols::Symbol::chevronDown,
                         QStyle::visualRect(direction, rect(), chevron),
                         DesktopTheme::secondaryText());
}

void DesktopInputPicker::wheelEvent(QWheelEvent* event) {
    // The ignored event goes on to the parent, so the page scrolls instead of the selection
    // changing.
    event->ignore();
}
