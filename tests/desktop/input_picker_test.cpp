/*
 * Tests the microphone picker from its pure functions to the page. panelInputOptions,
 * panelInputTitle and desktopInputWarning turn the listed devices, the saved choice and the device
 * in use into menu entries, a title and an optional warning. DesktopInputPicker is driven through
 * setState and reports to onSelect only what the user picks, rebuilding its list only for new
 * options or a new language. panelFittedTitle shortens long names but keeps the translated
 * unavailable state whole, and the last test joins the picker to the fixture's audio model on
 * DesktopMicrophonePage.
 */
#include <QStandardItemModel>

#include "DesktopInputPicker.h"
#include "DesktopMicrophonePage.h"
#include "L10n.h"
#include "desktop_fakes.h"

namespace {

// Only the name and uid vary between the tests' devices; the other fields are the same for each.
AudioDevice mic(const char* uid, const char* name) {
    return AudioDevice{name, uid, 48000, 1, false};
}

// The options always begin with System Default, whose id is empty; a saved choice missing from the
// list is added last as a disabled entry named from preferredName plus "(unavailable)". The
// warning appears whenever no device is in use, and names the device in use when the saved one is
// gone.
TEST(PanelMenuOptionTest, OptionsTitleAndWarningFollowTheChoiceAndTheDeviceInUse) {
    const std::vector<AudioDevice> two{mic("usb", "USB Mic"), mic("built-in", "Built-in")};
    const PanelMenuOption systemDefault{QString(), QStringLiteral("System Default"), true};
    const PanelMenuOption usb{QStringLiteral("usb"), QStringLiteral("USB Mic"), true};
    const PanelMenuOption builtIn{QStringLiteral("built-in"), QStringLiteral("Built-in"), true};
    struct Case {
        const char* what;
        std::vector<AudioDevice> microphones;
        QString selection;  // the saved choice
        QString selected;   // the device the model uses
        // The saved choice's last known name, used only when that device is not listed.
        QString preferredName;
        QList<PanelMenuOption> options;
        QString title;
        std::optional<QString> warning;
    };
    const Case cases[] = {
        {"nothing listed, nothing saved",
         {},
         "",
         "",
         "Selected microphone",
         {systemDefault},
         "System Default",
         "No microphone connected"},
        {"system default resolved",
         two,
         "",
         "built-in",
         "Selected microphone",
         {systemDefault, usb, builtIn},
         "Built-in",
         std::nullopt},
        {"system default not yet resolved",
         two,
         "",
         "",
         "Selected microphone",
         {systemDefault, usb, builtIn},
         "System Default",
         "No microphone connected"},
        {"saved choice listed and in use",
         two,
         "usb",
         "usb",
         "USB Mic",
         {systemDefault, usb, builtIn},
         "USB Mic",
         std::nullopt},
        {"saved choice listed, the model not yet on it",
         two,
         "usb",
         "",
         "USB Mic",
         {systemDefault, usb, builtIn},
         "USB Mic",
         "No microphone connected"},
        {"saved choice unplugged, another device in use",
         two,
         "headset",
         "built-in",
         "Headset",
         {systemDefault, usb, builtIn, {"headset", "Headset (unavailable)", false}},
         "Headset (unavailable)",
         "Selected microphone is unavailable. Using \u2068Built-in\u2069."},
        {"saved choice unplugged, nothing in use",
         {},
         "headset",
         "",
         "Headset",
         {systemDefault, {"headset", "Headset (unavailable)", false}},
         "Headset (unavailable)",
         "Selected microphone is unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(panelInputOptions(c.microphones, c.selection, c.preferredName), c.options)
            << c.what;
        EXPECT_EQ(panelInputTitle(c.microphones, c.selection, c.selected, c.preferredName), c.title)
            << c.what;
        EXPECT_EQ(desktopInputWarning(c.microphones, c.selection, c.selected), c.warning) << c.what;
    }
    // Two devices of one name stay two entries, told apart by their ids.
    const auto twins = panelInputOptions({mic("a", "Mic"), mic("b", "Mic")}, "", "");
    ASSERT_EQ(twins.size(), 3);
    EXPECT_NE(twins[1].id, twins[2].id);
}

// Collects every id the picker hands to onSelect, in order, so a test can tell a user's pick from
// a rebuild.
class DesktopInputPickerTest : public DesktopFixture {
  protected:
    DesktopInputPickerTest() : picker(&AppLanguage::shared()) {
        picker.onSelect = [this](const QString& id) { picks.append(id); };
    }
    // What the user's pick of entry `index` does (a click, or Enter in the open list).
    void pick(int index) { emit picker.activated(index); }

    DesktopInputPicker picker;
    QStringList picks;
};

TEST_F(DesktopInputPickerTest, ActsOnPicksOnlyNeverOnRebuildsOrReselection) {
    const QList<PanelMenuOption> options{{"", "System Default", true},
                                         {"usb", "USB Mic", true},
                                         {"headset", "Headset (unavailable)", false}};
    // The saved id selects its entry even though it is disabled, so the unplugged choice stays on
    // show.
    picker.setState(options, QStringLiteral("headset"), QStringLiteral("Headset (unavailable)"));
    EXPECT_EQ(picker.currentIndex(), 2);
    // New lists and selections move the index; none of it is a pick.
    picker.setState(options.mid(0, 2), QStringLiteral("usb"), QStringLiteral("USB Mic"));
    picker.setState(options, QString(), QStringLiteral("System Default"));
    EXPECT_TRUE(picks.isEmpty());

    // Picking the entry already current still reports its id (the empty one of System Default);
    // the disabled entry at index 2 reports nothing.
    pick(0);  // the entry already selected
    pick(1);
    pick(2);  // disabled
    EXPECT_EQ(picks, QStringList({"", "usb"}));
    const auto* items = qobject_cast<QStandardItemModel*>(picker.model());
    ASSERT_NE(items, nullptr);
    EXPECT_FALSE(items->item(2)->isEnabled());
}

TEST_F(DesktopInputPickerTest, RebuildsTheListOnlyForNewOptionsOrANewLanguage) {
    const QList<PanelMenuOption> options{{"", "System Default", true}, {"usb", "USB Mic", true}};
    // The same options twice with only the selection changed: the list is built once and the index
    // simply follows the selection to 1.
    picker.setState(options, QString(), QStringLiteral("USB Mic"));
    picker.setState(options, QStringLiteral("usb"), QStringLiteral("USB Mic"));
    EXPECT_EQ(picker.menuBuilds(), 1);
    EXPECT_EQ(picker.currentIndex(), 1);

    // A language change rebuilds the list by itself, translating the fixed entry and the
    // accessible name but not device names.
    AppLanguage::shared().set(QStringLiteral("de"));
    EXPECT_EQ(picker.menuBuilds(), 2);
    EXPECT_EQ(picker.itemText(0), L10n::translate("System Default", "de"));
    EXPECT_EQ(picker.itemText(1), QStringLiteral("USB Mic")) << "device names stay as they are";
    EXPECT_EQ(picker.accessibleName(), L10n::translate("Input device", "de"));

    // A shorter list counts as new options, so a third build.
    picker.setState(options.mid(0, 1), QString(), QStringLiteral("System Default"));
    EXPECT_EQ(picker.menuBuilds(), 3);
    EXPECT_EQ(picker.objectName(), QStringLiteral("microphone-selector"));
}

TEST_F(DesktopInputPickerTest, ALongNameIsShortenedInTheMiddle) {
    // Fixed to the picker's own size so that the long name must be shortened.
    picker.setFixedSize(DesktopInputPicker::kWidth, DesktopInputPicker::kHeight);
    const QString name =
        QStringLiteral("Studio Condenser Microphone with an Extremely Long Name 42");
    picker.setState({{"", "System Default", true}, {"long", name, true}}, QStringLiteral("long"),
                    name);
    const QString shown = picker.displayedTitle();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Studio"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("42"))) << shown.toStdString();
    // U+2026 is the ellipsis left where the middle of the name was cut.
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_EQ(picker.toolTip(), name);
}

// An unplugged choice with a long name: the name gives way, the translated "(unavailable)"
// never does, in either field and in every language.
TEST(PanelFittedTitle, TheUnavailableStateIsNeverCut) {
    const QFontMetrics metrics(DesktopTheme::font(13));
    const QString name = QStringLiteral("USB Headset Microphone with a Very Long Name");
    const QString title = name + QStringLiteral(" (unavailable)");
    for (const char* code : {"en", "de", "ar", "ja"}) {
        // The translated template with its {0} placeholder removed leaves only the state, e.g. "
        // (unavailable)" in English.
        const QString suffix = L10n::translate(QStringLiteral("{0} (unavailable)"), code)
                                   .remove(QStringLiteral("{0}"));
        for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideMiddle}) {
            SCOPED_TRACE(std::string(code) + (mode == Qt::ElideRight ? " right" : " middle"));
            // A 200-pixel budget, too narrow for the whole title in these four languages, with
            // either elide mode.
            const QString shown = panelFittedTitle(title, code, metrics, 200, mode);
            EXPECT_TRUE(shown.endsWith(suffix)) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_LE(metrics.horizontalAdvance(shown), 200) << shown.toStdString();
            // Short enough: shown whole.
            EXPECT_EQ(
                panelFittedTitle(QStringLiteral("Mic (unavailable)"), code, metrics, 200, mode),
                L10n::translate(QStringLiteral("Mic (unavailable)"), code));
        }
    }
    // A name without the state is cut as the field cuts it.
    EXPECT_EQ(panelFittedTitle(name, "en", metrics, 120, Qt::ElideRight),
              metrics.elidedText(name, Qt::ElideRight, 120));
}

