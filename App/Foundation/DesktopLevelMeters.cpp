/*
 * Draws two segmented level meters, input and output, and polls a MeterLevelSource for their peaks
 * while the widget is visible and the source reports meters as live. Each DesktopMeterRow maps a
 * linear peak onto a −60 to 0 dB scale, lights that fraction of its segments from the leading edge
 * and prints the rounded dB value, mirroring everything in right-to-left layouts.
 * DesktopLevelMeters runs polling as a chain of asynchronous reads and single-shot timers tagged
 * with a generation number. A restart bumps the generation, so any read or timer from an earlier
 * chain is ignored when it returns.
 */
#include "DesktopLevelMeters.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "AppLanguage.h"
#include "DesktopTheme.h"
#include "L10n.h"

// --- DesktopMeterRow ---------------------------------------------------------------------------

DesktopMeterRow::DesktopMeterRow(const QString& label, QWidget* parent)
    : QWidget(parent), label_(label) {
    // Any label other than "Input" is treated as the output row, both here and for the accessible
    // name.
    setObjectName(label == QLatin1String("Input") ? QStringLiteral("input-level-meter")
                                                  : QStringLiteral("output-level-meter"));
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Follows language changes so the accessible name and the painted label are retranslated.
    connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this, [this] {
        updateAccessibility();
        update();
    });
    updateAccessibility();
}

QSize DesktopMeterRow::minimumSizeHint() const {
    // Leaves room for the label, the readout, the spacing and kMinimumSegments segments at four
    // pixels each.
    return {kLabelWidth + 2 * kSpacing + kReadoutWidth + kMinimumSegments * 4, kBarHeight};
}

void DesktopMeterRow::setLevel(float peak, bool active) {
    // The exact comparison skips repaints and accessibility updates when a poll brings the same
    // level.
    if (peak == peak_ && active == active_) {
        return;
    }
    peak_ = peak;
    active_ = active;
    updateAccessibility();
    update();
}

QRect DesktopMeterRow::barRect() const {
    const int left = kLabelWidth + kSpacing;
    // Clamped at zero, so a row narrower than its label and readout gets an empty bar rather than
    // a negative width.
    const int width = std::max(0, this->width() - left - kSpacing - kReadoutWidth);
    // visualRect mirrors the bar horizontally in right-to-left layouts.
    return QStyle::visualRect(layoutDirection(), rect(), QRect(left, 0, width, kBarHeight));
}

int DesktopMeterRow::segmentCount(int barWidth) {
    // Roughly one segment per ten pixels, never fewer than the minimum; for example, a 430-pixel
    // bar gets 43 segments.
    return std::max(kMinimumSegments, barWidth / 10);
}

double DesktopMeterRow::fillFraction(bool active, float peak) {
    // An inactive, NaN, infinite or non-positive peak reads as an empty bar.
    if (!active || !std::isfinite(peak) || peak <= 0) {
        return 0;
    }
    const double decibels = 20.0 * std::log10(static_cast<double>(peak));
    // Peaks above 1.0 are capped at 0 dB. For example, peak 0.1 is −20 dB, giving (−20 + 60) / 60
    // ≈ 0.667 of the bar; −60 dB or below is empty.
    return std::clamp((std::min(decibels, 0.0) + 60.0) / 60.0, 0.0, 1.0);
}

int DesktopMeterRow::litCount(int count, bool active, float peak) {
    // Rounding up means any positive fraction lights at least one segment. For example, 43
    // segments at 0.667 gives ceil(28.67) = 29.
    return static_cast<int>(std::ceil(count * fillFraction(active, peak)));
}

QColor DesktopMeterRow::segmentColor(int index, int count, int litCount) {
    // Unlit segments are grey whatever their position.
    if (index >= litCount) {
        return QColor::fromRgbF(0.23f, 0.23f, 0.23f);
    }
    // The colour depends on the segment's place in the whole bar, not on the level. In a
    // 43-segment bar, indices 0–36 are green, 37–40 yellow and 41–42 red.
    const double position = static_cast<double>(index) / count;
    if (position > 0.94) {
        return QColor::fromRgbF(0.93f, 0.35f, 0.30f);
    }
    if (position > 0.84) {
        return QColor::fromRgbF(0.98f, 0.86f, 0.25f);
    }
    return QColor::fromRgbF(0.46f, 0.81f, 0.40f);
}

QString DesktopMeterRow::decibelLabel(bool active, float peak) {
    if (!active || !std::isfinite(peak) || peak <= 0) {
        // Silence is shown as minus infinity dB.
        return QStringLiteral("\u2212\u221E dB");
    }
    // Capped at 0, so levels above full scale read "0 dB".
    const double decibels = std::min(20.0 * std::log10(static_cast<double>(peak)), 0.0);
    // std::round rounds halves away from zero; "+ 0.0" turns a negative zero into "0".
    return QString::number(static_cast<long long>(std::round(decibels) + 0.0)) +
           QStringLiteral(" dB");
}

void DesktopMeterRow::updateAccessibility() {
    const QString code = AppLanguage::shared().code();
    // The accessible name comes from the row's label in the current language. The description
    // carries the same dB text as the readout.
    setAccessibleName(L10n::translate(label_ == QLatin1String("Input")
                                          ? QStringLiteral("Microphone input level")
                                          : QStringLiteral("Processed microphone level"),
                                      code));
    setAccessibleDescription(decibelLabel(active_, peak_));
}

