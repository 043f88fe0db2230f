/*
 * Drives the shell from the launch onward. launch() connects the tray icon and the audio model's
 * signals, then either opens the setup window or starts updates and audio and schedules the
 * desktop window. Setup completion is read from the settings key at every check, so
 * toggleControls, reopen, showDesktopWindow and applicationBecameActive fall back to the setup
 * window while the key is unset. The setup and desktop windows are built on first need by the
 * factories in Parts and kept for reuse, and every callback handed out captures a QPointer so it
 * does nothing once the controller is gone. Visibility changes of the popover and the desktop
 * window flow into syncVisibility, which pushes them to the model and, with "--diagnostics",
 * writes a state file.
 */
#include "MenuBarController.h"

#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "DiagnosticsFiles.h"
#include "QuickControlsPanel.h"
#include "ReleaseUpdates.h"
#include "SetupModel.h"
#include "SingleInstance.h"

namespace quorvane::shell {

namespace {

// One JSON object with sorted keys, written through the private, link-safe writer the audio
// diagnostics use; failures leave no trace.
void writeDiagnostics(const QString& directory, const char* name, const nlohmann::json& object) {
    writeDiagnosticsFile(directory, QString::fromUtf8(name), object.dump());
}

}  // namespace

MenuBarController::MenuBarController(Parts parts, LaunchOptions options, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), options_(options) {
    // Only an unset cursor function gets the QCursor default, so a caller can supply its own
    // position source.
    if (!parts_.cursorPosition) {
        parts_.cursorPosition = [] { return QCursor::pos(); };
    }
    if (parts_.diagnosticsDirectory.isEmpty()) {
        parts_.diagnosticsDirectory = defaultDiagnosticsDirectory();
    }
    // Without a model no popover is made, and popoverShown, showPopover and closePopover then do
    // nothing.
    if (parts_.model != nullptr) {
        // The guard makes a popover callback that fires after the controller is gone do nothing.
        QPointer<MenuBarController> self(this);
        popover_ = new QuickControlsPopover(
            *parts_.model,
            [self] {
                if (self) {
                    self->showDesktopWindow();
                }
            },
            [self] {
                if (self && self->parts_.quit) {
                    self->parts_.quit();
                }
            });
        // Both signals lead to the same sync, which reads popoverShown afresh instead of relying
        // on which signal fired.
        connect(popover_, &QuickControlsPopover::shown, this, &MenuBarController::syncVisibility);
        connect(popover_, &QuickControlsPopover::hidden, this, &MenuBarController::syncVisibility);
    }
}

MenuBarController::~MenuBarController() {
    // The popover is created without a Qt parent, so the controller deletes it itself.
    delete popover_;
}

bool MenuBarController::setupCompleted() const {
    // Missing settings count as setup not completed, which sends every routing method to the setup
    // window.
    return parts_.settings != nullptr &&
           parts_.settings->value(SetupModel::kOnboardingCompletedKey, false).toBool();
}

bool MenuBarController::popoverShown() const {
    return popover_ != nullptr && popover_->isVisible();
}

void MenuBarController::launch() {
    if (parts_.model == nullptr || parts_.setup == nullptr) {
        return;
    }
    // Finishing setup runs setupFinished, which starts the same updates, audio and desktop window
    // that the completed-setup path below starts.
    parts_.setup->onFinish = [self = QPointer(this)] {
        if (self) {
            self->setupFinished();
        }
    };

    // The tray icon, before the setup gate: while setup is incomplete it opens the setup window.
    const bool trayAvailable = parts_.statusItem != nullptr && parts_.statusItem->available();
    if (parts_.statusItem != nullptr) {
        connect(parts_.statusItem, &StatusItem::activated, this,
                &MenuBarController::toggleControls);
        parts_.statusItem->show();
        // Running state, enabled state, status text and language each recompute the icon's
        // appearance; updateStatusIcon passes it on only when it differs.
        for (auto changed :
             {&AudioAppModel::microphoneRunningChanged, &AudioAppModel::microphoneEnabledChanged,
              &AudioAppModel::statusTextChanged}) {
            connect(parts_.model, changed, this, &MenuBarController::updateStatusIcon);
        }
        connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this,
                &MenuBarController::updateStatusIcon);
        updateStatusIcon();
    }

