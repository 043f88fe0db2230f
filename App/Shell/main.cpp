// Program entry. The verification modes are decided before anything else exists, so they run
// on a machine without a display.
#include <cstdio>
#include <string>
#include <vector>

#include "verification_modes.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto status = quorvane::shell::run_verification_mode(arguments)) {
        std::fflush(stdout);
        return *status;
    }
    return 0;
}
