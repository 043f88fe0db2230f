// A process of its own for the inference worker's pacing tests: laid out beside the stand-in
// denoiser library (../share/quorvane/DPDFNet/runtime/), it runs the live engine on the
// simulated host in real time with a microphone whose every sample is told apart from the others
// over several seconds, and a call recording the virtual microphone. For a while each denoiser
// run keeps the worker busy longer than the audio it holds; then runs are quick again. A process
// because the kernel ends the whole process when a real-time thread overruns RLIMIT_RTTIME.
//
//   worker_child OUT_DIR SLOW_MS [RTTIME_US]
//
// With RTTIME_US the worker gets real-time scheduling as on a desktop (where this process may
// have it) under that RLIMIT_RTTIME, and the machine is slow from the start (the models' loading
// and warm-up too). Prints one JSON object: the lag of the call's audio behind
// the microphone (samples) and the samples at that lag that were wrong, in the second before
// the slow part and in the last second, the samples of silence in between, and the statistics.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "offline_wav.h"
#include "options.h"
#include "runtime.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"
#include "sys/executable_path.h"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

// Values that repeat only after four seconds: a lag is read off any one sample.
constexpr std::size_t kPeriod = 4 * 48000 + 1;
float value(std::size_t n) {
    return static_cast<float>(n % kPeriod + 1) / static_cast<float>(kPeriod);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "worker_child: %s\n", why.c_str());
    return 2;
}

struct Second {
    std::size_t lag = 0;
    std::size_t wrong = 0;
};

// The lag most samples of the second from `from` have (each read off its value), and the
// samples of that second that are not the microphone's at that lag.
Second second_at(const std::vector<float>& heard, std::size_t from) {
    std::map<std::size_t, std::size_t> lags;
    for (std::size_t i = from; i < from + 48000; ++i) {
        const long said = std::lround(heard[i] * kPeriod) - 1;
        if (heard[i] > 0.0f && said >= 0) {
            ++lags[(i + kPeriod - static_cast<std::size_t>(said) % kPeriod) % kPeriod];
        }
    }
    Second s;
    std::size_t most = 0;
    for (const auto& [lag, count] : lags) {
        if (count > most) {
            most = count;
            s.lag = lag;
        }
    }
    for (std::size_t i = from; i < from + 48000; ++i) {
        s.wrong += std::fabs(heard[i] - value(i + kPeriod - s.lag)) > 1e-6f ? 1 : 0;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return fail("usage: worker_child OUT_DIR SLOW_MS [RTTIME_US]");
    }
    const fs::path out = argv[1];
    const long slow_ms = std::atol(argv[2]);
    const long rttime_us = argc > 3 ? std::atol(argv[3]) : 0;

    std::string error;
    const fs::path library =
        sys::executable_path(error).parent_path() /
        "../share/quorvane/DPDFNet/runtime/libsherpa-onnx-c-api.so";
    // The engine loads the same file, so it runs this instance.
    void* stub = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (stub == nullptr) {
        return fail(dlerror());
    }
    auto configure = reinterpret_cast<void (*)(int, int32_t, int32_t)>(dlsym(stub, "stub_configure"));
    auto push_step =
        reinterpret_cast<void (*)(int32_t, int32_t, int32_t, int32_t)>(dlsym(stub, "stub_push_step"));
    auto set_cost = reinterpret_cast<void (*)(int64_t)>(dlsym(stub, "stub_set_run_cost"));
    if (configure == nullptr || push_step == nullptr || set_cost == nullptr) {
        return fail("the stand-in library lacks its controls");
    }
    configure(0, 48000, 480);
    push_step(2, 480, 48000, -1);  // every run gives its input back

    std::vector<float> said(kPeriod);
    for (std::size_t n = 0; n < said.size(); ++n) {
        said[n] = value(n);
    }
    const fs::path wav = out / "said.wav";
    if (auto written = offline::write_wav(wav, said); !written) {
        return fail(written.error());
    }

    if (rttime_us > 0) {
        const rlimit limit{static_cast<rlim_t>(rttime_us), static_cast<rlim_t>(rttime_us)};
        if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            return fail("RLIMIT_RTTIME cannot be set");
        }
    }
    if (rttime_us > 0) {
        set_cost(slow_ms * 1000);  // a slow machine from the start: loading and warming too
    }
    sim::SimHost::Options host_options;
    host_options.virtual_microphone = true;
    host_options.real_thread_classes = rttime_us > 0;
    sim::ScopedHost host(host_options);
    auto mic = sim_rig::device("mic", 1, 0);
    mic.buffer_frames = 256;
    mic.signal.kind = sim::SignalSpec::Kind::wav;
    mic.signal.amplitude = 1.0;
    mic.signal.path = wav.string();
    host->add_device(mic);
    host->add_process(sim_rig::call(4242, "org.example.call"));
    const auto vm = host->virtual_microphone();
    host->start_recording(vm, 48000 * 20);

    options::ProcessingOptions o;
    o.input_uid = "mic";
    o.echo_enabled = false;
    o.performance_mode = options::PerformanceMode::Quality;
    auto started = runtime::start(o);
    if (!started) {
        return fail(started.error());
    }
    runtime::Engine& engine = **started;
    const auto recorded = [&] { return host->recording(vm).size() / 2; };
    const auto wait_for_frames = [&](std::size_t frames) {
        while (recorded() < frames) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)runtime::stats(engine);  // the housekeeping, as the application's polls
        }
    };
    // Three seconds at pace, two too slow, three at pace again (of the call's time line).
    wait_for_frames(3 * 48000);
    const std::size_t slow_from = recorded();
    set_cost(slow_ms * 1000);
    wait_for_frames(slow_from + 2 * 48000);
    const std::size_t slow_until = recorded();
    set_cost(0);
    wait_for_frames(slow_until + 3 * 48000);
    const auto stats = runtime::stats(engine);
    started = Result<std::unique_ptr<runtime::Engine>>(err("stopped"));

    std::vector<float> heard;
    const auto both = host->recording(vm);
    for (std::size_t i = 0; i + 1 < both.size(); i += 2) {
        heard.push_back(both[i]);
    }
    nlohmann::json result;
    const Second before = second_at(heard, slow_from - 48000);
    const Second after = second_at(heard, heard.size() - 48000);
    std::size_t silent = 0;
    for (std::size_t i = slow_from; i < heard.size() - 48000; ++i) {
        silent += heard[i] == 0.0f ? 1 : 0;
    }
    result["lag_before"] = before.lag;
    result["wrong_before"] = before.wrong;
    result["lag_after"] = after.lag;
    result["wrong_after"] = after.wrong;
    result["silent"] = silent;
    result["stats"] = stats;
    std::printf("%s\n", json_text::compact_text(result).c_str());
    return 0;
}
