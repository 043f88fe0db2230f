/*
 * Tests the main panel built over the audio, setup and update models, the shared language and the
 * fixture's services. The panel switches among the microphone, settings and help pages. Pages are
 * watched through QPointer, which becomes null when its object is deleted, so a null pointer
 * proves that leaving a page destroyed it. Links the panel opens are read back from the fixture's
 * opened list.
 */
#include "DesktopHelpPanel.h"
#include "DesktopMicrophonePage.h"
#include "DesktopSettingsPanel.h"
#include "LanguageButton.h"
#include "desktop_fakes.h"

namespace {

class DesktopPanelTest : public DesktopFixture {
  protected:
    // Each call makes a new shown panel at 1040 by 650. The lambda only counts in setupShown how
    // often the panel asks to show setup.
    std::unique_ptr<DesktopPanel> makePanel() {
        auto panel = std::make_unique<DesktopPanel>(
            *audio, *setup, *updates, [this] { ++setupShown; }, &AppLanguage::shared(), services());
        panel->resize(1040, 650);
        panel->show();
        return panel;
    }
    int setupShown = 0;
};

// On start the microphone page is current, and its sidebar button is both selected and checked,
// while the settings button is not.
TEST_F(DesktopPanelTest, EachPageIsBuiltAfreshWhenItBecomesCurrent) {
    auto panel = makePanel();
    EXPECT_EQ(panel->page(), DesktopPage::microphone);
    QPointer<DesktopMicrophonePage> first = panel->findChild<DesktopMicrophonePage*>();
    ASSERT_TRUE(first);
    EXPECT_TRUE(panel->pageButton(DesktopPage::microphone)->selected());
    EXPECT_TRUE(panel->pageButton(DesktopPage::microphone)->isChecked());
    EXPECT_FALSE(panel->pageButton(DesktopPage::settings)->selected());

    click(find<QAbstractButton>(panel.get(), "settings-button"));
    EXPECT_EQ(panel->page(), DesktopPage::settings);
    // The QPointer to the first microphone page is null here, so that page was deleted when
    // settings became current.
    EXPECT_FALSE(first) << "the page left is discarded";
    EXPECT_NE(panel->findChild<DesktopSettingsPanel*>(), nullptr);
    EXPECT_TRUE(panel->pageButton(DesktopPage::settings)->isChecked());
    EXPECT_FALSE(panel->pageButton(DesktopPage::microphone)->isChecked());

    // Choosing the page already shown keeps it.
    QPointer<DesktopSettingsPanel> settingsPage = panel->findChild<DesktopSettingsPanel*>();
    // A second click on the current page's button must not rebuild the page, so the guarded
    // pointer stays set.
    click(find<QAbstractButton>(panel.get(), "settings-button"));
    EXPECT_TRUE(settingsPage);
    EXPECT_TRUE(panel->pageButton(DesktopPage::settings)->isChecked());

    click(find<QAbstractButton>(panel.get(), "help-button"));
    EXPECT_FALSE(settingsPage);
    click(find<QAbstractButton>(panel.get(), "microphone-button"));
    EXPECT_NE(panel->findChild<DesktopMicrophonePage*>(), nullptr);
    // Going from help to the microphone page leaves no help panel child behind.
    EXPECT_EQ(panel->findChildren<DesktopHelpPanel*>().size(), 0);
}

// Feedback opens one https link with the path /feedback and leaves the microphone page current.
TEST_F(DesktopPanelTest, FeedbackOpensTheFeedbackPage) {
    auto panel = makePanel();
    click(find<QAbstractButton>(panel.get(), "feedback-button"));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(opened[0].path(), QStringLiteral("/feedback"));
    EXPECT_EQ(panel->page(), DesktopPage::microphone);
}

TEST_F(DesktopPanelTest, ALanguageChangeRedrawsTheOpenWindow) {
    auto panel = makePanel();
    auto* microphone = find<DesktopSidebarButton>(panel.get(), "microphone-button");
    auto* page = panel->findChild<DesktopMicrophonePage*>();
    ASSERT_NE(page, nullptr);
    auto* title = page->findChildren<DesktopText*>().first();
    ASSERT_EQ(title->english(), QStringLiteral("Microphone"));

    // Each language needs a real translation of Microphone, shown by both the sidebar button and
    // the page title. Object names stay English so lookups keep working, and only ar and fa turn
    // the panel right to left.
    for (const char* code : {"de", "ar", "ja", "fa"}) {
        AppLanguage::shared().set(QString::fromUtf8(code));
        const QString translated = L10n::translate("Microphone", code);
        EXPECT_NE(translated, QStringLiteral("Microphone")) << code;
        EXPECT_EQ(microphone->text(), translated) << code;
        EXPECT_EQ(title->text(), translated) << code;
        EXPECT_EQ(microphone->objectName(), QStringLiteral("microphone-button")) << code;
        const bool rightToLeft = QString::fromUtf8(code) == "ar" || QString::fromUtf8(code) == "fa";
        EXPECT_EQ(panel->layoutDirection(), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight)
            << code;
        // Right to left the sidebar stands at the right.
        QApplication::processEvents();
        // Right to left puts the sidebar button's left edge past the middle of the panel; left to
        // right keeps it in the left half.
        const int sidebarX = microphone->mapTo(panel.get(), QPoint()).x();
        EXPECT_EQ(sidebarX > panel->width() / 2, rightToLeft) << code;
    }
    AppLanguage::shared().set(QStringLiteral("en"));
    EXPECT_EQ(microphone->text(), QStringLiteral("Microphone"));
    EXPECT_EQ(panel->layoutDirection(), Qt::LeftToRight);
}

// At the sidebar width, the over-long title breaks into exactly two lines, the second ending in an
// ellipsis, and the button keeps its fixed page height.
TEST_F(DesktopPanelTest, ALongTitleWrapsOntoTwoLinesAtMost) {
    DesktopSidebarButton button(QStringLiteral("A sidebar title far too long for a single line"),
                                DesktopSymbols::Symbol::mic, nullptr, true);
    button.resize(DesktopPanel::kSidebarWidth, DesktopSidebarButton::kPageHeight);
    const QStringList lines = button.titleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    EXPECT_EQ(button.height(), DesktopSidebarButton::kPageHeight);
}

}  // namespace
