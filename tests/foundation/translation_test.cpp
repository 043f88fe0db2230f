/*
 * Checks how TranslationTable parses JSON and looks texts up: exact keys, templates whose numbered
 * placeholders capture parts of the text, and sentence keys that prefix a further text. Monitor
 * messages map either to a known sentence or to a generic failure. Small inline tables built with
 * tableOf isolate each rule. The last tests check the table shipped with the application through
 * L10n, so that every locale covers every English key with matching placeholders.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include "AppLanguage.h"
#include "L10n.h"
#include "qt_printers.h"

namespace {

TranslationTable tableOf(const char* json) {
    return TranslationTable::fromJson(QByteArray(json));
}

// English input comes back unchanged even when the table has an "en" entry for it. An unknown
// language or key also falls back to the input.
TEST(TranslationTableTest, EnglishIsReturnedUnchangedEvenWithAnEnglishMap) {
    const TranslationTable table =
        tableOf(R"js({"en": {"Done": "Finished"}, "de": {"Done": "Fertig"}})js");
    EXPECT_EQ(table.translate("Done", "en"), "Done");
    EXPECT_EQ(table.translate("Done", "de"), "Fertig");
    EXPECT_EQ(table.translate("Done", "fr"), "Done");
    EXPECT_EQ(table.translate("Not a key", "de"), "Not a key");
}

// Any malformed part makes the whole table empty, not only the faulty language: a non-string
// value, a non-object language, a top-level array, truncated JSON or empty input. Lookups then
// return their input.
TEST(TranslationTableTest, MalformedTablesAreEmptyAsAWhole) {
    for (const char* json :
         {R"js({"de": {"Done": 1}})js", R"js({"de": {"Done": "Fertig"}, "fr": []})js", R"js([])js",
          R"js({"de": {"Done": "Fertig"})js", ""}) {
        const TranslationTable table = tableOf(json);
        EXPECT_TRUE(table.isEmpty()) << json;
        EXPECT_EQ(table.translate("Done", "de"), "Done") << json;
    }
}

TEST(TranslationTableTest, TemplatesFillPlaceholdersByPositionAndTranslateCaptures) {
    const TranslationTable table = tableOf(R"js({
        "de": {
            "{0} (unavailable)": "{0} (nicht verfügbar)",
            "Move {0} to {1}.": "Nach {1} verschieben: {0}. [{0}]",
            "Selected microphone": "Ausgewähltes Mikrofon",
            "{0} percent": "{0} Prozent",
            "Keep {0} and {16}": "Behalte {0} und {16}"
        },
        "fr": {"Only {0} here": "Seulement {0} ici"}
    })js");
    // A captured part is translated when the table knows it, else inserted unchanged.
    EXPECT_EQ(table.translate("Selected microphone (unavailable)", "de"),
              "Ausgewähltes Mikrofon (nicht verfügbar)");
    // The captured "USB Audio CODEC" is no key, so it goes in untranslated.
    EXPECT_EQ(table.translate("USB Audio CODEC (unavailable)", "de"),
              "USB Audio CODEC (nicht verfügbar)");
    // Groups fill by their position in the English key; a placeholder used twice is filled twice.
    EXPECT_EQ(table.translate("Move Selected microphone to Desk.", "de"),
              "Nach Desk verschieben: Ausgewähltes Mikrofon. [Ausgewähltes Mikrofon]");
    // An empty capture is allowed.
    EXPECT_EQ(table.translate(" (unavailable)", "de"), " (nicht verfügbar)");
    // The number "37" is captured by {0} and inserted into the German template.
    EXPECT_EQ(table.translate("37 percent", "de"), "37 Prozent");
    // Line breaks are ordinary captured text.
    EXPECT_EQ(table.translate("a\nb percent", "de"), "a\nb Prozent");
    // Placeholders above 15 are literal text.
    EXPECT_EQ(table.translate("Keep x and {16}", "de"), "Behalte x und {16}");
    // Without a literal "{16}" in the text, the template cannot match, so the input comes back
    // unchanged.
    EXPECT_EQ(table.translate("Keep x and y", "de"), "Keep x and y");
    // A template of another language is never used.
    EXPECT_EQ(table.translate("Only this here", "de"), "Only this here");
    // The French template applies only when French is asked for, and the captured "this" stays
    // English.
    EXPECT_EQ(table.translate("Only this here", "fr"), "Seulement this ici");
    // Anchored at both ends: an addition after the template's text is no match.
    EXPECT_EQ(table.translate("37 percent\n", "de"), "37 percent\n");
}

// When templates overlap, the text is expected to take the longer template's translation.
TEST(TranslationTableTest, TheLongestMatchingTemplateWins) {
    const TranslationTable table = tableOf(R"js({"de": {
        "{0} percent": "{0} Prozent",
        "{0} percent of {1}": "{0} Prozent von {1}"
    }})js");
    EXPECT_EQ(table.translate("5 percent of 7", "de"), "5 Prozent von 7");
}

TEST(TranslationTableTest, TemplateKeysWithoutLiteralTextAreDropped) {
    // Such a key would match every text, capture it whole and translate it again forever.
    const TranslationTable table = tableOf(R"js({"de": {
        "{0}": "[{0}]",
        "{0}{1}": "{1}{0}",
        "{0}{16}": "x",
        "Done": "Fertig",
        "{0} percent": "{0} Prozent"
    }})js");
    // Collects the keys of the templates the table kept and sorts them, so the comparison ignores
    // their order. "Done" has no placeholder and is not listed as a template.
    QStringList keys;
    for (const TranslationTable::Template& t : table.templates()) {
        keys << t.key;
    }
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"{0} percent", "{0}{16}"}));
    EXPECT_EQ(table.translate("anything", "de"), "anything");
    EXPECT_EQ(table.translate("Done", "de"), "Fertig");
    EXPECT_EQ(table.translate("3 percent", "de"), "3 Prozent");
    // makeTemplate refuses a key made of placeholders only, while "{0}." passes because of its
    // literal full stop.
    EXPECT_FALSE(TranslationTable::makeTemplate("{0}{1}{2}").has_value());
    EXPECT_TRUE(TranslationTable::makeTemplate("{0}.").has_value());
}

// A key ending in ". " translates the start of a longer text, and the rest is then looked up on
// its own, staying English when unknown.
TEST(TranslationTableTest, SentencePrefixesTranslateTheRestSeparately) {
    const TranslationTable table = tableOf(R"js({"de": {
        "Couldn’t change Launch at login. ": "Anmeldestart konnte nicht geändert werden. ",
        "Couldn’t change Launch at login. Please retry. ": "Bitte erneut. ",
        "Operation not permitted": "Vorgang nicht erlaubt",
        "Try again. ": "Erneut versuchen. "
    }})js");
    EXPECT_EQ(table.translate("Couldn’t change Launch at login. Operation not permitted", "de"),
              "Anmeldestart konnte nicht geändert werden. Vorgang nicht erlaubt");
    EXPECT_EQ(table.translate("Couldn’t change Launch at login. The server said no", "de"),
              "Anmeldestart konnte nicht geändert werden. The server said no");
    // The longer of two sentence keys wins.
    EXPECT_EQ(table.translate("Couldn’t change Launch at login. Please retry. Later", "de"),
              "Bitte erneut. Later");
    // The rest may itself begin with a sentence key.
    EXPECT_EQ(table.translate("Couldn’t change Launch at login. Try again. x", "de"),
              "Anmeldestart konnte nicht geändert werden. Erneut versuchen. x");
    // Without the trailing space, the text neither equals nor starts with the sentence key, so it
    // stays English.
    EXPECT_EQ(table.translate("Couldn’t change Launch at login.", "de"),
              "Couldn’t change Launch at login.");
}

// One row: the raw message, whether Test Mode is on, the language code, and the text expected
// back.
struct MonitorCase {
    const char* message;
    bool testMode;
    const char* code;
    const char* expected;
};

TEST(MonitorMessageTest, KnownSentencesTranslateWholeAndEverythingElseIsGeneric) {
    const TranslationTable table = tableOf(R"js({"de": {
        "Could not start the microphone.": "Mikrofon konnte nicht gestartet werden.",
        "Audio output changed. Check your headphones, then turn Test Mode off and on.": "Ausgabe geändert.",
        "Audio output is still changing. Try Test Mode again after your headphones connect.": "Ausgabe ändert sich noch.",
        "Test Mode could not play audio. Check your output device and try again.": "Testmodus fehlgeschlagen.",
        "Microphone processing failed. Try again.": "Verarbeitung fehlgeschlagen."
    }})js");
    const char* offAndOn =
        "Audio output is still changing. Turn Test Mode off and on after your headphones connect.";
    const char* onAgain =
        "Audio output is still changing. Turn Test Mode on again after your headphones connect.";
    // Known sentences translate whole, and English or an untranslated language such as fr keeps
    // them. Both "still changing" variants map to the "Try Test Mode again" sentence. Any other
    // text becomes the Test Mode failure when Test Mode is on, or the processing failure
    // otherwise, and that includes a known sentence with a trailing space. The one exception,
    // "Selected microphone is unavailable" without a full stop, comes back as is.
    const MonitorCase cases[] = {
        {"Could not start the microphone.", false, "en", "Could not start the microphone."},
        {"Could not start the microphone.", false, "de", "Mikrofon konnte nicht gestartet werden."},
        {"Could not start the microphone.", true, "fr", "Could not start the microphone."},
        {"Audio output changed. Check your headphones, then turn Test Mode off and on.", true, "de",
         "Ausgabe geändert."},
        {"Audio output changed. Check your headphones, then turn Test Mode on again.", true, "en",
         "Audio output changed. Check your headphones, then turn Test Mode on again."},
        {offAndOn, true, "en", offAndOn},
        {onAgain, true, "en", onAgain},
        {offAndOn, true, "de", "Ausgabe ändert sich noch."},
        {onAgain, false, "de", "Ausgabe ändert sich noch."},
        {offAndOn, true, "fr",
         "Audio output is still changing. Try Test Mode again after your headphones connect."},
        {"restart_required: microphone changed", false, "en",
         "Microphone processing failed. Try again."},
        {"restart_required: microphone changed", false, "de", "Verarbeitung fehlgeschlagen."},
        {"Some engine detail", true, "en",
         "Test Mode could not play audio. Check your output device and try again."},
        {"Some engine detail", true, "de", "Testmodus fehlgeschlagen."},
        {"Selected microphone is unavailable.", false, "en",
         "Microphone processing failed. Try again."},
        {"Could not start the microphone. ", false, "en",
         "Microphone processing failed. Try again."},
        {"Selected microphone is unavailable", false, "en", "Selected microphone is unavailable"},
    };
    for (const MonitorCase& c : cases) {
        EXPECT_EQ(L10n::monitorMessage(table, QString::fromUtf8(c.message), c.testMode,
                                       QString::fromUtf8(c.code)),
                  QString::fromUtf8(c.expected))
            << c.message << " / " << c.code;
    }
}

// --- The application's own table ---------------------------------------------------------------

QStringList placeholdersOf(const QString& text) {
    // Collects each distinct "{n}" token, sorted and deduplicated. A translation that reorders or
    // repeats placeholders therefore matches its key: "Nach {1}: {0} [{0}]" gives "{0}", "{1}".
    QStringList found;
    // Static, so the expression is built only once.
    static const QRegularExpression pattern(QStringLiteral("\\{(\\d+)\\}"));
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text)) {
        found << m.captured(0);
    }
    found.sort();
    found.removeDuplicates();
    return found;
}

class ShippedTableTest : public ::testing::Test {
  protected:
    const TranslationTable& table = L10n::table();
};

// The English map must have more than 100 keys, each mapping to itself. Each locale must translate
// every English key with a non-blank text and the same placeholders, and may hold no key that
// English lacks.
TEST_F(ShippedTableTest, EveryKeyIsTranslatedInEveryLanguageKeepingItsPlaceholders) {
    ASSERT_FALSE(table.isEmpty()) << "the Translations.json resource did not load";
    const auto english = table.languages().value("en");
    ASSERT_GT(english.size(), 100);
    for (auto it = english.begin(); it != english.end(); ++it) {
        EXPECT_EQ(it.key(), it.value()) << "the English map names each key by itself";
    }
    for (const AppLocale& locale : AppLocale::all()) {
        ASSERT_TRUE(table.languages().contains(locale.id)) << locale.id.toStdString();
        const auto map = table.languages().value(locale.id);
        for (auto it = english.begin(); it != english.end(); ++it) {
            const QString key = it.key();
            ASSERT_TRUE(map.contains(key))
                << locale.id.toStdString() << " lacks \"" << key.toStdString() << "\"";
            const QString value = map.value(key);
            EXPECT_FALSE(value.trimmed().isEmpty())
                << locale.id.toStdString() << ": " << key.toStdString();
            EXPECT_EQ(placeholdersOf(value), placeholdersOf(key))
                << locale.id.toStdString() << ": " << value.toStdString();
            if (key.endsWith(". ")) {
                // The platform's description follows a sentence key directly.
                EXPECT_TRUE(value.endsWith(' ') || value.endsWith(QChar(0x3002)))
                    << locale.id.toStdString() << ": \"" << value.toStdString() << "\"";
            }
        }
        for (auto it = map.begin(); it != map.end(); ++it) {
            EXPECT_TRUE(english.contains(it.key()))
                << locale.id.toStdString() << " has the unknown key \"" << it.key().toStdString()
                << "\"";
        }
    }
}

// Keys the application looks up must be present in the English map.
TEST_F(ShippedTableTest, HoldsTheTextsOfMessagesAndControls) {
    const QStringList needed = {
        "Could not start the microphone.",
        "Could not update microphone processing.",
        "Selected microphone is unavailable",
        "Audio output changed. Check your headphones, then turn Test Mode off and on.",
        "Audio output is still changing. Try Test Mode again after your headphones connect.",
        "Test Mode could not play audio. Check your output device and try again.",
        "Microphone processing failed. Try again.",
        "Couldn’t change Launch at login. ",
        "Couldn’t uninstall the driver. ",
        "Getting ready…",
        "{0} percent",
        "{0} (unavailable)",
        "Input",
        "Output",
        "Microphone input level",
        "Processed microphone level",
        "Language",
    };
    const auto english = table.languages().value("en");
    for (const QString& key : needed) {
        EXPECT_TRUE(english.contains(key)) << key.toStdString();
    }
    // Templates of the table work through the public lookup.
    EXPECT_EQ(L10n::translate("42 percent", "de"),
              table.languages().value("de").value("{0} percent").replace("{0}", "42"));
    // A Japanese template capture changes the text, so lookups through L10n reach templates for ja
    // as well.
    EXPECT_NE(L10n::translate("Selected microphone (unavailable)", "ja"),
              "Selected microphone (unavailable)");
    EXPECT_EQ(L10n::translate("Language", "en"), "Language");
}

}  // namespace
