/*
 * Loads a per-language table of English-to-translated strings from JSON and translates English
 * interface text. A lookup tries an exact entry first, then a template whose numbered placeholders
 * capture parts that are translated in turn, then a run of known sentences ending in ". " taken
 * from the front of the text. Templates are built once when the table loads, from every key in any
 * language that contains {0}. They are tried longest first, so a more specific pattern wins. Text
 * that matches nothing comes back unchanged. L10n wraps a shared table loaded lazily from the
 * application resources, and monitorMessage maps audio-monitor error text onto a fixed set of
 * messages before translating it.
 */
#include "L10n.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <optional>

namespace {

// Length in user-perceived characters.
qsizetype graphemeCount(const QString& text) {
    // Grapheme boundaries count user-perceived characters, so a letter written as a base and a
    // combining mark counts once. Each boundary after the start adds one: "ab" gives 2.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

QString placeholder(int index) {
    // Index 3 gives "{3}".
    return QLatin1Char('{') + QString::number(index) + QLatin1Char('}');
}

// Placeholders {0} through {15} are recognised in template keys.
constexpr int kLastPlaceholder = 15;

// Longest first; equal lengths in text order so that the outcome never depends on hashing.
void sortLongestFirst(QList<QString>& keys) {
    QList<std::pair<qsizetype, QString>> sized;
    sized.reserve(keys.size());
    for (const QString& key : keys) {
        sized.append({graphemeCount(key), key});
    }
    std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
        // Ties in length are broken by string order, so two 5-character keys always come out in
        // the same order.
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    keys.clear();
    for (const auto& entry : sized) {
        keys.append(entry.second);
    }
}

}  // namespace

bool TranslationTable::isTemplateKey(const QString& key) {
    // Only keys containing {0} become templates; a key with {1} alone stays an exact-match entry.
    return key.contains(QLatin1String("{0}"));
}

std::optional<TranslationTable::Template> TranslationTable::makeTemplate(const QString& key) {
    QString literal = key;
    // Escaping makes every character literal. The escaped form of each placeholder is then swapped
    // for a lazy capture that also matches newlines.
    QString pattern = QRegularExpression::escape(key);
    for (int i = 0; i <= kLastPlaceholder; ++i) {
        literal.remove(placeholder(i));
        pattern.replace(QRegularExpression::escape(placeholder(i)), QStringLiteral("([\\s\\S]*?)"));
    }
    // A key made only of placeholders, such as {0}, would match any text at all, so no template is
    // made from it.
    if (literal.isEmpty()) {
        return std::nullopt;
    }
    // Anchored so the whole text must match, not just a part of it.
    QRegularExpression regex(QRegularExpression::anchoredPattern(pattern));
    if (!regex.isValid()) {
        return std::nullopt;
    }
    regex.optimize();
    return Template{key, regex};
}

TranslationTable TranslationTable::fromJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Bad JSON or a root that is not an object yields an empty table, which returns every text
    // unchanged.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    TranslationTable table;
    const QJsonObject root = document.object();
    for (auto language = root.begin(); language != root.end(); ++language) {
        // One malformed language or entry discards the whole table rather than keeping part of it.
        if (!language.value().isObject()) {
            return {};
        }
        const QJsonObject entries = language.value().toObject();
        // operator[] creates the language, so a language with no entries still exists and simply
        // finds nothing.
        QHash<QString, QString>& map = table.languages_[language.key()];
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (!entry.value().isString()) {
                return {};
            }
            map.insert(entry.key(), entry.value().toString());
        }
    }

    // Template keys are gathered from all languages without duplicates into one shared list; each
    // language later skips templates it has no entry for.
    QList<QString> keys;
    for (const QHash<QString, QString>& map : std::as_const(table.languages_)) {
        for (auto it = map.keyBegin(); it != map.keyEnd(); ++it) {
            if (isTemplateKey(*it) && !keys.contains(*it)) {
                keys.append(*it);
            }
        }
    }
    sortLongestFirst(keys);
    for (const QString& key : keys) {
        if (std::optional<Template> made = makeTemplate(key)) {
            table.templates_.append(std::move(*made));
        }
    }
    return table;
}

QString TranslationTable::translate(const QString& text, const QString& code) const {
    // English is the source language, so the text is already final.
    if (code == QLatin1String("en")) {
        return text;
    }
    const auto language = languages_.constFind(code);
    if (language == languages_.constEnd()) {
        return text;
    }
    return translateIn(*language, text);
}

