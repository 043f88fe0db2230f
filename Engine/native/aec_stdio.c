/* The standard streams as seen by the two WebRTC objects that the engine relinks (see
 * Engine/CMakeLists.txt): Debian builds the WebRTC archive as position-independent executable code,
 * whose direct reads of stdout and stderr cannot be resolved inside a shared library. Those two
 * objects read these pointers instead; everything else uses the C library's own. */
#include <stdio.h>

__attribute__((visibility("hidden"))) FILE* quorvane_webrtc_stdout;
__attribute__((visibility("hidden"))) FILE* quorvane_webrtc_stderr;

__attribute__((constructor(101))) static void quorvane_webrtc_stdio_init(void) {
    quorvane_webrtc_stdout = stdout;
    quorvane_webrtc_stderr = stderr;
}
