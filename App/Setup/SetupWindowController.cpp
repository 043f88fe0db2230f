#include "SetupWindowController.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "BrandMark.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "SetupModel.h"

namespace {

QString translated(const QString& english) {
    return L10n::translate(english, AppLanguage::shared().code());
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colors = widget->palette();
    colors.setColor(QPalette::WindowText, color);
    colors.setColor(QPalette::Text, color);
    widget->setPalette(colors);
}

// Texts come from models, devices and the engine: never read as markup.
QLabel* plainLabel(int pixels, QFont::Weight weight, const QColor& color) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(DesktopTheme::font(pixels, weight));
    setTextColor(label, color);
    return label;
}

// A label that wraps onto as many lines as its width needs. Its minimum is one line: a wrapping
// QLabel otherwise reports the height of a narrow guess as its minimum, which makes the scroll
// area scroll when everything fits.
class WrappingLabel : public QLabel {
  public:
    QSize minimumSizeHint() const override {
        const QMargins margins = contentsMargins();
        return {margins.left() + margins.right(),
                fontMetrics().height() + margins.top() + margins.bottom()};
    }
};

QLabel* wrappingLabel(int pixels, const QColor& color) {
    QLabel* label = new WrappingLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(DesktopTheme::font(pixels));
    setTextColor(label, color);
    label->setWordWrap(true);
    return label;
}

// A message line: 13-pixel text in the attention colour with 12 pixels above it.
QLabel* messageLine() {
    QLabel* label = wrappingLabel(13, DesktopTheme::attention());
    label->setContentsMargins(0, 12, 0, 0);
    return label;
}

QFrame* rule() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette colors = line->palette();
    colors.setColor(QPalette::Window, DesktopTheme::stroke());
    line->setPalette(colors);
    return line;
}

void setShown(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) {
        widget->setVisible(shown);
    }
}

// The top-level window: closing hides it (the default for a window that is not deleted on
// close) and reports it.
class SetupWindow : public QWidget {
  public:
    std::function<void()> closed;
    std::function<void()> defaultAction;

  protected:
    // Return and Enter that no control took press the default button.
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && defaultAction) {
            defaultAction();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && closed) {
            closed();
        }
    }
};

}  // namespace

// ---- OnboardingView ----

OnboardingView::OnboardingView(SetupModel& setup, QWidget* parent)
    : QWidget(parent), setup_(setup) {
    setObjectName(QStringLiteral("setup-onboarding"));
    setFixedSize(kWidth, kHeight);
    DesktopTheme::fillBackground(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(30, 30, 30, 30);
    root->setSpacing(0);

    // Header: the brand mark and the product name (never translated).
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new BrandMarkView(36));
    QLabel* name = plainLabel(23, QFont::DemiBold, DesktopTheme::primaryText());
    name->setText(QStringLiteral("Quorvane"));
    header->addWidget(name);
    header->addStretch();
    root->addLayout(header);
    root->addSpacing(24);
    root->addWidget(rule());

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A slim indicator in the window's colours rather than the platform's light scroll bar.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px;"
                       " min-height: 24px; margin: 0 1px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
            .arg(DesktopTheme::stroke().lighter(160).name()));
    auto* content = new QWidget;
    DesktopTheme::fillBackground(content);
    DesktopTheme::fillBackground(scroll->viewport());
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Driver section.
    auto* driverSection = new QVBoxLayout;
    driverSection->setContentsMargins(0, 22, 0, 22);
    driverSection->setSpacing(12);
    auto* driverRow = new QHBoxLayout;
    driverRow->setSpacing(16);
    driverTitle_ = plainLabel(15, QFont::DemiBold, DesktopTheme::primaryText());
    driverRow->addWidget(driverTitle_);
    driverRow->addStretch();
    driverStatus_ = new DesktopSettingsStatus;
    driverStatus_->setObjectName(QStringLiteral("setup-driver-status"));
    driverRow->addWidget(driverStatus_);
    installButton_ = new DesktopActionButton;
    installButton_->setObjectName(QStringLiteral("setup-install-driver"));
    driverRow->addWidget(installButton_);
    // As high with its button as without it: the rows below stay put when the button goes.
    driverRow->addStrut(DesktopActionButton::kMinimumHeight);
    driverSection->addLayout(driverRow);
    driverError_ = messageLine();
    driverError_->setObjectName(QStringLiteral("setup-driver-error"));
    driverError_->setContentsMargins(0, 0, 0, 0);  // the section's spacing stands for the 12
    driverSection->addWidget(driverError_);
    column->addLayout(driverSection);
    column->addWidget(rule());

    // Permission row.
    auto* permissionRow = new QHBoxLayout;
    permissionRow->setContentsMargins(0, 22, 0, 22);
    permissionRow->setSpacing(16);
    permissionTitle_ = plainLabel(15, QFont::DemiBold, DesktopTheme::primaryText());
    permissionRow->addWidget(permissionTitle_);
    permissionRow->addStretch();
    permissionStatus_ = new DesktopSettingsStatus;
    permissionStatus_->setObjectName(QStringLiteral("setup-permission-status"));
    permissionRow->addWidget(permissionStatus_);
    permissionButton_ = new DesktopActionButton;
    permissionButton_->setObjectName(QStringLiteral("setup-microphone-permission"));
    permissionRow->addWidget(permissionButton_);
    permissionRow->addStrut(DesktopActionButton::kMinimumHeight);
    column->addLayout(permissionRow);
    column->addWidget(rule());

    hint_ = wrappingLabel(14, DesktopTheme::secondaryText());
    hint_->setContentsMargins(0, 24, 0, 0);
    column->addWidget(hint_);
    connectMessage_ = messageLine();
    connectMessage_->setObjectName(QStringLiteral("setup-connect-message"));
    column->addWidget(connectMessage_);
    errorLine_ = messageLine();
    errorLine_->setObjectName(QStringLiteral("setup-error"));
    column->addWidget(errorLine_);
    column->addStretch();
    scroll->setWidget(content);
    root->addWidget(scroll, 1);

    // Footer.
    root->addSpacing(24);
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    doneButton_ = new DesktopActionButton;
    doneButton_->setObjectName(QStringLiteral("setup-done"));
    doneButton_->setProminent(true);
    footer->addWidget(doneButton_);
    root->addLayout(footer);

    connect(installButton_, &QPushButton::clicked, this, [this] { setup_.installDriver(); });
    connect(permissionButton_, &QPushButton::clicked, this, [this] { setup_.requestPermission(); });
    connect(doneButton_, &QPushButton::clicked, this, [this] { setup_.finishSetup(); });

    for (auto signal : {&SetupModel::permissionChanged, &SetupModel::requestingPermissionChanged,
                        &SetupModel::driverErrorChanged, &SetupModel::finishingChanged,
                        &SetupModel::errorChanged}) {
        connect(&setup_, signal, this, &OnboardingView::render);
    }
    AudioAppModel& audio = setup_.audio();
    for (auto signal :
         {&AudioAppModel::virtualAvailableChanged, &AudioAppModel::microphonesChanged,
          &AudioAppModel::selectedMicrophoneUIDChanged, &AudioAppModel::errorChanged}) {
        connect(&audio, signal, this, &OnboardingView::render);
    }
    connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this, &OnboardingView::render);
    render();
}

