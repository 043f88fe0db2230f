// The desktop application: the tray icon with its quick controls, the first-run setup and the
// desktop window, over the audio model that keeps the cleaned microphone running.
#pragma once

namespace quorvane::shell {

// Runs the desktop application until it quits and returns the exit status. With no display it
// says so and returns 1; a second copy hands its request to the first and returns 0.
int runDesktopApplication(int argc, char** argv);

}  // namespace quorvane::shell
