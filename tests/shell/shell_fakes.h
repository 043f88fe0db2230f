// Test doubles of what the shell routes between: a tray icon the test clicks and whose status
// area it switches on and off, and the two windows, each writing what happens to one shared log.
#pragma once

#include <QRect>
#include <memory>
#include <string>
#include <vector>

#include "ReleaseUpdates.h"
#include "ShellWindows.h"
#include "StatusItem.h"

using EventLog = std::vector<std::string>;

// Tray double. available() returns available_, so a test can switch the status area off. show()
// only counts calls. Each setAppearance call is kept in order, so tests can read the latest with
// back() or count how many were set.
class FakeStatusItem final : public StatusItem {
  public:
    bool available() const override { return available_; }
    void show() override { ++shows; }
    void setAppearance(const StatusIconAppearance& appearance) override {
        appearances.push_back(appearance);
    }
    QRect geometry() const override { return rect; }

    // Emits activated() directly, the signal a real click raises, so the routing runs at once
    // without an event loop.
    void click() { emit activated(); }

    bool available_ = true;
    // By default the icon is 24×24 at x 600 on the top edge.
    QRect rect{600, 0, 24, 24};
    int shows = 0;
    std::vector<StatusIconAppearance> appearances;
};

class FakeDesktopWindow final : public DesktopWindowHost {
  public:
    explicit FakeDesktopWindow(EventLog& log) : log_(log) {}
    bool isPresented() const override { return presented; }
    bool controlsVisible() const override { return visible; }
    // show and close set both flags together before reporting, so the listener reads the new
    // state. minimise clears only visible and leaves presented true.
    void show() override {
        log_.push_back("desktop.show");
        presented = visible = true;
        report();
    }
    void refreshVisibility() override { report(); }
    void close() override {
        log_.push_back("desktop.close");
        presented = visible = false;
        report();
    }
    void minimise() {
        visible = false;
        report();
    }

    bool presented = false;
    bool visible = false;

  private:
    // Calls onVisibilityChange only when it is set, so a window with no listener reports nothing.
    void report() {
        if (onVisibilityChange) {
            onVisibilityChange();
        }
    }
    EventLog& log_;
};

class FakeSetupWindow final : public SetupWindowHost {
  public:
    explicit FakeSetupWindow(EventLog& log) : log_(log) {}
    void show() override {
        log_.push_back("setup.show");
        visible = true;
    }
    bool isVisible() const override { return visible; }
    // The "setup.close" entry is logged before onClose runs, so it comes ahead of anything the
    // close handler logs.
    void close() override {
        log_.push_back("setup.close");
        visible = false;
        if (onClose) {
            onClose();
        }
    }

    bool visible = false;

  private:
    EventLog& log_;
};

// An update driver that only notes its start.
class LoggingUpdateDriver final : public quorvane::updates::AutomaticUpdateDriving {
  public:
    explicit LoggingUpdateDriver(EventLog& log) : log_(log) {}
    bool canCheckForUpdates() const override { return true; }
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
    // Returns true so the start counts as successful; the only trace it leaves is "updates.start"
    // in the shared log.
    bool start() override {
        log_.push_back("updates.start");
        return true;
    }
    void checkForUpdates() override {}
    void checkForUpdateInformation() override {}

  private:
    EventLog& log_;
};
