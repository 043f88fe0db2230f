// The compatibility-mode model against the simulated driver: what each kind of driver reads as,
// a switch confirmed by reading back on the host's virtual clock, a driver that never confirms,
// refused writes, the write's error outliving later reads, and the hint's eight seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "MicrophoneCompatibility.h"
#include "audio_fakes.h"
#include "hal/types.h"
#include "sim/scoped_host.h"

namespace {

using namespace std::chrono_literals;
namespace sim = quorvane::sim;
namespace hal = quorvane::hal;

// The exact user-facing messages, typographic apostrophe included, because comparisons are made
// character by character.
const QString kCannotRead = QStringLiteral("Couldn’t read microphone compatibility. Try again.");
const QString kCannotChange =
    QStringLiteral("Couldn’t change microphone compatibility. Try again.");

class CompatibilityTest : public ::testing::Test {
  protected:
    // Runs the model's driver access to its end, moving the host's clock in 10 ms steps while
    // it waits; returns the virtual time it took.
    std::chrono::milliseconds finish() {
        // The host's clock moves only once the model is idle or one of its threads sleeps on that
        // clock, so waits show up with 10 ms resolution, e.g. three 150 ms pauses read as 450 ms.
        std::chrono::milliseconds waited{0};
        for (;;) {
            // The model's queue either finishes or falls asleep on the host's clock.
            processUntil([&] { return !model.isBusy() || host->sleeping_threads() > 0; });
            if (!model.isBusy()) {
                return waited;
            }
            // Over 10 s of virtual time counts as a hang, which ends the loop instead of spinning
            // forever.
            if (waited > 10s) {
                ADD_FAILURE() << "the model stays busy";
                return waited;
            }
            host->advance(10ms);
            waited += 10ms;
        }
    }
    void refresh() {
        model.refresh();
        finish();
    }

    // Declaration order puts the host first and hintClock before the model that receives its
    // address; destruction runs in reverse, so the model goes first.
    sim::ScopedHost host{{.virtual_time = true, .virtual_microphone = true}};
    FakeClock hintClock;
    MicrophoneCompatibility model{nullptr, &hintClock};
};

TEST_F(CompatibilityTest, WhatEachDriverReadsAs) {
    struct Case {
        const char* label;
        std::function<void(sim::SimHost&)> driver;
        bool enabled;
        bool supported;
        const char* transport;
        std::optional<QString> error;
    };
    // Each row sets up one driver and lists the enabled, supported, transport and error values
    // that a single refresh must read from it.
    const Case cases[] = {
        {"normal mode", [](sim::SimHost&) {}, false, true, "Virtual", std::nullopt},
        {"compatibility mode", [](sim::SimHost& h) { h.set_compatibility_mode(1); }, true, true,
         "USB", std::nullopt},
        {"no driver", [](sim::SimHost& h) { h.set_driver_installed(false); }, false, false,
         "Unavailable", QStringLiteral("Install the microphone driver to change compatibility.")},
        {"no property (a PipeWire microphone)",
         [](sim::SimHost& h) {
             sim::CompatibilityBehaviour b;
             b.present = false;
             h.set_compatibility_behaviour(b);
         },
         false, false, "Virtual",
         QStringLiteral("Update the microphone driver to change compatibility.")},
        {"not settable",
         [](sim::SimHost& h) {
             sim::CompatibilityBehaviour b;
             b.settable = false;
             h.set_compatibility_behaviour(b);
         },
         false, false, "Virtual",
         QStringLiteral("Update the microphone driver to change compatibility.")},
        {"1 while the transport is still virtual",
         [](sim::SimHost& h) {
             sim::CompatibilityBehaviour b;
             b.integer_answer = 1;
             h.set_compatibility_behaviour(b);
         },
         true, false, "Virtual", kCannotRead},
        {"a value of 2",
         [](sim::SimHost& h) {
             sim::CompatibilityBehaviour b;
             b.integer_answer = 2;
             h.set_compatibility_behaviour(b);
         },
         false, false, "Virtual", kCannotRead},
        {"a float 1.0",
         [](sim::SimHost& h) {
             h.set_compatibility_mode(1);
             sim::CompatibilityBehaviour b;
             b.float_answer = 1.0;
             h.set_compatibility_behaviour(b);
         },
         false, false, "USB", kCannotRead},
        {"unreadable value",
         [](sim::SimHost& h) {
             h.set_fault(h.virtual_microphone(), hal::kVirtualMicCompatibility,
                         sim::Fault{hal::kUnspecifiedError, {}, 0});
         },
         false, false, "Virtual", kCannotRead},
        {"unreadable transport",
         [](sim::SimHost& h) {
             h.set_fault(h.virtual_microphone(), hal::kTransportType,
                         sim::Fault{hal::kUnspecifiedError, {}, 0});
         },
         false, false, "Unavailable", kCannotRead},
    };
    // Before any refresh the label is a placeholder, not a value that was read.
    EXPECT_EQ(model.transportLabel(), "Checking…") << "nothing is read before the first refresh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case builds its own host and its own model, so one driver setup cannot leak into
        // the next case.
        sim::ScopedHost local({.virtual_time = true, .virtual_microphone = true});
        c.driver(*local);
        MicrophoneCompatibility fresh(nullptr, &hintClock);
        fresh.refresh();
        // refresh returns at once with the model busy; these reads finish through the event loop
        // without the host's clock being moved.
        EXPECT_TRUE(fresh.isBusy());
        ASSERT_TRUE(processUntil([&] { return !fresh.isBusy(); }));
        EXPECT_EQ(fresh.enabled(), c.enabled);
        EXPECT_EQ(fresh.supported(), c.supported);
        EXPECT_EQ(fresh.transportLabel(), c.transport);
        EXPECT_EQ(fresh.error(), c.error);
    }
}

