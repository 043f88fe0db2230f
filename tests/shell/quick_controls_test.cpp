// The quick controls: the option list and title of the input-device pop-up, the pop-up's rule of
// acting on the user's picks only, the panel's controls driving the model, the meter's scale and
// its polling rule, and where the popover opens.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QWheelEvent>

#include "DesktopTheme.h"
#include "QuickControlsPanel.h"
#include "QuickInputMeter.h"
#include "QuickInputPicker.h"
#include "shell_fixture.h"

namespace {

using Options = QList<PanelMenuOption>;

class QuickControlsTest : public ShellFixture {};

TEST_F(QuickControlsTest, ThePanelsPopUpFollowsTheDevicesAndTheSavedChoice) {
    saveChoice("desk", "Desk Mic");
    makeModel();
    const auto builtin = microphone("builtin", "Built-in Microphone", true);
    poll({builtin});
    QuickControlsPanel panel(*model, {}, {});
    QuickInputPicker* picker = panel.picker();

    // Unplugged: listed last, greyed out, selected, and the field says so.
    EXPECT_EQ(picker->options(), (Options{{"", "System Default", true},
                                          {"builtin", "Built-in Microphone", true},
                                          {"desk", "Desk Mic (unavailable)", false}}));
    EXPECT_EQ(picker->currentIndex(), 2);
    EXPECT_EQ(picker->title(), QStringLiteral("Desk Mic (unavailable)"));
    const int builds = picker->rebuildCount();

    // Plugged in again: the entry becomes a normal one, still selected.
    poll({builtin, microphone("desk", "Desk Mic")});
    EXPECT_EQ(picker->options().last(), (PanelMenuOption{"desk", "Desk Mic", true}));
    EXPECT_EQ(picker->currentIndex(), 2);
    EXPECT_EQ(picker->title(), QStringLiteral("Desk Mic"));
    EXPECT_EQ(picker->rebuildCount(), builds + 1);

    // Back to System Default: the field names the device in use.
    emit picker->activated(0);
    poll(lastDevices);
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_EQ(picker->title(), QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(picker->rebuildCount(), builds + 1);
}

TEST_F(QuickControlsTest, ThePopUpActsOnPicksOnlyAndRebuildsOnlyWhenItsListOrLanguageChanges) {
    QuickInputPicker picker;
    QStringList picks;
    picker.onSelect = [&](const QString& id) { picks << id; };
    const Options options{{"", "System Default", true},
                          {"builtin", "Built-in Microphone", true},
                          {"gone", "Desk Mic (unavailable)", false}};

    // Building, re-selecting and redrawing report nothing.
    picker.setState(options, "gone", "Desk Mic (unavailable)");
    picker.setState(options, "builtin", "Built-in Microphone");
    picker.setState(options, "builtin", "Built-in Microphone");
    EXPECT_EQ(picker.rebuildCount(), 1);
    EXPECT_EQ(picker.count(), 3);
    EXPECT_EQ(picker.currentIndex(), 1);
    EXPECT_TRUE(picks.isEmpty());

    // A scroll over the closed field changes nothing.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&picker, &wheel);
    EXPECT_EQ(picker.currentIndex(), 1);
    EXPECT_TRUE(picks.isEmpty());

    // A language change rebuilds with the translations; the same list again does not.
    AppLanguage::shared().set("de");
    picker.setState(options, "builtin", "Built-in Microphone");
    EXPECT_EQ(picker.rebuildCount(), 2);
    EXPECT_NE(picker.itemText(0), QStringLiteral("System Default"));
    EXPECT_EQ(picker.itemText(1), QStringLiteral("Built-in Microphone"));  // no translation
    picker.setState(options, "builtin", "Built-in Microphone");
    EXPECT_EQ(picker.rebuildCount(), 2);

    // The user's picks: an enabled entry is reported (also the selected one), a greyed one not.
    emit picker.activated(0);
    emit picker.activated(1);
    emit picker.activated(2);
    EXPECT_EQ(picks, (QStringList{"", "builtin"}));
}

TEST_F(QuickControlsTest, APickTheModelRefusesLeavesThePopUpOnWhatTheModelHolds) {
    saveChoice("usb", "USB Headset");
    makeModel();
    poll({microphone("builtin", "Built-in Microphone", true), microphone("usb", "USB Headset")});
    QuickControlsPanel panel(*model, {}, {});
    QuickInputPicker* picker = panel.picker();
    ASSERT_EQ(picker->currentIndex(), 2);

    // The headset is picked again after it was unplugged, before the menu caught up: the model
    // refuses a device it no longer lists.
    model->refresh();
    AudioSnapshot unplugged;
    unplugged.microphones = {microphone("builtin", "Built-in Microphone", true)};
    unplugged.virtualAvailable = true;
    const Options stale = picker->options();
    worker.answerPoll(unplugged);
    picker->setState(stale, "usb", "USB Headset");  // the stale list is still on screen
    picker->setCurrentIndex(1);                     // the user moves to the built-in microphone
    emit picker->activated(1);
    EXPECT_EQ(model->microphoneSelectionUID(), QStringLiteral("builtin"));
    EXPECT_EQ(picker->currentIndex(), 1);

    // A refused pick: the selection goes back to the model's choice.
    picker->onSelect = [](const QString&) {};
    picker->setCurrentIndex(0);
    emit picker->activated(0);
    EXPECT_EQ(picker->currentIndex(), 1);
}

TEST_F(QuickControlsTest, DeviceNamesAreShownAsPlainText) {
    const QString name = QStringLiteral("<b>Studio</b> & <i>Co</i>");
    QuickInputPicker picker;
    picker.setState({{"", "System Default", true}, {"x", name, true}}, "x", name);
    EXPECT_EQ(picker.itemText(1), name);
    QTextDocument shown;
    shown.setHtml(picker.toolTip());
    EXPECT_EQ(shown.toPlainText(), name);
}

TEST_F(QuickControlsTest, TheSwitchStoresTheSettingAlsoWithoutAnEngine) {
    makeModel();
    QuickControlsPanel panel(*model, {}, {});
    DesktopSwitch* toggle = panel.noiseSwitch();
    ASSERT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->knobPosition(), 1.0);

    for (const bool on : {false, true}) {
        toggle->click();
        EXPECT_EQ(model->microphoneEnabled(), on);
        EXPECT_EQ(settings.get()->value(AudioAppModel::kNoiseOnlyEnabledKey).toBool(), on);
    }
    EXPECT_EQ(worker.count("update"), 2u);  // the worker decides; no engine means nothing sent

    // The model's own changes move the switch without another save.
    settings.get()->remove(AudioAppModel::kNoiseOnlyEnabledKey);
    model->setMicrophoneEnabled(false);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(toggle->knobPosition(), 0.0);
    EXPECT_FALSE(settings.get()->contains(AudioAppModel::kNoiseOnlyEnabledKey));
}

TEST_F(QuickControlsTest, OpenAndPowerCallTheirActions) {
    makeModel();
    int opened = 0;
    int quits = 0;
    QuickControlsPanel panel(
        *model, [&] { ++opened; }, [&] { ++quits; });
    panel.openButton()->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 0);
    panel.quitButton()->click();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(panel.quitButton()->objectName(), QStringLiteral("quit-quorvane"));
    EXPECT_EQ(panel.quitButton()->accessibleName(), QStringLiteral("Quit Quorvane"));
}

