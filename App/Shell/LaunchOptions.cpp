/*
 * Builds LaunchOptions by testing whether each known flag is in the argument list, so the order
 * and repetition of flags do not matter and unknown arguments are ignored.
 */
#include "LaunchOptions.h"

namespace quorvane::shell {

LaunchOptions LaunchOptions::parse(const QStringList& arguments) {
    const auto has = [&](const char* flag) { return arguments.contains(QLatin1String(flag)); };
    LaunchOptions options;
    options.verification = has("--verify-file") || has("--verify-echo");
    options.setup = has("--setup");
    options.background = has("--background");
    options.diagnostics = has("--diagnostics");
    options.loginLaunch = has(kLoginLaunchArgument);
    return options;
}

}  // namespace quorvane::shell
