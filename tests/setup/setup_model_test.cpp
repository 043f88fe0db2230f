// The first-run setup model against a test desktop and the audio model over a recording worker,
// on virtual time: the one-second refresh, permission, launch at login, the driver and the
// finishing wait.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "setup_fakes.h"

namespace {

using Status = SetupSystem::LoginItemStatus;

// kPrecondition is the error a refused finish is expected to show. kTimeout is shown when the
// finishing wait gives up.
const QString kPrecondition = "Allow microphone access and connect a microphone first.";
const QString kTimeout = "Waiting for the microphone. Reconnect it to continue.";

class SetupModelTest : public SetupFixture {};

// The model removes "showControlsAtLaunch" when it is built. It also reads the login item, where
// RequiresApproval counts as launching at login that still needs approval. Each advance of 1.0 s
// gives one refresh.
TEST_F(SetupModelTest, RefreshesFromTheSystemEverySecondAndNotifiesOnlyChanges) {
    settings.get()->setValue("showControlsAtLaunch", true);
    system->loginStatus = Status::RequiresApproval;
    SetupModel& model = makeSetup();
    EXPECT_FALSE(settings.get()->contains("showControlsAtLaunch"));
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_TRUE(model.loginRequiresApproval());
    EXPECT_TRUE(model.driverInstalled());

    struct Case {
        Status status;
        bool launchAtLogin;
        bool requiresApproval;
    };
    // Enabled means on. NotFound and NotRegistered mean off. RequiresApproval means on and still
    // awaiting approval.
    const Case cases[] = {{Status::Enabled, true, false},
                          {Status::NotFound, false, false},
                          {Status::RequiresApproval, true, true},
                          {Status::NotRegistered, false, false}};
    for (const Case& c : cases) {
        system->loginStatus = c.status;
        clock.advance(1.0);
        EXPECT_EQ(model.launchAtLogin(), c.launchAtLogin) << static_cast<int>(c.status);
        EXPECT_EQ(model.loginRequiresApproval(), c.requiresApproval) << static_cast<int>(c.status);
    }

    QSignalSpy permission(&model, &SetupModel::permissionChanged);
    QSignalSpy driver(&model, &SetupModel::driverInstalledChanged);
    // Three refreshes with nothing changed must emit neither signal.
    clock.advance(3.0);
    EXPECT_EQ(permission.count(), 0);
    EXPECT_EQ(driver.count(), 0);

    system->authorization = MicrophoneAuthorization::Denied;
    system->driverPresent = false;
    // 0.99 s is short of the next refresh. The extra 0.01 s reaches it, and each change is
    // signalled once.
    clock.advance(0.99);
    EXPECT_EQ(model.permission(), MicrophoneAuthorization::Authorized);  // not yet a second
    clock.advance(0.01);
    EXPECT_EQ(model.permission(), MicrophoneAuthorization::Denied);
    EXPECT_FALSE(model.driverInstalled());
    EXPECT_EQ(permission.count(), 1);
    EXPECT_EQ(driver.count(), 1);

    // A tick after the model is gone does nothing.
    setup.reset();
    // Nothing is expected here except that the tick does not reach the destroyed model.
    clock.advance(2.0);
}

TEST_F(SetupModelTest, PermissionPromptsOnlyWhenUndeterminedAndOtherwiseOpensThePrivacyPane) {
    struct Case {
        MicrophoneAuthorization status;
        int prompts;
        int privacyOpens;
    };
    // Only NotDetermined shows the prompt, and requestingPermission stays true while it is
    // unanswered. Every other status opens the privacy pane.
    const Case cases[] = {{MicrophoneAuthorization::NotDetermined, 1, 0},
                          {MicrophoneAuthorization::Denied, 0, 1},
                          {MicrophoneAuthorization::Restricted, 0, 1},
                          {MicrophoneAuthorization::Authorized, 0, 1}};
    for (const Case& c : cases) {
        system = std::make_shared<FakeSetupSystem>();
        system->authorization = c.status;
        SetupModel& model = makeSetup();
        model.requestPermission();
        EXPECT_EQ(system->accessRequests, c.prompts) << static_cast<int>(c.status);
        EXPECT_EQ(system->privacyOpens, c.privacyOpens) << static_cast<int>(c.status);
        EXPECT_EQ(model.requestingPermission(), c.prompts == 1);
    }

    // While the prompt is open a second press opens the pane; the answer comes from a re-read,
    // on the main thread, whatever thread the prompt answers on.
    SetupModel& model = *setup;
    // model is the last one the loop built. A refresh is needed before the press so it sees
    // NotDetermined.
    system->authorization = MicrophoneAuthorization::NotDetermined;
    model.refresh();
    model.requestPermission();
    ASSERT_TRUE(model.requestingPermission());
    model.requestPermission();
    EXPECT_EQ(system->accessRequests, 1);
    EXPECT_EQ(system->privacyOpens, 2);
    system->authorization = MicrophoneAuthorization::Authorized;
    // The answer comes from another thread. The model keeps requesting until hop() runs its
    // main-thread completion, which re-reads Authorized.
    std::thread([&] { system->answerAccess(); }).join();
    EXPECT_TRUE(model.requestingPermission());
    hop();
    EXPECT_FALSE(model.requestingPermission());
    EXPECT_EQ(model.permission(), MicrophoneAuthorization::Authorized);

    // An answer arriving after the model is gone touches nothing.
    system->authorization = MicrophoneAuthorization::NotDetermined;
    model.refresh();
    model.requestPermission();
    // The model is destroyed with the prompt still open. Its queued callback must then reach
    // nothing.
    setup.reset();
    system->answerAccess();
    hop();
}

TEST_F(SetupModelTest, LaunchAtLoginCallsTheLoginItemOnlyWhenNeededAndStoresTheChoice) {
    struct Case {
        const char* what;
        Status status;
        bool enable;
        int registrations;
        int unregistrations;
        bool launchAtLogin;
    };
    // Registration happens only from NotRegistered or NotFound. Unregistering happens from Enabled
    // or RequiresApproval. Every successful case stores the choice.
    const Case cases[] = {
        {"register when not registered", Status::NotRegistered, true, 1, 0, true},
        {"register when not found", Status::NotFound, true, 1, 0, true},
        {"already enabled", Status::Enabled, true, 0, 0, true},
        {"awaiting approval: nothing to call", Status::RequiresApproval, true, 0, 0, true},
        {"unregister when enabled", Status::Enabled, false, 0, 1, false},
        {"unregister when awaiting approval", Status::RequiresApproval, false, 0, 1, false},
        {"off while not registered", Status::NotRegistered, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        settings.get()->clear();
        system = std::make_shared<FakeSetupSystem>();
        system->loginStatus = c.status;
        SetupModel& model = makeSetup();
        system->loginFailure = "earlier";
        // The earlier failed call leaves loginError set. The second call must clear it.
        model.setLaunchAtLogin(!c.enable);  // leaves a failure behind where a call is made
        system->loginFailure.reset();
        // Counters and status are reset so that only the second call is measured.
        system->registrations = system->unregistrations = 0;
        system->loginStatus = c.status;
        model.setLaunchAtLogin(c.enable);
        EXPECT_EQ(system->registrations, c.registrations) << c.what;
        EXPECT_EQ(system->unregistrations, c.unregistrations) << c.what;
        EXPECT_EQ(settings.get()->value("launchAtLogin").toBool(), c.enable) << c.what;
        EXPECT_EQ(model.loginError(), std::nullopt) << c.what;
        EXPECT_EQ(model.launchAtLogin(), c.launchAtLogin) << c.what;
    }

    // A failed call reports the description and leaves the stored choice as it was.
    settings.get()->clear();
    system = std::make_shared<FakeSetupSystem>();
    SetupModel& model = makeSetup();
    system->loginFailure = "The folder is read-only.";
    model.setLaunchAtLogin(true);
    // The failure description follows the fixed "Couldn’t change Launch at login. " prefix.
    EXPECT_EQ(model.loginError(),
              QString("Couldn’t change Launch at login. The folder is read-only."));
    EXPECT_FALSE(settings.get()->contains("launchAtLogin"));
    EXPECT_FALSE(model.launchAtLogin());
}

TEST_F(SetupModelTest, DefaultLaunchAtLoginRespectsAnEarlierChoiceAndOnlyAnInstalledCopy) {
    struct Case {
        const char* what;
        bool installed;
        std::optional<bool> stored;
        int registrations;
        bool refreshes;
    };
    // An installed copy with no stored choice registers once and stores true. A stored choice is
    // kept, and the login item is only re-read. A copy outside the install location does nothing,
    // not even a read.
    const Case cases[] = {
        {"first run of an installed copy", true, std::nullopt, 1, true},
        {"stored off stays off", true, false, 0, true},
        {"stored on: only a refresh", true, true, 0, true},
        {"a copy outside the install prefix", false, std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        settings.get()->clear();
        if (c.stored) {
            settings.get()->setValue("launchAtLogin", *c.stored);
        }
        system = std::make_shared<FakeSetupSystem>();
        system->installed = c.installed;
        SetupModel& model = makeSetup();
        const int reads = system->loginStatusReads;
        model.applyDefaultLaunchAtLogin();
        EXPECT_EQ(system->registrations, c.registrations) << c.what;
        EXPECT_EQ(system->loginStatusReads > reads, c.refreshes) << c.what;
        // With no stored choice, the expected stored value is true exactly when a registration
        // happened. A missing key reads as false.
        EXPECT_EQ(settings.get()->value("launchAtLogin").toBool(),
                  c.stored.value_or(c.registrations == 1))
            << c.what;
    }
}

TEST_F(SetupModelTest, InstallReportsAMissingOrUnopenableInstaller) {
    SetupModel& model = makeSetup();
    system->packageAvailable = false;
    model.installDriver();
    // With no package, error() and driverError() both show the reinstall text and the installer is
    // never opened.
    const QString missing = "Reinstall Quorvane to restore its virtual microphone.";
    EXPECT_EQ(model.error(), missing);
    EXPECT_EQ(model.driverError(), missing);
    EXPECT_EQ(system->packageOpens, 0);

    system->packageAvailable = true;
    system->packageOpenSucceeds = false;
    model.installDriver();
    EXPECT_EQ(model.driverError(), QString("Couldn’t open the driver installer. Try again."));

    // An installer that finishes at once is seen without waiting for the tick.
    system->packageOpenSucceeds = true;
    system->driverPresent = false;
    // The refresh lets the model see the driver missing. The installer then adds it before
    // installDriver returns, and the model shows it at once, without a clock advance.
    model.refresh();
    system->driverPresent = true;  // what the installer does
    model.installDriver();
    EXPECT_EQ(model.driverError(), std::nullopt);
    EXPECT_TRUE(model.driverInstalled());
    EXPECT_EQ(system->packageOpens, 2);
}

// A second press while the removal is pending does not start another. After success, the restart
// notice stays on until a tick finds the driver present again.
TEST_F(SetupModelTest, UninstallRunsOnceAndAPresentDriverCancelsTheRestartNotice) {
    SetupModel& model = makeSetup();
    model.uninstallDriver();
    model.uninstallDriver();  // already under way
    EXPECT_EQ(system->recycles, 1);
    EXPECT_TRUE(model.removingDriver());

    std::thread([&] { system->answerRecycle(std::nullopt); }).join();
    hop();
    EXPECT_FALSE(model.removingDriver());
    EXPECT_FALSE(model.driverInstalled());
    EXPECT_TRUE(model.driverRestartRequired());
    EXPECT_EQ(model.driverError(), std::nullopt);

    model.uninstallDriver();  // nothing left to remove
    EXPECT_EQ(system->recycles, 1);
    clock.advance(5.0);
    EXPECT_TRUE(model.driverRestartRequired());  // stays while the driver is gone

    system->driverPresent = true;  // reinstalled
    clock.advance(1.0);
    EXPECT_TRUE(model.driverInstalled());
    EXPECT_FALSE(model.driverRestartRequired());

    // A failed removal reports the description and leaves the notice off.
    model.uninstallDriver();
    // The failure text follows "Couldn’t uninstall the driver. ", and the driver counts as still
    // installed.
    system->answerRecycle(QString("Permission denied"));
    hop();
    EXPECT_EQ(model.driverError(), QString("Couldn’t uninstall the driver. Permission denied"));
    EXPECT_FALSE(model.driverRestartRequired());
    EXPECT_TRUE(model.driverInstalled());
    EXPECT_FALSE(model.removingDriver());

    // Starting another removal clears the error.
    model.uninstallDriver();
    EXPECT_EQ(model.driverError(), std::nullopt);
}

// A refused finish shows kPrecondition, does not wait, does not ask the audio model to run and
// schedules no one-shot on the clock.
TEST_F(SetupModelTest, FinishRefusesWithoutPermissionVirtualMicrophoneOrListedMicrophone) {
    struct Case {
        const char* what;
        MicrophoneAuthorization authorization;
        bool virtualAvailable;
        std::vector<AudioDevice> devices;
        const char* choice;
    };
    const Case cases[] = {
        {"permission denied", MicrophoneAuthorization::Denied, true, {device("builtin", true)}, ""},
        {"permission undetermined",
         MicrophoneAuthorization::NotDetermined,
         true,
         {device("builtin", true)},
         ""},
        {"no virtual microphone",
         MicrophoneAuthorization::Authorized,
         false,
         {device("builtin", true)},
         ""},
        {"no microphone at all", MicrophoneAuthorization::Authorized, true, {}, ""},
    };
    for (const Case& c : cases) {
        // system is not replaced here. Only the setup model is rebuilt for each case.
        system->authorization = c.authorization;
        SetupModel& model = makeSetup();
        poll(c.devices, c.virtualAvailable);
        model.finishSetup();
        EXPECT_EQ(model.error(), kPrecondition) << c.what;
        EXPECT_FALSE(model.finishing()) << c.what;
        EXPECT_FALSE(audio->desiredRunning()) << c.what;
        EXPECT_EQ(clock.pendingOnce(), 0u) << c.what;
    }

    // The chosen microphone was unplugged after the poll resolved it: no longer listed.
    system->authorization = MicrophoneAuthorization::Authorized;
    SetupModel& model = makeSetup();
    poll({device("usb", true)});
    ASSERT_EQ(audio->selectedMicrophoneUID(), "usb");
    // The selection still resolves to "usb", but the finish check also requires the microphone to
    // be listed.
    poll({});  // the list empties; the model keeps "usb" resolved
    ASSERT_EQ(audio->selectedMicrophoneUID(), "usb");
    model.finishSetup();
    EXPECT_EQ(model.error(), kPrecondition);
    EXPECT_FALSE(model.finishing());
}

// With the microphone already running, the first pass of the wait completes. onFinish then sees
// finishing false, onboarding stored as completed and the installed copy's default launch at login
// already registered.
TEST_F(SetupModelTest, FinishCompletesOnTheFirstPassWhenTheMicrophoneAlreadyRuns) {
    SetupModel& model = makeSetup();
    audio->setDesiredRunning(true);
    poll();
    worker.answerStart();
    poll();
    ASSERT_TRUE(audio->microphoneRunning());

    int finished = 0;
    bool finishingAtFinish = true;
    bool completedAtFinish = false;
    bool launchAtLoginAtFinish = false;
    model.onFinish = [&] {
        ++finished;
        finishingAtFinish = model.finishing();
        completedAtFinish = SetupModel::onboardingCompleted(*settings.get());
        launchAtLoginAtFinish = model.launchAtLogin();
    };
    model.finishSetup();
    EXPECT_TRUE(model.finishing());
    EXPECT_EQ(finished, 0);  // the wait runs after the press returns
    clock.advance(0.0);      // no sleep at all
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(finishingAtFinish);
    EXPECT_TRUE(completedAtFinish);
    EXPECT_TRUE(launchAtLoginAtFinish);  // the default of an installed copy, before onFinish
    EXPECT_EQ(system->registrations, 1);
    EXPECT_EQ(model.error(), std::nullopt);
    // A minute later there is still exactly one finish, so no pass runs after completion.
    clock.advance(60.0);
    EXPECT_EQ(finished, 1);
}

// The press asks the audio model to run and asks for a poll. Answering the poll leads to a start.
// The wait ends on the first pass after the start is answered, within 0.1 s.
TEST_F(SetupModelTest, FinishStartsTheMicrophoneAndWaitsForIt) {
    SetupModel& model = makeSetup();
    poll();
    int finished = 0;
    model.onFinish = [&] { ++finished; };
    model.finishSetup();
    EXPECT_TRUE(audio->desiredRunning());
    ASSERT_EQ(worker.pendingPolls.size(), 1u);  // the poll the press asked for
    clock.advance(0.5);
    answer();
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    clock.advance(1.0);
    EXPECT_EQ(finished, 0);
    worker.answerStart();
    clock.advance(0.1);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(model.finishing());
    EXPECT_TRUE(SetupModel::onboardingCompleted(*settings.get()));
}

// The wait ignores an audio error that existed before the press. It ends only on a failure from a
// start that began after the press, taking the audio model's text, without calling onFinish or
// storing completion.
TEST_F(SetupModelTest, FinishEndsOnAFreshAudioFailureButNotOnAStaleOneOrWhileBusy) {
    // A start failed before Done was pressed (an earlier attempt): the audio model still shows
    // its error while its back-off restart is pending.
    SetupModel& model = makeSetup();
    audio->setDesiredRunning(true);
    poll();
    worker.answerStart(QString("Could not start the microphone."));
    answer();
    ASSERT_TRUE(audio->error().has_value());
    ASSERT_FALSE(audio->busy());

    int finished = 0;
    model.onFinish = [&] { ++finished; };
    model.finishSetup();
    clock.advance(0.5);
    EXPECT_TRUE(model.finishing()) << "the earlier failure must not end the wait";
    EXPECT_EQ(model.error(), std::nullopt);

    // The restart begins (busy, its error cleared) and fails again: only then does the wait end,
    // with the audio model's text as it stands.
    clock.advance(0.5);
    // By 1.0 s after the press, the restart has begun and the audio model is busy again.
    ASSERT_EQ(worker.pendingStarts.size(), 1u);
    ASSERT_TRUE(audio->busy());
    clock.advance(0.3);
    EXPECT_TRUE(model.finishing());
    worker.answerStart(QString("The virtual microphone is unavailable."));
    EXPECT_TRUE(model.finishing());
    clock.advance(0.1);
    EXPECT_FALSE(model.finishing());
    ASSERT_TRUE(audio->error().has_value());
    EXPECT_EQ(model.error(), audio->error());
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(SetupModel::onboardingCompleted(*settings.get()));
}

TEST_F(SetupModelTest, FinishTimesOutAfterThreeHundredPassesAndIgnoresASecondPress) {
    SetupModel& model = makeSetup();
    poll();
    model.onFinish = [] { FAIL() << "setup must not finish"; };
    model.finishSetup();
    answer();
    // Clearing the queue leaves the start unanswered, so the audio model stays busy.
    worker.pendingStarts.clear();  // the start never answers
    ASSERT_TRUE(audio->busy());

    clock.advance(10.0);
    // The number of pending one-shots after 10 s: the second press must not add to it.
    const size_t pending = clock.pendingOnce();
    model.finishSetup();  // pressed again while waiting: changes nothing
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(model.finishing());
    EXPECT_EQ(clock.pendingOnce(), pending) << "a second wait";

    // At 10 + 19.95 = 29.95 s the wait still runs. At 30.05 s it has given up: 300 passes of 0.1 s
    // each make 30 s.
    clock.advance(19.95);
    EXPECT_TRUE(model.finishing());
    clock.advance(0.1);
    EXPECT_FALSE(model.finishing());
    EXPECT_EQ(model.error(), kTimeout);
    EXPECT_FALSE(SetupModel::onboardingCompleted(*settings.get()));

    // Done again: the precondition passes and the error clears for the new wait.
    model.finishSetup();
    EXPECT_TRUE(model.finishing());
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(SetupModelTest, AWaitOutlivedByItsClockStopsWithTheModel) {
    SetupModel& model = makeSetup();
    poll();
    int finished = 0;
    model.onFinish = [&] { ++finished; };
    model.finishSetup();
    // Destroying the model cancels its pending pass. Answers that arrive later, and 31 s, which is
    // past the 30 s wait, still never call onFinish.
    setup.reset();
    EXPECT_EQ(clock.pendingOnce(), 0u);
    answer();
    worker.answerStart();
    clock.advance(31.0);
    EXPECT_EQ(finished, 0);
}

}  // namespace
