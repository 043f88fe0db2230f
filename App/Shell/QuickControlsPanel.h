// The quick controls shown from the tray icon: the brand header, the noise-cancellation switch,
// the input-device pop-up, the input meter, and a row with "Open Quorvane" and the power button.
// A fixed 344 × 290 panel in the dark theme; every text is translated when drawn, except the
// product name.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

class AudioAppModel;
class DesktopActionButton;
class DesktopSwitch;
class QLabel;
class QuickInputMeter;
class QuickInputPicker;

// The power glyph of the panel's last row: no bezel, the whole 28 × 36 frame reacts to clicks.
class QuickPowerButton : public QAbstractButton {
    Q_OBJECT

  public:
    explicit QuickPowerButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 36}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class QuickControlsPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 344;
    static constexpr int kHeight = 290;
    static constexpr int kPadding = 18;

    // `openApp` opens the desktop window; `quit` ends the application. The model is kept, not
    // owned.
    QuickControlsPanel(AudioAppModel& model, std::function<void()> openApp,
                       std::function<void()> quit, QWidget* parent = nullptr);

    DesktopSwitch* noiseSwitch() const { return switch_; }
    QuickInputPicker* picker() const { return picker_; }
    QuickInputMeter* meter() const { return meter_; }
    DesktopActionButton* openButton() const { return open_; }
    QuickPowerButton* quitButton() const { return quit_; }

  private:
    void retranslate();
    void syncSwitch();
    void syncPicker();

    AudioAppModel& model_;
    QLabel* switchLabel_;
    DesktopSwitch* switch_;
    QLabel* caption_;
    QuickInputPicker* picker_;
    QuickInputMeter* meter_;
    QWidget* buttons_;
    DesktopActionButton* open_;
    QuickPowerButton* quit_;
};

// The frameless pop-up window that holds the panel at the tray icon. It closes when the user
// clicks anywhere else or presses Escape (on Wayland: when it loses the focus).
class QuickControlsPopover : public QWidget {
    Q_OBJECT

  public:
    QuickControlsPopover(AudioAppModel& model, std::function<void()> openApp,
                         std::function<void()> quit, QWidget* parent = nullptr);

    QuickControlsPanel* panel() const { return panel_; }

    // Shows the popover at `anchor` (the tray icon's rectangle; empty: at `cursor`).
    void popUp(const QRect& anchor, const QPoint& cursor);

    // Where a popover of `size` goes: centred on the anchor (or the cursor when the anchor is
    // empty), below it, or above it when the anchor sits in the lower half of the screen's
    // available area (a panel at the bottom), and always inside that area.
    static QPoint placement(const QRect& anchor, const QPoint& cursor, const QRect& available,
                            const QSize& size);

  signals:
    void shown();
    void hidden();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QuickControlsPanel* panel_;
};
