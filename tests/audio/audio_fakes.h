// Test doubles of the audio control: a clock whose time only moves when a test moves it, a
// worker that records every request and hands its completion to the test, and a sleep watcher
// the test triggers.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioAppModel.h"
#include "AudioClock.h"
#include "AudioControlling.h"
#include "SleepWatcher.h"
#include "qt_text_printers.h"

// Virtual time: timers fire inside advance(), in due order.
class FakeClock final : public AudioClock {
  public:
    // Time starts at 1000 and changes only inside advance.
    double uptime() override { return now_; }
    void repeat(double seconds, std::function<void()> tick) override {
        // A repeating timer first ticks one interval from now, and nothing in this class ever
        // removes it.
        repeating_.push_back({seconds, now_ + seconds, std::move(tick)});
    }
    Handle after(double seconds, std::function<void()> fire) override {
        // Handles start at 1 and are never reused, so cancelling an old handle cannot reach a
        // newer timer.
        const Handle h = ++next_;
        once_[h] = {now_ + seconds, std::move(fire)};
        // Every requested delay is logged, including delays of timers that are later cancelled, so
        // a test can check what was scheduled.
        delays_.push_back(seconds);
        return h;
    }
    // Cancelling a handle that already fired or was already cancelled erases nothing.
    void cancel(Handle handle) override { once_.erase(handle); }

    // Moves time forward by `seconds`, running every timer that falls due on the way.
    void advance(double seconds) {
        // Each pass runs the single earliest timer due at or before `end`. A one-shot wins a tie
        // against a repeating timer, and among one-shots the smallest handle wins, because the map
        // is ordered and later candidates must be strictly earlier.
        const double end = now_ + seconds;
        for (;;) {
            // end + 1 is a sentinel above every due time that can be chosen.
            double due = end + 1;
            int which = -1;  // -1 none, -2 one-shot, else repeating index
            Handle handle = 0;
            for (const auto& [h, t] : once_) {
                if (t.due <= end && t.due < due) {
                    due = t.due;
                    which = -2;
                    handle = h;
                }
            }
            for (size_t i = 0; i < repeating_.size(); ++i) {
                if (repeating_[i].due <= end && repeating_[i].due < due) {
                    due = repeating_[i].due;
                    which = static_cast<int>(i);
                }
            }
            if (which == -1) {
                break;
            }
            // The clock moves to the due time before the callback runs, so a timer scheduled
            // inside it is measured from that moment and still fires within this advance if it
            // falls due by `end`.
            now_ = due;
            if (which == -2) {
                // The callback is moved out and erased before it runs, so it can cancel or add
                // one-shots without touching a map entry that is in use.
                auto fire = std::move(once_[handle].fire);
                once_.erase(handle);
                fire();
            } else {
                // The next due time is set before the tick runs. Example: repeat(1) at 1000
                // followed by advance(2.5) ticks at 1001 and 1002, and the clock ends at 1002.5.
                repeating_[which].due += repeating_[which].interval;
                repeating_[which].tick();
            }
        }
        // The clock lands exactly on `end`, even when no timer fired.
        now_ = end;
    }

    size_t pendingOnce() const { return once_.size(); }
    const std::vector<double>& delays() const { return delays_; }
    size_t repeatingCount() const { return repeating_.size(); }

  private:
    struct Repeating {
        double interval;
        double due;
        std::function<void()> tick;
    };
    struct Once {
        double due = 0;
        std::function<void()> fire;
    };
    double now_ = 1000;
    Handle next_ = 0;
    std::vector<Repeating> repeating_;
    std::map<Handle, Once> once_;
    std::vector<double> delays_;
};

// Records every request; the test answers the pending completions itself.
class FakeWorker final : public AudioControlling {
  public:
    // The arguments of one recordRecovery call, so whole calls can be compared with ==.
    struct Recovery {
        QString reason;
        int attempt;
        int delay;
        bool operator==(const Recovery&) const = default;
    };

