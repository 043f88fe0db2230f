// The compatibility section over the real compatibility model and the simulated driver: what each
// driver state shows, the refresh loop on the virtual clock, a switch that moves only once the
// driver confirms, and a write that outlives the page it was started from.
#include <chrono>

#include "DesktopCompatibilitySection.h"
#include "DesktopSettingsPanel.h"
#include "desktop_fakes.h"
#include "hal/types.h"
#include "sim/scoped_host.h"

namespace {

using namespace std::chrono_literals;
namespace sim = quorvane::sim;
namespace hal = quorvane::hal;

// Each section gets its own model, and the fixture keeps only a weak_ptr to it in `models`, so a
// test can tell when the last owner let go. The deleter calls deleteLater, so the QObject is
// destroyed only when deferred deletes are processed; AWriteOutlivesThePageItWasStartedFrom checks
// those two moments apart.
class CompatibilitySectionTest : public DesktopFixture {
  protected:
    std::unique_ptr<DesktopCompatibilitySection> makeSection() {
        // A new model on the fixture's virtual clock for every call; the section receives the only
        // strong reference, so its lifetime decides the model's unless another owner takes a copy.
        auto model = std::shared_ptr<MicrophoneCompatibility>(
            new MicrophoneCompatibility(nullptr, &clock),
            [](MicrophoneCompatibility* m) { m->deleteLater(); });
        models.push_back(model);
        auto section = std::make_unique<DesktopCompatibilitySection>(std::move(model), clock,
                                                                     &AppLanguage::shared());
        section->resize(700, 120);
        return section;
    }

    // Lets a driver access under way end, moving the host's clock while the model's queue waits
    // on it (the confirming reads after a write).
    void finish(MicrophoneCompatibility& model) {
        // Each round runs events until the model is idle or a host thread sleeps on virtual time,
        // then moves the host 10 ms. At most 1000 rounds (10 s of host time), so a model that
        // never settles fails the check below instead of hanging the test.
        for (int steps = 0; model.isBusy() && steps < 1000; ++steps) {
            // A sleeping host thread means the driver access waits on virtual time, which nothing
            // but host->advance() moves; running events longer would never end it.
            processUntil([&] { return !model.isBusy() || host->sleeping_threads() > 0; });
            if (model.isBusy()) {
                host->advance(10ms);
            }
        }
        EXPECT_FALSE(model.isBusy());
    }

