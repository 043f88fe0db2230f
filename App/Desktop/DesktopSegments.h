#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class AppLanguage;

// One segment of a DesktopSegments: its translated title on the accent fill while selected.
class DesktopSegmentButton : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kTitlePixels = 13;
    static constexpr qreal kMinimumScale = 0.75;

    DesktopSegmentButton(const QString& id, const QString& english, const QString& identifier,
                         AppLanguage* language, QWidget* parent = nullptr);

    QString id() const { return id_; }
    QString english() const { return english_; }
    bool selected() const { return selected_; }
    void setSelected(bool selected);

    // The font and title as drawn at the current width: the title shrinks down to 75 % of its
    // size before it is cut.
    QFont drawnFont() const;
    QString drawnTitle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void retranslate();

    QString id_;
    QString english_;
    QPointer<AppLanguage> language_;
    bool selected_ = false;
    bool keyboardFocus_ = false;  // the focus ring shows only for keyboard navigation
};

// A row of mutually exclusive choices drawn as one rounded field, the chosen one on the accent
// fill. It keeps no choice of its own: it shows the selection it is given and reports every tap
// (also on the segment already selected); whoever owns the value decides and sets it back.
class DesktopSegments : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kHeight = 43;

    struct Option {
        QString id;
        QString title;  // English
    };

    // `label` is the English name of the control; "Audio quality" gives the identifier prefix
    // "audio-quality-", every other label "studio-profile-".
    DesktopSegments(const QString& label, const QList<Option>& options, AppLanguage* language,
                    QWidget* parent = nullptr);

    static QString identifierPrefix(const QString& label);

    // Selects the option with this id; an id matching none selects nothing.
    void setSelection(const QString& id);
    QString selection() const { return selection_; }
    QList<DesktopSegmentButton*> segments() const { return segments_; }
    // How many dividers the row draws.
    int dividerCount() const { return dividers_; }

  signals:
    void chosen(const QString& id);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();

    QString label_;
    QPointer<AppLanguage> language_;
    QString selection_;
    QList<DesktopSegmentButton*> segments_;
    int dividers_ = 0;
};
