/*
 * Builds the settings page as a column of sections separated by rules: launch at login, microphone
 * permission, the virtual microphone driver, a compatibility section and software updates. Each
 * builder creates its widgets and stores the ones that render changes, and render then sets their
 * texts, check states, enabled states and visibility from SetupModel, AudioAppModel and
 * ReleaseUpdates. render runs once at construction, on every watched model signal, on a language
 * change and after a switch is clicked. Buttons call model actions, except uninstall, which first
 * opens a confirmation dialog whose acceptance calls uninstallDriver. Static helpers choose the
 * English strings that render passes to the widgets.
 */
#include "DesktopSettingsPanel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "DesktopCompatibilitySection.h"
#include "DesktopConfirmation.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"
#include "MicrophoneAuthorization.h"
#include "ReleaseUpdates.h"
#include "SetupModel.h"

using quorvane::updates::ReleaseUpdates;

namespace {

// On PipeWire the removal is immediate: the loopback our install started goes with it. One the
// daemon loaded from the configuration itself stays until the daemon restarts, which on this
// desktop means a new session; the note says which of the two happened.
const char* const kRemovedNote = "Quorvane Microphone has been removed.";
// render shows this note instead of kRemovedNote when the virtual microphone is still available
// after its removal.
const char* const kStillLoadedNote =
    "PipeWire keeps the microphone until it restarts. Log out and back in to finish removing it.";
const char* const kUninstallTitle = "Uninstall Quorvane Microphone?";
const char* const kUninstallMessage =
    "The virtual microphone’s settings will move to the Trash and the microphone will be "
    "removed. You can reinstall it here later.";

// A 15-pixel medium-weight row title.
DesktopText* label(AppLanguage* language, const char* english) {
    auto* text = new DesktopText(language, 15, QFont::Medium, DesktopTheme::primaryText());
    text->setEnglish(QString::fromUtf8(english));
    return text;
}

DesktopText* note(AppLanguage* language, const QColor& color) {
    return new DesktopText(language, 13, QFont::Normal, color);
}

// Only vertical padding is set here; the horizontal margins come from the page's column.
QVBoxLayout* section(QWidget* box, int spacing, int padding) {
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, padding, 0, padding);
    column->setSpacing(spacing);
    return column;
}

}  // namespace

DesktopSettingsPanel::DesktopSettingsPanel(SetupModel& setup, ReleaseUpdates& updates,
                                           AppLanguage* language, const DesktopServices& services,
                                           QWidget* parent)
    : QWidget(parent), setup_(setup), updates_(updates), language_(language), services_(services) {
    setObjectName(QStringLiteral("settings-page"));
    auto* column = new QVBoxLayout(this);
    // The page margins: 36 pixels at the sides, 32 at the top and bottom.
    column->setContentsMargins(36, 32, 36, 32);
    column->setSpacing(0);

    auto* title = new DesktopText(language_, 30, QFont::DemiBold, DesktopTheme::primaryText());
    title->setEnglish(QStringLiteral("Settings"));
    column->addWidget(desktopPadded(title, 0, 0, 0, 28));
    column->addWidget(new DesktopRule);
    column->addWidget(buildLaunchSection());
    column->addWidget(new DesktopRule);
    column->addWidget(buildPermissionRow());
    column->addWidget(buildDriverSection());
    column->addWidget(new DesktopRule);

    // Both makeCompatibility and the clock are used without checks, so the services must carry
    // both; DesktopPanel supplies the clock when none was given.
    compatibility_ =
        new DesktopCompatibilitySection(services_.makeCompatibility(), *services_.clock, language_);
    column->addWidget(desktopPadded(compatibility_, 0, 21, 0, 21));
    column->addWidget(new DesktopRule);
    column->addWidget(buildUpdateSection());
    column->addStretch(1);

    // Each of these SetupModel signals triggers a full render rather than a targeted update.
    for (auto signal :
         {&SetupModel::permissionChanged, &SetupModel::requestingPermissionChanged,
          &SetupModel::launchAtLoginChanged, &SetupModel::loginErrorChanged,
          &SetupModel::driverInstalledChanged, &SetupModel::removingDriverChanged,
          &SetupModel::driverRestartRequiredChanged, &SetupModel::driverErrorChanged}) {
        connect(&setup_, signal, this, &DesktopSettingsPanel::render);
    }
    connect(&setup_.audio(), &AudioAppModel::virtualAvailableChanged, this,
            &DesktopSettingsPanel::render);
    for (auto signal : {&ReleaseUpdates::startupFailedChanged, &ReleaseUpdates::canCheckChanged,
                        &ReleaseUpdates::automaticallyUpdatesChanged}) {
        connect(&updates_, signal, this, &DesktopSettingsPanel::render);
    }
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopSettingsPanel::render);
    }
    // The first render fills every text and state before the page is shown.
    render();
}

