/*
 * Holds the table of offered interface languages and the process-wide current language. Any locale
 * identifier is reduced by normalize() to one of the table's ids. The constructor applies it to
 * the stored setting, then to the system's preferences; set() stores a choice and announces a
 * change; applyTo() keeps a widget's direction and locale in step through codeChanged. Every
 * assignment to the code goes through normalize(), with English as the fallback, so the code
 * always names a row of the table.
 */
#include "AppLanguage.h"

#include <QPointer>
#include <QSettings>
#include <QWidget>

const QList<AppLocale>& AppLocale::all() {
    // Built once on first call and never changed, so find() can hand out pointers into it for the
    // life of the process.
    static const QList<AppLocale> locales = {
        {"de", "Deutsch", "\U0001F1E9\U0001F1EA"},
        {"en", "English", "\U0001F1FA\U0001F1F8"},
        {"es", "Espa\u00F1ol", "\U0001F1EA\U0001F1F8"},
        {"fil", "Filipino", "\U0001F1F5\U0001F1ED"},
        {"fr", "Fran\u00E7ais", "\U0001F1EB\U0001F1F7"},
        {"it", "Italiano", "\U0001F1EE\U0001F1F9"},
        {"nl", "Nederlands", "\U0001F1F3\U0001F1F1"},
        {"pt", "Portugu\u00EAs", "\U0001F1E7\U0001F1F7"},
        {"sv", "Svenska", "\U0001F1F8\U0001F1EA"},
        {"ru", "Русский", "\U0001F1F7\U0001F1FA"},
        {"fa", "فارسی", "\U0001F1EE\U0001F1F7"},
        {"hi", "हिन्दी", "\U0001F1EE\U0001F1F3"},
        {"zh-Hans", "简体中文", "\U0001F1E8\U0001F1F3"},
        {"ja", "日本語", "\U0001F1EF\U0001F1F5"},
        {"pl", "Polski", "\U0001F1F5\U0001F1F1"},
        {"ar", "العربية", "\U0001F1F8\U0001F1E6"},
        {"tr", "T\u00FCrk\u00E7e", "\U0001F1F9\U0001F1F7"},
        {"id", "Bahasa Indonesia", "\U0001F1EE\U0001F1E9"},
        {"ko", "한국어", "\U0001F1F0\U0001F1F7"},
        {"zh-Hant", "繁體中文", "\U0001F1F9\U0001F1FC"},
    };
    return locales;
}

const AppLocale* AppLocale::find(const QString& code) {
    for (const AppLocale& locale : all()) {
        if (locale.id == code) {
            return &locale;
        }
    }
    return nullptr;
}

// Underscores and hyphens count alike and case is ignored. For example, "pt_BR" splits into "pt"
// and "br" and yields "pt"; an empty or all-separator text yields nothing.
std::optional<QString> AppLanguage::normalize(const QString& identifier) {
    QString text = identifier;
    text.replace(QLatin1Char('_'), QLatin1Char('-'));
    const QStringList pieces = text.toLower().split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        return std::nullopt;
    }
    const QString& first = pieces.front();
    // Chinese is resolved by script first, then by region. "zh-Hant-CN" gives "zh-Hant", "zh_TW"
    // gives "zh-Hant", and plain "zh" or "zh-CN" gives "zh-Hans".
    if (first == QLatin1String("zh")) {
        if (pieces.contains(QLatin1String("hant"))) {
            return QStringLiteral("zh-Hant");
        }
        if (pieces.contains(QLatin1String("hans"))) {
            return QStringLiteral("zh-Hans");
        }
        for (const char* region : {"tw", "hk", "mo"}) {
            if (pieces.contains(QLatin1String(region))) {
                return QStringLiteral("zh-Hant");
            }
        }
        return QStringLiteral("zh-Hans");
    }
    // "tl" maps to the offered "fil" entry.
    if (first == QLatin1String("tl")) {
        return QStringLiteral("fil");
    }
    // Other languages match only on their lowered first piece, so "EN-gb" finds "en".
    for (const AppLocale& locale : AppLocale::all()) {
        if (locale.id == first) {
            return first;
        }
    }
    return std::nullopt;
}

AppLanguage::AppLanguage(QSettings* settings, const QStringList& preferredLanguages,
                         QObject* parent)
    : QObject(parent), settings_(settings), code_(QStringLiteral("en")) {
    // A stored value, even an unrecognised one, ends the search before the system preferences are
    // consulted; an unrecognised value means English.
    const QVariant stored = settings_ ? settings_->value(kInterfaceLanguageKey) : QVariant();
    if (stored.isValid()) {
        code_ = normalize(stored.toString()).value_or(QStringLiteral("en"));
        return;
    }
    // The first preferred language that normalizes wins; if none does, code_ keeps its initial
    // "en".
    for (const QString& preferred : preferredLanguages) {
        if (std::optional<QString> code = normalize(preferred)) {
            code_ = *code;
            return;
        }
    }
}

AppLanguage& AppLanguage::shared() {
    // Both objects are created once and never deleted, so the instance exists for the rest of the
    // process.
    static QSettings* settings = new QSettings();
    static AppLanguage* language = new AppLanguage(settings, QLocale::system().uiLanguages());
    return *language;
}

// Unlike the constructor, this always writes both keys, even when the code does not change. The
// signal fires only on an actual change.
void AppLanguage::set(const QString& identifier) {
    const QString next = normalize(identifier).value_or(QStringLiteral("en"));
    if (settings_) {
        settings_->setValue(kInterfaceLanguageKey, next);
        settings_->setValue(kAppleLanguagesKey, QStringList{next});
        settings_->sync();
    }
    if (next != code_) {
        code_ = next;
        emit codeChanged(code_);
    }
}

Qt::LayoutDirection AppLanguage::layoutDirectionFor(const QString& code) {
    return code == QLatin1String("ar") || code == QLatin1String("fa") ? Qt::RightToLeft
                                                                      : Qt::LeftToRight;
}

void AppLanguage::applyTo(QWidget* root) {
    // The widget is held through a QPointer, so a call made after the widget is destroyed does
    // nothing. Connecting with `root` as context also makes Qt drop the connection when the widget
    // goes.
    const auto apply = [this, root = QPointer<QWidget>(root)] {
        if (root) {
            root->setLayoutDirection(layoutDirection());
            root->setLocale(locale());
            root->update();
        }
    };
    apply();
    connect(this, &AppLanguage::codeChanged, root, apply);
}
