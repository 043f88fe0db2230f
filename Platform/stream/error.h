// Errors of the stream layer, and its results: a value or one of these errors.
#pragma once

#include <string>
#include <utility>

#include "hal/types.h"
#include "sys/result.h"

namespace quorvane::stream {

inline constexpr const char* kDeviceNotAvailableText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kConfigurationNotSupportedText =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* kInvalidArgumentText =
    "The requested device does not support the given stream arguments.";
inline constexpr const char* kDeviceInUseText =
    "The requested device is already in use by another stream and cannot be shared.";

struct Error {
    enum class Kind { device_not_available, configuration_not_supported, invalid_argument, other };
    Kind kind = Kind::other;
    std::string text;  // for Kind::other

    static Error device_not_available() { return {Kind::device_not_available, {}}; }
    static Error configuration_not_supported() { return {Kind::configuration_not_supported, {}}; }
    static Error other(std::string text) { return {Kind::other, std::move(text)}; }

    // The description shown to people (and recorded by the engine).
    std::string description() const {
        switch (kind) {
            case Kind::device_not_available:
                return kDeviceNotAvailableText;
            case Kind::configuration_not_supported:
                return kConfigurationNotSupportedText;
            case Kind::invalid_argument:
                return kInvalidArgumentText;
            case Kind::other:
                break;
        }
        return text;
    }
};

// A platform status as a stream error: statuses that mean an unsupported format give
// configuration-not-supported, a device held by another stream its own text, every other one
// device-not-available.
inline Error error_from_status(hal::Status status) {
    if (status == hal::kDeviceInUseError) {
        return Error::other(kDeviceInUseText);
    }
    if (status == hal::kUnsupportedFormatError || status == hal::kFormatNotSupportedError ||
        status == static_cast<hal::Status>(hal::fourcc("fmt?"))) {
        return Error::configuration_not_supported();
    }
    return Error::device_not_available();
}

template <class T>
using Expected = BasicResult<T, Error>;

}  // namespace quorvane::stream