DesktopSettingsPanel::~DesktopSettingsPanel() {
    // Leaving the page discards an open confirmation.
    delete confirmation_;
}

QWidget* DesktopSettingsPanel::buildLaunchSection() {
    auto* box = new QWidget;
    auto* column = section(box, 12, 21);
    auto* row = new QHBoxLayout;
    row->addWidget(label(language_, "Launch at Login"));
    row->addSpacerItem(new QSpacerItem(24, 0, QSizePolicy::Expanding));
    launchSwitch_ = new DesktopSwitch;
    launchSwitch_->setObjectName(QStringLiteral("launch-at-login"));
    // clicked carries the switch's new state; the render that follows sets the switch from what
    // the model then reports, so a setting the model did not take is shown as it is.
    connect(launchSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        setup_.setLaunchAtLogin(on);
        render();
    });
    row->addWidget(launchSwitch_);
    column->addLayout(row);
    // Login items never wait for an approval on this desktop, so there is no approval row.
    loginError_ = note(language_, DesktopStyle::standardOrange());
    loginError_->setObjectName(QStringLiteral("launch-at-login-error"));
    column->addWidget(loginError_);
    return box;
}

QWidget* DesktopSettingsPanel::buildPermissionRow() {
    // The row holds its own trailing rule, so hiding the row also hides that rule.
    permissionRow_ = new QWidget;
    auto* column = new QVBoxLayout(permissionRow_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 21, 0, 21);
    row->setSpacing(20);
    row->addWidget(label(language_, "Microphone access needed"));
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding));
    permissionButton_ = new DesktopActionButton;
    permissionButton_->setObjectName(QStringLiteral("microphone-permission-action"));
    connect(permissionButton_, &QAbstractButton::clicked, this,
            [this] { setup_.requestPermission(); });
    row->addWidget(permissionButton_);
    column->addLayout(row);
    column->addWidget(new DesktopRule);
    return permissionRow_;
}

QWidget* DesktopSettingsPanel::buildDriverSection() {
    auto* box = new QWidget;
    auto* column = section(box, 16, 22);

    auto* head = new QHBoxLayout;
    head->addWidget(label(language_, "Quorvane Microphone"));
    head->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Expanding));
    driverStatus_ = new DesktopSettingsStatus;
    driverStatus_->setObjectName(QStringLiteral("driver-status"));
    head->addWidget(driverStatus_);
    column->addLayout(head);

    driverButtons_ = new QWidget;
    auto* buttons = new QHBoxLayout(driverButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    installButton_ = new DesktopActionButton;
    installButton_->setObjectName(QStringLiteral("reinstall-driver"));
    // The same installDriver call serves both Install and Reinstall; render changes only the
    // label.
    connect(installButton_, &QAbstractButton::clicked, this, [this] { setup_.installDriver(); });
    buttons->addWidget(installButton_);
    uninstallButton_ = new DesktopActionButton;
    uninstallButton_->setObjectName(QStringLiteral("uninstall-driver"));
    uninstallButton_->setDestructive(true);
    connect(uninstallButton_, &QAbstractButton::clicked, this,
            &DesktopSettingsPanel::askToUninstall);
    buttons->addWidget(uninstallButton_);
    buttons->addStretch(1);
    column->addWidget(driverButtons_);

    restartNote_ = note(language_, DesktopTheme::secondaryText());
    restartNote_->setObjectName(QStringLiteral("driver-restart-note"));
    column->addWidget(restartNote_);

    driverErrorRow_ = new QWidget;
    auto* errorRow = new QHBoxLayout(driverErrorRow_);
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->setSpacing(16);
    driverError_ = note(language_, DesktopStyle::standardOrange());
    driverError_->setObjectName(QStringLiteral("driver-error"));
    // The error text takes the spare width and the button is aligned to the top, so a wrapped
    // error grows downward beside it.
    errorRow->addWidget(driverError_, 1, Qt::AlignTop);
    errorRow->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Minimum));
    auto* show = new DesktopActionButton;
    show->setObjectName(QStringLiteral("show-driver"));
    desktopSetEnglish(show, language_, QStringLiteral("Show driver folder"));
    connect(show, &QAbstractButton::clicked, this, &DesktopSettingsPanel::showDriverFolder);
    errorRow->addWidget(show, 0, Qt::AlignTop);
    column->addWidget(driverErrorRow_);
    return box;
}

