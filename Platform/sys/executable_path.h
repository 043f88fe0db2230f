// The running executable's path.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::sys {

// The absolute path of the running executable (/proc/self/exe). On failure returns an empty path
// and writes the system's reason into `error`.
std::filesystem::path executable_path(std::string& error);

}  // namespace quorvane::sys
