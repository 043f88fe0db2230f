// Runs the denoiser hop by hop on generated noisy audio, each pace on a thread of its own, and
// prints what one hop costs that thread: CPU inside the denoiser call (mean, and the median of
// the first call after a wait and of the calls after it in a burst), CPU of the whole thread per
// second of audio (the waits included), minor page faults and context switches per hop. No
// PipeWire, no engine: what the machine charges for a model run that follows a wait shows here
// on its own.
//
//   quorvane-hop-pace [--hops N] [--model 0|1] [--only TEXT]
//   quorvane-hop-pace [...] --burst N [--gap-us US] [--spin]
//   quorvane-hop-pace [...] --walk MB
//
// The model runs through the denoiser library's streaming wrapper, as the engine drives it.
// Paces (one hop of audio is 10 ms):
//   back-to-back   every hop at once, as the offline job runs them
//   sleep          one hop, then asleep until the next 10 ms tick
//   nap            one hop, then 0.5 ms naps until the next tick (a polling wait)
//   spin           one hop, then busy until the next tick (the core never idles)
//   burst2/burst4  2 or 4 hops back to back, then asleep for as many ticks (a large quantum)
//   main-sleep     "sleep" on the process's main thread (glibc's main malloc arena)
// --burst N runs N hops back to back, then waits until N ticks have passed, or --gap-us after
// the burst; --spin waits busy.
// --walk MB reads a plain buffer of MB megabytes once per hop instead of running the model: what
// the machine itself charges a working set of that size after each pace's wait (the model's
// streaming transform reads about 15 MB of tables a hop), with no library involved.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dpdf_loader.h"
#include "dpdfnet.h"
#include "noisy_speech.h"
#include "sys/executable_path.h"

