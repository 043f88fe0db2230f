/*
 * Builds the microphone menu's options, its title and its warning from the listed devices and two
 * UIDs: the stored selection (empty means the system default) and the device actually in use. Each
 * function comes in a form over plain values and a thin form that reads the same values from an
 * AudioAppModel, so the rules can be exercised without a model. A stored selection that is not
 * among the listed microphones still appears, as an extra entry flagged false and named after the
 * preferred name plus " (unavailable)". The title and the warning report that same case.
 */
#include "PanelMenuOption.h"

#include <algorithm>

#include "AudioAppModel.h"

namespace {

// Linear search that compares UIDs exactly after converting to std::string. The result points into
// `microphones`, so it is only valid while that vector is unchanged.
const AudioDevice* listed(const std::vector<AudioDevice>& microphones, const QString& uid) {
    const std::string wanted = uid.toStdString();
    const auto it = std::find_if(microphones.begin(), microphones.end(),
                                 [&](const AudioDevice& device) { return device.uid == wanted; });
    return it == microphones.end() ? nullptr : &*it;
}

QString unavailable(const QString& name) {
    return name + QStringLiteral(" (unavailable)");
}

}  // namespace

QList<PanelMenuOption> panelInputOptions(const std::vector<AudioDevice>& microphones,
                                         const QString& selectionUID,
                                         const QString& preferredName) {
    // The first entry, with an empty UID, stands for the system default; listed devices follow in
    // their given order.
    QList<PanelMenuOption> options{{QString(), QStringLiteral("System Default"), true}};
    for (const AudioDevice& device : microphones) {
        options.append(
            {QString::fromStdString(device.uid), QString::fromStdString(device.name), true});
    }
    // A stored selection missing from the list is appended last. For example, selection "usb-1"
    // with only "built-in" listed gives three entries: the default, built-in, then the unavailable
    // one.
    if (!selectionUID.isEmpty() && !listed(microphones, selectionUID)) {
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
    // An explicit selection wins over the in-use device: the title is the stored preferred name,
    // suffixed when that device is gone.
    if (!selectionUID.isEmpty()) {
        return listed(microphones, selectionUID) ? preferredName : unavailable(preferredName);
    }
    // With no selection, the in-use device's current name is shown; if that device is not listed
    // either, the default label is used.
    if (const AudioDevice* inUse = listed(microphones, selectedUID)) {
        return QString::fromStdString(inUse->name);
    }
    return QStringLiteral("System Default");
}

QString panelInputTitle(const AudioAppModel& model) {
    return panelInputTitle(model.microphones(), model.microphoneSelectionUID(),
                           model.selectedMicrophoneUID(), model.preferredMicrophoneName());
}

std::optional<QString> desktopInputWarning(const std::vector<AudioDevice>& microphones,
                                           const QString& selectionUID,
                                           const QString& selectedUID) {
    // A missing explicit selection is checked before the in-use device, so it is reported as such
    // and not as "No microphone connected".
    if (!selectionUID.isEmpty() && !listed(microphones, selectionUID)) {
        return QStringLiteral("Selected microphone is unavailable");
    }
    if (listed(microphones, selectedUID)) {
        return std::nullopt;
    }
    return QStringLiteral("No microphone connected");
}

std::optional<QString> desktopInputWarning(const AudioAppModel& model) {
    return desktopInputWarning(model.microphones(), model.microphoneSelectionUID(),
                               model.selectedMicrophoneUID());
}
