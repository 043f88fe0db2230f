/*
 * Builds the microphone page and keeps it in step with the audio model. The constructor assembles
 * the header, the meters, the two option sections and Test mode. It connects each listed model
 * signal, and the language change, to render, which copies the model's current values into every
 * control. It also calls arrange, which picks the device row's and the sections' directions from
 * the content width. Each control writes to the model and then calls render. DesktopMeterSource
 * tells the meters when to poll and forwards their reads to the model. DesktopStatusIndicator
 * paints the header's dot and word.
 */
#include "DesktopMicrophonePage.h"

#include <QBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <algorithm>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "DesktopInputPicker.h"
#include "DesktopLevelMeters.h"
#include "DesktopSegments.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "L10n.h"

namespace {

// The header holds three items (title group, spacer, device column), so arrange counts this
// spacing twice when measuring the room left for the device row.
constexpr int kHeaderSpacing = 18;
// Least width of the header's expanding spacer; arrange subtracts it as well.
constexpr int kHeaderGap = 8;
constexpr int kInputSpacingWide = 12;
constexpr int kInputSpacingStacked = 6;
constexpr int kSectionSpacing = 26;
constexpr int kSectionPadding = 22;
// Height of the vertical divider, used only when the sections sit side by side.
constexpr int kSectionDividerHeight = 148;

// The ids are what choosePerformanceMode receives and what setSelection matches; the titles are
// English labels handed to DesktopSegments with the language.
const QList<DesktopSegments::Option>& performanceModeOptions() {
    static const QList<DesktopSegments::Option> options{
        {QStringLiteral("auto"), QStringLiteral("Auto")},
        {QStringLiteral("quality"), QStringLiteral("Quality")},
        {QStringLiteral("efficient"), QStringLiteral("Efficient")}};
    return options;
}

// The same id-and-English-title pairs for the studio voice profile, passed to
// chooseStudioVoiceProfile.
const QList<DesktopSegments::Option>& studioVoiceProfileOptions() {
    static const QList<DesktopSegments::Option> options{
        {QStringLiteral("studio"), QStringLiteral("Studio")},
        {QStringLiteral("natural"), QStringLiteral("Natural")},
        {QStringLiteral("broadcast"), QStringLiteral("Broadcast")},
        {QStringLiteral("clarity"), QStringLiteral("Clarity")}};
    return options;
}

// Left widget, an expanding spacer at least minimumGap wide, then the right widget, so the switch
// is pushed to the far edge; the box has no parent until a layout takes it.
QWidget* row(QWidget* left, QWidget* right, int spacing, int minimumGap) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(left);
    layout->addSpacerItem(new QSpacerItem(minimumGap, 0, QSizePolicy::Expanding));
    layout->addWidget(right);
    return box;
}

}  // namespace

// --- DesktopMeterSource ------------------------------------------------------------------------

DesktopMeterSource::DesktopMeterSource(AudioAppModel& model, QObject* parent)
    : MeterLevelSource(parent), model_(&model) {
    // Both signals re-emit metersLiveChanged, so the meters re-check metersLive when the window's
    // controls show or hide and when the microphone starts or stops.
    connect(&model, &AudioAppModel::desktopControlsVisibleChanged, this,
            &MeterLevelSource::metersLiveChanged);
    connect(&model, &AudioAppModel::microphoneRunningChanged, this,
            &MeterLevelSource::metersLiveChanged);
}

bool DesktopMeterSource::metersLive() const {
    // False as soon as the model is destroyed, because model_ is a QPointer.
    return model_ && model_->desktopControlsVisible() && model_->microphoneRunning();
}

void DesktopMeterSource::readMeterLevels(std::function<void(const AudioLevels&)> done) {
    if (!model_) {
        // Without a model, done is still called once, with empty levels, so every read gets
        // exactly one answer.
        done(AudioLevels{});
        return;
    }
    model_->readMeterLevels(std::move(done));
}

// --- DesktopStatusIndicator --------------------------------------------------------------------

namespace {
// Dot diameter and the gap between the dot and the word; sizeHint and paintEvent use the same
// values.
constexpr int kDot = 10;
constexpr int kDotSpacing = 7;
QFont statusFont() {
    return DesktopTheme::font(13, QFont::DemiBold);
}
}  // namespace

