/*
 * Tests the microphone page against the fixture's audio model, settings and worker. Each test
 * builds the page, drives either the model or the page's controls, then finds widgets by object
 * name and checks what they show. The engine start, updates and polls finish only when a test
 * answers them through the worker. A test can therefore hold the model busy between startEngine
 * and answerStart and look at the page in that state. Language changes go through the shared
 * AppLanguage and retranslate the widgets at once.
 */
#include "DesktopInputPicker.h"
#include "DesktopLevelMeters.h"
#include "DesktopMicrophonePage.h"
#include "DesktopSegments.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "desktop_fakes.h"

namespace {

// Each test gets one page built over the fixture's audio model; find matches object names, so
// these tests break if the page renames a control.
class DesktopMicrophonePageTest : public DesktopFixture {
  protected:
    // The page is shown at once so its layouts run; later tests read widget positions and the
    // header's height.
    DesktopMicrophonePageTest() : page(*audio, &AppLanguage::shared()) {
        page.resize(900, 700);
        page.show();
    }

    DesktopSwitch* toggle(const char* name) { return find<DesktopSwitch>(&page, name); }
    DesktopText* line(const char* name) { return find<DesktopText>(&page, name); }

    DesktopMicrophonePage page;
};

// The status word and colour come from the switch setting, not the engine: enabled with no engine
// gives ON in standard green, and disabled with a running engine gives OFF in the attention
// colour.
TEST_F(DesktopMicrophonePageTest, TheStatusFollowsTheSwitchNotTheEngine) {
    auto* status = find<DesktopStatusIndicator>(&page, "microphone-status");
    audio->setMicrophoneEnabled(true);
    EXPECT_FALSE(audio->microphoneRunning());
    EXPECT_EQ(status->word(), QStringLiteral("ON")) << "switched on while nothing runs yet";
    EXPECT_EQ(status->color(), DesktopStyle::standardGreen());

    // startEngine only begins the start; answerStart completes it, after which microphoneRunning
    // is true.
    startEngine();
    worker.answerStart();
    ASSERT_TRUE(audio->microphoneRunning());
    audio->setMicrophoneEnabled(false);
    EXPECT_EQ(status->word(), QStringLiteral("OFF")) << "switched off while the engine runs";
    EXPECT_EQ(status->color(), DesktopTheme::attention());
    EXPECT_EQ(status->accessibleName(), QStringLiteral("OFF"));
}

// Two clicks bring the switch, microphoneEnabled and the kNoiseOnlyEnabledKey value back to where
// they began, yet each click sends its own update, so the count is 2.
TEST_F(DesktopMicrophonePageTest, TheNoiseSwitchAppliesOnEveryFlipAndWaitsWhileBusy) {
    DesktopSwitch* noise = toggle("noise-cancellation-toggle");
    const bool initial = audio->microphoneEnabled();
    click(noise);
    click(noise);
    EXPECT_EQ(worker.count("update"), 2u);
    EXPECT_EQ(audio->microphoneEnabled(), initial);
    EXPECT_EQ(noise->isChecked(), initial);
    EXPECT_EQ(settings.get()->value(AudioAppModel::kNoiseOnlyEnabledKey).toBool(), initial);

    // The same value again still applies: the switch calls the model whatever it shows.
    DesktopMicrophonePage::setNoiseCancellation(*audio, initial);
    EXPECT_EQ(worker.count("update"), 3u);

    // While the start is pending the model is busy: the noise switch is disabled and ignores a
    // click, but the studio-voice and test-mode switches stay usable. Answering the start enables
    // the noise switch again.
    startEngine();
    ASSERT_TRUE(audio->busy());
    EXPECT_FALSE(noise->isEnabled());
    click(noise);
    EXPECT_EQ(worker.count("update"), 3u) << "a disabled switch ignores clicks";
    EXPECT_TRUE(toggle("studio-voice-toggle")->isEnabled());
    EXPECT_TRUE(toggle("test-mode-toggle")->isEnabled());
    worker.answerStart();
    EXPECT_TRUE(noise->isEnabled());
}

// One table drives both segmented controls. A click on a new segment sets the model value, saves
// it under its key, sends one update and highlights the segment.
TEST_F(DesktopMicrophonePageTest, ModeAndProfileSaveAndApplyOnlyANewValidChoice) {
    struct Case {
        const char* segment;
        const char* key;
        QString (AudioAppModel::*value)() const;
    };
    const Case cases[] = {
        {"audio-quality-efficient", AudioAppModel::kPerformanceModeKey,
         &AudioAppModel::performanceMode},
        {"studio-profile-clarity", AudioAppModel::kStudioVoiceProfileKey,
         &AudioAppModel::studioVoiceProfile},
    };
    for (const Case& c : cases) {
        auto* segment = find<DesktopSegmentButton>(&page, c.segment);
        const size_t before = worker.count("update");
        click(segment);
        EXPECT_EQ((audio.get()->*c.value)(), segment->id()) << c.segment;
        EXPECT_EQ(settings.get()->value(c.key).toString(), segment->id()) << c.segment;
        EXPECT_EQ(worker.count("update"), before + 1) << c.segment;
        EXPECT_TRUE(segment->selected()) << c.segment;

        // The key is removed first so a second save would show: if the repeat click saved again,
        // contains would be true.
        settings.get()->remove(c.key);
        click(segment);  // already chosen: nothing saved, nothing applied
        EXPECT_FALSE(settings.get()->contains(c.key)) << c.segment;
        EXPECT_EQ(worker.count("update"), before + 1) << c.segment;
    }
    // A choice the model refuses leaves the highlight on the model's value.
    auto* quality = qobject_cast<DesktopSegments*>(
        find<DesktopSegmentButton>(&page, "audio-quality-auto")->parentWidget());
    ASSERT_NE(quality, nullptr);
    // Emitting chosen directly offers an id that no segment has. The model keeps efficient from
    // the loop's first case, and the highlight stays on the model's value.
    emit quality->chosen(QStringLiteral("turbo"));
    EXPECT_EQ(quality->selection(), QStringLiteral("efficient"));
    EXPECT_EQ(audio->performanceMode(), QStringLiteral("efficient"));
}

// Model setters alone move the highlights and switches, with no click. Clicking the two switches
// then turns both features off in the model and on screen.
TEST_F(DesktopMicrophonePageTest, EveryModelChangeRedrawsItsControl) {
    audio->setPerformanceMode(QStringLiteral("quality"));
    audio->setStudioVoiceProfile(QStringLiteral("broadcast"));
    audio->setStudioVoiceEnabled(true);
    audio->setTestModeEnabled(true);
    EXPECT_TRUE(find<DesktopSegmentButton>(&page, "audio-quality-quality")->selected());
    EXPECT_TRUE(find<DesktopSegmentButton>(&page, "studio-profile-broadcast")->selected());
    EXPECT_TRUE(toggle("studio-voice-toggle")->isChecked());
    EXPECT_TRUE(toggle("test-mode-toggle")->isChecked());

    click(toggle("studio-voice-toggle"));
    click(toggle("test-mode-toggle"));
    EXPECT_FALSE(audio->studioVoiceEnabled());
    EXPECT_FALSE(audio->testModeEnabled());
    EXPECT_FALSE(toggle("studio-voice-toggle")->isChecked());
}

// Both error lines start hidden. The raw update reply is never shown; the processing line shows
// its fixed sentence instead. The test-mode line shows the poll's monitor error.
TEST_F(DesktopMicrophonePageTest, FailuresShowOnlyKnownSentences) {
    DesktopText* processing = line("microphone-error");
    DesktopText* testMode = line("test-mode-error");
    EXPECT_TRUE(processing->isHidden());
    EXPECT_TRUE(testMode->isHidden());

    audio->applyProcessingSettings(true);
    worker.answerUpdate(QStringLiteral("restart_required: microphone changed"));
    AudioSnapshot snapshot;
    snapshot.monitorError = "Connect a physical audio output to hear Test Mode.";
    worker.answerPoll(snapshot);
    EXPECT_FALSE(processing->isHidden());
    EXPECT_EQ(processing->text(), QStringLiteral("Microphone processing failed. Try again."));
    EXPECT_FALSE(testMode->isHidden());
    EXPECT_EQ(testMode->text(),
              QStringLiteral("Connect a physical audio output to hear Test Mode."));

    // The language switch retranslates the shown error at once. The second check fails if the
    // translation simply returns the English.
    AppLanguage::shared().set(QStringLiteral("ja"));
    EXPECT_EQ(processing->text(),
              L10n::translate("Microphone processing failed. Try again.", "ja"));
    EXPECT_NE(processing->text(), QStringLiteral("Microphone processing failed. Try again."));
}

// With no poll yet, the warning says no microphone is connected. Polling one device hides it, and
// polling an empty list after selecting that device shows the unavailable warning.
TEST_F(DesktopMicrophonePageTest, TheDeviceWarningFollowsTheListedDevices) {
    DesktopText* warning = line("input-warning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->english(), QStringLiteral("No microphone connected"));
    EXPECT_FALSE(warning->isHidden());
    poll({device("builtin", true)});
    EXPECT_TRUE(warning->isHidden()) << "the model uses a listed device";
    audio->selectMicrophone(QStringLiteral("builtin"));
    poll({});
    EXPECT_EQ(warning->english(), QStringLiteral("Selected microphone is unavailable"));
    EXPECT_FALSE(warning->isHidden());
}

// "ON" with nothing behind it: without the virtual microphone the warning line says what the
// tray says, in the interface language, before any device warning; the header keeps its height.
TEST_F(DesktopMicrophonePageTest, AMissingVirtualMicrophoneIsTheWarning) {
    page.resize(1000, 800);
    page.show();
    DesktopText* warning = line("input-warning");
    poll({device("builtin", true)});
    ASSERT_TRUE(warning->isHidden());
    // The header is the warning line's grandparent. Its height is taken while the warning is
    // hidden, so the later checks prove that showing the warning does not grow it.
    const int headerHeight = warning->parentWidget()->parentWidget()->height();

    // The false argument reports the virtual microphone as missing. The status stays active, yet
    // the warning line now takes the model's status text.
    poll({device("builtin", true)}, false);
    EXPECT_TRUE(find<DesktopStatusIndicator>(&page, "microphone-status")->active());
    EXPECT_FALSE(warning->isHidden());
    EXPECT_EQ(warning->english(), audio->statusText());
    EXPECT_EQ(warning->english(), QStringLiteral("Finish setup"));
    AppLanguage::shared().set(QStringLiteral("de"));
    EXPECT_EQ(warning->text(), L10n::translate(QStringLiteral("Finish setup"), "de"));
    AppLanguage::shared().set(QStringLiteral("en"));
    // Events are processed before the height is read, so any relayout from the language round trip
    // has run.
    QApplication::processEvents();
    EXPECT_EQ(warning->parentWidget()->parentWidget()->height(), headerHeight);

    // Back again: no warning; an unplugged choice then names the device captured instead.
    poll({device("builtin", true), device("usb")});
    EXPECT_TRUE(warning->isHidden());
    // usb is chosen and then polled away, so capture falls back to builtin. The name sits between
    // U+2068 and U+2069 isolate marks so that its own text direction cannot reorder the sentence.
    audio->selectMicrophone(QStringLiteral("usb"));
    poll({device("builtin", true)});
    EXPECT_EQ(warning->english(),
              QStringLiteral("Selected microphone is unavailable. Using \u2068%1\u2069.")
                  .arg(QString::fromStdString(device("builtin", true).name)));
    EXPECT_EQ(warning->parentWidget()->parentWidget()->height(), headerHeight);
}

// The test is on content width, the page width less kSide at each edge: 700 content pixels puts
// the sections side by side, and 699 stacks them.
TEST_F(DesktopMicrophonePageTest, SectionsStandSideBySideFromAContentWidthOf700) {
    page.resize(700 + 2 * DesktopMicrophonePage::kSide, 700);
    EXPECT_TRUE(page.sideBySide());
    page.resize(699 + 2 * DesktopMicrophonePage::kSide, 700);
    EXPECT_FALSE(page.sideBySide());
    // Stacked, the studio-voice section follows the audio-quality section below it.
    QApplication::processEvents();
    // Stacked, the studio-voice switch has the larger y, so it lies below the noise switch.
    EXPECT_GT(toggle("studio-voice-toggle")->mapTo(&page, QPoint()).y(),
              toggle("noise-cancellation-toggle")->mapTo(&page, QPoint()).y());
}

// Right to left, x order reverses: the selector stands left of the status, and in the quality row
// the switch stands left of the segments, whose order also runs from the right.
TEST_F(DesktopMicrophonePageTest, RightToLeftMirrorsTheHeaderAndRows) {
    page.setLayoutDirection(Qt::RightToLeft);
    QApplication::processEvents();
    const auto x = [&](const char* name) {
        return find<QWidget>(&page, name)->mapTo(&page, QPoint()).x();
    };
    EXPECT_LT(x("microphone-selector"), x("microphone-status"));
    // The switch at the left end of its row, the segments running from the right.
    EXPECT_LT(x("noise-cancellation-toggle"), x("audio-quality-efficient"));
    EXPECT_LT(x("audio-quality-efficient"), x("audio-quality-auto"));
    // The audio-quality section stands at the right, the studio-voice section at the left.
    EXPECT_LT(x("studio-voice-toggle"), x("noise-cancellation-toggle"));
}

}  // namespace
