// Errors inside the engine are values: a Result holds either a value or an English message.
#pragma once

#include <string>
#include <utility>

#include "sys/result.h"

namespace quorvane {

struct Error {
    std::string message;
};

inline Error err(std::string message) {
    return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result : public BasicResult<T, Error> {
  public:
    using BasicResult<T, Error>::BasicResult;

    const std::string& error() const { return BasicResult<T, Error>::error().message; }
};

}  // namespace quorvane
