// Prints what the engine reports without a running microphone: the selectable capture devices,
// whether the virtual microphone exists, and the statistics of a stopped engine.
#include <cstdio>

#include "quorvane_engine.h"

int main() {
    char* devices = tv_devices();
    std::printf("tv_devices: %s\n", devices);
    tv_string_free(devices);

    std::printf("tv_virtual_available: %s\n", tv_virtual_available() ? "true" : "false");

    char* stats = tv_stats(nullptr);
    std::printf("tv_stats(NULL): %s\n", stats);
    tv_string_free(stats);
    return 0;
}
