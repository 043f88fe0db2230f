// The inference worker under conditions a desktop brings: Test Mode while nothing reads the
// virtual microphone, a worker too slow to keep up, and real-time scheduling with the kernel's
// limit on how long a real-time thread may run without blocking.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dpdfnet.h"
#include "json_text.h"
#include "options.h"
#include "runtime.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

nlohmann::json stats_of(runtime::Engine& engine) {
    return nlohmann::json::parse(json_text::compact_text(runtime::stats(engine)));
}

sim::SimHost::Options on_virtual_time() {
    sim::SimHost::Options o;
    o.virtual_time = true;
    o.virtual_microphone = true;
    return o;
}

// On PipeWire the virtual microphone's loopback runs only while something reads it: the engine's
// playback is then never driven (here: the device is stalled until a call opens it). Test Mode
// must work all the same, and neither the engine's counters nor its statistics may call the
// unread microphone a fault; when a call begins it hears the cleaned microphone at once.
TEST(InferenceWorker, TestModeWithNobodyReadingTheVirtualMicrophoneIsNoFault) {
    sim::ScopedHost host(on_virtual_time());
    auto mic = sim_rig::device("mic", 1, 0);
    mic.buffer_frames = 128;
    mic.signal = {sim::SignalSpec::Kind::speech, 160, 0.5, 3, {}};
    host->add_device(mic);
    const auto vm = host->virtual_microphone();
    host->set_stalled(vm, true);

    options::ProcessingOptions o;
    o.input_uid = "mic";
    o.echo_enabled = false;
    auto started = runtime::start(o);
    ASSERT_TRUE(started) << started.error();
    runtime::Engine& engine = **started;
    auto reader = runtime::monitor_enable(engine);
    ASSERT_TRUE(reader);

    std::vector<float> heard(4800);
    float loudest = 0.0f;
    for (int poll = 0; poll < 6; ++poll) {
        for (int slice = 0; slice < 10; ++slice) {
            host->advance(100ms);
            const auto n = reader->ring->read(reader->generation, heard);
            for (std::size_t i = 0; i < n; ++i) {
                loudest = std::max(loudest, std::abs(heard[i]));
            }
        }
        const auto stats = stats_of(engine);
        EXPECT_EQ(stats["state"], "processing") << poll;
        EXPECT_EQ(stats["consumers"], 0) << poll;
        EXPECT_EQ(stats["output_overruns"], 0) << poll;
        EXPECT_EQ(stats["output_underruns"], 0) << poll;
        EXPECT_EQ(stats["input_overruns"], 0) << poll;
    }
    EXPECT_GT(loudest, 0.05f);  // Test Mode hears the cleaned voice
    EXPECT_NEAR(stats_of(engine)["frames"].get<double>(), 600.0, 10.0);

    // A call opens the virtual microphone: its loopback runs while it reads. Then it ends (the
    // loopback stops with the playback's ring half full), Test Mode goes on alone, and a second
    // call begins: each call hears the cleaned microphone, and nothing counts as a fault.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const auto process = host->add_process(sim_rig::call(4242 + call, "org.example.call"));
        host->start_recording(vm, 48000 * 3);
        host->set_stalled(vm, false);
        for (int poll = 0; poll < 3; ++poll) {
            host->advance(1s);
            const auto stats = stats_of(engine);
            EXPECT_EQ(stats["consumers"], 1) << poll;
            EXPECT_EQ(stats["output_overruns"], 0) << poll;
            EXPECT_EQ(stats["output_underruns"], 0) << poll;
            EXPECT_EQ(stats["input_overruns"], 0) << poll;
        }
        const auto played = host->recording(vm);
        ASSERT_GE(played.size(), 2u * 48000 * 2);
        float call_loudest = 0.0f;
        for (std::size_t i = played.size() - 2 * 48000; i < played.size(); ++i) {
            call_loudest = std::max(call_loudest, std::abs(played[i]));
        }
        EXPECT_GT(call_loudest, 0.05f);

        host->set_stalled(vm, true);
        host->remove_process(process);
        for (int poll = 0; poll < 3; ++poll) {
            host->advance(1s);
            (void)reader->ring->read(reader->generation, heard);
            const auto stats = stats_of(engine);
            EXPECT_EQ(stats["state"], "processing") << poll;
            EXPECT_EQ(stats["output_overruns"], 0) << poll;
            EXPECT_EQ(stats["output_underruns"], 0) << poll;
        }
    }
    reader->ring->close(reader->generation);
}

// The engine run by tests/engine/worker_child in a folder laid out as an installed program, so
// that it loads the stand-in denoiser library (with the real models and ONNX Runtime beside it,
// which the loader checks the models with).
class WorkerChild {
  public:
    struct Outcome {
        int status = -1;  // the exit status, or -1 when a signal ended the process
        int signal = 0;
        nlohmann::json result;
        std::string output;
    };

