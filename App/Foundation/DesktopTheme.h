#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPushButton>

class QFocusEvent;
class QPainter;
class QVariantAnimation;

// The fixed dark palette shared by every window. Sizes throughout the interface are logical
// pixels, and fonts are sized in pixels so that layouts keep their proportions at every scale.
namespace DesktopTheme {

QColor background();
QColor headerBackground();
QColor primaryText();
QColor secondaryText();
QColor accent();
QColor attention();
QColor stroke();
QColor surface();

// A rounded input field: the surface fill and a one-pixel `stroke` drawn inside its edge.
void paintField(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& stroke);

// Fills `widget` with the window background (and its plain text in the primary text colour).
void fillBackground(QWidget* widget, bool withText = true);

// Opacity of disabled custom controls.
constexpr qreal kDisabledOpacity = 0.45;

// The application font at `pixelSize` logical pixels.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

// The width `text` needs in `font`, rounded up, so that a control sized by it never cuts it.
int textWidth(const QFont& font, const QString& text);

// Whether focus arrived from the keyboard (Tab, Backtab), when a focus ring is wanted; a click or
// a window's activation shows none.
bool keyboardFocus(const QFocusEvent* event);

// The ring a focused control shows: the accent, 1.5 wide, `inset` inside `bounds`.
void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal radius, qreal inset = 0.75);

// `color` with its brightness shifted by `delta` on every component (negative darkens).
QColor adjustedBrightness(const QColor& color, qreal delta);

}  // namespace DesktopTheme

// The on/off switch of every window: a 57 × 28 capsule (accent when on, grey when off) with a
// 22-point knob at the trailing end when on. Its text is not drawn; it is the switch's
// accessible name.
class DesktopSwitch : public QAbstractButton {
    Q_OBJECT

  public:
    static constexpr int kWidth = 57;
    static constexpr int kHeight = 28;

    explicit DesktopSwitch(QWidget* parent = nullptr);

    // With reduced motion (asked for here or by the desktop) a change of state moves the knob
    // at once.
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    bool reduceMotion() const;

    // Where the knob is drawn, 0 (off) to 1 (on); follows the animation.
    qreal knobPosition() const { return position_; }
    bool animating() const;

    QSize sizeHint() const override { return {kWidth, kHeight}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    void onToggled(bool on);

    QVariantAnimation* animation_;
    qreal position_ = 0;
    bool reduceMotion_ = false;
};

// The push button of every action: medium 13-pixel label, 14 pixels of side padding, at least
// 32 high, rounded corners; `prominent` fills it with the accent (black label, no border),
// `destructive` draws the label reddish on the surface fill. Focus from the keyboard shows the
// accent ring every control uses.
class DesktopActionButton : public QPushButton {
    Q_OBJECT

  public:
    static constexpr int kMinimumHeight = 32;
    static constexpr int kSidePadding = 14;
    static constexpr qreal kCornerRadius = 5;

    explicit DesktopActionButton(const QString& text = {}, QWidget* parent = nullptr);

    void setProminent(bool prominent);
    bool prominent() const { return prominent_; }
    void setDestructive(bool destructive);
    bool destructive() const { return destructive_; }
    // The confirmed destructive step of a question: filled with the attention colour, black
    // label, no border.
    void setAttention(bool attention);
    bool attention() const { return attention_; }

    // The colours the button is drawn with in its current state.
    QColor fillColor() const;
    QColor textColor() const;
    // 0 when no border is drawn.
    int borderWidth() const { return prominent_ || attention_ ? 0 : 1; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The label as drawn at the current width: whole, or cut with an ellipsis when the button
    // was made narrower than its size hint.
    QString displayedText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    QRect labelRect() const;

    bool prominent_ = false;
    bool destructive_ = false;
    bool attention_ = false;
};