TEST_F(CompatibilityTest, ASwitchIsConfirmedByReadingBackAndShowsTheHintForEightSeconds) {
    sim::CompatibilityBehaviour slow;
    // The driver reports the new mode only 400 ms after the write.
    slow.switch_delay = 400ms;
    host->set_compatibility_behaviour(slow);
    refresh();
    ASSERT_TRUE(model.supported());

    int changes = 0;
    QObject::connect(&model, &MicrophoneCompatibility::changedChanged, [&] { ++changes; });
    // Timeline: write and read at 0 ms, re-reads at 150 and 300 ms still see the old mode, and the
    // re-read at 450 ms is the first past 400 ms.
    model.setEnabled(true);
    EXPECT_TRUE(model.isBusy());
    // Read at once and after 0.15 and 0.3 s (still virtual), confirmed by the third re-read.
    EXPECT_EQ(finish(), 450ms);
    EXPECT_TRUE(model.enabled());
    EXPECT_TRUE(model.supported());
    EXPECT_EQ(model.transportLabel(), "USB");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(model.changed());
    EXPECT_EQ(host->compatibility_writes(), 1u);

    // The hint runs on hintClock rather than on the host's clock: still set at 7.9 s and cleared
    // at 8 s.
    hintClock.advance(7.9);
    EXPECT_TRUE(model.changed());
    hintClock.advance(0.1);
    EXPECT_FALSE(model.changed());
    // One change notification when the hint appears and one when it clears.
    EXPECT_EQ(changes, 2);
}

