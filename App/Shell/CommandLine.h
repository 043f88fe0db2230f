// The command line outside the verification modes: --help and --version answer and end the
// process, an unknown "--" option is refused, and everything else starts the desktop
// application. Single-dash arguments belong to Qt and the session manager (-platform, -session,
// -style ...) and pass untouched, as do Qt's options spelt with two dashes.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {

// The usage of every mode, as --help prints it.
std::string usage_text();

// Returns the process's exit status when the command line ends the process before the desktop
// application starts: 0 after --help (usage on `out`) or --version (the version on `out`), 2
// for an unknown "--" option (a line naming it and the usage on `err`). Returns nothing for a
// command line the desktop application runs with. `arguments` holds the program path first.
std::optional<int> run_command_line_options(const std::vector<std::string>& arguments,
                                            std::FILE* out, std::FILE* err);

}  // namespace quorvane::shell
