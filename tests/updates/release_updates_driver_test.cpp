// The update model in front of an automatic driver: start and retry, reports, the check button and
// the automatic setting, with a scripted driver.
#include <gtest/gtest.h>

#include <QSettings>

#include "ReleaseUpdates.h"
#include "scripted_update_driver.h"
#include "update_test_support.h"

namespace quorvane::updates {
namespace {

using ScriptedDriver = testing::ScriptedUpdateDriver;

// Each test gets a model that owns a ScriptedDriver. The test keeps a raw pointer to that driver
// to script its answers and read its call counts, and counters for three of the model's signals.
class DriverModel : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureApplication();
        // The model takes ownership of the driver through the setup. The raw pointer stays usable
        // because the model is the field destroyed first.
        auto owned = std::make_unique<ScriptedDriver>();
        driver = owned.get();
        ReleaseUpdatesSetup setup;
        // An invalid repository is used on purpose: with an automatic driver the state must still
        // start as notChecked.
        setup.repository = "not a repository";
        setup.currentVersion = "1.0";
        setup.defaults = &settings;
        setup.automaticDriver = std::move(owned);
        // The fake clock is shared with the model so that a test can count the timers the model
        // arms.
        setup.clock = clock;
        setup.productPage = QUrl("https://quorvane.app");
        model = std::make_unique<ReleaseUpdates>(std::move(setup));
        // Signals are counted rather than just observed, so that a repeated identical report can
        // be shown to emit nothing.
        QObject::connect(model.get(), &ReleaseUpdates::checkStateChanged,
                         [this] { ++stateSignals; });
        QObject::connect(model.get(), &ReleaseUpdates::availableChanged,
                         [this] { ++availableSignals; });
        QObject::connect(model.get(), &ReleaseUpdates::canCheckChanged,
                         [this] { ++canCheckSignals; });
    }

    TempDir dir;
    // The settings file lives in dir, which is declared first and so outlives the QSettings that
    // writes to it.
    QSettings settings{QString::fromStdString(dir / "s.ini"), QSettings::IniFormat};
    std::shared_ptr<testing::FakeUpdateClock> clock = std::make_shared<testing::FakeUpdateClock>();
    ScriptedDriver* driver = nullptr;
    std::unique_ptr<ReleaseUpdates> model;
    int stateSignals = 0;
    int availableSignals = 0;
    int canCheckSignals = 0;
};

// Trace: the failed start gives state failed, and canCheck turns true so the button can retry.
// checkNow then starts the driver (starts becomes 2) and asks it for a user check. A later start()
// does not call the driver again. Once the driver reports it cannot check, checkNow calls nothing.
TEST_F(DriverModel, AFailedStartKeepsTheButtonAndIsRetried) {
    EXPECT_EQ(model->checkState(), ReleaseCheckState::notChecked);  // despite the bad repository
    EXPECT_FALSE(model->automaticallyUpdates());                    // the driver's value
    EXPECT_FALSE(model->canCheck());
    model->start();
    EXPECT_EQ(model->checkState(), ReleaseCheckState::failed);
    EXPECT_TRUE(model->startupFailed());
    EXPECT_TRUE(model->canCheck());
    EXPECT_EQ(canCheckSignals, 1);

    // From here the driver's start succeeds and it reports that it can check, so the retry path
    // can run to the user check.
    driver->startSucceeds = true;
    driver->canCheck = true;
    model->checkNow();  // starts, then the user check
    EXPECT_EQ(driver->starts, 2);
    EXPECT_TRUE(model->automaticStarted());
    EXPECT_FALSE(model->startupFailed());
    EXPECT_TRUE(model->automaticCanCheckForUpdates());
    EXPECT_EQ(model->checkState(), ReleaseCheckState::failed);  // until the driver reports
    EXPECT_EQ(driver->userChecks, 1);
    model->start();
    EXPECT_EQ(driver->starts, 2);  // started once only

    // The driver withdraws its ability to check and tells the model through its availability
    // callback.
    driver->canCheck = false;
    driver->onCheckAvailabilityChange(false);
    EXPECT_FALSE(model->canCheck());
    model->checkNow();
    EXPECT_EQ(driver->userChecks, 1);       // the driver cannot check now
    EXPECT_EQ(clock->pendingTimers(), 0u);  // a driver model arms no schedule of its own
}

// A report's version is paired with the product page from the setup. A second identical report
// emits neither signal again.
TEST_F(DriverModel, ReportsSetTheStateAndTheReleaseOnce) {
    driver->onChange(ReleaseCheckState::available, QString("2.0"));
    EXPECT_EQ(model->checkState(), ReleaseCheckState::available);
    EXPECT_EQ(model->available(), (AvailableRelease{"2.0", QUrl("https://quorvane.app")}));
    driver->onChange(ReleaseCheckState::available, QString("2.0"));
    EXPECT_EQ(stateSignals, 1);
    EXPECT_EQ(availableSignals, 1);
    // Moving to upToDate with no version clears the release, which is one more availableChanged.
    driver->onChange(ReleaseCheckState::upToDate, std::nullopt);
    EXPECT_FALSE(model->available().has_value());
    EXPECT_EQ(availableSignals, 2);
}

// Only a forced check in upToDate, failed or available asks the driver for update information. A
// busy state (checking, downloading, installing) or ready never does, and the unforced upToDate
// row does not either.
TEST_F(DriverModel, BackgroundChecksWaitWhileBusyOrReady) {
    driver->startSucceeds = true;
    struct Case {
        ReleaseCheckState state;
        bool force;
        int backgroundChecks;
    };
    const Case cases[] = {
        {ReleaseCheckState::upToDate, true, 1},    {ReleaseCheckState::upToDate, false, 0},
        {ReleaseCheckState::failed, true, 1},      {ReleaseCheckState::checking, true, 0},
        {ReleaseCheckState::downloading, true, 0}, {ReleaseCheckState::installing, true, 0},
        {ReleaseCheckState::ready, true, 0},       {ReleaseCheckState::available, true, 1},
    };
    for (const auto& c : cases) {
        // Each row first sets the model's state through a driver report, then checks.
        driver->onChange(c.state, std::nullopt);
        // Counting the difference per row keeps earlier rows from leaking into the next
        // expectation.
        const int before = driver->backgroundChecks;
        model->check(c.force, clock->now());
        EXPECT_EQ(driver->backgroundChecks - before, c.backgroundChecks)
            << static_cast<int>(c.state) << " force " << c.force;
    }
}

// The setter writes through to the driver and the getter reads the driver's value back. A locked
// driver therefore leaves the switch on true.
TEST_F(DriverModel, TheAutomaticSwitchShowsWhatTheDriverKept) {
    model->setAutomaticallyUpdates(true);
    EXPECT_TRUE(model->automaticallyUpdates());
    EXPECT_TRUE(driver->automatic);
    driver->locked = true;  // the driver refuses the change
    model->setAutomaticallyUpdates(false);
    EXPECT_TRUE(model->automaticallyUpdates());
}

}  // namespace
}  // namespace quorvane::updates
