// The command-line verification modes: the executable hands recordings to the engine's offline
// jobs, prints the report and ends with a status that tells success from failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {

// Runs the echo mode ("--verify-echo") or the file mode ("--verify-file") when an argument asks
// for one, and returns the process's exit status: 0 when the engine's report is an object
// without "error", 1 on any failure, 2 for a wrong argument count. Returns nothing, and does
// nothing, when neither flag is present. `arguments` holds the program path first.
std::optional<int> run_verification_mode(const std::vector<std::string>& arguments);

}  // namespace quorvane::shell
