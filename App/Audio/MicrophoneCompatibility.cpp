#include "MicrophoneCompatibility.h"

MicrophoneCompatibility::MicrophoneCompatibility(QObject* parent) : QObject(parent) {}

MicrophoneCompatibility::~MicrophoneCompatibility() = default;

void MicrophoneCompatibility::refresh() {}

void MicrophoneCompatibility::setEnabled(bool) {}
