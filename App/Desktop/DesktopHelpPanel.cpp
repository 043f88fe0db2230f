/*
 * Builds the help page: a title, three numbered steps separated by rules, and an "Audio setup"
 * row. That row holds a status label and an Open Setup button that runs the `showSetup` callback.
 * The status reads "Ready" or "Finish setup", as `setupComplete` decides from the setup model. The
 * panel recomputes it whenever the setup model's permission or the audio model's availability,
 * microphone list or selection changes.
 */
#include "DesktopHelpPanel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "AppLanguage.h"
#include "AudioAppModel.h"
#include "DesktopSettingsStatus.h"
#include "DesktopTheme.h"
#include "DesktopWidgets.h"
#include "SetupModel.h"

DesktopHelpPanel::DesktopHelpPanel(SetupModel& setup, std::function<void()> showSetup,
                                   AppLanguage* language, QWidget* parent)
    : QWidget(parent), setup_(setup), showSetup_(std::move(showSetup)), language_(language) {
    setObjectName(QStringLiteral("help-page"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(36, 32, 36, 32);
    column->setSpacing(0);

    auto* title = new DesktopText(language_, 30, QFont::DemiBold, DesktopTheme::primaryText());
    title->setEnglish(QStringLiteral("Help"));
    column->addWidget(desktopPadded(title, 0, 0, 0, 28));
    column->addWidget(new DesktopRule);
    column->addWidget(
        buildStep("01", "Choose your microphone", "Select your microphone in Input device."));
    column->addWidget(new DesktopRule);
    column->addWidget(buildStep("02", "Select Quorvane in your call",
                                "Choose Quorvane Microphone in your calling app."));
    column->addWidget(new DesktopRule);
    column->addWidget(
        buildStep("03", "Listen with Test mode", "Use headphones to hear your processed voice."));
    column->addWidget(new DesktopRule);

    auto* setupRow = new QWidget;
    auto* row = new QHBoxLayout(setupRow);
    row->setContentsMargins(0, 24, 0, 24);
    row->setSpacing(20);
    auto* caption = new DesktopText(language_, 16, QFont::DemiBold, DesktopTheme::primaryText());
    caption->setEnglish(QStringLiteral("Audio setup"));
    row->addWidget(caption, 0, Qt::AlignVCenter);
    // An expanding spacer pushes the status and the button to the trailing edge of the row.
    row->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Expanding));
    status_ = new DesktopSettingsStatus;
    status_->setObjectName(QStringLiteral("audio-setup-status"));
    row->addWidget(status_, 0, Qt::AlignVCenter);
    auto* open = new DesktopActionButton;
    open->setObjectName(QStringLiteral("open-setup"));
    desktopSetEnglish(open, language_, QStringLiteral("Open Setup"));
    connect(open, &QAbstractButton::clicked, this, [this] {
        // The callback may be empty, in which case the button does nothing.
        if (showSetup_) {
            showSetup_();
        }
    });
    row->addWidget(open, 0, Qt::AlignVCenter);
    column->addWidget(setupRow);
    column->addStretch(1);

    AudioAppModel& audio = setup_.audio();
    // These four signals cover every value that `setupComplete` reads, so the status stays current
    // without polling.
    connect(&setup_, &SetupModel::permissionChanged, this, &DesktopHelpPanel::render);
    connect(&audio, &AudioAppModel::virtualAvailableChanged, this, &DesktopHelpPanel::render);
    connect(&audio, &AudioAppModel::microphonesChanged, this, &DesktopHelpPanel::render);
    connect(&audio, &AudioAppModel::selectedMicrophoneUIDChanged, this, &DesktopHelpPanel::render);
    render();
}

QWidget* DesktopHelpPanel::buildStep(const char* number, const char* title, const char* detail) {
    auto* step = new QWidget;
    auto* row = new QHBoxLayout(step);
    row->setContentsMargins(0, 28, 0, 28);
    row->setSpacing(24);
    auto* digits = new DesktopText(language_, 23, QFont::DemiBold, DesktopTheme::accent());
    digits->setVerbatim(QString::fromUtf8(number));
    // A fixed width for the number keeps every step's heading starting at the same position.
    digits->setFixedWidth(35);
    digits->setTextAlignment(Qt::AlignLeading | Qt::AlignTop);
    row->addWidget(digits, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(9);
    auto* heading = new DesktopText(language_, 17, QFont::DemiBold, DesktopTheme::primaryText());
    heading->setEnglish(QString::fromUtf8(title));
    texts->addWidget(heading);
    auto* body = new DesktopText(language_, 14, QFont::Normal, DesktopTheme::secondaryText());
    body->setEnglish(QString::fromUtf8(detail));
    texts->addWidget(body);
    row->addLayout(texts, 1);
    return step;
}

// Setup counts as complete only when the permission is Authorized, the virtual microphone is
// available, and the selected UID names a microphone in the current list. For example, a selected
// UID whose device has been unplugged, or an empty list, leaves the status at "Finish setup".
bool DesktopHelpPanel::setupComplete(const SetupModel& setup) {
    if (setup.permission() != MicrophoneAuthorization::Authorized) {
        return false;
    }
    const AudioAppModel& audio = setup.audio();
    if (!audio.virtualAvailable()) {
        return false;
    }
    // Converted once to std::string so that it can be compared with each device's `uid`.
    const std::string selected = audio.selectedMicrophoneUID().toStdString();
    const auto& microphones = audio.microphones();
    return std::any_of(microphones.begin(), microphones.end(),
                       [&](const AudioDevice& device) { return device.uid == selected; });
}

void DesktopHelpPanel::render() {
    // Recomputed from the models on every call, so it never keeps a state of its own.
    status_->setTitle(setupComplete(setup_) ? QStringLiteral("Ready")
                                            : QStringLiteral("Finish setup"));
}
