// The live engine on a PipeWire daemon with the virtual microphone loaded, at the graph quanta
// 480 and 1024 (forced through the daemon's "settings" metadata): capture-to-virtual-microphone
// latency, per-hop worker time, the engine's overruns, underruns and deadline misses, and how
// much quieter the pauses became, the largest capture buffer the engine was handed (the
// quantum in effect), and the daemon's own xrun count over the run (from its profiler, summed
// over its drivers; "-" when the daemon has no profiler). Prints figures; asserts nothing.
// Usage (on a private daemon): scripts/pipewire-private --virtual-microphone --
//     build/bin/quorvane-pipewire-bench [SECONDS]   (default 60 per quantum)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hal/hal.h"
#include "pipewire/pw_host.h"
#include "pipewire_rig.h"
#include "xrun_counter.h"

using namespace quorvane;

int main(int argc, char** argv) {
    const std::size_t seconds = argc > 1 ? std::max(std::atoi(argv[1]), 6) : 60;
    std::string error;
    auto host = pipewire::connect_host(&error);
    if (!host) {
        std::fprintf(stderr, "PipeWire: %s\n", error.c_str());
        return 1;
    }
    hal::install_host(host);
    pipewire::XrunCounter xruns;
    pipewire_rig::eventually([&] { return xruns.reports() > 0; }, std::chrono::seconds(2));
    std::printf("%-8s %10s %9s %9s %8s %8s %9s %9s %8s %8s %8s\n", "quantum", "latency_ms",
                "mean_ms", "max_ms", "misses", "in_ovr", "out_undr", "out_ovr", "pause_dB",
                "callback", "pw_xruns");
    int status = 0;
    for (int quantum : {480, 1024}) {
        const std::string force = "pw-metadata -n settings 0 clock.force-quantum " +
                                  std::to_string(quantum) + " >/dev/null";
        if (pipewire_rig::shell(force) != 0) {
            std::fprintf(stderr, "cannot force the quantum %d\n", quantum);
            return 1;
        }
        const auto dir = std::filesystem::temp_directory_path() /
                         ("quorvane-pw-bench-" + std::to_string(quantum));
        std::filesystem::create_directories(dir);
        options::ProcessingOptions o;
        o.echo_enabled = false;
        const std::uint64_t xruns_before = xruns.total();
        const auto check = pipewire_rig::run_live_check(seconds, dir, o);
        const bool profiled = xruns.ok() && xruns.reports() > 0;
        const std::string daemon_xruns =
            profiled ? std::to_string(xruns.total() - xruns_before) : std::string("-");
        std::filesystem::remove_all(dir);
        if (!check.failure.empty()) {
            std::printf("%-8d failed: %s\n", quantum, check.failure.c_str());
            status = 1;
            continue;
        }
        const auto& s = check.stats;
        std::printf("%-8d %10.1f %9.3f %9.3f %8llu %8llu %9llu %9llu %8.1f %8llu %8s\n", quantum,
                    check.latency_ms, s.value("mean_ms", 0.0), s.value("max_ms", 0.0),
                    static_cast<unsigned long long>(s.value("deadline_misses", 0ull)),
                    static_cast<unsigned long long>(s.value("input_overruns", 0ull)),
                    static_cast<unsigned long long>(s.value("output_underruns", 0ull)),
                    static_cast<unsigned long long>(s.value("output_overruns", 0ull)),
                    check.pause_drop_db,
                    static_cast<unsigned long long>(s.value("max_input_callback", 0ull)),
                    daemon_xruns.c_str());
    }
    (void)pipewire_rig::shell("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
    hal::install_host(nullptr);
    return status;
}
