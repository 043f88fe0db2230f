/*
 * Resolves the /proc/self/exe link to the running program's path, or returns an empty path and the
 * system's reason.
 */
#include "sys/executable_path.h"

#include <system_error>

namespace quorvane::sys {

std::filesystem::path executable_path(std::string& error) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "Cannot find the executable's path: " + ec.message();
        return {};
    }
    error.clear();
    return path;
}

}  // namespace quorvane::sys