DesktopStatusIndicator::DesktopStatusIndicator(AppLanguage* language, QWidget* parent)
    : QWidget(parent), language_(language) {
    setObjectName(QStringLiteral("microphone-status"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (language_) {
        connect(language_, &AppLanguage::codeChanged, this, &DesktopStatusIndicator::retranslate);
    }
    retranslate();
}

QString DesktopStatusIndicator::word() const {
    // The English word is chosen first and translated only when a language object exists.
    const QString english = active_ ? QStringLiteral("ON") : QStringLiteral("OFF");
    return language_ ? L10n::translate(english, language_->code()) : english;
}

QColor DesktopStatusIndicator::color() const {
    return active_ ? DesktopStyle::standardGreen() : DesktopTheme::attention();
}

void DesktopStatusIndicator::setActive(bool active) {
    // Unchanged state does no relayout or repaint.
    if (active == active_) {
        return;
    }
    active_ = active;
    retranslate();
}

void DesktopStatusIndicator::retranslate() {
    // The word's width depends on state and language, so the geometry is invalidated and the
    // layout asks sizeHint again.
    setAccessibleName(word());
    updateGeometry();
    update();
}

QSize DesktopStatusIndicator::sizeHint() const {
    // Width is dot, gap and text: 10 + 7 + the word's width; the height is the larger of the dot
    // and the font's line height.
    return {kDot + kDotSpacing + DesktopTheme::textWidth(statusFont(), word()),
            std::max(kDot, QFontMetrics(statusFont()).height())};
}

void DesktopStatusIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Qt::LayoutDirection direction = layoutDirection();
    // Dot centred vertically at the leading edge, mirrored for right-to-left layouts.
    const QRect dot =
        QStyle::visualRect(direction, rect(), QRect(0, (height() - kDot) / 2, kDot, kDot));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color());
    painter.drawEllipse(QRectF(dot));
    // The text fills the rest of the width after the dot and the gap, mirrored like the dot.
    const QRect text = QStyle::visualRect(
        direction, rect(), QRect(kDot + kDotSpacing, 0, width() - kDot - kDotSpacing, height()));
    painter.setPen(color());
    painter.setFont(statusFont());
    painter.drawText(text,
                     int(QStyle::visualAlignment(direction, Qt::AlignLeading)) | Qt::AlignVCenter |
                         Qt::TextSingleLine,
                     word());
}

// --- DesktopMicrophonePage ---------------------------------------------------------------------