    // "--setup" forces the setup window even after completion; returning here leaves updates,
    // audio and the desktop window to setupFinished.
    if (!setupCompleted() || options_.setup) {
        showSetupWindow();
        return;
    }

    parts_.setup->applyDefaultLaunchAtLogin();
    if (parts_.updates != nullptr) {
        parts_.updates->start();
    }
    parts_.model->setDesiredRunning(true);
    parts_.model->refresh();

    // A login launch stays in the tray (its icon arrives with the status area). Otherwise the
    // desktop window opens, unless "--background" asks for none and a tray icon is the way in.
    showDesktopAtLaunch_ = !options_.loginLaunch && (!options_.background || !trayAvailable);
    writeStartupState();
    if (showDesktopAtLaunch_) {
        // Deferred one event-loop turn, so launch() returns and the diagnostics file is written
        // before the window opens.
        QTimer::singleShot(0, this, &MenuBarController::showDesktopWindow);
    }
}

void MenuBarController::updateStatusIcon() {
    if (parts_.model == nullptr || parts_.statusItem == nullptr) {
        return;
    }
    const StatusIconAppearance next =
        StatusIconAppearance::of(*parts_.model, AppLanguage::shared().code());
    // appearance_ starts empty, so the first call always sets an appearance; later calls skip
    // identical ones.
    if (appearance_ != next) {
        appearance_ = next;
        parts_.statusItem->setAppearance(next);
    }
}

void MenuBarController::showDesktopWindow() {
    if (parts_.model == nullptr || parts_.setup == nullptr) {
        return;
    }
    // Until the completion key is set, a request for the desktop window opens setup instead.
    if (!setupCompleted()) {
        showSetupWindow();
        return;
    }
    // Built once and reused; with no factory, or a factory returning null, nothing is shown but
    // the popover still closes.
    if (!desktopWindow_ && parts_.makeDesktopWindow) {
        desktopWindow_ = parts_.makeDesktopWindow([self = QPointer(this)] {
            if (self) {
                self->showSetupWindow();
            }
        });
        if (desktopWindow_) {
            desktopWindow_->onVisibilityChange = [self = QPointer(this)] {
                if (self) {
                    self->desktopVisibilityChanged();
                }
            };
        }
    }
    if (desktopWindow_) {
        desktopWindow_->show();
    }
    closePopover();
}

void MenuBarController::showSetupWindow() {
    if (parts_.setup == nullptr) {
        return;
    }
    closePopover();
    if (!setupWindow_ && parts_.makeSetupWindow) {
        setupWindow_ = parts_.makeSetupWindow();
        if (setupWindow_) {
            setupWindow_->onClose = [self = QPointer(this)] {
                if (self) {
                    self->setupWindowClosed();
                }
            };
        }
    }
    // The setup model is refreshed on each showing, even when the window already exists.
    parts_.setup->refresh();
    setupVisible_ = true;
    if (setupWindow_) {
        setupWindow_->show();
    }
}

void MenuBarController::setupFinished() {
    if (setupWindow_) {
        setupWindow_->close();
    }
    // The completion key was just written: make it survive a logout or a kill right away.
    if (parts_.settings != nullptr) {
        parts_.settings->sync();
    }
    if (parts_.updates != nullptr) {
        parts_.updates->start();
    }
    if (parts_.model != nullptr) {
        // The same pair of calls launch() makes after the setup gate, so audio starts whichever
        // path completed setup.
        parts_.model->setDesiredRunning(true);
        parts_.model->refresh();
    }
    showDesktopWindow();
}

void MenuBarController::setupWindowClosed() {
    setupVisible_ = false;
}

void MenuBarController::desktopVisibilityChanged() {
    syncVisibility();
}

