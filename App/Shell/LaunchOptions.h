// The command line of a desktop launch: which flags are present (position does not matter; a
// flag counts when an argument equals it exactly).
#pragma once

#include <QString>
#include <QStringList>

namespace quorvane::shell {

// The bundle identifier of other platforms; names the single-instance lock and socket.
inline constexpr const char* kApplicationIdentifier = "audio.opentavik.voice";

// Added to the Exec line of the autostart entry, so that a launch at login is recognised.
inline constexpr const char* kLoginLaunchArgument = "--login-launch";

struct LaunchOptions {
    bool verification = false;  // "--verify-file" or "--verify-echo"
    bool setup = false;         // "--setup": the setup window opens even after setup
    bool background = false;    // "--background": no desktop window at launch
    bool diagnostics = false;   // "--diagnostics": the shell's diagnostics files are written
    bool loginLaunch = false;   // started by the desktop's autostart at login

    static LaunchOptions parse(const QStringList& arguments);
};

}  // namespace quorvane::shell
