// Errors of the stream layer and a small value-or-error type for its results.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "hal/types.h"

namespace quorvane::stream {

inline constexpr const char* kDeviceNotAvailableText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kConfigurationNotSupportedText =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* kInvalidArgumentText =
    "The requested device does not support the given stream arguments.";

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
// configuration-not-supported, every other one device-not-available.
inline Error error_from_status(hal::Status status) {
    if (status == hal::kUnsupportedFormatError || status == hal::kFormatNotSupportedError ||
        status == static_cast<hal::Status>(hal::fourcc("fmt?"))) {
        return Error::configuration_not_supported();
    }
    return Error::device_not_available();
}

template <class T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

}  // namespace quorvane::stream
