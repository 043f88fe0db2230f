#pragma once

// The microphone permission as the audio model and setup read it, injectable so that tests
// drive it.

#include <functional>

// Microphone permission, with the platform's status values; 3 is authorized.
enum class MicrophoneAuthorization {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3
};
using AuthorizationQuery = std::function<MicrophoneAuthorization()>;

// A desktop Linux application has no microphone permission to ask for: always authorized.
MicrophoneAuthorization systemMicrophoneAuthorization();
