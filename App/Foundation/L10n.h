#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <optional>

// A translation table: for each language code, English text → translated text. Besides whole
// texts it understands templates with numbered placeholders ("{0} percent") and texts made of a
// known first sentence ending in ". " and any rest.
class TranslationTable {
  public:
    struct Template {
        QString key;
        QRegularExpression regex;
    };

    TranslationTable() = default;
    // Decodes a JSON object of objects of strings. Anything else (invalid JSON, a value of
    // another type anywhere) gives the empty table: there is no partial table.
    static TranslationTable fromJson(const QByteArray& json);

    bool isEmpty() const { return languages_.isEmpty(); }
    const QHash<QString, QHash<QString, QString>>& languages() const { return languages_; }
    const QList<Template>& templates() const { return templates_; }

    // `text` in the language `code`; English (the text itself) for whatever the table does not
    // translate.
    QString translate(const QString& text, const QString& code) const;

    // A key holding "{0}" is a template key.
    static bool isTemplateKey(const QString& key);
    // The anchored pattern of a template key, or nothing when the key has no literal text
    // besides its placeholders (it would match every text and capture it whole, so translating
    // the capture would never end) or its pattern does not compile.
    static std::optional<Template> makeTemplate(const QString& key);

  private:
    QString translateIn(const QHash<QString, QString>& map, const QString& text) const;

    QHash<QString, QHash<QString, QString>> languages_;
    QList<Template> templates_;
};

namespace L10n {

// The application's table, read once from the "Translations.json" resource.
const TranslationTable& table();

// `text` (an English literal) in the interface language `code`.
QString translate(const QString& text, const QString& code);

// What the user sees for a failure message of microphone processing (`testMode` false) or of
// Test Mode (`testMode` true): a known sentence translated whole, any other wording (engine
// detail included) replaced by a generic sentence.
QString monitorMessage(const QString& message, bool testMode, const QString& code);
QString monitorMessage(const TranslationTable& table, const QString& message, bool testMode,
                       const QString& code);

}  // namespace L10n