// The page's picker over the model: a device list that changes (a poll, a language change) never
// overwrites the saved choice, and re-picking the saved device still reaches the model.
TEST_F(DesktopInputPickerTest, OnThePageAChangingListKeepsTheSavedChoice) {
    DesktopMicrophonePage page(*audio, &AppLanguage::shared());
    auto* field = find<DesktopInputPicker>(&page, "microphone-selector");
    // The choice of usb survives a poll that finds nothing, a list without usb, its return and a
    // language change, in the model and in settings.
    poll({device("usb"), device("builtin", true)});
    audio->selectMicrophone(QStringLiteral("usb"));
    worker.answerPoll({});  // the poll the choice asked for finds nothing
    poll({device("builtin", true)});
    poll({device("builtin", true), device("usb")});
    AppLanguage::shared().set(QStringLiteral("ja"));
    EXPECT_EQ(audio->microphoneSelectionUID(), QStringLiteral("usb"));
    EXPECT_EQ(settings.get()->value(AudioAppModel::kMicrophoneSelectionUIDKey).toString(),
              QStringLiteral("usb"));

    // Polls counted before the picks, so only what they cause is measured.
    const size_t polls = worker.count("poll");
    // Re-picking the saved device keeps usb selected in the field.
    emit field->activated(field->currentIndex());
    EXPECT_EQ(field->itemData(field->currentIndex()).toString(), QStringLiteral("usb"));
    // Entry 0 is System Default: the saved choice becomes empty and one poll follows at once.
    emit field->activated(0);
    EXPECT_EQ(audio->microphoneSelectionUID(), QString());
    EXPECT_EQ(worker.count("poll"), polls + 1) << "choosing System Default polls at once";
}

}  // namespace