QWidget* DesktopSettingsPanel::buildUpdateSection() {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("software-update"));
    auto* column = section(box, 18, 22);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    texts->addWidget(label(language_, "Software Update"));
    version_ = note(language_, DesktopTheme::secondaryText());
    version_->setObjectName(QStringLiteral("update-version"));
    // The version line is set once at build time, and render does not change it.
    version_->setVerbatim(versionLine(updates_));
    texts->addWidget(version_);
    column->addLayout(texts);

    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    checkButton_ = new DesktopActionButton;
    checkButton_->setObjectName(QStringLiteral("check-for-updates"));
    desktopSetEnglish(checkButton_, language_, QStringLiteral("Check for updates"));
    connect(checkButton_, &QAbstractButton::clicked, this, [this] { updates_.checkNow(); });
    row->addWidget(checkButton_);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding));
    // The Automatic Updates row exists only with an automatic driver; otherwise automaticSwitch_
    // stays null and render skips it.
    if (updates_.hasAutomaticDriver()) {
        auto* automatic = new QHBoxLayout;
        automatic->setSpacing(12);
        auto* caption = new DesktopText(language_, 14, QFont::Normal, DesktopTheme::primaryText());
        caption->setEnglish(QStringLiteral("Automatic Updates"));
        automatic->addWidget(caption);
        automaticSwitch_ = new DesktopSwitch;
        automaticSwitch_->setObjectName(QStringLiteral("automatic-updates"));
        connect(automaticSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
            // The model writes the driver's setting and shows what the driver then holds.
            updates_.setAutomaticallyUpdates(on);
            render();
        });
        automatic->addWidget(automaticSwitch_);
        row->addLayout(automatic);
    }
    column->addLayout(row);

    updateNotice_ = note(language_, DesktopStyle::standardOrange());
    updateNotice_->setObjectName(QStringLiteral("update-notice"));
    column->addWidget(updateNotice_);
    return box;
}

// A pending request takes precedence: while permission is being requested the text is "Waiting for
// permission…" even if the permission is still undetermined.
QString DesktopSettingsPanel::permissionButtonText(const SetupModel& setup) {
    if (setup.requestingPermission()) {
        return QStringLiteral("Waiting for permission…");
    }
    if (setup.permission() == MicrophoneAuthorization::NotDetermined) {
        return QStringLiteral("Allow Microphone");
    }
    return QStringLiteral("Open Microphone Settings");
}

// Removal takes precedence over the installed state.
QString DesktopSettingsPanel::driverStatusText(const SetupModel& setup) {
    if (setup.removingDriver()) {
        return QStringLiteral("Removing…");
    }
    return setup.driverInstalled() ? QStringLiteral("Installed") : QStringLiteral("Not installed");
}

QString DesktopSettingsPanel::versionLine(const ReleaseUpdates& updates) {
    const QString version = updates.currentVersion();
    // An empty current version falls back to "1.0", giving "Quorvane 1.0".
    return QStringLiteral("Quorvane ") + (version.isEmpty() ? QStringLiteral("1.0") : version);
}

// A failed startup is reported before missing configuration, and nullopt means render hides the
// notice.
std::optional<QString> DesktopSettingsPanel::updateNotice(const ReleaseUpdates& updates) {
    if (updates.startupFailed()) {
        return QStringLiteral("Update check unavailable");
    }
    if (!updates.hasAutomaticDriver() && !updates.hasRepository()) {
        return QStringLiteral("Updates aren’t configured");
    }
    return std::nullopt;
}

