#pragma once

#include <QFontMetrics>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

#include "AudioTypes.h"

class AudioAppModel;

// One entry of an input-device menu (the desktop window's and the popover's): the device UID
// that choosing it selects ("" for System Default), its English title or device name (translated
// when shown) and whether it can be chosen.
struct PanelMenuOption {
    QString id;
    QString title;
    bool enabled = true;

    bool operator==(const PanelMenuOption&) const = default;
};

// What an input-device menu shows, from the audio model's device list and choice:
// System Default, each listed microphone, and the saved choice as a disabled
// "<name> (unavailable)" entry while it is not listed.
QList<PanelMenuOption> panelInputOptions(const std::vector<AudioDevice>& microphones,
                                         const QString& selectionUID, const QString& preferredName);
QList<PanelMenuOption> panelInputOptions(const AudioAppModel& model);

// The field's text: the saved choice's name (with " (unavailable)" while unplugged), or under
// System Default the device the model actually uses, "System Default" before it has one.
QString panelInputTitle(const std::vector<AudioDevice>& microphones, const QString& selectionUID,
                        const QString& selectedUID, const QString& preferredName);
QString panelInputTitle(const AudioAppModel& model);

// The field's title translated into `code` and fitted into `width` pixels of `metrics`: a long
// device name is shortened as `mode` says, but the " (unavailable)" of an unplugged choice never
// is, so the field always says that the choice is not in use.
QString panelFittedTitle(const QString& title, const QString& code, const QFontMetrics& metrics,
                         int width, Qt::TextElideMode mode);

// The warning under the desktop window's device field: "Selected microphone is unavailable"
// while the saved choice is not listed (naming the listed device the model captures instead,
// when it has one), else "No microphone connected" until the device the model uses is listed,
// else nothing.
std::optional<QString> desktopInputWarning(const std::vector<AudioDevice>& microphones,
                                           const QString& selectionUID, const QString& selectedUID);
std::optional<QString> desktopInputWarning(const AudioAppModel& model);
