// The status row of the settings page and the setup window: translated at draw time, wrapped
// rather than cut, mirrored right to left, one accessible element.
#include <gtest/gtest.h>

#include <QImage>
#include <QVBoxLayout>

#include "AppLanguage.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "qt_text_printers.h"

namespace {

// The language is process-wide shared state, so each test leaves it at English for the next.
class SettingsStatusTest : public ::testing::Test {
  protected:
    void TearDown() override { AppLanguage::shared().set(QStringLiteral("en")); }
};

TEST_F(SettingsStatusTest, ShowsTheTitleInTheCurrentLanguageAndFollowsAChange) {
    struct Case {
        const char* code;
        const char* title;
        bool translated;
    };
    // title() keeps the source text, while displayedText() and accessibleName() carry the
    // translation. translated says whether the two differ. "de" uses a string with no translation,
    // so nothing changes.
    const Case cases[] = {
        {"en", "Installed", false},
        {"ja", "Installed", true},
        {"ar", "Not installed", true},
        {"de", "A status nobody translated", false},
    };
    // One row is reused, so each case also checks that changing title and language on an existing
    // row takes effect.
    DesktopSettingsStatus row(QStringLiteral("Installed"));
    for (const Case& c : cases) {
        AppLanguage::shared().set(QString::fromLatin1(c.code));
        row.setTitle(QString::fromUtf8(c.title));
        const QString expected = L10n::translate(QString::fromUtf8(c.title), c.code);
        EXPECT_EQ(row.title(), QString::fromUtf8(c.title)) << c.code;
        EXPECT_EQ(row.displayedText(), expected) << c.code;
        EXPECT_EQ(row.displayedText() != row.title(), c.translated) << c.code;
        EXPECT_EQ(row.accessibleName(), expected) << c.code;
    }
    // The language changes under a row that stays: it follows without being told.
    row.setTitle(QStringLiteral("Allowed"));
    AppLanguage::shared().set(QStringLiteral("ja"));
    EXPECT_EQ(row.accessibleName(), L10n::translate(QStringLiteral("Allowed"), "ja"));
    EXPECT_NE(row.accessibleName(), QStringLiteral("Allowed"));
}

TEST_F(SettingsStatusTest, DrawsTheAccentBarAtTheLeadingEdgeAndWrapsLongText) {
    // The bar must be 2 by 15 at the leading edge: x = 0 left to right, and right() = 199 in the
    // mirrored row (200 - 1 - 199 = 0).
    for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        DesktopSettingsStatus row(QStringLiteral("Installed"));
        row.setLayoutDirection(direction);
        row.resize(200, 20);
        QImage image(row.size(), QImage::Format_ARGB32);
        // The image starts black, so the pixel check fails if the bar is not drawn in the accent
        // colour.
        image.fill(Qt::black);
        row.render(&image);
        const QRect bar = row.barRect();
        EXPECT_EQ(bar.size(), QSize(2, 15));
        EXPECT_EQ(direction == Qt::LeftToRight ? bar.left() : 200 - 1 - bar.right(), 0);
        EXPECT_EQ(image.pixel(bar.center()), DesktopTheme::accent().rgb());
        EXPECT_EQ(row.textRect().intersected(bar), QRect());
    }

    // A long text grows the row instead of being cut.
    const QString longTitle =
        QStringLiteral("The virtual microphone driver reports a state that takes several lines");
    // The row reports a height that grows as its width shrinks. At 120 px, the text must need more
    // than twice its one-line height.
    DesktopSettingsStatus row(longTitle);
    const int oneLine = row.heightForWidth(2000);
    EXPECT_GE(oneLine, DesktopSettingsStatus::kBarHeight);
    EXPECT_GT(row.heightForWidth(120), 2 * oneLine);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&row);
    layout->addStretch();
    window.resize(120, 400);
    window.show();
    layout->activate();
    EXPECT_GE(row.height(), row.heightForWidth(row.width()));
    // The row lives on the stack but was made a child of window. It is unparented here, before
    // window is destroyed, so window does not delete it.
    layout->removeWidget(&row);
    row.setParent(nullptr);
}

}  // namespace
