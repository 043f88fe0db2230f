#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class DesktopActionButton;
class DesktopSettingsStatus;
class QLabel;
class SetupModel;

// The content of the first-run setup window: the virtual microphone driver, microphone access
// and the hint to pick the virtual microphone in the calling application, with the Done button.
// It only reads the setup model and the audio model and calls the setup model's operations; it
// is redrawn whenever either model or the interface language changes.
class OnboardingView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 428;

    explicit OnboardingView(SetupModel& setup, QWidget* parent = nullptr);

    SetupModel& setup() const { return setup_; }

    // Return and Enter press Done while it is enabled.
    void activateDefault();

  private:
    void render();

    SetupModel& setup_;
    QLabel* driverTitle_;
    DesktopSettingsStatus* driverStatus_;
    DesktopActionButton* installButton_;
    QLabel* driverError_;
    QLabel* permissionTitle_;
    DesktopSettingsStatus* permissionStatus_;
    DesktopActionButton* permissionButton_;
    QLabel* hint_;
    QLabel* connectMessage_;
    QLabel* errorLine_;
    DesktopActionButton* doneButton_;
};

// The setup window: one fixed 520 × 428 window, titled and closable only, dark, holding the
// onboarding view. Built once and shown again as needed; closing (its button or Escape) only
// hides it and tells the application through onClose; Ctrl+Q asks the application to quit. The
// setup model and a finishing wait go on while it is hidden.
class SetupWindowController : public QObject {
    Q_OBJECT

  public:
    explicit SetupWindowController(SetupModel& setup, QObject* parent = nullptr);
    ~SetupWindowController() override;

    // Called whenever the user closes the window (set by the application).
    std::function<void()> onClose;
    // Called when the user quits from the window (Ctrl+Q; set by the application).
    std::function<void()> onQuit;

    QWidget* window() const { return window_; }
    OnboardingView* view() const { return view_; }

    // Shows the window in front and gives it the keyboard.
    void showWindow();

  private:
    QPointer<QWidget> window_;
    OnboardingView* view_;
};
