/*
 * Tests the settings page against the fixture's setup and update models and its fake system. The
 * fake's counters, such as packageOpens, recycles and registrations, let each test see a request.
 * Its answer methods let the test decide how the request ends. Removal runs in steps: the
 * uninstall button opens a question, confirming asks the system to recycle, and the page shows
 * Removing… until answerRecycle and hop deliver the outcome. One test instead puts the simulated
 * driver behind DesktopSetupSystem and checks its state through tv_virtual_available.
 */
#include <QMessageBox>
#include <QPushButton>

#include "DesktopSettingsPanel.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "SetupSystem.h"
#include "desktop_fakes.h"
#include "quorvane_engine.h"
#include "sim/sim_driver.h"

namespace {

class DesktopSettingsPageTest : public DesktopFixture {
  protected:
    // Each call builds a new page over the fixture's setup and update models, applies the shared
    // language to it, sizes it at 865 by 1000 and shows it.
    std::unique_ptr<DesktopSettingsPanel> makePage() {
        auto page = std::make_unique<DesktopSettingsPanel>(*setup, *updates, &AppLanguage::shared(),
                                                           services());
        AppLanguage::shared().applyTo(page.get());
        page->resize(865, 1000);
        page->show();
        return page;
    }
    static QString status(const QWidget* page) {
        return find<DesktopSettingsStatus>(page, "driver-status")->title();
    }
    // A missing widget counts as not shown. isVisibleTo is judged against the widget's own window,
    // so hidden ancestors make it false.
    static bool shown(const QWidget* page, const char* name) {
        const QWidget* widget = find<QWidget>(page, name);
        return widget && widget->isVisibleTo(widget->window());
    }
    static QAbstractButton* button(const QWidget* page, const char* name) {
        return find<QAbstractButton>(page, name);
    }
};

// Reinstall opens the package once. Uninstall only asks, and Cancel closes the question with no
// recycle sent.
TEST_F(DesktopSettingsPageTest, DriverInstallAndConfirmedRemoval) {
    auto page = makePage();
    EXPECT_EQ(status(page.get()), QStringLiteral("Installed"));
    EXPECT_EQ(button(page.get(), "reinstall-driver")->text(), QStringLiteral("Reinstall Driver"));
    click(button(page.get(), "reinstall-driver"));
    EXPECT_EQ(system->packageOpens, 1);

    // Removal asks first; Cancel leaves the driver alone.
    click(button(page.get(), "uninstall-driver"));
    ASSERT_TRUE(page->confirmUninstall());
    EXPECT_EQ(page->confirmation()->text(), QStringLiteral("Uninstall Quorvane Microphone?"));
    EXPECT_FALSE(page->confirmation()->informativeText().contains(QStringLiteral("Mac")));
    click(page->confirmation()->findChild<QPushButton*>("cancel-uninstall"));
    // processEvents lets the dialog's close reach the page before confirmUninstall is read again.
    QApplication::processEvents();
    EXPECT_FALSE(page->confirmUninstall());
    EXPECT_EQ(system->recycles, 0);

    click(button(page.get(), "uninstall-driver"));
    click(page->confirmation()->findChild<QPushButton*>("confirm-uninstall"));
    QApplication::processEvents();
    EXPECT_FALSE(page->confirmUninstall());
    ASSERT_EQ(system->recycles, 1);

    // While the driver is being removed.
    EXPECT_EQ(status(page.get()), QStringLiteral("Removing…"));
    EXPECT_EQ(button(page.get(), "uninstall-driver")->text(), QStringLiteral("Removing…"));
    EXPECT_FALSE(button(page.get(), "uninstall-driver")->isEnabled());
    // isEnabledTo(page) also counts a disabled ancestor up to the page, not only the button's own
    // flag.
    EXPECT_FALSE(button(page.get(), "reinstall-driver")->isEnabledTo(page.get()));

    // nullopt answers the recycle with no error, and hop lets the result reach the page. The page
    // then shows Not installed, Install Driver becomes usable and the restart note appears.
    system->answerRecycle(std::nullopt);
    hop();
    EXPECT_EQ(status(page.get()), QStringLiteral("Not installed"));
    EXPECT_EQ(button(page.get(), "reinstall-driver")->text(), QStringLiteral("Install Driver"));
    EXPECT_TRUE(button(page.get(), "reinstall-driver")->isEnabledTo(page.get()));
    EXPECT_FALSE(button(page.get(), "uninstall-driver")->isEnabled());
    EXPECT_TRUE(shown(page.get(), "driver-restart-note"));
    EXPECT_FALSE(shown(page.get(), "driver-error"));
    // The note says what happened on PipeWire: a microphone the daemon still runs goes at its
    // restart; one that went at once is simply removed. No restart of the computer either way.
    auto* note = find<DesktopText>(page.get(), "driver-restart-note");
    // The second poll argument says whether the virtual microphone is still listed: true gives the
    // log-out sentence, false the plain removal sentence.
    poll({device("builtin", true)}, true);
    EXPECT_EQ(note->english(), QStringLiteral("PipeWire keeps the microphone until it restarts. "
                                              "Log out and back in to finish removing it."));
    poll({device("builtin", true)}, false);
    EXPECT_EQ(note->english(), QStringLiteral("Quorvane Microphone has been removed."));
    // In every language checked, the note has text and never mentions Mac.
    for (const char* code : {"en", "de", "ar", "ja"}) {
        AppLanguage::shared().set(QString::fromUtf8(code));
        EXPECT_NE(note->text(), QString()) << code;
        EXPECT_FALSE(note->text().contains("Mac")) << code;
    }
    AppLanguage::shared().set(QStringLiteral("en"));
}

// The question before removal is drawn in the window's colours, declines on Escape and says
// nothing of a restart.
TEST_F(DesktopSettingsPageTest, TheRemovalQuestionDeclinesOnEscape) {
    auto page = makePage();
    page->show();
    click(button(page.get(), "uninstall-driver"));
    QPointer<DesktopConfirmation> dialog = page->confirmation();
    ASSERT_TRUE(dialog);
    // The question uses the window background, an attention-coloured action button and Cancel as
    // its default button. Escape deletes the dialog, so the QPointer clears and no recycle is
    // sent.
    EXPECT_EQ(dialog->palette().color(QPalette::Window), DesktopTheme::background());
    EXPECT_TRUE(dialog->actionButton()->attention());
    EXPECT_EQ(dialog->actionButton()->fillColor(), DesktopTheme::attention());
    EXPECT_TRUE(dialog->cancelButton()->isDefault());
    EXPECT_FALSE(dialog->informativeText().contains(QStringLiteral("Restart")));
    QTest::keyClick(dialog, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(dialog);
    EXPECT_FALSE(page->confirmUninstall());
    EXPECT_EQ(system->recycles, 0);
}

// The same actions against the desktop's own driver handling on the simulated host, whose
// virtual microphone follows the driver's per-user state.
TEST_F(DesktopSettingsPageTest, RemovalAndReinstallReachTheSimulatedDriver) {
    // The test gets its own config folder. XDG_CONFIG_HOME and paths.configHome both point at it,
    // and the old value is put back at the end.
    QTemporaryDir config;
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    DesktopSetupSystem::Paths paths;
    paths.configHome = config.path();
    // setup is replaced by a SetupModel over the simulated driver that shares the fixture's audio
    // model, settings and clock.
    setup = std::make_unique<SetupModel>(
        *audio, std::make_shared<DesktopSetupSystem>(quorvane::sim::make_driver(), paths),
        *settings.get(), &clock);
    ASSERT_TRUE(tv_virtual_available());
    {
        // The page lives in a block so it is destroyed before XDG_CONFIG_HOME is restored.
        auto page = makePage();
        EXPECT_EQ(status(page.get()), QStringLiteral("Installed"));
        click(button(page.get(), "uninstall-driver"));
        click(page->confirmation()->findChild<QPushButton*>("confirm-uninstall"));
        hop();
        EXPECT_EQ(status(page.get()), QStringLiteral("Not installed"));
        EXPECT_TRUE(shown(page.get(), "driver-restart-note"));
        EXPECT_FALSE(tv_virtual_available()) << "the next poll finds no virtual microphone";

        // Reinstalling against the simulated driver completes within the click, with no hop, and
        // the virtual microphone is available again.
        click(button(page.get(), "reinstall-driver"));
        EXPECT_EQ(status(page.get()), QStringLiteral("Installed"));
        EXPECT_FALSE(shown(page.get(), "driver-restart-note"));
        EXPECT_TRUE(tv_virtual_available());
    }
    qputenv("XDG_CONFIG_HOME", previous);
}

// uninstallDriver is called directly, skipping the question. The error shows as the fixed sentence
// plus the system's text, the restart note stays hidden, and Show Driver opens the local /drivers
// folder.
TEST_F(DesktopSettingsPageTest, AFailedRemovalShowsItsErrorAndTheDriverFolder) {
    auto page = makePage();
    setup->uninstallDriver();
    system->answerRecycle(QStringLiteral("Permission denied"));
    hop();
    EXPECT_TRUE(shown(page.get(), "driver-error"));
    EXPECT_EQ(find<DesktopText>(page.get(), "driver-error")->text(),
              QStringLiteral("Couldn’t uninstall the driver. Permission denied"));
    EXPECT_FALSE(shown(page.get(), "driver-restart-note"));
    click(button(page.get(), "show-driver"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QStringLiteral("/drivers")));
}

// Destroying the page also destroys its open question, and no removal is sent.
TEST_F(DesktopSettingsPageTest, LeavingThePageDiscardsAnOpenConfirmation) {
    auto page = makePage();
    click(button(page.get(), "uninstall-driver"));
    QPointer<DesktopConfirmation> dialog = page->confirmation();
    ASSERT_TRUE(dialog);
    page.reset();
    EXPECT_FALSE(dialog);
    EXPECT_EQ(system->recycles, 0);
}

// The switch shows the model's value. A first click registers once and turns it on. With
// loginFailure set, the next click leaves it on and shows the refusal text.
TEST_F(DesktopSettingsPageTest, LaunchAtLoginShowsWhatTheModelHolds) {
    auto page = makePage();
    auto* toggle = find<DesktopSwitch>(page.get(), "launch-at-login");
    click(toggle);
    EXPECT_EQ(system->registrations, 1);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(shown(page.get(), "launch-at-login-error"));

    // A refused change springs back and shows the refusal.
    system->loginFailure = QStringLiteral("No autostart folder");
    click(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(shown(page.get(), "launch-at-login-error"));
    EXPECT_EQ(find<DesktopText>(page.get(), "launch-at-login-error")->text(),
              QStringLiteral("Couldn’t change Launch at login. No autostart folder"));
}

TEST_F(DesktopSettingsPageTest, MicrophoneAccessRowOnlyWhileNotGranted) {
    auto page = makePage();
    EXPECT_FALSE(shown(page.get(), "microphone-permission-action"));
    struct Case {
        MicrophoneAuthorization permission;
        const char* text;
    };
    for (const Case& c : {Case{MicrophoneAuthorization::NotDetermined, "Allow Microphone"},
                          Case{MicrophoneAuthorization::Denied, "Open Microphone Settings"}}) {
        system->authorization = c.permission;
        // refresh makes the model read the new authorization, and the row then shows the matching
        // button text.
        setup->refresh();
        EXPECT_TRUE(shown(page.get(), "microphone-permission-action")) << c.text;
        EXPECT_EQ(button(page.get(), "microphone-permission-action")->text(),
                  QString::fromUtf8(c.text));
    }
    system->authorization = MicrophoneAuthorization::NotDetermined;
    setup->refresh();
    // Clicking Allow switches the button to the waiting text and disables it, so the request
    // cannot be repeated.
    click(button(page.get(), "microphone-permission-action"));
    EXPECT_EQ(button(page.get(), "microphone-permission-action")->text(),
              QStringLiteral("Waiting for permission…"));
    EXPECT_FALSE(button(page.get(), "microphone-permission-action")->isEnabled());
}

TEST_F(DesktopSettingsPageTest, UpdateNoticeVersionAndAutomaticUpdates) {
    struct Case {
        const char* what;
        bool driver;
        bool startFails;
        std::optional<QString> repository;
        std::optional<QString> notice;
    };
    // With a running driver, no notice is shown. A driver that fails to start, with no repository,
    // makes the update check unavailable. With neither a driver nor a repository, updates aren't
    // configured. A repository alone needs no notice.
    const Case cases[] = {
        {"driver running", true, false, {}, std::nullopt},
        {"driver failed to start, no repository", true, true, {}, "Update check unavailable"},
        {"neither driver nor repository", false, false, {}, "Updates aren’t configured"},
        {"repository only", false, false, QStringLiteral("quorvane/quorvane"), std::nullopt},
    };
    for (const Case& c : cases) {
        makeUpdates(c.driver, c.repository);
        // Only cases that have a driver start the update model, and startSucceeds decides whether
        // that start works.
        if (driver) {
            driver->startSucceeds = !c.startFails;
            updates->start();
        }
        EXPECT_EQ(DesktopSettingsPanel::updateNotice(*updates), c.notice) << c.what;
        auto page = makePage();
        EXPECT_EQ(shown(page.get(), "update-notice"), c.notice.has_value()) << c.what;
        // The automatic switch exists only with a driver, while the version line appears in every
        // case.
        EXPECT_EQ(page->findChild<DesktopSwitch*>("automatic-updates") != nullptr, c.driver)
            << c.what;
        EXPECT_EQ(find<DesktopText>(page.get(), "update-version")->text(),
                  QStringLiteral("Quorvane 2.3.1"));
    }

    makeUpdates(true);
    updates->start();
    auto page = makePage();
    auto* automatic = find<DesktopSwitch>(page.get(), "automatic-updates");
    EXPECT_TRUE(automatic->isChecked());
    // One click turns the driver's automatic flag off. With locked set, the next click changes
    // nothing, so the switch stays off. Check for updates counts one user check.
    click(automatic);
    EXPECT_FALSE(driver->automatic);
    EXPECT_FALSE(automatic->isChecked());
    driver->locked = true;  // the driver keeps its setting
    click(automatic);
    EXPECT_FALSE(automatic->isChecked());
    click(button(page.get(), "check-for-updates"));
    EXPECT_EQ(driver->userChecks, 1);
}

// The failed removal leaves the status at Installed. After the change to German, that status is
// translated, and the error is the translated fixed sentence followed by the untranslated system
// text.
TEST_F(DesktopSettingsPageTest, ModelErrorsAndStatusTextsFollowTheLanguage) {
    auto page = makePage();
    setup->uninstallDriver();
    system->answerRecycle(QStringLiteral("Permission denied"));
    hop();
    AppLanguage::shared().set(QStringLiteral("de"));
    EXPECT_EQ(find<DesktopSettingsStatus>(page.get(), "driver-status")->displayedText(),
              L10n::translate("Installed", "de"));
    const QString sentence = L10n::translate("Couldn’t uninstall the driver. ", "de");
    ASSERT_NE(sentence, QStringLiteral("Couldn’t uninstall the driver. "));
    EXPECT_EQ(find<DesktopText>(page.get(), "driver-error")->text(),
              sentence + QStringLiteral("Permission denied"));
    EXPECT_EQ(button(page.get(), "check-for-updates")->text(),
              L10n::translate("Check for updates", "de"));

    // Right to left, a text that itself runs left to right keeps to the leading (right) edge.
    auto* version = find<DesktopText>(page.get(), "update-version");
    // The version text runs left to right; in Arabic only its alignment moves to the right, the
    // leading edge, and the text stays the same.
    EXPECT_TRUE(version->alignment() & Qt::AlignLeft);
    AppLanguage::shared().set(QStringLiteral("ar"));
    EXPECT_TRUE(version->alignment() & Qt::AlignRight);
    EXPECT_EQ(version->text(), QStringLiteral("Quorvane 2.3.1"));
}

}  // namespace
