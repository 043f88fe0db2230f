// Program entry. The verification modes are decided before anything else exists, so they run
// on a machine without a display and never meet the single-instance rule; any other command line
// is the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "DesktopApplication.h"
#include "VerificationModes.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto status = quorvane::shell::run_verification_mode(arguments)) {
        std::fflush(stdout);
        return *status;
    }
    return quorvane::shell::runDesktopApplication(argc, argv);
}
