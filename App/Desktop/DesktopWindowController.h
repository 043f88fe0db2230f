#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <optional>

class AudioAppModel;
class DesktopMinimumWindow;
class DesktopPanel;
class SetupModel;
class QSettings;
class QWidget;
struct DesktopServices;
namespace quorvane::updates {
class ReleaseUpdates;
}
using quorvane::updates::ReleaseUpdates;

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
    // What Ctrl+Q does: the application's own quit (which gives a running engine a time limit);
    // without it, the audio model's quit.
    std::function<void()> onQuit;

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
    static QRect fittedFrame(const QRect& frame, const QSize& minimum, const QList<QRect>& screens);

    // The frame as saved: "x y w h" of the window's client area in desktop coordinates; nothing
    // for a text that is not four whole numbers with a positive size.
    static std::optional<QRect> parseFrame(const QString& text);
    static QString formatFrame(const QRect& frame);

    // The same controller with its own desktop services (tests).
    DesktopWindowController(AudioAppModel& model, SetupModel& setup, ReleaseUpdates& updates,
                            QSettings& settings, std::function<void()> showSetup,
                            DesktopServices services, QObject* parent = nullptr);

    DesktopPanel* panel() const { return panel_; }

  private:
    void saveFrame();
    // Places the window's outer frame at `frame` (the client area follows).
    void applyFrame(const QRect& frame);
    // The window's outer frame and the outer size of the minimum client area.
    QRect currentFrame() const;
    QSize minimumFrameSize() const;
    QRect fitted() const;
    void report();
    void minimizedChanged(bool minimized);
    void closed();

    QSettings& settings_;
    DesktopMinimumWindow* window_ = nullptr;
    DesktopPanel* panel_ = nullptr;
    std::optional<QRect> initialFrame_;
    bool saving_ = false;
    bool presented_ = false;
    bool controlsVisible_ = false;
};
