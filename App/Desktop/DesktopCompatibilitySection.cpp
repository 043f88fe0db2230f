/*
 * Builds the compatibility row of the settings page and redraws it from the shared model whenever
 * one of the model's signals fires or the language changes. Showing the section starts a refresh
 * loop, and hiding it stops the loop. Each `read` calls `refresh`, waits for `isBusy` to drop,
 * then schedules the next read on `clock_` after `kRefreshInterval`. A switch click asks the model
 * to write and, while the write runs, keeps the model alive beyond this widget.
 */
#include "DesktopCompatibilitySection.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"
#include "MicrophoneCompatibility.h"

namespace {

const char* const kHint =
    "Reports the Quorvane microphone as USB instead of Virtual. This changes metadata only; some "
    "apps may still reject it.";

}  // namespace

DesktopCompatibilitySection::DesktopCompatibilitySection(
    std::shared_ptr<MicrophoneCompatibility> model, AudioClock& clock, AppLanguage* language,
    QWidget* parent)
    : QWidget(parent), model_(std::move(model)), clock_(clock), language_(language) {
    setObjectName(QStringLiteral("microphone-compatibility"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(11);

    row_ = new QWidget;
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* label = new DesktopText(language_, 15, QFont::Medium, DesktopTheme::primaryText());
    label->setEnglish(QStringLiteral("Compatibility Mode"));
    texts->addWidget(label);
    transport_ = new DesktopText(language_, 13, QFont::Normal, DesktopTheme::secondaryText());
    transport_->setObjectName(QStringLiteral("microphone-compatibility-transport"));
    texts->addWidget(transport_);
    row->addLayout(texts, 1);
    row->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Minimum));
    switch_ = new DesktopSwitch;
    switch_->setObjectName(QStringLiteral("microphone-compatibility-toggle"));
    // `clicked` fires only on a user action, not on the `setChecked` calls in `render`, so
    // redrawing never starts a write.
    connect(switch_, &QAbstractButton::clicked, this, &DesktopCompatibilitySection::switched);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addWidget(row_);

    message_ = new DesktopText(language_, 13);
    column->addWidget(message_);

    MicrophoneCompatibility* observed = model_.get();
    for (auto signal :
         {&MicrophoneCompatibility::enabledChanged, &MicrophoneCompatibility::supportedChanged,
          &MicrophoneCompatibility::transportLabelChanged, &MicrophoneCompatibility::errorChanged,
          &MicrophoneCompatibility::changedChanged}) {
        connect(observed, signal, this, &DesktopCompatibilitySection::render);
    }
    connect(observed, &MicrophoneCompatibility::isBusyChanged, this, [this] {
        render();
        // Ends a read this section is waiting for; a busy change seen while hidden schedules
        // nothing, because `stopLoop` clears `awaitingRead_`.
        if (awaitingRead_ && !model_->isBusy()) {
            readEnded();
        }
    });
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopCompatibilitySection::render);
    }
    render();
}

DesktopCompatibilitySection::~DesktopCompatibilitySection() {
    // Cancels a pending read so that the clock does not keep a task for a widget that is gone.
    stopLoop();
}

void DesktopCompatibilitySection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // `startLoop` ignores a show while the loop is already running, so repeated show events start
    // one loop.
    startLoop();
}

void DesktopCompatibilitySection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopLoop();
}

void DesktopCompatibilitySection::startLoop() {
    if (looping_) {
        return;
    }
    looping_ = true;
    read();
}

void DesktopCompatibilitySection::stopLoop() {
    looping_ = false;
    // Clearing this means that the end of a read still under way schedules no further read after
    // hiding.
    awaitingRead_ = false;
    if (next_) {
        clock_.cancel(next_);
        next_ = 0;
    }
}

void DesktopCompatibilitySection::read() {
    // The scheduled read has run, so its handle is cleared and `readEnded` may schedule the next
    // one.
    next_ = 0;
    if (!looping_) {
        return;
    }
    // A read (or a write) under way ends first; the next read starts 2 seconds after that.
    model_->refresh();
    if (model_->isBusy()) {
        awaitingRead_ = true;
    } else {
        readEnded();
    }
}

void DesktopCompatibilitySection::readEnded() {
    awaitingRead_ = false;
    // A non-zero `next_` means a read is already scheduled; returning here keeps one timer at
    // most.
    if (!looping_ || next_) {
        return;
    }
    QPointer<DesktopCompatibilitySection> self(this);
    // The clock outlives this widget, so the callback reads again only while the section still
    // exists.
    next_ = clock_.after(kRefreshInterval, [self] {
        if (self) {
            self->read();
        }
    });
}

void DesktopCompatibilitySection::switched(bool on) {
    model_->setEnabled(on);
    // Busy after `setEnabled` means a write has started, or that an access was already running and
    // the click was ignored; in either case the model is kept until it is idle.
    if (model_->isBusy()) {
        // The write runs to its end on this model, also when the section is gone before it
        // ends: keep a share of it until the model is idle again. The share is let go on the
        // next turn of the event loop, never inside the model's own notification.
        auto keep = std::make_shared<std::shared_ptr<MicrophoneCompatibility>>(model_);
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(model_.get(), &MicrophoneCompatibility::isBusyChanged, model_.get(),
                              [keep, connection] {
                                  if (!*keep || (*keep)->isBusy()) {
                                      return;
                                  }
                                  // Disconnected so that the release happens once, on the first
                                  // idle notification.
                                  QObject::disconnect(*connection);
                                  QMetaObject::invokeMethod(
                                      QCoreApplication::instance(),
                                      [released = std::move(*keep)] {}, Qt::QueuedConnection);
                              });
    }
    // The switch shows the model's value: it moves only once the change has taken effect.
    render();
}

void DesktopCompatibilitySection::render() {
    // Without a language object, the texts are translated for "en".
    const QString code = language_ ? language_->code() : QStringLiteral("en");
    const QString hint = L10n::translate(QString::fromUtf8(kHint), code);
    row_->setToolTip(hint);
    transport_->setEnglish(model_->transportLabel());
    switch_->setChecked(model_->enabled());
    // The switch takes no clicks while a read or write runs, or while the driver does not support
    // the mode.
    switch_->setEnabled(model_->supported() && !model_->isBusy());
    switch_->setAccessibleName(L10n::translate(QStringLiteral("Compatibility Mode"), code));
    switch_->setAccessibleDescription(hint);

    // An error outranks the reopen hint; with neither, the message line is hidden.
    if (const std::optional<QString> error = model_->error()) {
        message_->setEnglish(*error);
        message_->setColor(DesktopStyle::standardOrange());
        message_->setVisible(true);
    } else if (model_->changed()) {
        message_->setEnglish(QStringLiteral("Reopen your calling app to refresh its microphones."));
        message_->setColor(DesktopTheme::secondaryText());
        message_->setVisible(true);
    } else {
        message_->setEnglish(QString());
        message_->setVisible(false);
    }
}
