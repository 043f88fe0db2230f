#pragma once

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QSettings;
class QWidget;

// One of the offered interface languages: its code, its own name and its flag.
struct AppLocale {
    QString id;
    QString name;
    QString flag;

    // The 20 interface languages in the order of the language grid.
    static const QList<AppLocale>& all();
    // The row whose id is `code`, or nothing.
    static const AppLocale* find(const QString& code);
};

// The current interface language. One shared instance lives for the whole process; its code is
// always one of the ids of AppLocale::all(). Main thread only.
class AppLanguage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ code NOTIFY codeChanged)

  public:
    static constexpr const char* kInterfaceLanguageKey = "interfaceLanguage";
    static constexpr const char* kAppleLanguagesKey = "AppleLanguages";

    // Reads the stored choice from `settings` (kept, not owned); without one, the first of
    // `preferredLanguages` that names an offered language; else English. Writes nothing.
    AppLanguage(QSettings* settings, const QStringList& preferredLanguages,
                QObject* parent = nullptr);

    // The process-wide instance over the application's settings and the system's preferred
    // languages, created on first use.
    static AppLanguage& shared();

    QString code() const { return code_; }

    // Switches to the language `identifier` names (English when it names none) and stores the
    // choice, also when it is already the current one.
    void set(const QString& identifier);

    // Any locale identifier to one of the offered codes, or nothing.
    static std::optional<QString> normalize(const QString& identifier);

    // Right to left for Arabic and Persian, left to right for every other language.
    static Qt::LayoutDirection layoutDirectionFor(const QString& code);
    Qt::LayoutDirection layoutDirection() const { return layoutDirectionFor(code_); }
    QLocale locale() const { return QLocale(code_); }

    // Gives a root widget (window, popup) the current language's direction and locale now and
    // at every later change of language.
    void applyTo(QWidget* root);

  signals:
    void codeChanged(const QString& code);

  private:
    QSettings* settings_;
    QString code_;
};
