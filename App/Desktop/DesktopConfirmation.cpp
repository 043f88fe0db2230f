/*
 * Builds the confirmation dialog. A wrapping title label and a message label are followed by a
 * right-aligned row holding Cancel, then the action button. Cancel rejects the dialog and the
 * action accepts it, so a caller reads the answer from the dialog's result. `setText` and
 * `setInformativeText` fill the two labels, and the title also becomes the dialog's accessible
 * name.
 */
#include "DesktopConfirmation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "DesktopTheme.h"
#include "DesktopWidgets.h"

namespace {

QLabel* makeText(int pixels, QFont::Weight weight, const QColor& color) {
    auto* label = new QLabel;
    // Plain text, so a title or message is never read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(DesktopTheme::font(pixels, weight));
    DesktopStyle::setTextColor(label, color);
    return label;
}

}  // namespace

DesktopConfirmation::DesktopConfirmation(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Quorvane"));
    // A window of its own takes no palette from its parent: give it the window's dark one.
    setPalette(DesktopStyle::windowPalette(palette()));
    DesktopTheme::fillBackground(this);
    if (parent) {
        // Copies the parent's layout direction, so that the stretch and button order mirror in
        // right-to-left languages.
        setLayoutDirection(parent->layoutDirection());
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(0);
    title_ = makeText(15, QFont::DemiBold, DesktopTheme::primaryText());
    title_->setObjectName(QStringLiteral("confirmation-title"));
    column->addWidget(title_);
    column->addSpacing(10);
    message_ = makeText(13, QFont::Normal, DesktopTheme::secondaryText());
    message_->setObjectName(QStringLiteral("confirmation-message"));
    column->addWidget(message_);
    column->addSpacing(22);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // The stretch before the buttons pushes them to the trailing edge.
    buttons->addStretch(1);
    cancel_ = new DesktopActionButton;
    action_ = new DesktopActionButton;
    action_->setAttention(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(action_);
    column->addLayout(buttons);

    cancel_->setDefault(true);
    cancel_->setAutoDefault(true);
    // With auto-default off, focusing the action button does not make it the default, so Return
    // still presses Cancel.
    action_->setAutoDefault(false);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(action_, &QAbstractButton::clicked, this, &QDialog::accept);

    // The width is fixed at `kWidth`; the wrapped labels decide the height.
    setFixedWidth(kWidth);
    setSizeGripEnabled(false);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMinMaxButtonsHint, false);
}

void DesktopConfirmation::setText(const QString& title) {
    title_->setText(title);
    // Screen readers announce the dialog by its title.
    setAccessibleName(title);
}

QString DesktopConfirmation::text() const {
    return title_->text();
}

void DesktopConfirmation::setInformativeText(const QString& message) {
    message_->setText(message);
}

QString DesktopConfirmation::informativeText() const {
    return message_->text();
}
