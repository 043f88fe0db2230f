// Prints what the engine reports: the selectable capture devices, whether the virtual microphone
// exists and the statistics of a stopped engine. With --wait SECONDS it first waits up to that
// long for the audio system (a daemon started after the probe), saying when it came. With --live
// SECONDS it also starts the engine with OPTIONS (JSON, default "{}"), prints its statistics
// once a second and stops it.
// Usage: quorvane-engine-probe [--wait SECONDS] [--live SECONDS [OPTIONS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pipewire/host_choice.h"
#include "quorvane_engine.h"

int main(int argc, char** argv) {
    std::printf("audio host: %s\n",
                quorvane::pipewire::host_kind(quorvane::hal::host().get()).c_str());
    if (argc >= 3 && std::strcmp(argv[1], "--wait") == 0) {
        // Until the audio system answers, then until it lists a device (a session manager
        // starting beside the daemon brings them a moment later).
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(std::max(std::atoi(argv[2]), 1));
        const auto waited = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        const auto listed = [] {
            char* text = tv_devices();
            const bool any = text != nullptr && std::strcmp(text, "[]") != 0;
            tv_string_free(text);
            return any;
        };
        std::printf("audio system: %s\n", tv_audio_system_available() ? "available" : "unavailable");
        for (bool available = false, devices = false;
             !devices && std::chrono::steady_clock::now() - start < limit;) {
            if (!available && tv_audio_system_available()) {
                available = true;
                std::printf("audio system: available after %.1f s\n", waited());
            }
            if (available && listed()) {
                devices = true;
                std::printf("devices: listed after %.1f s\n", waited());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        argc -= 2;
        argv += 2;
    }
    char* devices = tv_devices();
    std::printf("tv_devices: %s\n", devices);
    tv_string_free(devices);

    std::printf("tv_virtual_available: %s\n", tv_virtual_available() ? "true" : "false");

    char* stats = tv_stats(nullptr);
    std::printf("tv_stats(NULL): %s\n", stats);
    tv_string_free(stats);

    if (argc < 3 || std::strcmp(argv[1], "--live") != 0) {
        return 0;
    }
    const int seconds = std::max(std::atoi(argv[2]), 1);
    const char* options = argc > 3 ? argv[3] : "{}";
    char* error = nullptr;
    Engine* engine = tv_start_ex(options, &error);
    if (engine == nullptr) {
        std::printf("tv_start_ex: %s\n", error != nullptr ? error : "(no text)");
        tv_string_free(error);
        return 1;
    }
    for (int i = 1; i <= seconds; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        float input = 0.0f;
        float output = 0.0f;
        const bool live = tv_meter_levels(engine, &input, &output);
        char* text = tv_stats(engine);
        std::printf("after %d s: tv_meter_levels: %s %.3f %.3f\ntv_stats: %s\n", i,
                    live ? "true" : "false", input, output, text);
        tv_string_free(text);
    }
    tv_stop(engine);
    return 0;
}
