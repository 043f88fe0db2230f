#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>

class AudioAppModel;
class ReleaseUpdates;
class SetupModel;
class QSettings;
class QWidget;

// The desktop window: created once, shown on request, hidden (never destroyed) on close. Tells
// the application when its controls may have appeared or disappeared. Main thread only.
class DesktopWindowController : public QObject {
    Q_OBJECT

  public:
    static constexpr int kMinimumContentWidth = 1040;
    static constexpr int kMinimumContentHeight = 650;
    static constexpr const char* kFrameKey = "NSWindow Frame QuorvaneDesktopWindowV2";

    // Builds the window and places it (restored frame, else centred), without showing it. The
    // models and `settings` are kept, not owned; `showSetup` is what "Open Setup" calls.
    DesktopWindowController(AudioAppModel& model, SetupModel& setup, ReleaseUpdates& updates,
                            QSettings& settings, std::function<void()> showSetup,
                            QObject* parent = nullptr);
    ~DesktopWindowController() override;

    // Called after every change of isPresented() or controlsVisible() made here.
    std::function<void()> onVisibilityChange;

    bool isPresented() const { return presented_; }
    bool controlsVisible() const { return controlsVisible_; }

    // Shows, raises and refits the window, then reports visibility.
    void show();
    // Recomputes controlsVisible() from the window's state (and whether the application's
    // windows are hidden), then reports it.
    void refreshVisibility(bool applicationHidden = false);

    QWidget* window() const;

    // The frame fitted onto the screen that shows most of it (ties: the earlier screen), never
    // below the minimum; `screens` are available areas in the order the system lists them.
    static QRect fittedFrame(const QRect& frame, const QSize& minimum,
                             const QList<QRect>& screens);

  private:
    bool presented_ = false;
    bool controlsVisible_ = false;
};