    WorkerChild() {
        const fs::path base = dir_.path() / "share/quorvane/DPDFNet";
        const fs::path real = fs::path(QUORVANE_BUILD_SHARE_DIR) / "DPDFNet";
        fs::create_directories(base / "runtime");
        fs::create_directories(dir_.path() / "bin");
        fs::create_symlink(QUORVANE_DPDF_STUB, base / dpdfnet::kLibraryRelativePath);
        fs::create_symlink(real / dpdfnet::kRuntimeRelativePath,
                           base / dpdfnet::kRuntimeRelativePath);
        for (int v = 0; v < 2; ++v) {
            fs::create_symlink(real / dpdfnet::model_file_name(v),
                               base / dpdfnet::model_file_name(v));
        }
        // A hard link or a copy, not a symbolic link: the program finds its resources from its
        // own path, which a symbolic link would resolve to the build folder.
        std::error_code linked;
        fs::create_hard_link(QUORVANE_WORKER_CHILD, program(), linked);
        if (linked) {
            fs::copy_file(QUORVANE_WORKER_CHILD, program());
        }
    }

    fs::path program() const { return dir_.path() / "bin/worker_child"; }

    // Runs the child; `slow_ms` is what each denoiser run takes in its slow part, `rttime_us`
    // the RLIMIT_RTTIME under which it asks for real-time scheduling (0: it does not).
    Outcome run(long slow_ms, long rttime_us = 0) const {
        Outcome o;
        const std::string command = "exec '" + program().string() + "' '" + dir_.path().string() +
                                    "' " + std::to_string(slow_ms) + " " +
                                    std::to_string(rttime_us);
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return o;
        }
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            o.output.append(buffer, n);
        }
        const int status = pclose(pipe);
        if (WIFEXITED(status)) {
            o.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            o.signal = WTERMSIG(status);
        }
        if (o.status == 0) {
            o.result = nlohmann::json::parse(o.output, nullptr, false);
        }
        return o;
    }

  private:
    TempDir dir_;
};

// A worker slower than the audio (each hop takes twice its 10 ms) falls behind: it sheds the
// backlog by resynchronising (input_overruns, a new generation that the playback follows), and
// once it keeps up again the call hears the microphone at the lag it had before the slow part.
// What was lost is a gap, not a time line moved by the backlog. (A new generation primes the
// playback afresh and its drift correction settles on the level of the first second after it,
// which may lie some milliseconds from the first priming's, and reads between samples while it
// moves there; on a busy machine the simulated devices' threads are late now and then. So the
// lag is the one most samples of the second are heard at, and it is the first within 50 ms,
// where a time line moved by the backlog would be 100 ms or more away: the worker only sheds a
// backlog past 100 ms. Under a loaded machine the lag has been seen 22 ms from the first.)
TEST(InferenceWorker, FallingBehindLeavesAGapNotAMovedTimeLine) {
    WorkerChild child;
    const auto outcome = child.run(20);
    ASSERT_EQ(outcome.status, 0) << "signal " << outcome.signal << ": " << outcome.output;
    const auto& r = outcome.result;
    ASSERT_TRUE(r.is_object()) << outcome.output;
    const auto& stats = r["stats"];
    EXPECT_GE(stats["input_overruns"].get<std::uint64_t>(), 1u) << stats;
    EXPECT_GE(stats["deadline_misses"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(stats["failed"], false);
    const auto before = r["lag_before"].get<long>();
    const auto after = r["lag_after"].get<long>();
    EXPECT_LE(std::abs(after - before), 2400) << r;
    EXPECT_GT(r["silent"].get<std::uint64_t>(), 4800u) << r;
}

// At real-time priority a worker that cannot keep up must still block now and then: a
// real-time thread that runs RLIMIT_RTTIME without blocking gets the whole process ended by the
// kernel. Under a 100 ms limit, a machine where loading a model takes 20 ms and so does every
// hop: the start (two models, eight warm-up hops) runs before the worker asks for real-time
// scheduling, and then the worker naps now and then: the process lives, and the worker sheds
// what it cannot do.
TEST(InferenceWorker, AtRealTimePriorityASlowWorkerNeverRunsTheKernelLimitWithoutBlocking) {
    WorkerChild child;
    const auto outcome = child.run(20, 100'000);
    ASSERT_EQ(outcome.signal, 0) << "the kernel ended the process";
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    const auto& stats = outcome.result["stats"];
    const std::string priority = stats["worker_priority"].get<std::string>();
    if (priority.rfind("real-time", 0) != 0) {
        GTEST_SKIP() << "this process may not have real-time scheduling: " << priority;
    }
    EXPECT_GE(stats["input_overruns"].get<std::uint64_t>(), 1u) << stats;
    EXPECT_EQ(stats["failed"], false);
}

}  // namespace
