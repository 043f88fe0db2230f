/*
 * Drives LanguageButton over an AppLanguage backed by a temporary INI file, so each test starts in
 * English with nothing stored. The tests check that the caption, tooltip and accessible
 * description follow the current code, and that the focus ring appears only for keyboard focus. A
 * click must open a popup of twenty cells, three to a row, in the locale table's order. Picking a
 * cell stores the code and closes the popup. Arabic turns the popup right to left while the grid
 * stays left to right.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "L10n.h"
#include "LanguageButton.h"
#include "qt_printers.h"

namespace {

class LanguageButtonTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the directory exists before the settings file,
    // the settings before the language, and the language before the button that observes it.
    QTemporaryDir dir;
    QSettings settings{dir.filePath("settings.ini"), QSettings::IniFormat};
    AppLanguage language{&settings, {"en"}};
    LanguageButton button{&language};

    void SetUp() override {
        // Shown at its size hint so that grab() renders it and QTest mouse clicks reach it.
        button.resize(button.sizeHint());
        button.show();
    }
};

TEST_F(LanguageButtonTest, CaptionTooltipAndValueFollowTheLanguage) {
    EXPECT_EQ(button.objectName(), "language-selector");
    EXPECT_EQ(button.toolTip(), "Language");
    EXPECT_EQ(button.accessibleDescription(), "English");

    language.set("zh-Hant");
    EXPECT_EQ(button.accessibleDescription(), QString::fromUtf8("繁體中文"));
    EXPECT_EQ(button.toolTip(), L10n::translate("Language", "zh-Hant"));
    EXPECT_NE(button.toolTip(), "Language");
}

// Focus reached with Tab shows the accent ring the other controls draw; a click shows none.
TEST_F(LanguageButtonTest, KeyboardFocusShowsTheFocusRing) {
    button.activateWindow();
    // Waits for the window to become active so that the setFocus calls below actually give the
    // button focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&button));
    const auto ringPixels = [this] {
        const QImage image = button.grab().toImage();
        int count = 0;
        // Along the left edge, where nothing else is drawn.
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < 5; ++x) {
                // The grab may be in device pixels, so the five logical columns are scaled by the
                // grab's width over the widget's width.
                const QColor pixel = image.pixelColor(x * image.width() / button.width(), y);
                // A rough accent test: strong red, medium green, little blue.
                count += pixel.red() > 150 && pixel.green() > 100 && pixel.blue() < 120;
            }
        }
        return count;
    };
    button.setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(button.hasFocus());
    EXPECT_FALSE(button.showsFocusRing());
    EXPECT_EQ(ringPixels(), 0);

    // Focus is cleared first so that the second setFocus is a fresh focus change carrying the Tab
    // reason.
    button.clearFocus();
    button.setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(button.showsFocusRing());
    EXPECT_GT(ringPixels(), 10);
}

TEST_F(LanguageButtonTest, ClickOpensTheGridOfTwentyLanguagesInTableOrder) {
    EXPECT_FALSE(button.presented());
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(button.presented());
    // The cell indices follow AppLocale::all(): de first, en second, zh-Hant last.
    const QList<LanguageCell*> cells = button.popup()->cells();
    ASSERT_EQ(cells.size(), 20);
    EXPECT_EQ(cells[0]->objectName(), "language-de");
    EXPECT_EQ(cells[1]->objectName(), "language-en");
    EXPECT_EQ(cells[19]->objectName(), "language-zh-Hant");
    // Three to a line, left to right.
    EXPECT_EQ(cells[0]->y(), cells[2]->y());
    EXPECT_LT(cells[0]->x(), cells[1]->x());
    EXPECT_LT(cells[1]->x(), cells[2]->x());
    EXPECT_GT(cells[3]->y(), cells[0]->y());
    // Only the current language, en at index 1, is checked.
    EXPECT_TRUE(cells[1]->isChecked());
    EXPECT_FALSE(cells[0]->isChecked());

    // A second click on the button closes the popup it opened.
    button.click();
    EXPECT_FALSE(button.presented());
}

TEST_F(LanguageButtonTest, PickingArabicTurnsThePopupRightToLeftButTheGridStaysLeftToRight) {
    button.setPresented(true);
    LanguagePopup* popup = button.popup();
    // Index 15 is ar in the table order.
    LanguageCell* arabic = popup->cells()[15];
    ASSERT_EQ(arabic->locale().id, "ar");
    QTest::mouseClick(arabic, Qt::LeftButton);

    EXPECT_EQ(language.code(), "ar");
    EXPECT_FALSE(button.presented());
    EXPECT_EQ(settings.value("interfaceLanguage").toString(), "ar");
    EXPECT_TRUE(arabic->isChecked());
    EXPECT_FALSE(popup->cells()[1]->isChecked());
    EXPECT_EQ(popup->layoutDirection(), Qt::RightToLeft);
    const QList<LanguageCell*> cells = popup->cells();
    // Positions are mapped into the popup's coordinates: de stays left of en even though the popup
    // is right to left.
    EXPECT_LT(cells[0]->mapTo(popup, QPoint()).x(), cells[1]->mapTo(popup, QPoint()).x());
    EXPECT_EQ(arabic->accessibleName(), QString::fromUtf8("العربية"));
}

TEST_F(LanguageButtonTest, PickingTheCurrentLanguageStillClosesAndWrites) {
    int changes = 0;
    QObject::connect(&language, &AppLanguage::codeChanged, [&] { ++changes; });
    button.setPresented(true);
    QTest::mouseClick(button.popup()->cells()[1], Qt::LeftButton);
    EXPECT_FALSE(button.presented());
    // Picking the language already current emits no codeChanged, yet AppleLanguages is still
    // written, although the settings file started empty.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(settings.value("AppleLanguages").toStringList(), QStringList{"en"});
    EXPECT_TRUE(button.popup()->cells()[1]->isChecked());
}

}  // namespace
