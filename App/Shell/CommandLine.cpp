/*
 * Decides whether the command line ends the process before the desktop application starts. Help
 * and version are answered first. Every "--" argument is then matched against the application's
 * own flags, exactly, or against Qt's option names, ignoring any "=value" part. Anything else is
 * left for the application and Qt.
 */
#include "CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "ApplicationVersion.h"
#include "SetupSystem.h"

namespace quorvane::shell {

namespace {

// The launch flags of the desktop application (LaunchOptions) and the verification modes.
constexpr std::array<std::string_view, 6> kOwnOptions = {
    "--setup",       "--background",  "--diagnostics",
    "--verify-file", "--verify-echo", DesktopSetupSystem::kLoginLaunchArgument};

// Qt's own command-line options, which Qt also takes with two dashes.
constexpr std::array<std::string_view, 27> kQtOptions = {"platform",      "platformpluginpath",
                                                         "platformtheme", "plugin",
                                                         "qmljsdebugger", "qwindowgeometry",
                                                         "qwindowicon",   "qwindowtitle",
                                                         "reverse",       "session",
                                                         "display",       "geometry",
                                                         "name",          "title",
                                                         "visual",        "ncols",
                                                         "cmap",          "im",
                                                         "dialogs",       "nograb",
                                                         "dograb",        "sync",
                                                         "style",         "stylesheet",
                                                         "widgetcount",   "fn",
                                                         "font"};

// Precondition: the caller passes only arguments longer than two characters that start with "--".
// Own flags must match whole, so "--setup=1" falls through to the Qt list and is refused.
bool known(std::string_view argument) {
    if (std::find(kOwnOptions.begin(), kOwnOptions.end(), argument) != kOwnOptions.end()) {
        return true;
    }
    // The name runs from after the dashes up to any '=': for "--style=fusion", '=' is at index 7,
    // so substr(2, 5) gives "style". Without '=', find returns npos, and npos - 2 takes the rest
    // of the string.
    const std::string_view name = argument.substr(2, argument.find('=') - 2);
    return std::find(kQtOptions.begin(), kQtOptions.end(), name) != kQtOptions.end();
}

}  // namespace

std::string usage_text() {
    return "Usage: quorvane [--setup] [--background] [--diagnostics]\n"
           "       quorvane --verify-file INPUT.wav OUTPUT_DIRECTORY OPTIONS.json\n"
           "       quorvane --verify-echo RENDER.wav CAPTURE.wav OUTPUT_DIRECTORY OPTIONS.json\n"
           "       quorvane --help | --version\n"
           "\n"
           "Cleans a microphone for calls and recordings. Without a verification mode it\n"
           "starts the desktop application: a tray icon, the setup window the first time and\n"
           "the desktop window; one copy runs per user.\n"
           "\n"
           "  --setup        open the setup window even when setup was finished\n"
           "  --background   start without the desktop window (the tray icon is the way in)\n"
           "  --diagnostics  write diagnostics files into $XDG_RUNTIME_DIR/quorvane\n"
           "  --verify-file  process one recording offline as the live microphone would be:\n"
           "                 writes processed.wav and test.json into OUTPUT_DIRECTORY and\n"
           "                 prints the report\n"
           "  --verify-echo  cancel the echo of RENDER.wav (the speakers) in CAPTURE.wav (the\n"
           "                 microphone): writes echo.wav, processed.wav and echo-test.json\n"
           "  --help         print this text and exit\n"
           "  --version      print the version and exit\n"
           "\n"
           "Recordings are mono 48 kHz 32-bit float WAV files; OPTIONS.json is a JSON object\n"
           "(\"{}\" for the defaults). Exit status of the verification modes: 0 success,\n"
           "1 failure (the report holds \"error\"), 2 wrong arguments. Qt's own options\n"
           "(-platform, -style, -session ...) are accepted. See quorvane(1).\n";
}

std::optional<int> run_command_line_options(const std::vector<std::string>& arguments,
                                            std::FILE* out, std::FILE* err) {
    // Searches from the second element so the program path is never taken for a flag. The min
    // keeps begin() + 1 from passing end() on an empty vector.
    const auto has = [&](std::string_view flag) {
        return std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()),
                         arguments.end(), flag) != arguments.end();
    };
    // Help is checked before version, so a command line holding both prints the usage. "-h" is
    // matched only as an exact argument.
    if (has("--help") || has("-h")) {
        std::fputs(usage_text().c_str(), out);
        return 0;
    }
    if (has("--version")) {
        // The precision argument bounds the print to the view's size, since a string_view need not
        // end in a NUL.
        std::fprintf(out, "quorvane %.*s\n", static_cast<int>(kApplicationVersion.size()),
                     kApplicationVersion.data());
        return 0;
    }
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // A bare "--" (size 2) and single-dash arguments such as "-platform" pass through. Only
        // the first unknown option is reported.
        if (argument.size() > 2 && argument.starts_with("--") && !known(argument)) {
            std::fprintf(err, "quorvane: unknown option %s\n\n%s", arguments[i].c_str(),
                         usage_text().c_str());
            return 2;
        }
    }
    // Nothing here ends the process, so the caller goes on to start the desktop application.
    return std::nullopt;
}

}  // namespace quorvane::shell