void OnboardingView::render() {
    const AudioAppModel& audio = setup_.audio();
    const bool authorized = setup_.permission() == MicrophoneAuthorization::Authorized;
    const bool listed = SetupModel::selectedMicrophoneListed(audio);

    // The driver row follows what the audio system reports, not the files on disk.
    driverTitle_->setText(translated(QStringLiteral("Virtual microphone")));
    driverStatus_->setTitle(audio.virtualAvailable() ? QStringLiteral("Installed")
                                                     : QStringLiteral("Not installed"));
    installButton_->setText(translated(QStringLiteral("Install")));
    setShown(installButton_, !audio.virtualAvailable());
    const std::optional<QString> driverError = setup_.driverError();
    driverError_->setText(driverError ? translated(*driverError) : QString());
    setShown(driverError_, driverError.has_value());

    permissionTitle_->setText(translated(QStringLiteral("Microphone access")));
    permissionStatus_->setTitle(authorized ? QStringLiteral("Allowed")
                                           : QStringLiteral("Required"));
    const QString permissionLabel = setup_.requestingPermission()
                                        ? QStringLiteral("Waiting for permission…")
                                    : setup_.permission() == MicrophoneAuthorization::NotDetermined
                                        ? QStringLiteral("Allow")
                                        : QStringLiteral("Open Settings");
    permissionButton_->setText(translated(permissionLabel));
    permissionButton_->setEnabled(!setup_.requestingPermission());
    setShown(permissionButton_, !authorized);

    hint_->setText(translated(QStringLiteral("In your calling app, select Quorvane Microphone.")));
    connectMessage_->setText(translated(QStringLiteral("Connect a microphone to finish setup.")));
    setShown(connectMessage_, authorized && !listed);

    // A driver error is already shown under the driver row.
    const std::optional<QString> error = setup_.error() ? setup_.error() : audio.error();
    errorLine_->setText(error ? translated(*error) : QString());
    setShown(errorLine_, error.has_value() && error != driverError);

    doneButton_->setText(
        translated(setup_.finishing() ? QStringLiteral("Getting ready…") : QStringLiteral("Done")));
    doneButton_->setEnabled(!setup_.finishing() && setup_.readyToFinish());
}

void OnboardingView::activateDefault() {
    if (doneButton_->isEnabled() && doneButton_->isVisible()) {
        doneButton_->click();
    }
}

// ---- SetupWindowController ----

SetupWindowController::SetupWindowController(SetupModel& setup, QObject* parent) : QObject(parent) {
    auto* window = new SetupWindow;
    window_ = window;
    window->setObjectName(QStringLiteral("setup-window"));
    // The title keeps the language of the moment the window was made.
    window->setWindowTitle(translated(QStringLiteral("Set up Quorvane")));
    // A fixed-size window with a title and a close button only. As a dialog-type window it gets
    // no minimise or maximise from window managers that ignore the flags of a normal window.
    window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::CustomizeWindowHint);
    // Closing it hides it; whether the application goes on is the application's decision.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    DesktopTheme::fillBackground(window, false);

    view_ = new OnboardingView(setup, window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    window->setFixedSize(OnboardingView::kWidth, OnboardingView::kHeight);
    AppLanguage::shared().applyTo(window);

    window->defaultAction = [view = view_] { view->activateDefault(); };
    // Ctrl+Q quits from this window as from the desktop window and the tray, also before setup
    // is finished; Escape closes it as its close button does.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, [this] {
        if (onQuit) {
            onQuit();
        }
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, window, &QWidget::close);
    window->closed = [this] {
        if (onClose) {
            onClose();
        }
    };

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

SetupWindowController::~SetupWindowController() {
    delete window_.data();
}

void SetupWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}