DesktopMicrophonePage::DesktopMicrophonePage(AudioAppModel& model, AppLanguage* language,
                                             QWidget* parent)
    : QWidget(parent),
      model_(model),
      language_(language),
      meterSource_(new DesktopMeterSource(model, this)) {
    // The meter source is a child of the page, created before the meters that read it.
    setObjectName(QStringLiteral("microphone-page"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kSide, kTop, kSide, kBottom);
    column->setSpacing(0);

    column->addWidget(buildHeader());
    column->addSpacing(26);
    column->addWidget(new DesktopRule);
    meters_ = new DesktopLevelMeters(meterSource_);
    column->addWidget(desktopPadded(meters_, 0, 28, 0, 28));
    column->addWidget(new DesktopRule);

    auto* sections = new QWidget;
    // A QBoxLayout rather than a fixed horizontal one, so arrange can flip its direction.
    sections_ = new QBoxLayout(QBoxLayout::LeftToRight, sections);
    audioQuality_ = buildAudioQualitySection();
    studioVoice_ = buildStudioVoiceSection();
    sectionDivider_ = new DesktopRule(Qt::Vertical);
    // Equal stretch gives both sections the same width when they sit side by side.
    sections_->addWidget(audioQuality_, 1, Qt::AlignTop);
    sections_->addWidget(sectionDivider_, 0, Qt::AlignTop);
    sections_->addWidget(studioVoice_, 1, Qt::AlignTop);
    column->addWidget(sections);
    column->addWidget(new DesktopRule);
    column->addWidget(buildTestModeSection());
    column->addStretch(1);

    // Every listed model signal triggers a full render, which reads all values anew, so it does
    // not matter which signal fired.
    const auto redraw = [this] { render(); };
    for (auto signal :
         {&AudioAppModel::microphoneEnabledChanged, &AudioAppModel::busyChanged,
          &AudioAppModel::microphonesChanged, &AudioAppModel::selectedMicrophoneUIDChanged,
          &AudioAppModel::microphoneSelectionUIDChanged,
          &AudioAppModel::preferredMicrophoneNameChanged, &AudioAppModel::performanceModeChanged,
          &AudioAppModel::studioVoiceEnabledChanged, &AudioAppModel::studioVoiceProfileChanged,
          &AudioAppModel::testModeEnabledChanged, &AudioAppModel::errorChanged,
          &AudioAppModel::monitorErrorChanged, &AudioAppModel::statusTextChanged}) {
        connect(&model_, signal, this, redraw);
    }
    if (language_) {
        // A language change re-renders the translated texts and re-arranges, because the title and
        // caption widths change with the language and may flip the device row between wide and
        // stacked.
        connect(language_, &AppLanguage::codeChanged, this, [this] {
            render();
            arrange(contentWidth());
        });
    }
    // render runs before arrange, because arrange measures the title group, whose width includes
    // the status word that render sets.
    render();
    arrange(contentWidth());
}

QWidget* DesktopMicrophonePage::buildHeader() {
    auto* header = new QWidget;
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kHeaderSpacing);

    // Kept as a member because arrange measures its width to decide how much room the device row
    // has.
    titleGroup_ = new QWidget;
    auto* group = new QHBoxLayout(titleGroup_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(18);
    title_ = new DesktopText(language_, 34, QFont::DemiBold, DesktopTheme::primaryText());
    title_->setSingleLine(0.8);
    title_->setEnglish(QStringLiteral("Microphone"));
    group->addWidget(title_);
    status_ = new DesktopStatusIndicator(language_);
    group->addWidget(status_);
    layout->addWidget(titleGroup_, 0, Qt::AlignVCenter);
    layout->addSpacerItem(new QSpacerItem(kHeaderGap, 0, QSizePolicy::Expanding));

    auto* inputColumn = new QWidget;
    auto* inputLayout = new QVBoxLayout(inputColumn);
    inputLayout->setContentsMargins(0, 0, 0, 0);
    inputLayout->setSpacing(8);
    auto* inputRowBox = new QWidget;
    inputRow_ = new QBoxLayout(QBoxLayout::LeftToRight, inputRowBox);
    inputRow_->setContentsMargins(0, 0, 0, 0);
    inputCaption_ = new DesktopText(language_, 13, QFont::Normal, DesktopTheme::secondaryText());
    inputCaption_->setSingleLine(1.0);
    inputCaption_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    inputCaption_->setEnglish(QStringLiteral("Input device"));
    picker_ = new DesktopInputPicker(language_);
    // The callback holds only a guarded pointer, so a pick after the model is gone does nothing.
    QPointer<AudioAppModel> audio(&model_);
    picker_->onSelect = [audio](const QString& id) {
        if (audio) {
            audio->selectMicrophone(id);
        }
    };
    inputRow_->addWidget(inputCaption_);
    inputRow_->addWidget(picker_);
    inputLayout->addWidget(inputRowBox);
    inputWarning_ = new DesktopText(language_, 11, QFont::Normal, DesktopStyle::standardOrange());
    inputWarning_->setObjectName(QStringLiteral("input-warning"));
    // One line as wide as the device row, its place kept while it is hidden: the header keeps
    // its height and the device row its place whether a warning shows or not.
    inputWarning_->setSingleLine(0.85);
    QSizePolicy warningPolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    warningPolicy.setRetainSizeWhenHidden(true);
    inputWarning_->setSizePolicy(warningPolicy);
    inputLayout->addWidget(inputWarning_);
    layout->addWidget(inputColumn, 0, Qt::AlignVCenter);
    return header;
}

QWidget* DesktopMicrophonePage::buildAudioQualitySection() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* caption = new DesktopText(language_, 19, QFont::DemiBold, DesktopTheme::primaryText());
    caption->setSingleLine(0.8);
    caption->setEnglish(QStringLiteral("Noise cancellation"));
    noiseSwitch_ = new DesktopSwitch;
    noiseSwitch_->setObjectName(QStringLiteral("noise-cancellation-toggle"));
    // A click writes through setNoiseCancellation and then re-renders, so the switch and the
    // header indicator show the model's value afterwards.
    connect(noiseSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        setNoiseCancellation(model_, on);
        render();
    });
    column->addWidget(row(caption, noiseSwitch_, 6, 8));

    auto* quality = new DesktopText(language_, 14, QFont::Normal, DesktopTheme::primaryText());
    quality->setEnglish(QStringLiteral("Audio quality"));
    column->addWidget(desktopPadded(quality, 0, 21, 0, 11));

    qualitySegments_ =
        new DesktopSegments(QStringLiteral("Audio quality"), performanceModeOptions(), language_);
    // Each segment choice is passed to the model by id, then the page re-renders from the model.
    connect(qualitySegments_, &DesktopSegments::chosen, this, [this](const QString& id) {
        model_.choosePerformanceMode(id);
        render();
    });
    column->addWidget(qualitySegments_);

    processingError_ =
        new DesktopText(language_, 11, QFont::Normal, DesktopStyle::standardOrange());
    processingError_->setObjectName(QStringLiteral("microphone-error"));
    // A 10-pixel gap separates the error line from the segments above it.
    processingError_->setContentsMargins(0, 10, 0, 0);
    column->addWidget(processingError_);
    return section;
}

