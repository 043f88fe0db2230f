#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>

#include "AppLanguage.h"

class LanguagePopup;

// One language of the grid: its flag and native name, never translated; highlighted when it is
// the current language. Clicking it picks the language.
class LanguageCell : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kHeight = 30;

    LanguageCell(const AppLocale& locale, AppLanguage* language, QWidget* parent = nullptr);

    const AppLocale& locale() const { return locale_; }
    bool current() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {10, kHeight}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    AppLocale locale_;
    AppLanguage* language_;
    bool keyboardFocus_ = false;
};

// The popup of the language button: the title and a grid of the 20 languages in three columns,
// always laid out left to right.
class LanguagePopup : public QFrame {
    Q_OBJECT

  public:
    static constexpr int kContentWidth = 303;
    static constexpr int kPadding = 12;

    explicit LanguagePopup(AppLanguage* language, QWidget* parent = nullptr);

    QList<LanguageCell*> cells() const { return cells_; }
    // Shows the popup above `anchor` (below it when there is no room above).
    void popUp(QWidget* anchor);

  signals:
    void closed();

  protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void retranslate();

    AppLanguage* language_;
    class QLabel* title_;
    QList<LanguageCell*> cells_;
};

// The globe button at the foot of the desktop window's sidebar through which the user picks
// the interface language.
class LanguageButton : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kHeight = 42;

    explicit LanguageButton(AppLanguage* language = &AppLanguage::shared(),
                            QWidget* parent = nullptr);

    bool presented() const { return popup_ && popup_->isVisible(); }
    LanguagePopup* popup() const { return popup_; }
    void setPresented(bool presented);

    QSize sizeHint() const override;

    // Whether the focus ring shows (focus that came from the keyboard).
    bool showsFocusRing() const { return hasFocus() && keyboardFocus_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void retranslate();

    AppLanguage* language_;
    QPointer<LanguagePopup> popup_;
    bool keyboardFocus_ = false;
};
