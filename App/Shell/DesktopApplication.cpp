/*
 * Starts the desktop application. It checks for a display, sets up Qt, and lets only one copy run,
 * so a second launch forwards a setup or reopen message and exits. It then builds the worker,
 * models, update checker, tray and MenuBarController, and sends every quit path through one
 * ApplicationQuit. SIGTERM, SIGINT and SIGHUP reach it through a socket pair watched on the main
 * thread. The settings are written again after the event loop returns.
 */
#include "DesktopApplication.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "AppLanguage.h"
#include "ApplicationQuit.h"
#include "AudioAppModel.h"
#include "AudioWorker.h"
#include "BrandMark.h"
#include "FeedUpdateDriver.h"
#include "L10n.h"
#include "LaunchOptions.h"
#include "MenuBarController.h"
#include "MotionPreference.h"
#include "ReleaseUpdates.h"
#include "SetupModel.h"
#include "SetupSystem.h"
#include "ShellAppearance.h"
#include "ShellWindows.h"
#include "SingleInstance.h"
#include "StatusItem.h"
#include "UpdateConfiguration.h"

namespace quorvane::shell {

namespace {

// Both ends stay -1 until quitOnSignals creates the pair. The array is global because the signal
// handler can reach only global state.
int signalPipe[2] = {-1, -1};

// Only a one-byte write is done here, as write is async-signal-safe. A failed write is ignored.
void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP call `quit` on the main thread.
void quitOnSignals(QObject* context, std::function<void()> quit) {
    // If the pair cannot be made, no handler is installed and the three signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
        char byte = 0;
        // Each signal writes one byte, so each wakes this slot once. Repeated signals call quit
        // again, and ApplicationQuit ignores every call after the first.
        [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
        quit();
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

// A set QT_QPA_PLATFORM also counts, so a non-windowing platform can be chosen without DISPLAY.
bool displayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QString translated(const char* english) {
    return L10n::translate(QString::fromUtf8(english), AppLanguage::shared().code());
}

// The outcome of a "Check for updates" the user started on the update feed.
void presentUserCheck(const updates::UserCheckResult& result) {
    // The box is shown without a modal loop and deletes itself when closed, so nothing else owns
    // it.
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Quorvane"));
    box->setTextFormat(Qt::PlainText);
    box->setIconPixmap(BrandMark::logo().pixmap(QSize(48, 48), box->devicePixelRatioF()));
    switch (result.state) {
        case updates::ReleaseCheckState::available: {
            box->setText(translated("A new version of Quorvane is available.") + u' ' +
                         result.version);
            QPushButton* open = box->addButton(translated("Open page"), QMessageBox::AcceptRole);
            box->addButton(translated("Close"), QMessageBox::RejectRole);
            // The page is copied into the lambda because the result is only a reference that may
            // be gone by the time of the click.
            QObject::connect(open, &QPushButton::clicked,
                             [page = result.page] { QDesktopServices::openUrl(page); });
            break;
        }
        case updates::ReleaseCheckState::upToDate:
            box->setText(translated("Quorvane is up to date."));
            box->addButton(translated("OK"), QMessageBox::AcceptRole);
            break;
        // Every state other than available and up to date is reported as a failed check.
        default:
            box->setText(translated("Couldn’t check for updates. Try again later."));
            box->addButton(translated("OK"), QMessageBox::AcceptRole);
            break;
    }
    box->show();
}

}  // namespace

int runDesktopApplication(int argc, char** argv) {
    // The display is checked before QApplication is constructed, so the user gets this message
    // rather than a failure inside Qt's platform setup.
    if (!displayAvailable()) {
        std::fprintf(stderr,
                     "quorvane: no display to show the application on (neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set).\n"
                     "Start it inside a desktop session. The offline verification needs no "
                     "display: quorvane --verify-file INPUT.wav OUTPUT_DIRECTORY OPTIONS.json\n");
        return 1;
    }

    // These names are set before QApplication and the default QSettings below, which take their
    // storage location from them.
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("quorvane"));
    QApplication::setDesktopFileName(QStringLiteral("quorvane"));
    QApplication app(argc, argv);
    // Closing the last window leaves the tray icon running; the process ends only through quit or
    // the session's end.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(BrandMark::appIcon().icon());
    applyDarkAppearance(app);
    // Switches and meters leave their animations out while the desktop asks for less motion.
    MotionPreference::install(app);

    const LaunchOptions options = LaunchOptions::parse(QApplication::arguments());

    SingleInstance instance(QString::fromUtf8(kApplicationIdentifier));
    switch (instance.claim()) {
        case SingleInstance::Role::Secondary: {
            const char* message =
                options.setup ? SingleInstance::kSetupMessage : SingleInstance::kReopenMessage;
            if (!instance.forward(QString::fromUtf8(message))) {
                std::fprintf(stderr, "quorvane: another copy is running but did not answer.\n");
            }
            // A second copy always exits with status 0, even when the running copy did not answer.
            return 0;
        }
        case SingleInstance::Role::Failed:
            std::fprintf(stderr,
                         "quorvane: no private runtime folder; other copies are not "
                         "detected.\n");
            break;
        case SingleInstance::Role::Primary:
            break;
    }

    QSettings settings;
    AudioWorker worker(AudioWorker::Settings::forApplication(options.diagnostics));
    LogindSleepWatcher sleepWatcher;
    AudioAppModel::Environment environment;
    environment.worker = &worker;
    environment.settings = &settings;
    environment.sleepWatcher = &sleepWatcher;
    AudioAppModel model(environment, true);
    SetupModel setup(model, DesktopSetupSystem::create(), settings);
    const std::unique_ptr<updates::ReleaseUpdates> releaseUpdates = updates::makeReleaseUpdates(
        updates::updateConfiguration(), &settings, nullptr, presentUserCheck);
    TrayStatusItem tray;

    // Empty until the shell is built below, so the hideInterface hook checks it before use.
    QPointer<MenuBarController> controller;
    SystemAudioClock clock;
    // The quitter is declared after the clock and the worker, so it is destroyed first and cancels
    // its timer while the clock still exists.
    ApplicationQuit quitter(model, worker, settings, clock,
                            {.hideInterface =
                                 [&controller] {
                                     if (controller) {
                                         controller->hideInterface();
                                     }
                                 },
                             .finish = [] { QCoreApplication::quit(); },
                             .abandon =
                                 [] {
                                     // _exit skips stdio's own flushing, so buffered output is
                                     // flushed by hand before the process ends with status 0.
                                     std::fflush(stdout);
                                     std::fflush(stderr);
                                     ::_exit(0);
                                 }});
    const auto quit = [&quitter] { quitter.quit(); };

    MenuBarController::Parts parts;
    parts.model = &model;
    parts.setup = &setup;
    parts.updates = releaseUpdates.get();
    parts.settings = &settings;
    parts.statusItem = &tray;
    // The windows are built only when the controller asks for them. Both windows and the menu
    // share the single quit lambda.
    parts.makeDesktopWindow = [&](std::function<void()> showSetup) {
        return makeDesktopWindowHost(model, setup, *releaseUpdates, settings, std::move(showSetup),
                                     quit);
    };
    parts.makeSetupWindow = [&] { return makeSetupWindowHost(setup, quit); };
    parts.quit = quit;
    MenuBarController shell(std::move(parts), options);
    controller = &shell;

    QObject::connect(&instance, &SingleInstance::messageReceived, &shell,
                     &MenuBarController::handleMessage);
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &shell,
                     [&shell](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             shell.applicationBecameActive();
                         }
                     });
    quitOnSignals(&app, quit);
    // The session's own end (logout) leaves the event loop directly: the audio model stops the
    // engine itself then; the interface and the settings are dealt with here.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        shell.hideInterface();
        settings.sync();
    });

    shell.launch();
    const int status = QApplication::exec();
    // The settings are written once more for any change made after aboutToQuit.
    settings.sync();
    return status;
}

}  // namespace quorvane::shell