    // Each request records its name in `calls`, keeps its options and queues its completion;
    // nothing completes until the test answers.
    void start(const EngineOptions& options, std::function<void(Result)> done) override {
        calls.push_back("start");
        starts.push_back(options);
        pendingStarts.push_back(std::move(done));
    }
    void update(const EngineOptions& options, std::function<void(Result)> done) override {
        calls.push_back("update");
        updates.push_back(options);
        pendingUpdates.push_back(std::move(done));
    }
    void stop(std::function<void()> done) override {
        calls.push_back("stop");
        pendingStops.push_back(std::move(done));
    }
    // This call has no completion: it clears engineRunning at once.
    void stopSynchronously() override {
        calls.push_back("stopSynchronously");
        engineRunning = false;
    }
    void poll(std::function<void(AudioSnapshot)> done) override {
        calls.push_back("poll");
        pendingPolls.push_back(std::move(done));
    }
    void levels(std::function<void(AudioLevels)> done) override {
        calls.push_back("levels");
        pendingLevels.push_back(std::move(done));
    }
    void recordRecovery(const QString& reason, int attempt, int delaySeconds) override {
        recoveries.push_back({reason, attempt, delaySeconds});
    }
    void setDemandHandler(std::function<void()> handler) override {
        demandHandler = std::move(handler);
    }

    // Answers the oldest pending request of its kind.
    void answerPoll(AudioSnapshot snapshot) { take(pendingPolls)(std::move(snapshot)); }
    void answerStart(Result result = std::nullopt) {
        // engineRunning follows the answer and becomes true only when the result is empty. The
        // completion runs after it has left the queue, so it can issue new requests.
        engineRunning = !result;
        take(pendingStarts)(std::move(result));
    }
    void answerUpdate(Result result = std::nullopt) { take(pendingUpdates)(std::move(result)); }
    void answerStop() {
        engineRunning = false;
        take(pendingStops)();
    }

    // The number of times a request name appears in `calls`, e.g. count("poll") after two polls
    // gives 2.
    size_t count(const std::string& call) const {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }

    std::vector<std::string> calls;
    std::vector<EngineOptions> starts;
    std::vector<EngineOptions> updates;
    std::vector<Recovery> recoveries;
    // The handler is only stored here; a test invokes it to simulate a demand.
    std::function<void()> demandHandler;
    bool engineRunning = false;
    std::deque<std::function<void(AudioSnapshot)>> pendingPolls;
    std::deque<std::function<void(Result)>> pendingStarts;
    std::deque<std::function<void(Result)>> pendingUpdates;
    std::deque<std::function<void()>> pendingStops;
    // Levels completions have no answer helper in this class and stay in this queue.
    std::deque<std::function<void(AudioLevels)>> pendingLevels;

  private:
    template <typename T>
    static T take(std::deque<T>& queue) {
        // Answering with nothing pending throws, so a test that expected a request fails loudly
        // instead of calling an empty function.
        if (queue.empty()) {
            throw std::logic_error("no pending request to answer");
        }
        T first = std::move(queue.front());
        queue.pop_front();
        return first;
    }
};

class FakeSleepWatcher final : public SleepWatcher {
  public:
    // Counts the model's readyForSleep calls.
    void readyForSleep() override { ++readyCalls; }
    // Lets the test emit the watcher's sleep and wake signals at a moment it chooses.
    void sleep() { emit willSleep(); }
    void wake() { emit didWake(); }
    int readyCalls = 0;
};

// Runs queued main-thread work until `done` holds (or a generous limit passes).
template <typename Condition>
bool processUntil(Condition done, int limitMs = 10000) {
    // Gives up and returns false once limitMs of real time has passed; each pass processes events
    // for at most 5 ms.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A settings store in a private file, fresh for every test.
class TestSettings {
  public:
    // dir_ is declared before settings_, so the temporary directory already exists when the
    // settings file path is built.
    TestSettings() : settings_(dir_.filePath("audio.ini"), QSettings::IniFormat) {}
    QSettings* get() { return &settings_; }
    QString path() const { return dir_.filePath("audio.ini"); }

  private:
    QTemporaryDir dir_;
    // Members are destroyed in reverse order, so the settings are released before the temporary
    // directory is removed.
    QSettings settings_;
};
