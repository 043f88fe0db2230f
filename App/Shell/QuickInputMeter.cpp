/*
 * Draws a segmented input-level bar with a caption and asks the model for levels only while it can
 * be seen. reconsider decides from the model's visibility and running flags and the widget's own
 * visibility whether polling is on; every change bumps a generation counter and resets the levels
 * to zero. A poll asks the model for levels, stores them and then schedules the next read through
 * scheduler_, and a callback from an older generation is dropped. store animates the drawn fill
 * from the previous reading to the new one, and paintEvent lights the segments from that drawn
 * fill.
 */
#include "QuickInputMeter.h"

#include <QEasingCurve>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "DesktopTheme.h"
#include "L10n.h"
#include "MotionPreference.h"

QuickInputMeter::QuickInputMeter(AudioAppModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      scheduler_([](int ms, QObject* context, std::function<void()> callback) {
          // By default a precise single-shot timer with the meter as context, so a pending call is
          // dropped when the meter is destroyed.
          QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(callback));
      }),
      animation_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("input-level-meter"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_->setDuration(kAnimationMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    // Animation steps change only the drawn value; levels_ and the accessible description already
    // hold the target.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shownFill_ = value.toDouble();
        update();
    });
    // These three model signals can start or stop polling; showEvent and hideEvent cover the
    // widget's own visibility.
    for (auto changed :
         {&AudioAppModel::quickControlsVisibleChanged, &AudioAppModel::controlsVisibleChanged,
          &AudioAppModel::microphoneRunningChanged}) {
        connect(&model_, changed, this, &QuickInputMeter::reconsider);
    }
    connect(&AppLanguage::shared(), &AppLanguage::codeChanged, this, [this] {
        updateAccessibility();
        update();
    });
    updateAccessibility();
}

bool QuickInputMeter::isActive() const {
    // All three must hold: a meter whose quick controls are hidden stays inactive even while the
    // desktop window shows controls.
    return model_.quickControlsVisible() && model_.controlsVisible() && model_.microphoneRunning();
}

double QuickInputMeter::fill(bool active, const AudioLevels& levels) {
    // An inactive meter reads empty whatever the levels say.
    return active ? DesktopMeterRow::fillFraction(levels.active, levels.input) : 0.0;
}

int QuickInputMeter::litSegments(double fill) {
    // Rounds up, so any fill above zero lights at least one segment and a fill of 1 lights all
    // kSegments.
    return static_cast<int>(std::ceil(kSegments * fill));
}

QString QuickInputMeter::percentText(double fill, const QString& code) {
    // Truncates toward zero: a fill of 0.999 reads as 99 percent.
    const int percent = static_cast<int>(fill * 100);
    return L10n::translate(QString::number(percent) + QStringLiteral(" percent"), code);
}

void QuickInputMeter::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reconsider();
}

void QuickInputMeter::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    reconsider();
}

void QuickInputMeter::reconsider() {
    const bool polling = isActive() && isVisible();
    // Only transitions act, so repeated signals while already polling do not start a second read
    // loop.
    if (polling == polling_) {
        return;
    }
    // Every change starts afresh from the zero levels; only an active meter reads.
    polling_ = polling;
    // Bumping the generation makes every read or scheduled callback still in flight do nothing.
    ++generation_;
    store(AudioLevels{});
    if (polling_) {
        read(generation_);
    }
}

void QuickInputMeter::read(quint64 generation) {
    // The callback carries the generation it was issued for and is checked against the current one
    // on arrival.
    model_.readMeterLevels([self = QPointer(this), generation](const AudioLevels& levels) {
        if (!self || generation != self->generation_) {
            return;  // cancelled meanwhile: the sample is dropped
        }
        self->store(levels);
        // The next read is scheduled only after a sample arrives, so reads never overlap and the
        // interval counts from one sample's arrival to the next request.
        self->scheduler_(kPollIntervalMs, self, [self, generation] {
            if (self && generation == self->generation_) {
                self->read(generation);
            }
        });
    });
}

void QuickInputMeter::store(const AudioLevels& levels) {
    // The bar stands on the level just read. Only the way there is drawn in between, from the
    // previous reading (never from a value half-way through an earlier animation): so a silent
    // input empties the bar with the first silent reading, and no trace of an old peak lingers.
    const double from = fill();
    levels_ = levels;
    const double target = fill();
    updateAccessibility();
    animation_->stop();
    // Jumps straight to the target when motion is reduced, the meter is hidden or the value is
    // unchanged.
    if (reduceMotion() || !isVisible() || from == target) {
        shownFill_ = target;
        update();
        return;
    }
    // Restarts from the previous reading, discarding wherever the stopped animation had got to.
    shownFill_ = from;
    animation_->setStartValue(from);
    animation_->setEndValue(target);
    animation_->start();
}

bool QuickInputMeter::reduceMotion() const {
    return reduceMotion_ || MotionPreference::reduced();
}

bool QuickInputMeter::animating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void QuickInputMeter::updateAccessibility() {
    const QString code = AppLanguage::shared().code();
    setAccessibleName(L10n::translate(QStringLiteral("Microphone input level"), code));
    setAccessibleDescription(percentText(fill(), code));
}

void QuickInputMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const Qt::LayoutDirection direction = layoutDirection();
    const QFont captionFont = DesktopTheme::font(13, QFont::DemiBold);
    const QString caption = L10n::translate(QStringLiteral("Input"), AppLanguage::shared().code());
    // The caption takes at most a third of the width; longer text is elided to fit.
    const int captionWidth = std::min(DesktopTheme::textWidth(captionFont, caption), width() / 3);
    painter.setFont(captionFont);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect captionRect =
        QStyle::visualRect(direction, rect(), QRect(0, 0, captionWidth, height()));
    painter.drawText(captionRect, Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(captionFont).elidedText(caption, Qt::ElideRight, captionWidth));

    const int left = captionWidth + kSpacing;
    const QRect bar = QStyle::visualRect(
        direction, rect(),
        QRect(left, (height() - kRowHeight) / 2, std::max(0, width() - left), kRowHeight));
    // The segments share equally what the gaps leave of the bar; the width is clamped at zero for
    // a bar narrower than its gaps.
    const double segmentWidth =
        std::max(0.0, (bar.width() - kSegmentSpacing * (kSegments - 1.0)) / kSegments);
    const int lit = litSegments(shownFill_);
    for (int i = 0; i < kSegments; ++i) {
        const double offset = i * (segmentWidth + kSegmentSpacing);
        // Right to left, segments are counted from the right edge, so segment 0 is still the first
        // to light.
        const double x = direction == Qt::RightToLeft
                             ? bar.left() + bar.width() - offset - segmentWidth
                             : bar.left() + offset;
        painter.fillRect(QRectF(x, bar.top(), segmentWidth, bar.height()),
                         i < lit ? QColor::fromRgbF(0.48f, 0.76f, 0.39f)
                                 : QColor::fromRgbF(0.27f, 0.265f, 0.25f));
    }
}
