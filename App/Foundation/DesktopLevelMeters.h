#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "MeterLevelSource.h"

// One meter row: the translated label ("Input" or "Output"), a bar of LED segments on a decibel
// scale with a −60 dB floor, and a decibel readout.
class DesktopMeterRow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kLabelWidth = 69;
    static constexpr int kSpacing = 16;
    static constexpr int kBarHeight = 27;
    static constexpr int kSegmentSpacing = 3;
    static constexpr int kReadoutWidth = 56;
    static constexpr int kMinimumSegments = 32;

    // `label` is the English row name.
    explicit DesktopMeterRow(const QString& label, QWidget* parent = nullptr);

    void setLevel(float peak, bool active);
    float peak() const { return peak_; }
    bool active() const { return active_; }

    // The bar's rectangle within the row, in the row's layout direction.
    QRect barRect() const;
    int segmentCount() const { return segmentCount(barRect().width()); }

    static int segmentCount(int barWidth);
    static double fillFraction(bool active, float peak);
    static int litCount(int count, bool active, float peak);
    static QColor segmentColor(int index, int count, int litCount);
    // The readout and accessibility value: "-6 dB", "0 dB", or "−∞ dB" without a live level.
    static QString decibelLabel(bool active, float peak);

    QSize sizeHint() const override { return {480, kBarHeight}; }
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void updateAccessibility();

    QString label_;
    float peak_ = 0;
    bool active_ = false;
};

// The input and output meters of the microphone page. While the source reports its levels live
// and the meters are on screen, they ask for a sample, show it, wait 50 ms and ask again; any
// change of that rule zeroes them at once and starts afresh.
class DesktopLevelMeters : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kRowSpacing = 25;
    static constexpr int kPollIntervalMs = 50;

    // Runs `callback` after `ms` milliseconds unless `context` is gone by then.
    using Scheduler = std::function<void(int ms, QObject* context, std::function<void()> callback)>;

    explicit DesktopLevelMeters(MeterLevelSource* source, QWidget* parent = nullptr);

    // Replaces the timer that spaces the reads (tests drive it by hand).
    void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

    AudioLevels levels() const { return levels_; }
    bool polling() const { return live_; }
    DesktopMeterRow* inputRow() const { return input_; }
    DesktopMeterRow* outputRow() const { return output_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void reconsider();
    void restart();
    void read(quint64 generation);
    void store(const AudioLevels& levels);

    QPointer<MeterLevelSource> source_;
    Scheduler scheduler_;
    DesktopMeterRow* input_;
    DesktopMeterRow* output_;
    AudioLevels levels_;
    bool live_ = false;
    quint64 generation_ = 0;
};