void DesktopMeterRow::changeEvent(QEvent* event) {
    // A change of direction moves the label, bar and readout, so the row repaints.
    if (event->type() == QEvent::LayoutDirectionChange) {
        update();
    }
    QWidget::changeEvent(event);
}

void DesktopMeterRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Qt::LayoutDirection direction = layoutDirection();
    const QString code = AppLanguage::shared().code();

    painter.setPen(DesktopTheme::primaryText());
    QFont labelFont = DesktopTheme::font(16, QFont::DemiBold);
    const QRect labelRect =
        QStyle::visualRect(direction, rect(), QRect(0, 0, kLabelWidth, height()));
    const QString label = L10n::translate(label_, code);
    // A long translation shrinks rather than being cut.
    while (labelFont.pixelSize() > 10 && DesktopTheme::textWidth(labelFont, label) > kLabelWidth) {
        labelFont.setPixelSize(labelFont.pixelSize() - 1);
    }
    painter.setFont(labelFont);
    // Eliding only matters once the font has shrunk to its 10-pixel floor and the label still does
    // not fit.
    painter.drawText(labelRect,
                     int(Qt::AlignVCenter | QStyle::visualAlignment(direction, Qt::AlignLeading)) |
                         Qt::TextSingleLine,
                     QFontMetrics(labelFont).elidedText(label, Qt::ElideRight, kLabelWidth));

    const QRect bar = barRect();
    const int count = segmentCount(bar.width());
    const int lit = litCount(count, active_, peak_);
    // Each segment's width after subtracting the gaps, kept non-negative for very narrow bars.
    const double segmentWidth =
        std::max(0.0, (bar.width() - kSegmentSpacing * (count - 1.0)) / count);
    for (int i = 0; i < count; ++i) {
        // Segment 0 sits at the leading end of the bar.
        const double offset = i * (segmentWidth + kSegmentSpacing);
        // In right-to-left layouts segment 0 is placed at the right end, so the meter fills
        // leftward.
        const double left = direction == Qt::RightToLeft
                                ? bar.left() + bar.width() - offset - segmentWidth
                                : bar.left() + offset;
        painter.fillRect(QRectF(left, bar.top(), segmentWidth, bar.height()),
                         segmentColor(i, count, lit));
    }

    painter.setPen(DesktopTheme::primaryText());
    painter.setFont(DesktopTheme::font(13));
    // The readout occupies the trailing end and is mirrored like the label.
    const QRect readoutRect = QStyle::visualRect(
        direction, rect(), QRect(width() - kReadoutWidth, 0, kReadoutWidth, height()));
    painter.drawText(readoutRect,
                     int(Qt::AlignVCenter | QStyle::visualAlignment(direction, Qt::AlignTrailing)) |
                         Qt::TextSingleLine,
                     decibelLabel(active_, peak_));
}

// --- DesktopLevelMeters ------------------------------------------------------------------------

DesktopLevelMeters::DesktopLevelMeters(MeterLevelSource* source, QWidget* parent)
    : QWidget(parent),
      source_(source),
      scheduler_([](int ms, QObject* context, std::function<void()> callback) {
          // Each poll waits through this scheduler. Passing the widget as context lets Qt drop a
          // pending timer if the widget is destroyed.
          QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(callback));
      }),
      input_(new DesktopMeterRow(QStringLiteral("Input"), this)),
      output_(new DesktopMeterRow(QStringLiteral("Output"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowSpacing);
    layout->addWidget(input_);
    layout->addWidget(output_);
    // Without a source nothing is connected, and reconsider() always finds the meters not live.
    if (source) {
        connect(source, &MeterLevelSource::metersLiveChanged, this,
                &DesktopLevelMeters::reconsider);
    }
}

// Showing and hiding both re-evaluate liveness, so polling runs only while the widget is visible.
void DesktopLevelMeters::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reconsider();
}

void DesktopLevelMeters::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    reconsider();
}

void DesktopLevelMeters::reconsider() {
    // isVisible() is false whenever an ancestor is hidden, which stops polling then too.
    const bool live = source_ && source_->metersLive() && isVisible();
    if (live != live_) {
        live_ = live;
        // Only a change of liveness restarts, so repeated show events do not start parallel
        // chains.
        restart();
    }
}

void DesktopLevelMeters::restart() {
    // Bumping the generation orphans any read or timer in flight. The rows are cleared with
    // default levels whether polling is starting or stopping.
    ++generation_;
    store(AudioLevels{});
    if (live_) {
        read(generation_);
    }
}

void DesktopLevelMeters::read(quint64 generation) {
    // A stale generation or a missing source ends the chain.
    if (!source_ || generation != generation_) {
        return;
    }
    // The answer may arrive after the widget is gone or after a restart; the QPointer and the
    // generation check cover both cases.
    source_->readMeterLevels([self = QPointer(this), generation](const AudioLevels& levels) {
        if (!self || generation != self->generation_) {
            return;
        }
        self->store(levels);
        // The next read is requested only after this one answers, so reads never overlap.
        // kPollIntervalMs is measured from an answer to the next request.
        self->scheduler_(kPollIntervalMs, self, [self, generation] {
            if (self) {
                self->read(generation);
            }
        });
    });
}

void DesktopLevelMeters::store(const AudioLevels& levels) {
    levels_ = levels;
    // Rows show a level as active only while polling is live and the source marks it active.
    // Otherwise they show an empty bar and "−∞ dB".
    input_->setLevel(levels.input, live_ && levels.active);
    output_->setLevel(levels.output, live_ && levels.active);
}
