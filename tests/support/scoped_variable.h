// Sets (or unsets) an environment variable for the length of a scope.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

class ScopedVariable {
  public:
    // The old value is copied rather than kept as getenv's pointer, which a later setenv may
    // invalidate; nullopt unsets the variable.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // Restores that copy, or unsets the variable when it had no value at construction.
    ~ScopedVariable() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> previous_;
};
