// The setup window on the offscreen platform: its rows follow the setup and audio models, its
// buttons call the setup model, Return presses Done only while Done is enabled, right to left
// for Arabic, and closing only hides it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "AppLanguage.h"
#include "BrandMark.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "SetupWindowController.h"
#include "setup_fakes.h"

namespace {

// Each test gets a setup model over the fakes, and a window controller over that model.
class SetupWindowTest : public SetupFixture {
  protected:
    SetupWindowTest() {
        makeSetup();
        controller = std::make_unique<SetupWindowController>(*setup);
    }
    // The controller goes first, while the model it refers to still exists. The shared language is
    // reset to English because a test switches it to Arabic, and that setting outlives the
    // fixture.
    ~SetupWindowTest() override {
        controller.reset();
        AppLanguage::shared().set(QStringLiteral("en"));
    }

    // A missing widget is recorded as a failure but still returns null, so the helpers below crash
    // on it rather than continue.
    template <typename T>
    T* find(const char* id) const {
        T* widget = controller->window()->findChild<T*>(QString::fromLatin1(id));
        EXPECT_NE(widget, nullptr) << id;
        return widget;
    }
    bool shown(const char* id) const { return !find<QWidget>(id)->isHidden(); }
    QString status(const char* id) const { return find<DesktopSettingsStatus>(id)->title(); }
    QString label(const char* id) const { return find<DesktopActionButton>(id)->text(); }
    bool enabled(const char* id) const { return find<QWidget>(id)->isEnabled(); }
    QString line(const char* id) const { return find<QLabel>(id)->text(); }