void DesktopSettingsPanel::askToUninstall() {
    // A second click while the dialog is open does nothing.
    if (confirmation_) {
        return;
    }
    auto* dialog = new DesktopConfirmation(this);
    dialog->setObjectName(QStringLiteral("uninstall-confirmation"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window modality blocks input to this window only while the dialog is open.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->actionButton()->setObjectName(QStringLiteral("confirm-uninstall"));
    dialog->cancelButton()->setObjectName(QStringLiteral("cancel-uninstall"));
    // Only acceptance uninstalls; cancelling does nothing.
    connect(dialog, &QDialog::accepted, this, [this] { setup_.uninstallDriver(); });
    confirmation_ = dialog;
    // The dialog's texts are set only in render, so render must run before the dialog opens.
    render();
    dialog->open();
}

void DesktopSettingsPanel::showDriverFolder() {
    // The folder that holds the driver (its configuration drop-in), opened in the file manager.
    const QString folder = QFileInfo(setup_.driverPath()).absolutePath();
    if (services_.openUrl && !folder.isEmpty()) {
        services_.openUrl(QUrl::fromLocalFile(folder));
    }
}

void DesktopSettingsPanel::render() {
    // Without a language the accessible names and dialog texts are looked up for "en".
    const QString code = language_ ? language_->code() : QStringLiteral("en");

    launchSwitch_->setChecked(setup_.launchAtLogin());
    launchSwitch_->setAccessibleName(L10n::translate(QStringLiteral("Launch at Login"), code));
    // With no error the text becomes empty and the next line hides it.
    loginError_->setEnglish(setup_.loginError().value_or(QString()));
    loginError_->setVisible(setup_.loginError().has_value());

    // The whole permission row, rule included, disappears once access is authorized.
    permissionRow_->setVisible(setup_.permission() != MicrophoneAuthorization::Authorized);
    desktopSetEnglish(permissionButton_, language_, permissionButtonText(setup_));
    permissionButton_->setEnabled(!setup_.requestingPermission());

    driverStatus_->setTitle(driverStatusText(setup_));
    // Both driver buttons are disabled while a removal is in progress.
    driverButtons_->setEnabled(!setup_.removingDriver());
    desktopSetEnglish(installButton_, language_,
                      setup_.driverInstalled() ? QStringLiteral("Reinstall Driver")
                                               : QStringLiteral("Install Driver"));
    desktopSetEnglish(
        uninstallButton_, language_,
        setup_.removingDriver() ? QStringLiteral("Removing…") : QStringLiteral("Uninstall Driver"));
    // Uninstall also requires the driver to be installed.
    uninstallButton_->setEnabled(setup_.driverInstalled() && !setup_.removingDriver());
    // A virtual microphone still available after removal selects the orange restart note instead
    // of the plain removed note.
    const bool stillLoaded = setup_.audio().virtualAvailable();
    restartNote_->setEnglish(QString::fromUtf8(stillLoaded ? kStillLoadedNote : kRemovedNote));
    restartNote_->setColor(stillLoaded ? DesktopStyle::standardOrange()
                                       : DesktopTheme::secondaryText());
    // The note appears only while the model reports that a restart is required.
    restartNote_->setVisible(setup_.driverRestartRequired());
    driverError_->setEnglish(setup_.driverError().value_or(QString()));
    driverErrorRow_->setVisible(setup_.driverError().has_value());

    checkButton_->setEnabled(updates_.canCheck());
    if (automaticSwitch_) {
        automaticSwitch_->setChecked(updates_.automaticallyUpdates());
        automaticSwitch_->setAccessibleName(
            L10n::translate(QStringLiteral("Automatic Updates"), code));
    }
    // The parent of version_ is the update section's box, because the layouts reparent their
    // widgets to it.
    if (QWidget* updatesBox = version_->parentWidget()) {
        updatesBox->setAccessibleName(L10n::translate(QStringLiteral("Software Update"), code));
    }
    const std::optional<QString> notice = updateNotice(updates_);
    updateNotice_->setEnglish(notice.value_or(QString()));
    updateNotice_->setVisible(notice.has_value());

    if (confirmation_) {
        confirmation_->setText(L10n::translate(QString::fromUtf8(kUninstallTitle), code));
        confirmation_->setInformativeText(
            L10n::translate(QString::fromUtf8(kUninstallMessage), code));
        confirmation_->actionButton()->setText(
            L10n::translate(QStringLiteral("Uninstall Driver"), code));
        confirmation_->cancelButton()->setText(L10n::translate(QStringLiteral("Cancel"), code));
        // The dialog follows the panel's layout direction and is resized, because translated texts
        // change its size.
        confirmation_->setLayoutDirection(layoutDirection());
        confirmation_->adjustSize();
    }
}