TEST_F(QuickControlsTest, RightToLeftMirrorsEveryRowButTheButtons) {
    makeModel();
    poll({microphone("x", QString(200, u'W').toUtf8().constData(), true)});
    QuickControlsPanel panel(*model, {}, {});
    panel.show();
    for (const char* code : {"en", "ar"}) {
        SCOPED_TRACE(code);
        AppLanguage::shared().set(code);
        QCoreApplication::processEvents();
        const bool rtl = QString::fromUtf8(code) == "ar";
        EXPECT_EQ(panel.layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
        const int switchX = panel.noiseSwitch()->mapTo(&panel, QPoint()).x();
        EXPECT_EQ(switchX < QuickControlsPanel::kWidth / 2, rtl);
        // Open at the left, power at the right, in every language.
        EXPECT_LT(panel.openButton()->mapTo(&panel, QPoint()).x(),
                  panel.quitButton()->mapTo(&panel, QPoint()).x());
        // A long device name never grows the panel.
        EXPECT_EQ(panel.size(), QSize(QuickControlsPanel::kWidth, QuickControlsPanel::kHeight));
        EXPECT_LE(panel.quitButton()->geometry().bottom(), QuickControlsPanel::kHeight);
    }
}

TEST(QuickInputMeterScale, FillSegmentsAndPercent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float input;
        bool active;
        int segments;
        int percent;
    };
    const Case cases[] = {
        {1.0f, true, 24, 100}, {2.0f, true, 24, 100},  {0.5f, true, 22, 89}, {0.25f, true, 20, 79},
        {0.0005f, true, 0, 0}, {0.00101f, true, 1, 0}, {0.0f, true, 0, 0},   {-0.5f, true, 0, 0},
        {inf, true, 0, 0},     {nan, true, 0, 0},      {0.5f, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const double fill = QuickInputMeter::fill(true, AudioLevels{c.input, 0, c.active});
        EXPECT_EQ(QuickInputMeter::litSegments(fill), c.segments);
        EXPECT_EQ(QuickInputMeter::percentText(fill, "en"),
                  QString::number(c.percent) + " percent");
    }
    // An inactive meter (popover closed, microphone stopped) shows nothing.
    EXPECT_EQ(QuickInputMeter::fill(false, AudioLevels{1.0f, 1.0f, true}), 0.0);
}

class QuickInputMeterTest : public ShellFixture {
  protected:
    void SetUp() override {
        makeModel();
        meter = std::make_unique<QuickInputMeter>(*model);
        meter->setReduceMotion(true);
        meter->setScheduler([this](int ms, QObject*, std::function<void()> callback) {
            EXPECT_EQ(ms, QuickInputMeter::kPollIntervalMs);
            waits.push_back(std::move(callback));
        });
        meter->show();
    }

    void answerLevels(float input) {
        ASSERT_FALSE(worker.pendingLevels.empty());
        auto done = std::move(worker.pendingLevels.front());
        worker.pendingLevels.pop_front();
        done(AudioLevels{input, input, true});
    }

    void popoverShown(bool shown) {
        model->setQuickControlsVisible(shown);
        model->setControlsVisible(shown);
    }

    std::unique_ptr<QuickInputMeter> meter;
    std::vector<std::function<void()>> waits;
};

TEST_F(QuickInputMeterTest, PollsOnlyWhileShownAndRunningOneReadAtATime) {
    run();
    EXPECT_EQ(worker.count("levels"), 0u);  // popover closed

    popoverShown(true);
    EXPECT_TRUE(meter->polling());
    EXPECT_EQ(worker.count("levels"), 1u);
    answerLevels(0.5f);
    EXPECT_EQ(meter->levels().input, 0.5f);
    // Read, store, wait 50 ms, read again; never a second read while one is out.
    EXPECT_EQ(worker.count("levels"), 1u);
    ASSERT_EQ(waits.size(), 1u);
    waits.back()();
    EXPECT_EQ(worker.count("levels"), 2u);

    // Closing the popover while a read is out: the levels drop to zero, the late answer is
    // dropped, and no further read is scheduled.
    popoverShown(false);
    EXPECT_FALSE(meter->polling());
    EXPECT_EQ(meter->levels(), AudioLevels{});
    answerLevels(0.9f);
    EXPECT_EQ(meter->levels(), AudioLevels{});
    EXPECT_EQ(waits.size(), 1u);

    // Opening again starts afresh from zero; a stopped microphone stops the reads.
    popoverShown(true);
    EXPECT_EQ(meter->levels(), AudioLevels{});
    answerLevels(0.25f);
    EXPECT_EQ(meter->levels().input, 0.25f);
    worker.engineRunning = false;
    model->handleWillSleep();
    if (!worker.pendingStops.empty()) {
        worker.answerStop();
    }
    ASSERT_FALSE(model->microphoneRunning());
    EXPECT_FALSE(meter->polling());
    EXPECT_EQ(meter->levels(), AudioLevels{});
    const size_t reads = worker.count("levels");
    for (auto& wait : waits) {
        wait();
    }
    EXPECT_EQ(worker.count("levels"), reads);
}

// The lit segments stand on the readings themselves: the first silent reading empties the bar
// (the fall to it is only drawn), and a silent reading that interrupts a fall leaves nothing lit.
TEST_F(QuickInputMeterTest, ASilentInputEmptiesTheBarAtOnce) {
    meter->setReduceMotion(false);
    run();
    popoverShown(true);
    const auto next = [this](float input) {
        if (!waits.empty()) {
            auto wait = std::move(waits.back());
            waits.clear();
            wait();
        }
        answerLevels(input);
    };

    next(0.5f);
    EXPECT_EQ(QuickInputMeter::litSegments(meter->fill()), 22);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !meter->animating(); }, 10000));
    EXPECT_EQ(meter->shownSegments(), 22);

    next(0.0f);
    EXPECT_EQ(QuickInputMeter::litSegments(meter->fill()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !meter->animating(); }, 10000));
    EXPECT_EQ(meter->shownSegments(), 0);

    // Readings come faster than the fall is drawn: each new one starts from the last reading.
    next(0.5f);
    next(0.0f);
    EXPECT_TRUE(meter->animating());
    for (int reading = 0; reading < 5; ++reading) {
        next(0.0f);
        EXPECT_FALSE(meter->animating());
        EXPECT_EQ(meter->shownSegments(), 0);
    }
}

