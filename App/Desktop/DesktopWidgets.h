#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

class AppLanguage;
class QAbstractButton;
class QFocusEvent;

// Small pieces shared by the desktop window's pages.
namespace DesktopStyle {

// The clear green of an active status and the orange of warning lines.
QColor standardGreen();
QColor standardOrange();

// `base` with the window's dark colours set for every role the window's widgets draw with.
QPalette windowPalette(QPalette base);

// A vertical page scroller over the window's background: scrolls its content vertically only and
// keeps it as wide as the viewport.
QScrollArea* makePageScroller(QWidget* content, QWidget* parent = nullptr);

// Sets the text colour of `widget` (and of whatever inherits its palette).
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace DesktopStyle

// A text of the interface. Given as English (setEnglish), it is shown translated into the
// current interface language and follows every later change of language; given verbatim
// (setVerbatim: product name, version line, step numbers), it is shown as it is.
//
// Either it wraps onto as many lines as it needs, or (setSingleLine) it keeps to one line,
// shrinking its font down to `minimumScale` of its size before it is cut with an ellipsis.
class DesktopText : public QLabel {
    Q_OBJECT

  public:
    DesktopText(AppLanguage* language, int pixelSize, QFont::Weight weight = QFont::Normal,
                const QColor& color = {}, QWidget* parent = nullptr);

    void setEnglish(const QString& english);
    void setVerbatim(const QString& text);
    QString english() const { return english_; }

    // One line, shrinking to `minimumScale` (1: never) before the end is cut.
    void setSingleLine(qreal minimumScale);
    // Alignment in the layout's terms (leading, trailing): the text keeps to the leading edge of
    // a right-to-left window also when the text itself runs left to right (a version number).
    void setTextAlignment(Qt::Alignment alignment);
    void setColor(const QColor& color);
    QColor color() const { return color_; }

    // The font and text as drawn at the current width (single-line texts).
    QFont drawnFont() const;
    QString drawnText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void retranslate();
    void applyAlignment();

    QPointer<AppLanguage> language_;
    QString english_;
    bool translated_ = false;
    bool singleLine_ = false;
    qreal minimumScale_ = 1;
    QColor color_;
    Qt::Alignment logicalAlignment_ = Qt::AlignLeading | Qt::AlignVCenter;
};

// A 1-point line in the stroke colour (at `opacity`), horizontal (full width) or vertical (of a
// fixed length).
class DesktopRule : public QWidget {
    Q_OBJECT

  public:
    explicit DesktopRule(Qt::Orientation orientation = Qt::Horizontal, qreal opacity = 1.0,
                         QWidget* parent = nullptr);

    // A vertical rule of `length`, or a horizontal one as wide as its place.
    void setVertical(int length);
    void setHorizontal();
    Qt::Orientation orientation() const { return orientation_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Qt::Orientation orientation_;
    qreal opacity_;
};

// Shows the English `english` on `button`, translated now and at every later change of language.
void desktopSetEnglish(QAbstractButton* button, AppLanguage* language, const QString& english);

// `widget` inside a box that adds the given space around it (in logical pixels).
QWidget* desktopPadded(QWidget* widget, int left, int top, int right, int bottom);
