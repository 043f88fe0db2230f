/*
 * Builds the microphone menu's entries and title and the desktop warning from four inputs: the
 * device list, the saved selection UID (empty meaning the system default), the UID in use, and the
 * preferred name. A saved selection whose UID is not listed shows as the preferred name with "
 * (unavailable)" appended. panelFittedTitle recognises that suffix so that only the device name is
 * elided inside its translated frame. Each function has an overload that reads these values from
 * AudioAppModel.
 */
#include "PanelMenuOption.h"

#include <algorithm>

#include "AudioAppModel.h"
#include "L10n.h"

namespace {

// This is a linear search by UID. The returned pointer points into `microphones` and is null when
// no device matches.
const AudioDevice* listed(const std::vector<AudioDevice>& microphones, const QString& uid) {
    const std::string wanted = uid.toStdString();
    const auto it = std::find_if(microphones.begin(), microphones.end(),
                                 [&](const AudioDevice& device) { return device.uid == wanted; });
    return it == microphones.end() ? nullptr : &*it;
}

const QString kUnavailableSuffix = QStringLiteral(" (unavailable)");

QString unavailable(const QString& name) {
    return name + kUnavailableSuffix;
}

}  // namespace

QList<PanelMenuOption> panelInputOptions(const std::vector<AudioDevice>& microphones,
                                         const QString& selectionUID,
                                         const QString& preferredName) {
    // The system default always comes first, with an empty UID.
    QList<PanelMenuOption> options{{QString(), QStringLiteral("System Default"), true}};
    for (const AudioDevice& device : microphones) {
        options.append(
            {QString::fromStdString(device.uid), QString::fromStdString(device.name), true});
    }
    if (!selectionUID.isEmpty() && !listed(microphones, selectionUID)) {
        // A saved device that is absent stays in the menu as a disabled entry, so the saved choice
        // remains visible.
        options.append({selectionUID, unavailable(preferredName), false});
    }
    return options;
}

QList<PanelMenuOption> panelInputOptions(const AudioAppModel& model) {
    return panelInputOptions(model.microphones(), model.microphoneSelectionUID(),
                             model.preferredMicrophoneName());
}

QString panelInputTitle(const std::vector<AudioDevice>& microphones, const QString& selectionUID,
                        const QString& selectedUID, const QString& preferredName) {
    // A saved selection is titled by the preferred name even when it is present, not by the
    // device's listed name.
    if (!selectionUID.isEmpty()) {
        return listed(microphones, selectionUID) ? preferredName : unavailable(preferredName);
    }
    // With no saved selection the title is the device in use, or "System Default" when that device
    // is not listed.
    if (const AudioDevice* inUse = listed(microphones, selectedUID)) {
        return QString::fromStdString(inUse->name);
    }
    return QStringLiteral("System Default");
}

QString panelInputTitle(const AudioAppModel& model) {
    return panelInputTitle(model.microphones(), model.microphoneSelectionUID(),
                           model.selectedMicrophoneUID(), model.preferredMicrophoneName());
}

QString panelFittedTitle(const QString& title, const QString& code, const QFontMetrics& metrics,
                         int width, Qt::TextElideMode mode) {
    const QString whole = L10n::translate(title, code);
    // The whole translated title is elided as one text when it already fits, or when it is not an
    // unavailable-device title.
    if (metrics.horizontalAdvance(whole) <= width || !title.endsWith(kUnavailableSuffix)) {
        return metrics.elidedText(whole, mode, width);
    }
    // Only the name gives way: the translated frame around it stays whole.
    const QString name = title.chopped(kUnavailableSuffix.size());
    const QString frame = L10n::translate(QStringLiteral("{0}") + kUnavailableSuffix, code);
    QString rest = frame;
    rest.remove(QStringLiteral("{0}"));
    // rest is the translated frame without its placeholder, and the name gets the remaining room.
    // For example, with a width of 120 and a rest 80 pixels wide, the name is elided to 40 pixels.
    const int room = std::max(0, width - metrics.horizontalAdvance(rest));
    QString shown = frame;
    return shown.replace(QStringLiteral("{0}"), metrics.elidedText(name, mode, room));
}

std::optional<QString> desktopInputWarning(const std::vector<AudioDevice>& microphones,
                                           const QString& selectionUID,
                                           const QString& selectedUID) {
    // A saved device that is missing gets a warning that names the fallback device when one is in
    // use.
    if (!selectionUID.isEmpty() && !listed(microphones, selectionUID)) {
        if (const AudioDevice* inUse = listed(microphones, selectedUID)) {
            // The name is isolated: a Latin device name in a right-to-left sentence keeps the
            // full stop after it.
            return QStringLiteral("Selected microphone is unavailable. Using %1.")
                .arg(QChar(0x2068) + QString::fromStdString(inUse->name) + QChar(0x2069));
        }
        return QStringLiteral("Selected microphone is unavailable");
    }
    // With no missing selection, the only warning left is that no listed device is in use.
    if (listed(microphones, selectedUID)) {
        return std::nullopt;
    }
    return QStringLiteral("No microphone connected");
}

std::optional<QString> desktopInputWarning(const AudioAppModel& model) {
    return desktopInputWarning(model.microphones(), model.microphoneSelectionUID(),
                               model.selectedMicrophoneUID());
}