TEST_F(CompatibilityTest, ADriverThatNeverConfirmsKeepsTheWriteErrorUntilTheNextWrite) {
    sim::CompatibilityBehaviour stuck;
    // With no switch delay, the driver never reports the new mode.
    stuck.switch_delay = std::nullopt;
    host->set_compatibility_behaviour(stuck);
    refresh();
    model.setEnabled(true);
    // 5 × 150 ms = 750 ms before the model gives up.
    EXPECT_EQ(finish(), 750ms) << "five more reads, 0.15 s apart";
    EXPECT_EQ(model.error(), kCannotChange);
    EXPECT_TRUE(model.enabled()) << "the last read is applied: 1 while still virtual";
    EXPECT_FALSE(model.supported());
    EXPECT_FALSE(model.changed());
    // No hint timer is left waiting after a switch that was never confirmed.
    EXPECT_EQ(hintClock.pendingOnce(), 0u);

    // The driver catches up: reads are fine again, the write's error stays.
    host->set_compatibility_mode(1);
    refresh();
    EXPECT_TRUE(model.supported());
    EXPECT_EQ(model.error(), kCannotChange);

    // The next write that is confirmed clears it.
    host->set_compatibility_behaviour({});
    model.setEnabled(false);
    EXPECT_EQ(finish(), 0ms) << "confirmed by the read right after the write";
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(model.enabled());
    EXPECT_TRUE(model.changed());
}

TEST_F(CompatibilityTest, RefusedWritesAndAVanishedDriver) {
    refresh();
    // Writes to the compatibility property are now refused with a permissions error.
    host->set_write_fault(host->virtual_microphone(), hal::kVirtualMicCompatibility,
                          hal::kPermissionsError);
    model.setEnabled(true);
    EXPECT_EQ(finish(), 0ms) << "a refused set is not read back five more times";
    EXPECT_EQ(model.error(), kCannotChange);
    EXPECT_FALSE(model.enabled());
    EXPECT_TRUE(model.supported()) << "the read after the refused set is applied";

    // A fault code of 0 lifts the refusal; uninstalling the driver makes the next write fail in
    // another way.
    host->set_write_fault(host->virtual_microphone(), hal::kVirtualMicCompatibility, 0);
    host->set_driver_installed(false);
    model.setEnabled(true);
    finish();
    // An uninstalled driver gets its own error, not the generic change error.
    EXPECT_EQ(model.error(), QStringLiteral("The microphone driver is unavailable."));
    EXPECT_EQ(model.transportLabel(), "Unavailable");
    EXPECT_FALSE(model.supported());
}

TEST_F(CompatibilityTest, SwitchChangesThatAreIgnored) {
    // Unsupported (before any read), equal to the current mode, or while a read runs: nothing.
    model.setEnabled(true);
    EXPECT_FALSE(model.isBusy());
    refresh();
    model.setEnabled(false);
    EXPECT_FALSE(model.isBusy());
    model.refresh();
    model.setEnabled(true);
    // The pending setEnabled(true) did not run either, so no write reaches the driver.
    model.refresh();  // a second refresh while busy is not queued either
    finish();
    EXPECT_EQ(host->compatibility_writes(), 0u);
    EXPECT_FALSE(model.enabled());
}

TEST_F(CompatibilityTest, ASecondConfirmedSwitchRestartsTheHint) {
    refresh();
    model.setEnabled(true);
    finish();
    ASSERT_TRUE(model.changed());
    // Five of the first hint's eight seconds pass before the second switch.
    hintClock.advance(5);
    bool droppedWhileWriting = false;
    // Records whether the hint dropped while the second write was still busy.
    QObject::connect(&model, &MicrophoneCompatibility::changedChanged, [&] {
        droppedWhileWriting = droppedWhileWriting || (!model.changed() && model.isBusy());
    });
    model.setEnabled(false);
    EXPECT_FALSE(model.changed());
    finish();
    EXPECT_TRUE(droppedWhileWriting);
    EXPECT_TRUE(model.changed());
    // Eight seconds after the first hint would have been 3 s ago, so a hint still showing at 12.9
    // s proves the first timer was cancelled; it clears at 13 s, eight seconds after the second
    // confirmation.
    hintClock.advance(7.9);
    EXPECT_TRUE(model.changed()) << "the first hint, cancelled, never clears it";
    hintClock.advance(0.1);
    EXPECT_FALSE(model.changed());
}

}  // namespace