    std::unique_ptr<SetupWindowController> controller;
};

TEST_F(SetupWindowTest, RowsFollowTheModels) {
    struct Case {
        const char* what;
        MicrophoneAuthorization permission;
        bool virtualAvailable;
        std::vector<AudioDevice> devices;
        const char* driverStatus;
        bool install;
        const char* permissionStatus;
        const char* permissionButton;  // null: hidden
        bool connectLine;
        bool done;
    };
    const Case cases[] = {
        {"ready",
         MicrophoneAuthorization::Authorized,
         true,
         {device("builtin", true)},
         "Installed",
         false,
         "Allowed",
         nullptr,
         false,
         true},
        // The row follows what the audio system reports, whatever the files say.
        {"driver on disk but not reported",
         MicrophoneAuthorization::Authorized,
         false,
         {device("builtin", true)},
         "Not installed",
         true,
         "Allowed",
         nullptr,
         false,
         false},
        {"permission denied",
         MicrophoneAuthorization::Denied,
         true,
         {device("builtin", true)},
         "Installed",
         false,
         "Required",
         "Open Settings",
         false,
         false},
        {"permission restricted",
         MicrophoneAuthorization::Restricted,
         true,
         {device("builtin", true)},
         "Installed",
         false,
         "Required",
         "Open Settings",
         false,
         false},
        {"permission not asked yet",
         MicrophoneAuthorization::NotDetermined,
         true,
         {},
         "Installed",
         false,
         "Required",
         "Allow",
         false,
         false},
        {"authorized without a microphone",
         MicrophoneAuthorization::Authorized,
         true,
         {},
         "Installed",
         false,
         "Allowed",
         nullptr,
         true,
         false},
    };
    // Every case marks the driver as present on disk, so a `Not installed` row can only come from
    // the virtual microphone the audio poll reports. The model is refreshed before the poll, so
    // the rows reflect both.
    for (const Case& c : cases) {
        system->driverPresent = true;
        system->authorization = c.permission;
        setup->refresh();
        poll(c.devices, c.virtualAvailable);
        EXPECT_EQ(status("setup-driver-status"), c.driverStatus) << c.what;
        EXPECT_EQ(shown("setup-install-driver"), c.install) << c.what;
        EXPECT_EQ(status("setup-permission-status"), c.permissionStatus) << c.what;
        EXPECT_EQ(shown("setup-microphone-permission"), c.permissionButton != nullptr) << c.what;
        if (c.permissionButton != nullptr) {
            EXPECT_EQ(label("setup-microphone-permission"), c.permissionButton) << c.what;
            EXPECT_TRUE(enabled("setup-microphone-permission")) << c.what;
        }
        EXPECT_EQ(shown("setup-connect-message"), c.connectLine) << c.what;
        EXPECT_EQ(label("setup-done"), "Done") << c.what;
        EXPECT_EQ(enabled("setup-done"), c.done) << c.what;
        EXPECT_FALSE(shown("setup-error")) << c.what;
    }
}

TEST_F(SetupWindowTest, ButtonsCallTheSetupModel) {
    // Permission not asked yet: the button prompts, then waits disabled.
    system->authorization = MicrophoneAuthorization::NotDetermined;
    setup->refresh();
    // Clicking asks for access once. The button then waits, disabled, until the fake answers.
    find<DesktopActionButton>("setup-microphone-permission")->click();
    EXPECT_EQ(system->accessRequests, 1);
    EXPECT_EQ(label("setup-microphone-permission"), "Waiting for permission…");
    EXPECT_FALSE(enabled("setup-microphone-permission"));
    system->authorization = MicrophoneAuthorization::Authorized;
    // The fake's authorization changes before it answers, so the model reads `Authorized` when the
    // answer arrives on the next event loop pass.
    system->answerAccess();
    hop();
    EXPECT_FALSE(shown("setup-microphone-permission"));
    EXPECT_EQ(status("setup-permission-status"), "Allowed");

    // No virtual microphone: Install hands the installer over.
    poll({device("builtin", true)}, false);
    // With no virtual microphone reported, the Install button opens the package through the system
    // once.
    find<DesktopActionButton>("setup-install-driver")->click();
    EXPECT_EQ(system->packageOpens, 1);

    // Done starts the finishing wait and reads "Getting ready…" while disabled.
    poll({device("builtin", true)}, true);
    ASSERT_TRUE(enabled("setup-done"));
    find<DesktopActionButton>("setup-done")->click();
    EXPECT_TRUE(setup->finishing());
    EXPECT_EQ(label("setup-done"), "Getting ready…");
    EXPECT_FALSE(enabled("setup-done"));

    // A time-out puts its message on the error line and Done back.
    clock.advance(31.0);
    EXPECT_FALSE(setup->finishing());
    EXPECT_TRUE(shown("setup-error"));
    EXPECT_EQ(line("setup-error"), "Waiting for the microphone. Reconnect it to continue.");
    EXPECT_EQ(label("setup-done"), "Done");
    EXPECT_TRUE(enabled("setup-done"));
}

TEST_F(SetupWindowTest, ReturnPressesDoneOnlyWhileItIsEnabled) {
    QWidget* window = controller->window();
    controller->showWindow();
    // With no microphone, Done is disabled. Return then neither starts finishing nor sets an
    // error.
    poll({}, true);  // no microphone: Done disabled
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_FALSE(setup->finishing());
    EXPECT_EQ(setup->error(), std::nullopt);

    // Enter on the keypad, sent to a control inside that does not take it.
    poll({device("builtin", true)}, true);
    // The key goes to a status widget that does not handle it, so it travels up to the window,
    // which presses the now-enabled Done.
    QTest::keyClick(find<QWidget>("setup-permission-status"), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(setup->finishing());
}

TEST_F(SetupWindowTest, ErrorsAreShownOnceAndAudioErrorsWhenSetupHasNone) {
    system->packageAvailable = false;
    poll({device("builtin", true)}, false);
    find<DesktopActionButton>("setup-install-driver")->click();
    const QString missing = "Reinstall Quorvane to restore its virtual microphone.";
    // The same text is the model's error and the driver row's line. The general error line stays
    // hidden so it is not shown twice.
    ASSERT_EQ(setup->error(), missing);
    EXPECT_TRUE(shown("setup-driver-error"));
    EXPECT_EQ(line("setup-driver-error"), missing);
    EXPECT_FALSE(shown("setup-error")) << "the same text twice";

    // The audio model's own failure shows while the setup model has none.
    setup = nullptr;
    controller.reset();
    system->packageAvailable = true;
    makeSetup();
    controller = std::make_unique<SetupWindowController>(*setup);
    audio->setDesiredRunning(true);
    poll();
    worker.answerStart(QString("Could not start the <b>microphone</b>."));
    EXPECT_EQ(setup->error(), std::nullopt);
    ASSERT_TRUE(audio->error().has_value());
    EXPECT_TRUE(shown("setup-error"));
    EXPECT_EQ(line("setup-error"), *audio->error());
    // The start failure contains markup. Plain text shows it literally instead of rendering it.
    EXPECT_EQ(find<QLabel>("setup-error")->textFormat(), Qt::PlainText);
}

TEST_F(SetupWindowTest, LaidOutRightToLeftInArabicWithTheTitleOfItsCreation) {
    QWidget* window = controller->window();
    EXPECT_EQ(window->windowTitle(), "Set up Quorvane");
    EXPECT_EQ(window->size(), QSize(520, 428));
    EXPECT_EQ(window->layoutDirection(), Qt::LeftToRight);

    // Switching to Arabic flips the layout of the open window and relabels its controls in place.
    // The title keeps the language the window was created in.
    AppLanguage::shared().set(QStringLiteral("ar"));
    EXPECT_EQ(window->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(window->windowTitle(), "Set up Quorvane");  // the language of its creation
    EXPECT_EQ(label("setup-done"), L10n::translate("Done", "ar"));
    EXPECT_NE(label("setup-done"), "Done");
    EXPECT_EQ(find<DesktopSettingsStatus>("setup-permission-status")->displayedText(),
              L10n::translate("Allowed", "ar"));

    // The header's mark sits at the right edge now.
    controller->showWindow();
    QCoreApplication::processEvents();
    auto* view = controller->view();
    QWidget* mark = view->findChildren<BrandMarkView*>().value(0);
    ASSERT_NE(mark, nullptr);
    // Mapped into the view, the mark's left edge lies past the middle, so right-to-left layout has
    // moved it to the right.
    EXPECT_GT(mark->mapTo(view, QPoint()).x(), view->width() / 2);

    // A controller created while Arabic is active gets an Arabic title.
    SetupWindowController arabic(*setup);
    EXPECT_EQ(arabic.window()->windowTitle(), L10n::translate("Set up Quorvane", "ar"));
}

TEST_F(SetupWindowTest, ContentThatFitsDoesNotScroll) {
    // Wrapped lines once reported the height of a narrow guess as their minimum.
    controller->showWindow();
    auto* scroll = controller->view()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Both with and without the virtual microphone, the window shows the line asking for a
    // microphone. A scroll bar maximum of zero means nothing scrolls.
    for (bool virtualAvailable : {false, true}) {
        poll({}, virtualAvailable);  // with the "Connect a microphone" line
        QCoreApplication::processEvents();
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << virtualAvailable;
    }
}

TEST_F(SetupWindowTest, ClosingHidesTheSameWindowAndTellsTheApplication) {
    int closed = 0;
    controller->onClose = [&] { ++closed; };
    QWidget* window = controller->window();
    // Closing the setup window must not end the application, even when it is the last window
    // shown.
    EXPECT_FALSE(window->testAttribute(Qt::WA_QuitOnClose)) << "closing setup must not quit";
    controller->showWindow();
    EXPECT_TRUE(window->isVisible());
    // The close is accepted, onClose runs once, and the window is hidden rather than destroyed.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window->isVisible());
    controller->showWindow();
    // Showing again brings back the same widget, not a new one.
    EXPECT_EQ(controller->window(), window);
    EXPECT_TRUE(window->isVisible());
}

// Before setup is finished the window is the only way in: Ctrl+Q quits from it as from the
// desktop window, and Escape closes it as its button does.
TEST_F(SetupWindowTest, CtrlQQuitsAndEscapeCloses) {
    int closed = 0;
    int quits = 0;
    controller->onClose = [&] { ++closed; };
    QWidget* window = controller->window();
    controller->showWindow();
    // Shortcuts reach only the active window, so the window is activated and its activation
    // processed before any keys are sent.
    window->activateWindow();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), window);

    // With no onQuit handler, Ctrl+Q does nothing.
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 0) << "no quit installed: nothing happens";
    controller->onQuit = [&] { ++quits; };
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(closed, 0);

    // Escape behaves like closing: onClose runs once and the window hides, with no quit.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quits, 1);
}

}  // namespace