QWidget* DesktopMicrophonePage::buildStudioVoiceSection() {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* caption = new DesktopText(language_, 19, QFont::DemiBold, DesktopTheme::primaryText());
    caption->setSingleLine(1.0);
    caption->setEnglish(QStringLiteral("Studio voice"));
    studioSwitch_ = new DesktopSwitch;
    studioSwitch_->setObjectName(QStringLiteral("studio-voice-toggle"));
    // The studio voice switch follows the same write-then-render order as the noise switch.
    connect(studioSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setStudioVoiceEnabled(on);
        render();
    });
    column->addWidget(row(caption, studioSwitch_, 6, 8));

    profileSegments_ =
        new DesktopSegments(QStringLiteral("Studio voice"), studioVoiceProfileOptions(), language_);
    connect(profileSegments_, &DesktopSegments::chosen, this, [this](const QString& id) {
        model_.chooseStudioVoiceProfile(id);
        render();
    });
    column->addSpacing(49);
    column->addWidget(profileSegments_);
    return section;
}

QWidget* DesktopMicrophonePage::buildTestModeSection() {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    // Top margin separates the Test mode block from the rule above it.
    column->setContentsMargins(0, 25, 0, 0);
    column->setSpacing(10);

    auto* line = new QHBoxLayout;
    line->setSpacing(24);
    auto* caption = new DesktopText(language_, 17, QFont::DemiBold, DesktopTheme::primaryText());
    caption->setSingleLine(1.0);
    caption->setEnglish(QStringLiteral("Test mode"));
    line->addWidget(caption);
    testModeSwitch_ = new DesktopSwitch;
    testModeSwitch_->setObjectName(QStringLiteral("test-mode-toggle"));
    connect(testModeSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setTestModeEnabled(on);
        render();
    });
    line->addWidget(testModeSwitch_);
    line->addStretch(1);
    column->addLayout(line);

    monitorError_ = new DesktopText(language_, 11, QFont::Normal, DesktopStyle::standardOrange());
    monitorError_->setObjectName(QStringLiteral("test-mode-error"));
    column->addWidget(monitorError_);
    return block;
}

std::optional<QString> DesktopMicrophonePage::inputWarning(const AudioAppModel& model) {
    // Without the virtual microphone (or the permission) nothing reaches the calling app, what
    // the switch says notwithstanding: that comes first.
    if (model.needsSetup()) {
        // statusText always yields a value here, so the warning line is visible whenever
        // needsSetup holds.
        return model.statusText();
    }
    return desktopInputWarning(model);
}

bool DesktopMicrophonePage::microphoneActive(const AudioAppModel& model) {
    return model.microphoneEnabled();
}

void DesktopMicrophonePage::setNoiseCancellation(AudioAppModel& model, bool enabled) {
    model.setMicrophoneEnabled(enabled);
    model.applyProcessingSettings(true);
}

int DesktopMicrophonePage::contentWidth() const {
    // Example: a page 764 wide gives 764 − 64 = 700, exactly kSideBySideWidth; the result never
    // goes below 0.
    return std::max(0, width() - 2 * kSide);
}

QSize DesktopMicrophonePage::minimumSizeHint() const {
    // Width 0 lets the page be narrowed freely, since arrange stacks its rows; the height still
    // comes from the layout.
    return {0, QWidget::minimumSizeHint().height()};
}

void DesktopMicrophonePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The page's own resizes rearrange from its new width.
    arrange(contentWidth());
}

bool DesktopMicrophonePage::eventFilter(QObject* watched, QEvent* event) {
    // Only resizes of other watched objects are handled here; the watched widget's width less both
    // side margins is taken as the content width.
    if (event->type() == QEvent::Resize && watched != this) {
        arrange(std::max(0, static_cast<QResizeEvent*>(event)->size().width() - 2 * kSide));
    }
    // The event is always passed on, never consumed.
    return QWidget::eventFilter(watched, event);
}

