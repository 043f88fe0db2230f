#include "sys/dynamic_library.h"

#include <dlfcn.h>

namespace quorvane::sys {

DynamicLibrary DynamicLibrary::open(const char* path, std::string& error) {
    DynamicLibrary library;
    // Loaded libraries stay mapped for the life of the process: the run-time libraries we load
    // (ONNX Runtime among them) are not built to be unloaded. Closing only drops our reference.
    library.handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library.handle_ == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown error";
    } else {
        error.clear();
    }
    return library;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace quorvane::sys