namespace {

using quorvane::dpdfnet::kHopSamples;
using Hop = std::array<float, kHopSamples>;

constexpr std::uint64_t kTickNs = 10'000'000;

std::uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until(std::uint64_t deadline_ns) {
    timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000ull),
                static_cast<long>(deadline_ns % 1'000'000'000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// The project's noisy speech (a talker in every other second over steady noise), cut in hops.
std::vector<Hop> make_signal(std::size_t hops) {
    const auto speech = quorvane::noisy_speech((hops * kHopSamples + 47999) / 48000);
    std::vector<Hop> out(hops);
    for (std::size_t h = 0; h < hops; ++h) {
        std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(h * kHopSamples), kHopSamples,
                    out[h].begin());
    }
    return out;
}

double median_us(std::vector<std::uint64_t>& values) {
    if (values.empty()) {
        return 0;
    }
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return static_cast<double>(*middle) / 1e3;
}

enum class Wait { None, Sleep, Nap, Spin };

struct Pace {
    const char* name;
    Wait wait;
    int burst;  // hops per wake
    bool main_thread;
    std::uint64_t gap_ns = 0;  // the wait after a burst; 0: until the next tick
};

struct Figures {
    double call_us = 0;    // thread CPU inside the denoiser call, per hop
    double first_us = 0;   // median thread CPU of the first call after a wait
    double later_us = 0;   // median thread CPU of the calls that follow it in a burst
    double wall_us = 0;    // wall time of the denoiser call, per hop
    double cpu_per_s = 0;  // thread CPU per second of audio, waits included
    double minflt = 0;     // per hop
    double voluntary = 0;  // context switches per hop
    double involuntary = 0;
    std::string error;
};

// The model through the loader, as the engine opens it.
struct Model {
    tv_dpdf_handle* handle = nullptr;
    std::string error;
    explicit Model(int variant) {
        std::string problem;
        const auto executable = quorvane::sys::executable_path(problem);
        auto base = quorvane::dpdfnet::base_directory_for(executable);
        if (!base) {
            error = base.error();
            return;
        }
        const auto model = (*base / quorvane::dpdfnet::model_file_name(variant)).string();
        const auto code = (*base / quorvane::dpdfnet::kLibraryRelativePath).string();
        char text[2048] = {};
        handle = tv_dpdf_create(code.c_str(), model.c_str(), text, sizeof(text));
        error = handle == nullptr ? text : "";
    }
    ~Model() { tv_dpdf_destroy(handle); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
};

// One hop's work: 0, or a code that ends the run.
using Step = std::function<int(const Hop&, Hop&)>;

Figures run_steps(const Pace& pace, const Step& step, const std::vector<Hop>& input) {
    Figures f;
    Hop out{};
    // A second of hops first, so that every pace starts from a loaded, warm model.
    for (std::size_t i = 0; i < 100 && i < input.size(); ++i) {
        (void)step(input[i], out);
    }
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const std::uint64_t cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t call_cpu = 0;
    std::uint64_t call_wall = 0;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> later;
    first.reserve(input.size());
    later.reserve(input.size());
    std::uint64_t tick = clock_ns(CLOCK_MONOTONIC);
    for (std::size_t i = 0; i < input.size();) {
        for (int b = 0; b < pace.burst && i < input.size(); ++b, ++i) {
            const std::uint64_t c = clock_ns(CLOCK_THREAD_CPUTIME_ID);
            const std::uint64_t w = clock_ns(CLOCK_MONOTONIC);
            if (const int code = step(input[i], out); code != 0) {
                f.error = "denoiser code " + std::to_string(code);
                return f;
            }
            call_wall += clock_ns(CLOCK_MONOTONIC) - w;
            const std::uint64_t spent = clock_ns(CLOCK_THREAD_CPUTIME_ID) - c;
            call_cpu += spent;
            (b == 0 ? first : later).push_back(spent);
        }
        tick = pace.gap_ns > 0 ? clock_ns(CLOCK_MONOTONIC) + pace.gap_ns
                               : tick + kTickNs * static_cast<std::uint64_t>(pace.burst);
        switch (pace.wait) {
            case Wait::None:
                break;
            case Wait::Sleep:
                sleep_until(tick);
                break;
            case Wait::Nap:
                while (clock_ns(CLOCK_MONOTONIC) < tick) {
                    timespec nap{0, 500'000};
                    nanosleep(&nap, nullptr);
                }
                break;
            case Wait::Spin:
                while (clock_ns(CLOCK_MONOTONIC) < tick) {
                }
                break;
        }
    }
    const std::uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const double hops = static_cast<double>(input.size());
    f.call_us = static_cast<double>(call_cpu) / hops / 1e3;
    f.first_us = median_us(first);
    f.later_us = median_us(later);
    f.wall_us = static_cast<double>(call_wall) / hops / 1e3;
    f.cpu_per_s = static_cast<double>(cpu) / 1e9 / (hops / 100.0);
    f.minflt = static_cast<double>(after.ru_minflt - before.ru_minflt) / hops;
    f.voluntary = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / hops;
    f.involuntary = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / hops;
    return f;
}

Figures run_pace(const Pace& pace, int variant, std::size_t walk_bytes,
                 const std::vector<Hop>& input) {
    if (walk_bytes > 0) {
        std::vector<double> buffer(walk_bytes / sizeof(double), 1e-9);
        return run_steps(
            pace,
            [&buffer](const Hop&, Hop& out) {
                double sum = 0;
                for (double v : buffer) {
                    sum += v;
                }
                out[0] = static_cast<float>(sum);
                return 0;
            },
            input);
    }
    Model model(variant);
    if (model.handle == nullptr) {
        Figures f;
        f.error = model.error;
        return f;
    }
    return run_steps(
        pace,
        [&model](const Hop& in, Hop& out) {
            return tv_dpdf_process(model.handle, in.data(), out.data());
        },
        input);
}

int usage() {
    std::fprintf(stderr,
                 "usage: quorvane-hop-pace [--hops N] [--model 0|1] [--only TEXT] "
                 "[--burst N [--gap-us US] [--spin]] [--walk MB]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t hops = 3000;
    int variant = 0;
    std::string only;
    int burst = 0;
    std::uint64_t gap_us = 0;
    bool spin = false;
    std::size_t walk_mb = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hops" && i + 1 < argc) {
            hops = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--model" && i + 1 < argc) {
            variant = std::atoi(argv[++i]) == 1 ? 1 : 0;
        } else if (arg == "--gap-us" && i + 1 < argc) {
            gap_us = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--spin") {
            spin = true;
        } else if (arg == "--burst" && i + 1 < argc) {
            burst = std::atoi(argv[++i]);
        } else if (arg == "--walk" && i + 1 < argc) {
            walk_mb = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            return usage();
        }
    }
    if (hops < 100) {
        return usage();
    }
    const auto input = make_signal(hops);
    static constexpr Pace kPaces[] = {
        {"back-to-back", Wait::None, 1, false}, {"sleep", Wait::Sleep, 1, false},
        {"nap", Wait::Nap, 1, false},           {"spin", Wait::Spin, 1, false},
        {"burst2", Wait::Sleep, 2, false},      {"burst4", Wait::Sleep, 4, false},
        {"main-sleep", Wait::Sleep, 1, true},
    };
    double load[3] = {};
    getloadavg(load, 3);
    if (walk_mb > 0) {
        std::printf("# a %zu MB buffer read per hop, no model", walk_mb);
    } else {
        std::printf("# model %d", variant);
    }
    std::printf(", %zu hops per pace, load %.2f %.2f %.2f\n", hops, load[0], load[1], load[2]);
    std::printf("%-13s %9s %9s %9s %9s %8s %8s %8s %8s\n", "pace", "call_us", "first_us",
                "later_us", "wall_us", "cpu/s", "minflt", "vol_cs", "invol_cs");
    int status = 0;
    std::vector<Pace> paces(std::begin(kPaces), std::end(kPaces));
    if (burst > 0) {
        paces = {{"custom", spin ? Wait::Spin : Wait::Sleep, burst, false, gap_us * 1000}};
    }
    for (const Pace& pace : paces) {
        if (!only.empty() && std::string(pace.name).find(only) == std::string::npos) {
            continue;
        }
        Figures f;
        if (pace.main_thread) {
            f = run_pace(pace, variant, walk_mb << 20, input);
        } else {
            std::thread([&] { f = run_pace(pace, variant, walk_mb << 20, input); }).join();
        }
        if (!f.error.empty()) {
            std::printf("%-13s failed: %s\n", pace.name, f.error.c_str());
            status = 1;
            continue;
        }
        std::printf("%-13s %9.1f %9.1f %9.1f %9.1f %8.3f %8.2f %8.2f %8.2f\n", pace.name, f.call_us,
                    f.first_us, f.later_us, f.wall_us, f.cpu_per_s, f.minflt, f.voluntary,
                    f.involuntary);
        std::fflush(stdout);
    }
    return status;
}
