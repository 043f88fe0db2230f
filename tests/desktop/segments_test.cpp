/*
 * Tests the segmented control on its own, mostly with no language object. kModes is a three-entry
 * list of id and English label. selectedIds gathers every segment that is either selected or
 * checked, so a stray highlight in either state shows. The control reports each tap through chosen
 * but highlights only what its owner passes to setSelection.
 */
#include <QSignalSpy>

#include "DesktopSegments.h"
#include "desktop_fakes.h"

namespace {

const QList<DesktopSegments::Option> kModes{
    {"auto", "Auto"}, {"quality", "Quality"}, {"efficient", "Efficient"}};

QStringList selectedIds(const DesktopSegments& control) {
    QStringList ids;
    for (const DesktopSegmentButton* segment : control.segments()) {
        if (segment->selected() || segment->isChecked()) {
            ids.append(segment->id());
        }
    }
    return ids;
}

// The prefix depends only on the exact English label. Audio quality gives audio-quality-; any
// other label, including the same words in lower case or in German, gives studio-profile-.
TEST(DesktopSegmentsTest, IdentifiersFollowTheEnglishLabelOnly) {
    struct Case {
        const char* label;
        const char* prefix;
    };
    const Case cases[] = {{"Audio quality", "audio-quality-"},
                          {"Studio voice", "studio-profile-"},
                          {"audio quality", "studio-profile-"},
                          {"Audioqualität", "studio-profile-"}};
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopSegments::identifierPrefix(QString::fromUtf8(c.label)),
                  QString::fromUtf8(c.prefix))
            << c.label;
    }
    AppLanguage::shared().set(QStringLiteral("de"));
    // Built while German is active, the object names still come from the English label and the
    // ids, while each segment's text is the German translation.
    DesktopSegments control(QStringLiteral("Audio quality"), kModes, &AppLanguage::shared());
    QStringList names;
    for (const DesktopSegmentButton* segment : control.segments()) {
        names.append(segment->objectName());
        EXPECT_EQ(segment->text(), L10n::translate(segment->english(), QStringLiteral("de")));
    }
    EXPECT_EQ(names, QStringList({"audio-quality-auto", "audio-quality-quality",
                                  "audio-quality-efficient"}));
    AppLanguage::shared().set(QStringLiteral("en"));
}

// Dividers fill the gaps between segments: one option gives 0 dividers and three options give 2.
TEST(DesktopSegmentsTest, DividersStandOnlyBetweenSegments) {
    const QList<DesktopSegments::Option> one{{"only", "Only"}};
    EXPECT_EQ(DesktopSegments(QStringLiteral("x"), one, nullptr).dividerCount(), 0);
    EXPECT_EQ(DesktopSegments(QStringLiteral("x"), kModes, nullptr).dividerCount(), 2);
}

TEST(DesktopSegmentsTest, ShowsOnlyTheSelectionGivenAndReportsEveryTap) {
    DesktopSegments control(QStringLiteral("Audio quality"), kModes, nullptr);
    control.resize(360, DesktopSegments::kHeight);
    control.show();
    QSignalSpy chosen(&control, &DesktopSegments::chosen);

    control.setSelection(QStringLiteral("quality"));
    EXPECT_EQ(selectedIds(control), QStringList({"quality"}));
    // A tap on the selected segment still reports it.
    click(control.segments()[1]);
    // A tap its owner does not take leaves the highlight where it was.
    click(control.segments()[2]);
    // Two reports arrive: quality, though it was already selected, then efficient. The highlight
    // stays on quality because nothing called setSelection.
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(chosen[0][0].toString(), QStringLiteral("quality"));
    EXPECT_EQ(chosen[1][0].toString(), QStringLiteral("efficient"));
    EXPECT_EQ(selectedIds(control), QStringList({"quality"}));

    // An unknown id clears every highlight instead of keeping the old one.
    control.setSelection(QStringLiteral("turbo"));
    EXPECT_TRUE(selectedIds(control).isEmpty());

    control.setEnabled(false);
    click(control.segments()[0]);
    EXPECT_EQ(chosen.size(), 2) << "a disabled control ignores taps";
}

// At 200 pixels for two segments, the long title first shrinks from 13 to 10 pixels and, still too
// wide, ends in an ellipsis. The short segment keeps 13 pixels and the control keeps its height.
TEST(DesktopSegmentsTest, ALongTitleShrinksToThreeQuartersThenIsCut) {
    const QList<DesktopSegments::Option> options{{"a", "A very long segment title that cannot fit"},
                                                 {"b", "B"}};
    DesktopSegments control(QStringLiteral("Studio voice"), options, nullptr);
    control.resize(200, DesktopSegments::kHeight);
    control.show();
    const DesktopSegmentButton* segment = control.segments()[0];
    EXPECT_EQ(segment->drawnFont().pixelSize(), 10);  // 13 × 0.75, rounded up
    EXPECT_TRUE(segment->drawnTitle().endsWith(QChar(0x2026)))
        << segment->drawnTitle().toStdString();
    EXPECT_EQ(control.height(), DesktopSegments::kHeight);
    EXPECT_EQ(control.segments()[1]->drawnFont().pixelSize(), 13);
}

}  // namespace