void DesktopMicrophonePage::arrange(int width) {
    // The device row: caption beside the field while both fit next to the title, else stacked.
    const int offered = width - titleGroup_->sizeHint().width() - 2 * kHeaderSpacing - kHeaderGap;
    const int wide =
        inputCaption_->sizeHint().width() + kInputSpacingWide + DesktopInputPicker::kWidth;
    const bool stacked = offered < wide;
    // Direction, spacing and alignment change only on a flip; arranged_ forces the first pass,
    // since inputStacked_ and sideBySide_ start as fixed defaults.
    if (stacked != inputStacked_ || !arranged_) {
        inputStacked_ = stacked;
        inputRow_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        inputRow_->setSpacing(stacked ? kInputSpacingStacked : kInputSpacingWide);
        inputRow_->setAlignment(inputCaption_,
                                stacked ? Qt::AlignLeading : Qt::AlignLeading | Qt::AlignVCenter);
        // The row's box is re-measured at once, so the header's height follows the new direction.
        inputRow_->parentWidget()->updateGeometry();
    }
    // Stacked, the field takes the offered room clamped to 150–240: offered 180 gives 180 and
    // offered 100 gives 150; side by side it is always 240.
    picker_->setFixedWidth(
        stacked ? std::clamp(offered, DesktopInputPicker::kMinimumWidth, DesktopInputPicker::kWidth)
                : DesktopInputPicker::kWidth);

    // Example: content width 699 stacks the sections, and 700 places them side by side.
    const bool side = width >= kSideBySideWidth;
    if (side != sideBySide_ || !arranged_) {
        sideBySide_ = side;
        sections_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        sections_->setSpacing(side ? kSectionSpacing : 0);
        // Side by side, the shared box pads above and below; stacked, each section pads itself, so
        // both get their own top and bottom space around the horizontal divider.
        sections_->setContentsMargins(0, side ? kSectionPadding : 0, 0, side ? kSectionPadding : 0);
        for (QWidget* section : {audioQuality_, studioVoice_}) {
            section->layout()->setContentsMargins(0, side ? 0 : kSectionPadding, 0,
                                                  side ? 0 : kSectionPadding);
        }
        if (side) {
            sectionDivider_->setVertical(kSectionDividerHeight);
            sections_->setAlignment(sectionDivider_, Qt::AlignTop);
        } else {
            sectionDivider_->setHorizontal();
            // An empty alignment lets the horizontal rule stretch across the full width instead of
            // keeping its size hint.
            sections_->setAlignment(sectionDivider_, Qt::Alignment());
        }
        // Measured anew at once: whoever asks for the page's height next gets this arrangement's.
        audioQuality_->updateGeometry();
        studioVoice_->updateGeometry();
        sections_->parentWidget()->updateGeometry();
    }
    arranged_ = true;
}

void DesktopMicrophonePage::render() {
    // Falls back to English when there is no language object, like the picker and the indicator.
    const QString code = language_ ? language_->code() : QStringLiteral("en");
    const auto tr = [&](const char* english) {
        return L10n::translate(QString::fromUtf8(english), code);
    };

    status_->setActive(microphoneActive(model_));

    // setState runs on every render; the picker rebuilds its list only when the options or the
    // language have changed.
    picker_->setState(panelInputOptions(model_), model_.microphoneSelectionUID(),
                      panelInputTitle(model_));
    const std::optional<QString> warning = inputWarning(model_);
    // With no warning the text is emptied and the line hidden, but its place is kept.
    inputWarning_->setEnglish(warning.value_or(QString()));
    // The tooltip carries the translated warning.
    inputWarning_->setToolTip(warning ? L10n::translate(*warning, code) : QString());
    inputWarning_->setVisible(warning.has_value());

    noiseSwitch_->setChecked(microphoneActive(model_));
    // The noise switch cannot be flipped while the model reports busy.
    noiseSwitch_->setEnabled(!model_.busy());
    noiseSwitch_->setAccessibleName(tr("Noise cancellation"));
    qualitySegments_->setSelection(model_.performanceMode());
    const std::optional<QString> error = model_.error();
    // monitorMessage's result is set verbatim, not as English to be translated again.
    processingError_->setVerbatim(error ? L10n::monitorMessage(*error, false, code) : QString());
    processingError_->setVisible(error.has_value());

    studioSwitch_->setChecked(model_.studioVoiceEnabled());
    studioSwitch_->setAccessibleName(tr("Studio voice"));
    profileSegments_->setSelection(model_.studioVoiceProfile());

    testModeSwitch_->setChecked(model_.testModeEnabled());
    testModeSwitch_->setAccessibleName(tr("Test mode"));
    testModeSwitch_->setToolTip(
        tr("Listen to the processed microphone through your output device"));
    const std::optional<QString> monitor = model_.monitorError();
    // The monitor error follows the same path, with true as monitorMessage's second argument.
    monitorError_->setVerbatim(monitor ? L10n::monitorMessage(*monitor, true, code) : QString());
    monitorError_->setVisible(monitor.has_value());
}