TEST_F(QuickInputMeterTest, AHiddenMeterDoesNotRead) {
    run();
    meter->hide();
    popoverShown(true);
    EXPECT_FALSE(meter->polling());
    EXPECT_EQ(worker.count("levels"), 0u);
    meter->show();
    EXPECT_TRUE(meter->polling());
    EXPECT_EQ(worker.count("levels"), 1u);
}

TEST(QuickControlsPopoverPlacement, OpensAtTheIconInsideTheAvailableArea) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(344, 290);
    const QPoint cursor(700, 500);
    struct Case {
        const char* what;
        QRect anchor;
        QPoint expected;
    };
    const Case cases[] = {
        {"top panel: below the icon, centred", QRect(1000, 0, 24, 24), {1012 - 172, 24}},
        {"bottom panel: above the icon", QRect(1000, 1056, 24, 24), {1012 - 172, 1056 - 290}},
        {"icon at the right edge: kept on screen", QRect(1900, 0, 20, 20), {1920 - 344, 20}},
        {"icon at the left edge: kept on screen", QRect(0, 1060, 20, 20), {0, 1060 - 290}},
        {"no geometry: at the cursor", QRect(), {700 - 172, 501}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QuickControlsPopover::placement(c.anchor, cursor, screen, size), c.expected);
    }
    // The available area of a screen whose panel takes its top 32 pixels.
    EXPECT_EQ(QuickControlsPopover::placement(QRect(10, 5, 20, 20), cursor,
                                              QRect(0, 32, 1920, 1048), size),
              QPoint(0, 32));
}

}  // namespace
