// The live input level of the quick controls: the caption "Input" and 24 segments lit from the
// leading edge on a −60 to 0 dBFS scale. While the popover is shown, a control surface is
// visible and the microphone runs, it reads the levels, shows them, waits 50 ms and reads again.
#pragma once

#include <QPointer>
#include <QWidget>

#include "AudioLevels.h"
#include "DesktopLevelMeters.h"

class AudioAppModel;
class QVariantAnimation;

class QuickInputMeter : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kSegments = 24;
    static constexpr int kSegmentSpacing = 3;
    static constexpr int kRowHeight = 12;
    static constexpr int kSpacing = 18;
    static constexpr int kHeight = 20;
    static constexpr int kPollIntervalMs = 50;
    static constexpr int kAnimationMs = 120;

    using Scheduler = DesktopLevelMeters::Scheduler;

    explicit QuickInputMeter(AudioAppModel& model, QWidget* parent = nullptr);

    // Replaces the timer that spaces the reads (tests drive it by hand).
    void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
    // With reduced motion (asked for here or by the desktop) the bar jumps to each new level.
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    bool reduceMotion() const;

    // The popover is shown, a surface is visible and the microphone runs.
    bool isActive() const;
    bool polling() const { return polling_; }
    AudioLevels levels() const { return levels_; }

    // The lit part of the bar (0 to 1) for `levels` while the meter is `active`.
    static double fill(bool active, const AudioLevels& levels);
    double fill() const { return fill(isActive(), levels_); }
    // Lit segments: every i with i < 24 × fill.
    static int litSegments(double fill);
    // The accessible value, "<n> percent" translated, n the whole percent of the fill.
    static QString percentText(double fill, const QString& code);
    // The segments drawn now: those of the last reading, or while the bar moves between two
    // readings, those of the point it has reached.
    int shownSegments() const { return litSegments(shownFill_); }
    bool animating() const;

    QSize sizeHint() const override { return {300, kHeight}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void reconsider();
    void read(quint64 generation);
    void store(const AudioLevels& levels);
    void updateAccessibility();

    AudioAppModel& model_;
    Scheduler scheduler_;
    QVariantAnimation* animation_;
    AudioLevels levels_;
    double shownFill_ = 0;
    bool polling_ = false;
    bool reduceMotion_ = false;
    quint64 generation_ = 0;
};
