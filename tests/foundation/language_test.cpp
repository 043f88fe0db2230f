/*
 * Checks AppLanguage from end to end. normalize maps locale identifiers, in any letter case and
 * with - or _, to one of the offered codes or to nothing. The locale table must hold its order,
 * flags and names. At start the code comes from a stored interfaceLanguage value, else the first
 * usable preferred language, else en. set normalizes its argument, notifies only on a real change,
 * and writes both interfaceLanguage and AppleLanguages. The layout direction and locale follow the
 * language onto registered root widgets.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include "AppLanguage.h"
#include "qt_printers.h"

namespace {

struct NormalizeCase {
    const char* input;
    const char* expected;  // nullptr: nothing
};

TEST(AppLanguageTest, NormalizeTurnsLocaleIdentifiersIntoOfferedCodes) {
    // Chinese goes to zh-Hant by the Hant script or by the regions TW, HK and MO, but an explicit
    // Hans script wins over the TW region. tl maps to fil, nb has no offered language, and empty
    // or separator-only input gives nothing.
    const NormalizeCase cases[] = {
        {"pt-BR", "pt"},
        {"pt_BR", "pt"},
        {"EN-gb", "en"},
        {"zh", "zh-Hans"},
        {"zh-Hans-CN", "zh-Hans"},
        {"zh_TW", "zh-Hant"},
        {"zh-HK", "zh-Hant"},
        {"zh-Hant-TW", "zh-Hant"},
        {"zh-MO", "zh-Hant"},
        {"ZH_hant", "zh-Hant"},
        {"zh-Hans-TW", "zh-Hans"},
        {"tl-PH", "fil"},
        {"fil", "fil"},
        {"fil-PH", "fil"},
        {"ar-SA", "ar"},
        {"fa_IR", "fa"},
        {"de-DE", "de"},
        {"sv-SE", "sv"},
        {"nb-NO", nullptr},
        {"", nullptr},
        {"-", nullptr},
        {"__", nullptr},
        {"zh-hant-x", "zh-Hant"},
        {"xx", nullptr},
    };
    for (const NormalizeCase& c : cases) {
        const std::optional<QString> result = AppLanguage::normalize(QString::fromUtf8(c.input));
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, QString::fromUtf8(c.expected)) << c.input;
        } else {
            EXPECT_FALSE(result.has_value()) << c.input << " gave " << result->toStdString();
        }
    }
}

TEST(AppLanguageTest, LocaleTableHoldsTheTwentyLanguagesInGridOrder) {
    const QList<AppLocale>& all = AppLocale::all();
    ASSERT_EQ(all.size(), 20);
    QStringList ids;
    for (const AppLocale& locale : all) {
        ids << locale.id;
        // Every flag is two regional-indicator characters (four UTF-16 units).
        ASSERT_EQ(locale.flag.size(), 4) << locale.id.toStdString();
        for (char32_t c : locale.flag.toUcs4()) {
            EXPECT_TRUE(c >= 0x1F1E6 && c <= 0x1F1FF) << locale.id.toStdString();
        }
        // Names are stored precomposed (NFC), so comparing them with composed literals succeeds.
        EXPECT_EQ(locale.name, locale.name.normalized(QString::NormalizationForm_C));
    }
    EXPECT_EQ(ids.join(','),
              "de,en,es,fil,fr,it,nl,pt,sv,ru,fa,hi,zh-Hans,ja,pl,ar,tr,id,ko,zh-Hant");
    EXPECT_EQ(AppLocale::find("en")->flag, QString::fromUcs4(U"\U0001F1FA\U0001F1F8"));
    EXPECT_EQ(AppLocale::find("pt")->flag, QString::fromUcs4(U"\U0001F1E7\U0001F1F7"));
    EXPECT_EQ(AppLocale::find("zh-Hant")->flag, QString::fromUcs4(U"\U0001F1F9\U0001F1FC"));
    EXPECT_EQ(AppLocale::find("es")->name, QString::fromUtf8("Espa\xC3\xB1ol"));
}

class StoredLanguageTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QSettings settings{dir.filePath("settings.ini"), QSettings::IniFormat};
};

TEST_F(StoredLanguageTest, FirstStartTakesTheFirstUsablePreferredLanguageAndWritesNothing) {
    // nb-NO is unusable and sv-SE normalizes to sv, so de is never reached. Choosing the language
    // at first start writes nothing to the settings.
    AppLanguage language(&settings, {"nb-NO", "sv-SE", "de"});
    EXPECT_EQ(language.code(), "sv");
    EXPECT_TRUE(settings.allKeys().isEmpty());

    // With no usable preference the code falls back to en.
    AppLanguage none(&settings, {"nb-NO", "xx"});
    EXPECT_EQ(none.code(), "en");
}

TEST_F(StoredLanguageTest, StoredChoiceWinsEvenWhenUnusable) {
    // A stored value overrides the preferences even when it cannot be used: the code becomes en,
    // not the preferred de.
    settings.setValue("interfaceLanguage", "xx");
    AppLanguage language(&settings, {"de"});
    EXPECT_EQ(language.code(), "en");
    // The unusable value stays until the next choice.
    EXPECT_EQ(settings.value("interfaceLanguage").toString(), "xx");

    // The stored value is normalized on reading, so zh_TW yields zh-Hant.
    settings.setValue("interfaceLanguage", "zh_TW");
    EXPECT_EQ(AppLanguage(&settings, {"de"}).code(), "zh-Hant");
}

TEST_F(StoredLanguageTest, SetNormalisesNotifiesOnChangeOnlyAndAlwaysWrites) {
    AppLanguage language(&settings, {"de"});
    int notified = 0;
    QObject::connect(&language, &AppLanguage::codeChanged, [&] { ++notified; });

    // nb is unusable and becomes en, which differs from the starting de, so one notification fires
    // and both keys are written.
    language.set("nb");
    EXPECT_EQ(language.code(), "en");
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(settings.value("interfaceLanguage").toString(), "en");
    EXPECT_EQ(settings.value("AppleLanguages").toStringList(), QStringList{"en"});

    // After the settings are cleared, setting the current code again notifies nobody but still
    // writes both keys.
    settings.clear();
    language.set("en");
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(settings.value("interfaceLanguage").toString(), "en");
    EXPECT_EQ(settings.value("AppleLanguages").toStringList(), QStringList{"en"});

    language.set("ar_SA");
    EXPECT_EQ(language.code(), "ar");
    EXPECT_EQ(notified, 2);
    // A fresh instance with no preferences reads the stored ar back.
    EXPECT_EQ(AppLanguage(&settings, {}).code(), "ar");
}

TEST(AppLanguageDirectionTest, RightToLeftOnlyForArabicAndPersian) {
    for (const AppLocale& locale : AppLocale::all()) {
        const bool rtl = locale.id == "ar" || locale.id == "fa";
        EXPECT_EQ(AppLanguage::layoutDirectionFor(locale.id),
                  rtl ? Qt::RightToLeft : Qt::LeftToRight)
            << locale.id.toStdString();
    }
}

TEST_F(StoredLanguageTest, RootWidgetsFollowTheLanguageDirectionAndLocale) {
    AppLanguage language(&settings, {"en"});
    QWidget root;
    QWidget child(&root);
    // applyTo registers the root widget, and later set calls update its direction and locale. The
    // child has no direction of its own, so it inherits the root's as Qt widgets do.
    language.applyTo(&root);
    EXPECT_EQ(root.layoutDirection(), Qt::LeftToRight);

    language.set("fa");
    EXPECT_EQ(root.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(child.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(root.locale().language(), QLocale::Persian);

    language.set("ja");
    EXPECT_EQ(root.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(root.locale().language(), QLocale::Japanese);
}

}  // namespace
