#pragma once

// The virtual microphone as the application finds it on the platform: by its driver's UID.

#include <cstdint>

inline constexpr const char* kVirtualMicrophoneUID = "OpenTavik2ch_UID";

// The device's audio object, or 0 when the driver is absent (a failed lookup, an answer of
// another size, or no device with the UID).
std::uint32_t findVirtualMicrophone();