QString TranslationTable::translateIn(const QHash<QString, QString>& map,
                                      const QString& text) const {
    if (const auto exact = map.constFind(text); exact != map.constEnd()) {
        return *exact;
    }

    // Templates are tried in length order, and the first one that both exists in this language and
    // matches the whole text decides the result.
    for (const Template& candidate : templates_) {
        const auto translated = map.constFind(candidate.key);
        if (translated == map.constEnd()) {
            continue;
        }
        const QRegularExpressionMatch match = candidate.regex.match(text);
        if (!match.hasMatch()) {
            continue;
        }
        QString result = *translated;
        // Each captured piece is translated recursively, so it may itself be an entry, a template
        // or a sentence run, before it replaces its placeholder in the translation.
        for (int group = 1; group <= candidate.regex.captureCount(); ++group) {
            result.replace(placeholder(group - 1), translateIn(map, match.captured(group)));
        }
        return result;
    }

    // Keys ending in ". " are sentences that can open a longer text. The longest one the text
    // starts with is translated and the rest is translated recursively: "A. B" with an entry for
    // "A. " becomes that entry's translation followed by the translation of "B".
    QList<QString> sentences;
    for (auto it = map.keyBegin(); it != map.keyEnd(); ++it) {
        if (it->endsWith(QLatin1String(". "))) {
            sentences.append(*it);
        }
    }
    sortLongestFirst(sentences);
    for (const QString& sentence : sentences) {
        if (text.startsWith(sentence)) {
            return map.value(sentence) + translateIn(map, text.mid(sentence.size()));
        }
    }
    return text;
}

namespace L10n {

const TranslationTable& table() {
    // Loaded once, on first use. A resource that cannot be opened yields an empty table, so every
    // lookup returns its input.
    static const TranslationTable loaded = [] {
        QFile file(QStringLiteral(":/quorvane/Translations.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            return TranslationTable();
        }
        return TranslationTable::fromJson(file.readAll());
    }();
    return loaded;
}

QString translate(const QString& text, const QString& code) {
    // English skips the lookup, so the table is never loaded for it.
    if (code == QLatin1String("en")) {
        return text;
    }
    return table().translate(text, code);
}

namespace {

// The still-changing message in the wording Test Mode playback uses and in an earlier one.
const QStringList& stillChangingMessages() {
    static const QStringList messages = {
        QStringLiteral("Audio output is still changing. Turn Test Mode off and on after your "
                       "headphones connect."),
        QStringLiteral("Audio output is still changing. Turn Test Mode on again after your "
                       "headphones connect."),
    };
    return messages;
}

const QStringList& knownMessages() {
    static const QStringList messages = {
        QStringLiteral("Selected microphone is unavailable"),
        QStringLiteral("Could not start the microphone."),
        QStringLiteral("Could not update microphone processing."),
        QStringLiteral("Could not prepare processed audio playback."),
        QStringLiteral("Audio output changed. Check your headphones, then turn Test Mode off "
                       "and on."),
        QStringLiteral("Audio output changed. Check your headphones, then turn Test Mode on "
                       "again."),
        QStringLiteral("Connect a physical audio output to hear Test Mode."),
        QStringLiteral("Select headphones or a physical speaker as your audio output before "
                       "using Test Mode."),
        QStringLiteral("The selected output has no playback channels."),
        QStringLiteral("The selected output cannot play Test Mode audio."),
        QStringLiteral("Could not open the current physical output for Test Mode."),
        QStringLiteral("Could not read the selected audio output format."),
        QStringLiteral("The selected audio output is unavailable."),
    };
    return messages;
}

}  // namespace

QString monitorMessage(const TranslationTable& table, const QString& message, bool testMode,
                       const QString& code) {
    // Both wordings are shown as received in English, but in other languages they become the
    // translation of one shared wording.
    if (stillChangingMessages().contains(message)) {
        if (code == QLatin1String("en")) {
            return message;
        }
        return table.translate(QStringLiteral("Audio output is still changing. Try Test Mode "
                                              "again after your headphones connect."),
                               code);
    }
    // Known messages are translated as they stand. Any other text is replaced by a generic message
    // chosen by testMode, so unrecognised error text is not shown.
    if (knownMessages().contains(message)) {
        return table.translate(message, code);
    }
    if (testMode) {
        return table.translate(
            QStringLiteral(
                "Test Mode could not play audio. Check your output device and try again."),
            code);
    }
    return table.translate(QStringLiteral("Microphone processing failed. Try again."), code);
}

QString monitorMessage(const QString& message, bool testMode, const QString& code) {
    if (code == QLatin1String("en")) {
        // In English an empty table is enough, since translate returns English text unchanged, and
        // the resource table is not loaded.
        return monitorMessage(TranslationTable(), message, testMode, code);
    }
    return monitorMessage(table(), message, testMode, code);
}

}  // namespace L10n