    // Virtual time: the driver's delays, such as switch_delay, pass only when finish() advances
    // the host.
    sim::ScopedHost host{{.virtual_time = true, .virtual_microphone = true}};
    // Weak, so watching a model never keeps it alive; a test holding a lock() must reset it, as
    // the last test does with `first`.
    std::vector<std::weak_ptr<MicrophoneCompatibility>> models;
};

TEST_F(CompatibilitySectionTest, WhatEachDriverStateShows) {
    const QString orange = DesktopStyle::standardOrange().name();
    struct Case {
        const char* label;
        std::function<void(sim::SimHost&)> driver;
        const char* transport;
        bool on;
        bool enabled;
        std::optional<QString> message;
    };
    // Per row: the driver set-up, then the expected transport text, whether the switch is on,
    // whether it can be used, and the orange message, or none when the message line must stay
    // hidden.
    const Case cases[] = {
        {"normal mode", [](sim::SimHost&) {}, "Virtual", false, true, std::nullopt},
        {"compatibility mode", [](sim::SimHost& h) { h.set_compatibility_mode(1); }, "USB", true,
         true, std::nullopt},
        {"no driver", [](sim::SimHost& h) { h.set_driver_installed(false); }, "Unavailable", false,
         false, QStringLiteral("Install the microphone driver to change compatibility.")},
        {"a driver without the property (PipeWire's)",
         [](sim::SimHost& h) {
             sim::CompatibilityBehaviour b;
             b.present = false;
             h.set_compatibility_behaviour(b);
         },
         "Virtual", false, false,
         QStringLiteral("Update the microphone driver to change compatibility.")},
        {"unreadable value",
         [](sim::SimHost& h) {
             // Reading the virtual microphone's compatibility property fails with
             // kUnspecifiedError, so the model has no value to show.
             h.set_fault(h.virtual_microphone(), hal::kVirtualMicCompatibility,
                         sim::Fault{hal::kUnspecifiedError, {}, 0});
         },
         "Virtual", false, false,
         QStringLiteral("Couldn’t read microphone compatibility. Try again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh host for every row, so one row's driver change does not reach the next; it lives
        // until the end of the iteration, past finish().
        sim::ScopedHost local({.virtual_time = true, .virtual_microphone = true});
        c.driver(*local);
        auto section = makeSection();
        auto* transport = find<DesktopText>(section.get(), "microphone-compatibility-transport");
        auto* toggle = find<DesktopSwitch>(section.get(), "microphone-compatibility-toggle");
        // The message is taken as the last DesktopText child, so this relies on the section
        // creating it after its other texts.
        auto* message = section->findChildren<DesktopText*>().last();
        EXPECT_EQ(transport->text(), QStringLiteral("Checking…"));

        section->show();  // the first read starts at once
        EXPECT_TRUE(section->model().isBusy());
        EXPECT_FALSE(toggle->isEnabled());
        EXPECT_EQ(transport->text(), QStringLiteral("Checking…"));
        finish(section->model());

        EXPECT_EQ(transport->text(), QString::fromUtf8(c.transport));
        EXPECT_EQ(toggle->isChecked(), c.on);
        EXPECT_EQ(toggle->isEnabled(), c.enabled);
        EXPECT_EQ(message->isHidden(), !c.message.has_value());
        if (c.message) {
            EXPECT_EQ(message->text(), *c.message);
            EXPECT_EQ(message->color().name(), orange);
        }
        EXPECT_EQ(toggle->accessibleDescription(),
                  QStringLiteral("Reports the Quorvane microphone as USB instead of Virtual. This "
                                 "changes metadata only; some apps may still reject it."));
    }
}

TEST_F(CompatibilitySectionTest, ReadsTwoSecondsAfterEachReadEndedAndOnlyWhileShown) {
    auto section = makeSection();
    MicrophoneCompatibility& model = section->model();
    int reads = 0;
    // isBusyChanged fires both when a read starts and when it ends; only the change to busy adds
    // one, so `reads` counts reads started.
    QObject::connect(&model, &MicrophoneCompatibility::isBusyChanged, &model,
                     [&] { reads += model.isBusy() ? 1 : 0; });
    clock.advance(10);
    EXPECT_EQ(reads, 0) << "nothing is read before the section is shown";

    section->show();
    EXPECT_EQ(reads, 1);
    // The refresh timer is armed only once a read ends, so time passing during a read starts
    // nothing.
    clock.advance(5);  // the read is still under way: no timer runs yet
    EXPECT_EQ(reads, 1);
    finish(model);
    // The two seconds count from the end of the read in finish(): 1.9 s later no read yet, at 2.0
    // s the second one starts.
    clock.advance(1.9);
    EXPECT_EQ(reads, 1);
    clock.advance(0.1);
    EXPECT_EQ(reads, 2);
    finish(model);
    clock.advance(2);
    EXPECT_EQ(reads, 3);
    finish(model);

    // Hiding drops the waiting refresh timer; pendingOnce() of 0 shows no one-shot timer is left
    // on the clock.
    section->hide();
    clock.advance(30);
    EXPECT_EQ(reads, 3) << "hidden, it reads nothing";
    EXPECT_EQ(clock.pendingOnce(), 0u);
    // Shown again, it reads at once rather than after two seconds.
    section->show();
    EXPECT_EQ(reads, 4);
    finish(model);
}

TEST_F(CompatibilitySectionTest, TheSwitchMovesOnlyOnceTheDriverConfirms) {
    // With virtual time the 400 ms delay keeps the write under way after click() returns, until
    // finish() moves the host.
    sim::CompatibilityBehaviour slow;
    slow.switch_delay = 400ms;
    host->set_compatibility_behaviour(slow);
    auto section = makeSection();
    section->show();
    finish(section->model());
    auto* toggle = find<DesktopSwitch>(section.get(), "microphone-compatibility-toggle");
    auto* message = section->findChildren<DesktopText*>().last();

    // The switch keeps its old position and is disabled until the driver's confirming reads come
    // back.
    click(toggle);
    EXPECT_FALSE(toggle->isChecked()) << "the old position while the write runs";
    EXPECT_FALSE(toggle->isEnabled());
    finish(section->model());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_EQ(find<DesktopText>(section.get(), "microphone-compatibility-transport")->text(),
              QStringLiteral("USB"));
    EXPECT_FALSE(message->isHidden());
    EXPECT_EQ(message->text(),
              QStringLiteral("Reopen your calling app to refresh its microphones."));
    EXPECT_EQ(message->color(), DesktopTheme::secondaryText());

    // A refused write: its error, never the hint, and the switch where the driver is.
    host->set_write_fault(host->virtual_microphone(), hal::kVirtualMicCompatibility,
                          hal::kPermissionsError);
    // This click asks to turn compatibility off; the write is refused, the driver stays in
    // compatibility mode, and the switch stays on to match it.
    click(toggle);
    finish(section->model());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(message->text(),
              QStringLiteral("Couldn’t change microphone compatibility. Try again."));
    EXPECT_EQ(message->color().name(), DesktopStyle::standardOrange().name());
    // Later reads keep the write's error on screen.
    clock.advance(2);
    finish(section->model());
    EXPECT_EQ(message->text(),
              QStringLiteral("Couldn’t change microphone compatibility. Try again."));
}

TEST_F(CompatibilitySectionTest, AWriteOutlivesThePageItWasStartedFrom) {
    sim::CompatibilityBehaviour slow;
    slow.switch_delay = 400ms;
    host->set_compatibility_behaviour(slow);
    DesktopServices desktop = services();
    // The panel's models are made through the fixture too, so they are recorded in `models` and
    // deleted with deleteLater.
    desktop.makeCompatibility = [this] {
        auto model = std::shared_ptr<MicrophoneCompatibility>(
            new MicrophoneCompatibility(nullptr, &clock),
            [](MicrophoneCompatibility* m) { m->deleteLater(); });
        models.push_back(model);
        return model;
    };
    DesktopPanel panel(
        *audio, *setup, *updates, [] {}, &AppLanguage::shared(), desktop);
    panel.resize(1040, 650);
    panel.show();
    panel.setPage(DesktopPage::settings);
    auto* section = panel.findChild<DesktopCompatibilitySection*>();
    ASSERT_NE(section, nullptr);
    // The model made when the settings page opened; `first` is reset so that the section is again
    // its only owner, otherwise models[0] could not expire below.
    std::shared_ptr<MicrophoneCompatibility> first = models.at(0).lock();
    finish(*first);
    first.reset();

    click(find<DesktopSwitch>(section, "microphone-compatibility-toggle"));
    ASSERT_TRUE(models[0].lock()->isBusy());
    panel.setPage(DesktopPage::help);  // the section goes, its write goes on
    ASSERT_FALSE(models[0].expired());
    // A QPointer notices the QObject's destruction without keeping it alive, unlike a shared_ptr
    // from lock().
    QPointer<MicrophoneCompatibility> writing = models[0].lock().get();
    finish(*writing);
    EXPECT_EQ(host->compatibility_mode(), 1);
    // Once the write ends, whatever held the model past its section lets go, and the weak_ptr
    // expires.
    processUntil([&] { return models[0].expired(); });
    EXPECT_TRUE(models[0].expired()) << "let go once the write has ended";
    // Expiry only scheduled deleteLater; sending the deferred deletes destroys the object, which
    // clears `writing`.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(writing);

    // Back on the page: a new model, from "Checking…", and no read of the old loop.
    panel.setPage(DesktopPage::settings);
    // Reopening the page built a second model rather than reusing the first.
    ASSERT_EQ(models.size(), 2u);
    section = panel.findChild<DesktopCompatibilitySection*>();
    EXPECT_EQ(find<DesktopText>(section, "microphone-compatibility-transport")->text(),
              QStringLiteral("Checking…"));
    finish(section->model());
    EXPECT_EQ(find<DesktopText>(section, "microphone-compatibility-transport")->text(),
              QStringLiteral("USB"));
    // One waiting read: the first model's refresh loop left nothing on the clock.
    EXPECT_EQ(clock.pendingOnce(), 1u) << "only the new section's next read is waiting";
}

}  // namespace
