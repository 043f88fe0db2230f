/*
 * Checks the help page over the fixture's setup model: the status title follows what each poll
 * reports (a real microphone, a virtual microphone) and the microphone permission, while a stored
 * finished setup alone is not enough. The page is shown in the constructor, its callback counts
 * requests to show setup, and the last test checks numbering and translation under Arabic.
 */
#include "DesktopHelpPanel.h"
#include "DesktopSettingsStatus.h"
#include "desktop_fakes.h"

namespace {

class DesktopHelpPageTest : public DesktopFixture {
  protected:
    DesktopHelpPageTest()
        : page(
              *setup, [this] { ++setupShown; }, &AppLanguage::shared()) {
        page.show();
    }
    QString status() const { return page.status()->title(); }

    int setupShown = 0;
    DesktopHelpPanel page;
};

TEST_F(DesktopHelpPageTest, ReadyFollowsTheLiveConditionsNotTheFinishedSetup) {
    // Onboarding marked done, yet without a listed microphone the status still asks to finish
    // setup.
    settings.get()->setValue(SetupModel::kOnboardingCompletedKey, true);
    EXPECT_EQ(status(), QStringLiteral("Finish setup")) << "no poll yet: nothing listed";

    poll({device("builtin", true)});
    EXPECT_EQ(status(), QStringLiteral("Ready"));

    // The second argument says whether the virtual microphone is present; false makes the page ask
    // for setup again.
    poll({}, true);
    EXPECT_EQ(status(), QStringLiteral("Finish setup")) << "the microphone went away";
    poll({device("builtin", true)}, false);
    EXPECT_EQ(status(), QStringLiteral("Finish setup")) << "no virtual microphone";
    poll({device("builtin", true)}, true);
    EXPECT_EQ(status(), QStringLiteral("Ready"));

    // A denied permission and one not yet asked for both turn Ready back into Finish setup.
    for (MicrophoneAuthorization denied :
         {MicrophoneAuthorization::Denied, MicrophoneAuthorization::NotDetermined}) {
        system->authorization = denied;
        setup->refresh();
        EXPECT_EQ(status(), QStringLiteral("Finish setup"));
    }
}

TEST_F(DesktopHelpPageTest, OpenSetupOpensItEveryTime) {
    poll({device("builtin", true)});
    ASSERT_EQ(status(), QStringLiteral("Ready"));
    auto* open = find<QAbstractButton>(&page, "open-setup");
    click(open);
    click(open);
    EXPECT_EQ(setupShown, 2);
}

TEST_F(DesktopHelpPageTest, StepNumbersStayAsTheyAreInEveryLanguage) {
    AppLanguage::shared().set(QStringLiteral("ar"));
    QStringList numbers;
    for (const DesktopText* text : page.findChildren<DesktopText*>()) {
        // Step numbers are found by their English text starting with '0'; under Arabic they must
        // stay as "01", "02", "03" while the button and status are translated.
        if (text->english().startsWith(QLatin1Char('0'))) {
            numbers.append(text->text());
        }
    }
    EXPECT_EQ(numbers, QStringList({"01", "02", "03"}));
    EXPECT_EQ(find<QAbstractButton>(&page, "open-setup")->text(),
              L10n::translate("Open Setup", "ar"));
    EXPECT_EQ(page.status()->displayedText(), L10n::translate("Finish setup", "ar"));
}

}  // namespace