void MenuBarController::toggleControls() {
    // An open popover is closed before any setup check, so a second tray click just dismisses it.
    if (popoverShown()) {
        closePopover();
        return;
    }
    if (parts_.setup != nullptr && !setupCompleted()) {
        showSetupWindow();
        return;
    }
    showPopover();
}

void MenuBarController::showPopover() {
    if (popover_ == nullptr || popoverShown() || parts_.setup == nullptr || !setupCompleted()) {
        return;
    }
    // With no status item the anchor is empty and the popover places itself at the pointer.
    const QRect anchor = parts_.statusItem != nullptr ? parts_.statusItem->geometry() : QRect();
    popover_->popUp(anchor, parts_.cursorPosition());
}

void MenuBarController::closePopover() {
    if (popoverShown()) {
        popover_->close();
    }
}

void MenuBarController::handleMessage(const QString& message) {
    // Any other text, including an unknown message, is treated as a reopen.
    if (message == QLatin1String(SingleInstance::kSetupMessage)) {
        showSetupWindow();
    } else {
        reopen();
    }
}

void MenuBarController::reopen() {
    // A setup window already on screen wins: it is shown again instead of the desktop window, even
    // after setup is complete.
    const bool setupShown = setupWindow_ && setupWindow_->isVisible();
    if ((parts_.setup == nullptr || setupCompleted()) && !setupShown) {
        showDesktopWindow();
    } else {
        showSetupWindow();
    }
}

void MenuBarController::applicationBecameActive() {
    if (parts_.model == nullptr) {
        return;
    }
    // An open setup window is left as it is, and after setup activation does nothing; only an
    // incomplete setup brings the setup window up.
    if (setupWindow_ && setupWindow_->isVisible()) {
        return;
    }
    if (parts_.setup != nullptr && !setupCompleted()) {
        showSetupWindow();
    }
}

void MenuBarController::hideInterface() {
    closePopover();
    if (desktopWindow_ && desktopWindow_->isPresented()) {
        desktopWindow_->close();
    }
    if (setupWindow_ && setupWindow_->isVisible()) {
        setupWindow_->close();
    }
}

void MenuBarController::syncVisibility() {
    if (parts_.model == nullptr) {
        return;
    }
    // Each surface is read from its widget; the combined flag is then derived from the model's
    // getters after both setters ran.
    const bool quick = popoverShown();
    const bool desktop = desktopWindow_ && desktopWindow_->controlsVisible();
    parts_.model->setQuickControlsVisible(quick);
    parts_.model->setDesktopControlsVisible(desktop);
    parts_.model->setControlsVisible(parts_.model->quickControlsVisible() ||
                                     parts_.model->desktopControlsVisible());
    writePanelState();
}

void MenuBarController::writePanelState() {
    if (!options_.diagnostics) {
        return;
    }
    // Written only with "--diagnostics"; each sync overwrites the same file with the current
    // state.
    nlohmann::json state = {
        {"visible", popoverShown()},
        {"desktop_visible", desktopWindow_ && desktopWindow_->controlsVisible()},
        {"controls_visible", parts_.model != nullptr && parts_.model->controlsVisible()},
        {"application_active", QGuiApplication::applicationState() == Qt::ApplicationActive},
        {"checked_at", static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0},
    };
    writeDiagnostics(parts_.diagnosticsDirectory, kPanelStateFileName, state);
}

void MenuBarController::writeStartupState() {
    if (!options_.diagnostics || parts_.setup == nullptr) {
        return;
    }
    // The login item status goes out as its enum's integer value, and an absent login error as an
    // empty string.
    nlohmann::json state = {
        {"automatic_audio", true},
        {"launch_at_login_status", static_cast<int>(parts_.setup->system().loginItemStatus())},
        {"login_launch", options_.loginLaunch},
        {"login_error", parts_.setup->loginError().value_or(QString()).toStdString()},
        {"show_controls_at_launch", showDesktopAtLaunch_},
    };
    writeDiagnostics(parts_.diagnosticsDirectory, kStartupFileName, state);
}

}  // namespace quorvane::shell
