/*
 * Checks the desktop level meter. Static helpers turn a peak amplitude into a rounded decibel
 * label, a bar width into a segment count, and a peak into a lit count and per-segment colours.
 * The rows are rendered from the leading edge in both layout directions and relabelled when the
 * language changes. DesktopLevelMeters polls a MeterLevelSource through an injected scheduler, so
 * the tests record each delay, fire timers by hand and answer reads whenever they choose. That is
 * how they check that reads happen only while the source is live and the meters are shown.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "AppLanguage.h"
#include "DesktopLevelMeters.h"
#include "qt_printers.h"

namespace {

// segmentColor must return these colours exactly; rendered pixels are compared only by name(), the
// 8-bit #rrggbb form.
const QColor kUnlit = QColor::fromRgbF(0.23f, 0.23f, 0.23f);
const QColor kGreen = QColor::fromRgbF(0.46f, 0.81f, 0.40f);
const QColor kYellow = QColor::fromRgbF(0.98f, 0.86f, 0.25f);
const QColor kRed = QColor::fromRgbF(0.93f, 0.35f, 0.30f);

TEST(DesktopMeterRowTest, DecibelReadout) {
    struct Case {
        bool active;
        float peak;
        const char* expected;
    };
    // A peak of 0.5 gives 20·log10(0.5) ≈ −6.02, so "-6 dB", and 0.0005 gives about −66. Peaks
    // above 1 read 0 dB. Zero, negative, infinite or NaN peaks, and any inactive row, read minus
    // infinity, written with the U+2212 minus sign rather than a hyphen.
    const Case cases[] = {
        {true, 1.0f, "0 dB"},
        {true, 2.0f, "0 dB"},
        {true, 0.5f, "-6 dB"},
        {true, 0.0005f, "-66 dB"},
        {true, 0.001f, "-60 dB"},
        {true, 1e-10f, "-200 dB"},
        {true, 0.0f, "−∞ dB"},
        {true, -0.5f, "−∞ dB"},
        {true, INFINITY, "−∞ dB"},
        {true, NAN, "−∞ dB"},
        {false, 0.5f, "−∞ dB"},
        {true, 0.9999f, "0 dB"},
        // −0.5 dB rounds away from zero to −1; −0.4 dB to 0.
        {true, 0.94406f, "-1 dB"},
        {true, 0.95499f, "0 dB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopMeterRow::decibelLabel(c.active, c.peak), QString::fromUtf8(c.expected))
            << c.peak;
    }
}

TEST(DesktopMeterRowTest, SegmentCountsAndLitCounts) {
    // There is one segment per 10 pixels of bar, never fewer than 32: 400 gives 40, 509 gives 50,
    // and 319 stays at 32.
    EXPECT_EQ(DesktopMeterRow::segmentCount(100), 32);
    EXPECT_EQ(DesktopMeterRow::segmentCount(319), 32);
    EXPECT_EQ(DesktopMeterRow::segmentCount(400), 40);
    EXPECT_EQ(DesktopMeterRow::segmentCount(500), 50);
    EXPECT_EQ(DesktopMeterRow::segmentCount(509), 50);

    // Half scale lights 36 of 40 segments and a −60 dB peak still lights one, while −66 dB, NaN or
    // an inactive row lights none. Peaks above 1 never exceed the count.
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, 1.0f), 40);
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, 3.0f), 40);
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, 0.5f), 36);
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, 0.0005f), 0);
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, 0.001f), 1);
    EXPECT_EQ(DesktopMeterRow::litCount(40, false, 1.0f), 0);
    EXPECT_EQ(DesktopMeterRow::litCount(40, true, NAN), 0);
}

TEST(DesktopMeterRowTest, SegmentColoursUseStrictThresholds) {
    // Half scale on 40 segments: 0–33 green, 34 and 35 yellow, the rest unlit.
    for (int i = 0; i < 40; ++i) {
        const QColor expected = i < 34 ? kGreen : i < 36 ? kYellow : kUnlit;
        // The colour follows index over count: 33/40 = 0.825 is green and 34/40 = 0.85 is past
        // 0.84, so yellow. Segments at or beyond the lit count, 36 here, are unlit whatever their
        // colour band.
        EXPECT_EQ(DesktopMeterRow::segmentColor(i, 40, 36), expected) << i;
    }
    // Exactly 0.84 is green, exactly 0.94 yellow, above it red (count 50: 42, 47, 48).
    EXPECT_EQ(DesktopMeterRow::segmentColor(42, 50, 50), kGreen);
    EXPECT_EQ(DesktopMeterRow::segmentColor(43, 50, 50), kYellow);
    EXPECT_EQ(DesktopMeterRow::segmentColor(47, 50, 50), kYellow);
    EXPECT_EQ(DesktopMeterRow::segmentColor(48, 50, 50), kRed);
}

// A row whose bar is 400 pixels wide: 40 segments of 7 pixels with 3 between.
constexpr int kRowWidth = DesktopMeterRow::kLabelWidth + 2 * DesktopMeterRow::kSpacing + 400 +
                          DesktopMeterRow::kReadoutWidth;

QImage renderRow(DesktopMeterRow& row) {
    QImage image(row.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    row.render(&image);
    return image;
}

QColor segmentPixel(const QImage& image, const DesktopMeterRow& row, int index, bool rtl) {
    const QRect bar = row.barRect();
    // Segment i begins 10·i pixels from the leading edge (7 wide plus a 3 pixel gap), so adding 3
    // samples inside it. Right to left, it is counted back from the bar's right edge.
    const int offset = index * 10 + 3;
    const int x = rtl ? bar.right() - offset : bar.left() + offset;
    return image.pixelColor(x, bar.center().y());
}

TEST(DesktopMeterRowTest, DrawsSegmentsFromTheLeadingEdge) {
    for (bool rtl : {false, true}) {
        DesktopMeterRow row("Input");
        row.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        // This width leaves the bar exactly 400 pixels, hence 40 segments.
        row.resize(kRowWidth, DesktopMeterRow::kBarHeight);
        ASSERT_EQ(row.segmentCount(), 40);
        row.setLevel(0.5f, true);
        const QImage image = renderRow(row);
        EXPECT_EQ(segmentPixel(image, row, 0, rtl).name(), kGreen.name()) << rtl;
        EXPECT_EQ(segmentPixel(image, row, 33, rtl).name(), kGreen.name()) << rtl;
        EXPECT_EQ(segmentPixel(image, row, 34, rtl).name(), kYellow.name()) << rtl;
        EXPECT_EQ(segmentPixel(image, row, 35, rtl).name(), kYellow.name()) << rtl;
        EXPECT_EQ(segmentPixel(image, row, 36, rtl).name(), kUnlit.name()) << rtl;
        EXPECT_EQ(segmentPixel(image, row, 39, rtl).name(), kUnlit.name()) << rtl;
    }
}

TEST(DesktopMeterRowTest, NarrowBarsKeepThirtyTwoSegments) {
    DesktopMeterRow row("Output");
    // A 200 pixel bar would give 20 segments by width alone, but the minimum of 32 holds.
    row.resize(DesktopMeterRow::kLabelWidth + 2 * DesktopMeterRow::kSpacing + 200 +
                   DesktopMeterRow::kReadoutWidth,
               DesktopMeterRow::kBarHeight);
    EXPECT_EQ(row.segmentCount(), 32);
    EXPECT_EQ(row.objectName(), "output-level-meter");
}

TEST(DesktopMeterRowTest, LanguageChangeRedrawsAndRelabelsAnOpenRow) {
    // The shared instance is process-wide, so the test sets en before it starts and sets en again
    // at its end.
    AppLanguage& language = AppLanguage::shared();
    language.set("en");
    DesktopMeterRow row("Input");
    row.resize(kRowWidth, DesktopMeterRow::kBarHeight);
    row.show();
    EXPECT_EQ(row.accessibleName(), "Microphone input level");
    const QImage english = renderRow(row);

    language.set("de");
    EXPECT_EQ(row.accessibleName(), "Pegel des Mikrofoneingangs");
    // The German label changes the rendered pixels, and returning to English reproduces the first
    // image exactly.
    EXPECT_NE(renderRow(row), english);
    language.set("en");
    EXPECT_EQ(renderRow(row), english);
}

// --- Polling -------------------------------------------------------------------------------------

class FakeLevelSource : public MeterLevelSource {
  public:
    bool live = false;
    int reads = 0;
    // Read callbacks wait here until answer() is called, so each test decides when a read
    // completes.
    std::vector<std::function<void(const AudioLevels&)>> pending;

    bool metersLive() const override { return live; }
    void readMeterLevels(std::function<void(const AudioLevels&)> done) override {
        ++reads;
        pending.push_back(std::move(done));
    }
    void setLive(bool value) {
        live = value;
        // Emits the change signal, so the meters react as they would to a real source.
        emit metersLiveChanged();
    }
    void answer(const AudioLevels& levels) {
        // Answers the oldest outstanding read first.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(levels);
    }
};

class MeterPollingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Instead of starting a timer, the scheduler records the delay and keeps the callback;
        // fireTimer runs the oldest one.
        meters.setScheduler([this](int ms, QObject*, std::function<void()> callback) {
            delays.push_back(ms);
            timers.push_back(std::move(callback));
        });
    }
    void fireTimer() {
        auto callback = std::move(timers.front());
        timers.erase(timers.begin());
        callback();
    }

    FakeLevelSource source;
    DesktopLevelMeters meters{&source};
    std::vector<int> delays;
    std::vector<std::function<void()>> timers;
};

TEST_F(MeterPollingTest, PollsOnlyWhileLiveAndShownWithFiftyMillisecondsBetweenReads) {
    meters.show();
    // Shown but not yet live, so no read starts.
    EXPECT_EQ(source.reads, 0);

    source.setLive(true);
    // Becoming live starts a read at once, without waiting for a timer.
    ASSERT_EQ(source.reads, 1);
    source.answer({0.5f, 0.25f, true});
    EXPECT_EQ(meters.levels(), (AudioLevels{0.5f, 0.25f, true}));
    EXPECT_TRUE(meters.inputRow()->active());
    EXPECT_EQ(meters.inputRow()->peak(), 0.5f);
    EXPECT_EQ(meters.outputRow()->peak(), 0.25f);
    // The next read waits for the interval after the answer, not before.
    ASSERT_EQ(delays, std::vector<int>{50});
    EXPECT_EQ(source.reads, 1);
    fireTimer();
    EXPECT_EQ(source.reads, 2);

    // Levels the engine did not deliver are drawn inactive.
    source.answer({0.5f, 0.5f, false});
    EXPECT_FALSE(meters.inputRow()->active());
}

TEST_F(MeterPollingTest, LosingTheLiveRuleZeroesAtOnceAndDropsLateAnswers) {
    meters.show();
    source.setLive(true);
    source.answer({0.8f, 0.7f, true});
    fireTimer();
    ASSERT_EQ(source.pending.size(), 1u);

    source.setLive(false);
    // Losing the live state zeroes the levels at once. The answer to the read still outstanding is
    // ignored and schedules no timer.
    EXPECT_EQ(meters.levels(), AudioLevels{});
    EXPECT_FALSE(meters.inputRow()->active());
    source.answer({0.9f, 0.9f, true});
    EXPECT_EQ(meters.levels(), AudioLevels{});
    EXPECT_TRUE(timers.empty());

    // A repeated notification without a change restarts nothing.
    source.setLive(true);
    // Three reads: the first, the one from the fired timer, and the one from going live again.
    EXPECT_EQ(source.reads, 3);
    // A second notification while already live starts no further read.
    source.emit metersLiveChanged();
    EXPECT_EQ(source.reads, 3);
}

TEST_F(MeterPollingTest, HidingStopsPollingAndAStaleTimerDoesNothing) {
    meters.show();
    source.setLive(true);
    source.answer({0.5f, 0.5f, true});
    ASSERT_EQ(timers.size(), 1u);

    // Hiding stops polling and zeroes the levels; the timer already scheduled still fires, but it
    // starts no read.
    meters.hide();
    EXPECT_FALSE(meters.polling());
    EXPECT_EQ(meters.levels(), AudioLevels{});
    fireTimer();
    EXPECT_EQ(source.reads, 1);

    meters.show();
    // Showing the meters again while live starts a read at once.
    EXPECT_EQ(source.reads, 2);
}

}  // namespace
