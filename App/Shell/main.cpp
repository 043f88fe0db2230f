// Program entry. The verification modes are decided before anything else exists, so they run
// on a machine without a display and never meet the single-instance rule; then --help, --version
// and an unknown option end the process; any other command line is the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "DesktopApplication.h"
#include "VerificationModes.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto status = quorvane::shell::run_verification_mode(arguments)) {
        std::fflush(stdout);
        return *status;
    }
    if (const auto status = quorvane::shell::run_command_line_options(arguments, stdout, stderr)) {
        std::fflush(stdout);
        return *status;
    }
    return quorvane::shell::runDesktopApplication(argc, argv);
}
