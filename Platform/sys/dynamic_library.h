// A shared library loaded at run time by path (dlopen), closed when the object is dropped.
#pragma once

#include <string>

namespace quorvane::sys {

class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    // Loads the library at `path` with immediate binding and local symbols. On failure the
    // object is empty and `error` holds the loader's text.
    static DynamicLibrary open(const char* path, std::string& error);

    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    bool loaded() const { return handle_ != nullptr; }
    // The address of `name`, or null when the library does not define it.
    void* symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
};

}  // namespace quorvane::sys
