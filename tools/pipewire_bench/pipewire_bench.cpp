// The live engine on a PipeWire daemon with the virtual microphone loaded, at graph quanta
// forced through the daemon's "settings" metadata. Prints figures; asserts nothing.
//
// Live run (default): for each quantum and each priority setting, generated noisy speech goes
// through the engine for SECONDS: capture-to-virtual-microphone latency, per-hop worker time,
// deadline misses, the engine's input overruns (capture resynchronisations), output underruns
// and overruns (backlog trims), how much quieter the pauses became, the largest capture buffer
// (the quantum in effect), the daemon's own xruns over the run (from its profiler; "-" without
// one), the CPU time of the whole process per second of audio (from /proc/self/stat), the
// virtual CPUs' stalls and stolen seconds over the run (see StealWatch) and the scheduling the
// inference worker ran with.
//   --load [N]          N busy threads at normal priority in a child process for the run
//                       (without N: twice the cores)
//   --priority on|off|both
//                       off takes every raised thread of the process (the worker, PipeWire's
//                       data threads) back to normal time sharing while the engine runs, as
//                       it was before the engine asked for anything (default: on)
//   --echo on|off       echo cancellation (default off)
//   --no-xruns          leave out the daemon's profiler (its listener costs CPU in this
//                       process; use it when measuring CPU)
//
// End to end (--end-to-end CLEAN.wav NOISY.wav, 48 kHz mono, as tools/demo/demo.py makes):
// the talker plays NOISY.wav as the microphone, pw-record records "Quorvane Microphone", the
// recording is lined up with the offline job's output on the same file by one fixed lag (what a
// listener hears), and both are scored against CLEAN.wav: SI-SDR, the noise level in the
// speech pauses, and SI-SDR of the live recording against the offline output itself. moved_ms
// is how far the time line moved under that lag; vs_heard and own_moved compare the recording
// with the offline job on what the recorder heard from the talker instead, so that cycles the
// players or the recorder lost are not charged to the engine's path. lost and missed are the
// graph cycles our capture and playback streams went on without (each made up on the time line).
//
// Usage (on a private daemon): scripts/pipewire-private --virtual-microphone --
//     build/bin/quorvane-pipewire-bench [--seconds S] [--quanta 480,1024] [OPTIONS]
//     build/bin/quorvane-pipewire-bench --end-to-end CLEAN.wav NOISY.wav [--quanta 256,480,1024]
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hal/hal.h"
#include "offline.h"
#include "pipewire/pw_host.h"
#include "pipewire_rig.h"
#include "xrun_counter.h"

using namespace quorvane;

namespace {

struct Args {
    std::size_t seconds = 60;
    std::vector<int> quanta = {480, 1024};
    std::size_t load = 0;
    std::vector<bool> priority = {true};
    bool echo = false;
    bool xruns = true;
    std::string clean, noisy;  // end to end
};

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        out.push_back(std::atoi(item.c_str()));
    }
    return out;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
        if (arg == "--seconds" && has_value) {
            a.seconds = std::max(std::atoi(argv[++i]), 6);
        } else if (arg == "--quanta" && has_value) {
            a.quanta = parse_list(argv[++i]);
        } else if (arg == "--load") {
            a.load = has_value ? static_cast<std::size_t>(std::atoi(argv[++i])) : 2 * cores;
        } else if (arg == "--priority" && has_value) {
            const std::string v = argv[++i];
            a.priority = v == "off"    ? std::vector<bool>{false}
                         : v == "both" ? std::vector<bool>{true, false}
                                       : std::vector<bool>{true};
        } else if (arg == "--echo" && has_value) {
            a.echo = std::string(argv[++i]) == "on";
        } else if (arg == "--no-xruns") {
            a.xruns = false;
        } else if (arg == "--end-to-end" && i + 2 < argc) {
            a.clean = argv[++i];
            a.noisy = argv[++i];
        } else if (i == 1 && std::atoi(argv[i]) > 0) {
            a.seconds = std::max(std::atoi(argv[i]), 6);  // the older positional form
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// --- load and scheduling ---------------------------------------------------------------------

// N threads spinning at normal priority in a child process (so that this process's CPU figure
// stays its own); the child ends with this process.
class Load {
  public:
    explicit Load(std::size_t threads) {
        if (threads == 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // A fresh image: this process has threads whose locks a forked copy may not take.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string count = std::to_string(threads);
            execl("/proc/self/exe", "quorvane-pipewire-bench", "--spin", count.c_str(), nullptr);
            _exit(127);
        }
    }
    ~Load() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

struct ThreadState {
    int tid = 0;
    std::string name;
    int policy = 0;
    int rt_priority = 0;
    int nice = 0;
    double cpu_s = 0;
};

std::vector<ThreadState> threads_of_self() {
    std::vector<ThreadState> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        ThreadState t;
        t.tid = std::atoi(entry.path().filename().c_str());
        t.name = text.substr(open + 1, close - open - 1);
        std::stringstream fields(text.substr(close + 2));
        std::vector<std::string> f;  // f[0] is field 3 (state)
        for (std::string v; fields >> v;) {
            f.push_back(v);
        }
        if (f.size() < 39) {
            continue;
        }
        t.cpu_s = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;  // 14, 15
        t.nice = std::atoi(f[16].c_str());                                       // 19
        t.rt_priority = std::atoi(f[37].c_str());                                // 40
        t.policy = std::atoi(f[38].c_str());                                     // 41
        out.push_back(t);
    }
    return out;
}

std::string describe(const ThreadState& t) {
    if ((t.policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
        return "FIFO" + std::to_string(t.rt_priority);
    }
    if ((t.policy & ~SCHED_RESET_ON_FORK) == SCHED_RR) {
        return "RR" + std::to_string(t.rt_priority);
    }
    return t.nice == 0 ? std::string("TS") : "TS" + std::to_string(t.nice);
}

// While it lives, watches the process's threads: with `demote` it takes every raised one back to
// normal time sharing at nice 0 within 50 ms of its raise; it keeps the worker's and the other
// threads' scheduling as last seen.
class SchedulingWatch {
  public:
    explicit SchedulingWatch(bool demote) : demote_(demote) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                look();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~SchedulingWatch() {
        stop_ = true;
        thread_.join();
    }
    std::string worker() const {
        std::lock_guard lock(mutex_);
        return worker_;
    }
    std::string others() const {
        std::lock_guard lock(mutex_);
        return others_;
    }

  private:
    void look() {
        std::string worker;
        std::string others;
        for (auto& t : threads_of_self()) {
            const bool raised = t.policy != SCHED_OTHER || t.nice < 0;
            if (demote_ && raised) {
                sched_param param{};
                sched_setscheduler(t.tid, SCHED_OTHER, &param);
                setpriority(PRIO_PROCESS, static_cast<id_t>(t.tid), 0);
                t.policy = SCHED_OTHER;
                t.nice = 0;
                t.rt_priority = 0;
            }
            if (t.name.rfind("Open Tavik", 0) == 0) {
                worker = describe(t);
            } else if (t.policy != SCHED_OTHER || t.nice != 0) {
                others += (others.empty() ? "" : ",") + t.name + ":" + describe(t);
            }
        }
        if (!worker.empty()) {
            std::lock_guard lock(mutex_);
            worker_ = worker;
            others_ = others.empty() ? "all TS" : others;
        }
    }

    bool demote_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // the watch thread writes what the run's thread reads
    std::string worker_ = "?";
    std::string others_ = "?";
    std::thread thread_;
};

// While it lives, watches the time the hypervisor took from each virtual CPU (the steal column
// of /proc/stat). On a virtual machine whose host is busy, a virtual CPU stands still for tens
// of milliseconds at a time; whatever of ours is on it then, real-time or not, stands still with
// it (the guest kernel neither sees it nor moves the thread elsewhere), and the run's misses and
// underruns follow. `stalls` counts the times one CPU lost at least 50 ms between two looks
// 20 ms apart; `stolen_s` is the CPU time taken over all CPUs.
class StealWatch {
  public:
    StealWatch() {
        last_ = read();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                look();
            }
        });
    }
    ~StealWatch() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    // Read after stop().
    std::size_t stalls() const { return stalls_; }
    double stolen_s() const { return static_cast<double>(stolen_ticks_) / tick_; }

  private:
    static std::vector<long long> read() {
        std::vector<long long> steal;
        std::ifstream in("/proc/stat");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') {
                continue;
            }
            std::stringstream fields(line);
            std::string f;
            long long v = 0;
            fields >> f;
            for (int i = 0; i < 8 && fields >> v; ++i) {  // user ... steal (field 8)
            }
            steal.push_back(v);
        }
        return steal;
    }
    void look() {
        const auto now = read();
        for (std::size_t c = 0; c < now.size() && c < last_.size(); ++c) {
            const long long stolen = now[c] - last_[c];
            stolen_ticks_ += std::max(stolen, 0ll);
            if (static_cast<double>(stolen) >= 0.05 * tick_) {
                ++stalls_;
            }
        }
        last_ = now;
    }

    const double tick_ = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<long long> last_;
    std::size_t stalls_ = 0;
    long long stolen_ticks_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool force_quantum(int quantum) {
    const std::string force =
        "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum) + " >/dev/null";
    return pipewire_rig::shell(force) == 0;
}

// --- live runs -------------------------------------------------------------------------------

int live_runs(const Args& args) {
    std::optional<pipewire::XrunCounter> xruns;
    if (args.xruns) {
        xruns.emplace();
        pipewire_rig::eventually([&] { return xruns->reports() > 0; }, std::chrono::seconds(2));
    }
    std::printf("# %zu s per run, load %zu threads, echo %s\n", args.seconds, args.load,
                args.echo ? "on" : "off");
    std::printf("%-7s %-8s %8s %7s %7s %6s %6s %6s %6s %6s %5s %6s %6s %6s %7s %-7s %s\n",
                "quantum", "priority", "latency", "mean", "max", "misses", "in_ovr", "undr",
                "out_ovr", "pause", "cb", "xruns", "cpu/s", "stalls", "stolen", "worker",
                "other raised threads");
    int status = 0;
    for (int quantum : args.quanta) {
        if (!force_quantum(quantum)) {
            std::fprintf(stderr, "cannot force the quantum %d\n", quantum);
            return 1;
        }
        for (bool priority : args.priority) {
            const auto dir = std::filesystem::temp_directory_path() /
                             ("quorvane-pw-bench-" + std::to_string(getpid()) + "-" +
                              std::to_string(quantum));
            std::filesystem::create_directories(dir);
            options::ProcessingOptions o;
            o.echo_enabled = args.echo;
            const std::uint64_t xruns_before = xruns ? xruns->total() : 0;
            Load load(args.load);
            std::string worker, others;
            pipewire_rig::LiveCheck check;
            StealWatch steal;
            {
                SchedulingWatch watch(!priority);
                check = pipewire_rig::run_live_check(args.seconds, dir, o);
                worker = watch.worker();
                others = watch.others();
            }
            steal.stop();
            const double cpu = check.engine_cpu_s;
            const bool profiled = xruns && xruns->ok() && xruns->reports() > 0;
            const std::string daemon_xruns =
                profiled ? std::to_string(xruns->total() - xruns_before) : std::string("-");
            std::filesystem::remove_all(dir);
            if (!check.failure.empty()) {
                std::printf("%-7d %-8s failed: %s\n", quantum, priority ? "on" : "off",
                            check.failure.c_str());
                status = 1;
                continue;
            }
            const auto& s = check.stats;
            const auto count = [&](const char* key) {
                return static_cast<unsigned long long>(s.value(key, 0ull));
            };
            const double audio_s = static_cast<double>(s.value("frames", 0ull)) / 100.0;
            std::printf(
                "%-7d %-8s %8.1f %7.3f %7.2f %6llu %6llu %6llu %6llu %6.1f %5llu %6s %6.3f %6zu "
                "%7.1f %-7s %s\n",
                quantum, priority ? "on" : "off", check.latency_ms, s.value("mean_ms", 0.0),
                s.value("max_ms", 0.0), count("deadline_misses"), count("input_overruns"),
                count("output_underruns"), count("output_overruns"), check.pause_drop_db,
                count("max_input_callback"), daemon_xruns.c_str(),
                audio_s > 0 ? cpu / audio_s : 0.0, steal.stalls(), steal.stolen_s(), worker.c_str(),
                others.c_str());
            std::fflush(stdout);
        }
    }
    return status;
}

// --- end to end ------------------------------------------------------------------------------

double dot(const std::vector<float>& a, const std::vector<float>& b, std::ptrdiff_t lag,
           std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
        if (j >= 0 && static_cast<std::size_t>(j) < b.size() && i < a.size()) {
            sum += static_cast<double>(a[i]) * b[static_cast<std::size_t>(j)];
        }
    }
    return sum;
}

// Scale-invariant SDR of `estimate` against `reference` from sample `from` on.
double si_sdr(const std::vector<float>& reference, const std::vector<float>& estimate,
              std::size_t from) {
    const std::size_t n = std::min(reference.size(), estimate.size());
    const double rr = dot(reference, reference, 0, from, n);
    const double alpha = dot(estimate, reference, 0, from, n) / std::max(rr, 1e-20);
    double target = 0, error = 0;
    for (std::size_t i = from; i < n; ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        error += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / std::max(error, 1e-20));
}

// The noise left in the speech pauses (20 ms frames of the clean speech 50 dB below its loudest
// frame), in dBFS.
double pause_level_db(const std::vector<float>& clean, const std::vector<float>& x,
                      std::size_t from) {
    double loudest = 0;
    for (std::size_t at = from; at + 960 <= clean.size(); at += 960) {
        loudest = std::max(loudest, pipewire_rig::level_db(clean, at, 960));
    }
    double sum = 0;
    std::size_t frames = 0;
    for (std::size_t at = from; at + 960 <= clean.size() && at + 960 <= x.size(); at += 960) {
        if (pipewire_rig::level_db(clean, at, 960) < loudest - 50.0) {
            sum += std::pow(10.0, pipewire_rig::level_db(x, at, 960) / 10.0);
            ++frames;
        }
    }
    return frames ? 10.0 * std::log10(sum / static_cast<double>(frames)) : 0.0;
}

// The live recording lined up with `reference` by one lag for the whole recording (what a
// listener hears): the best match of the speech envelopes within 2 s (the onset the recording
// was cut at may be another word's), refined to the sample within 10 ms. `lowest`..`highest`
// is how far the time line moved under that lag: each second's own best lag (within 10 ms of
// it); a spread means cycles were lost or repeated on the way. A second's own lag counts only
// where it matches clearly better than the overall one (a quarter more): voiced speech looks
// much like itself a pitch period later (about a 256-frame cycle), so a near tie is no move.
struct LinedUp {
    std::vector<float> shifted;
    std::ptrdiff_t lag = 0, lowest = 0, highest = 0;
};

LinedUp line_up(const std::vector<float>& reference, const std::vector<float>& live,
                std::size_t from) {
    const auto coarse = [](const std::vector<float>& x) {
        std::vector<double> e;
        for (std::size_t at = 0; at + 480 <= x.size(); at += 48) {
            e.push_back(std::pow(10.0, pipewire_rig::level_db(x, at, 480) / 10.0));
        }
        return e;
    };
    const auto env_reference = coarse(reference);
    const auto env_live = coarse(live);
    std::ptrdiff_t coarse_lag = 0;
    double coarse_best = -1e300;
    for (std::ptrdiff_t lag = -2000; lag <= 2000; ++lag) {
        double c = 0;
        for (std::size_t k = from / 48; k < env_reference.size(); ++k) {
            const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(k) + lag;
            if (j >= 0 && static_cast<std::size_t>(j) < env_live.size()) {
                c += env_reference[k] * env_live[static_cast<std::size_t>(j)];
            }
        }
        if (c > coarse_best) {
            coarse_best = c;
            coarse_lag = lag * 48;
        }
    }
    LinedUp out;
    out.lag = coarse_lag;
    double best = -1e300;
    for (std::ptrdiff_t lag = coarse_lag - 480; lag <= coarse_lag + 480; ++lag) {
        const double c = dot(reference, live, lag, from, reference.size());
        if (c > best) {
            best = c;
            out.lag = lag;
        }
    }
    out.shifted.assign(reference.size(), 0.0f);
    for (std::size_t i = 0; i < out.shifted.size(); ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + out.lag;
        if (j >= 0 && static_cast<std::size_t>(j) < live.size()) {
            out.shifted[i] = live[static_cast<std::size_t>(j)];
        }
    }
    for (std::size_t at = from; at + 48000 <= out.shifted.size(); at += 48000) {
        std::ptrdiff_t local = 0;
        double local_best = -1e300;
        for (std::ptrdiff_t lag = -480; lag <= 480; ++lag) {
            const double c = dot(reference, out.shifted, lag, at, at + 48000);
            if (c > local_best) {
                local_best = c;
                local = lag;
            }
        }
        if (local_best < 1.25 * dot(reference, out.shifted, 0, at, at + 48000)) {
            local = 0;
        }
        out.lowest = std::min(out.lowest, local);
        out.highest = std::max(out.highest, local);
    }
    return out;
}

// How far the time line moved under one lag, in milliseconds ("lowest..highest").
std::string moved_ms(const LinedUp& lined_up) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f..%.2f", static_cast<double>(lined_up.lowest) / 48.0,
                  static_cast<double>(lined_up.highest) / 48.0);
    return text;
}

int end_to_end(const Args& args) {
    int rate = 0;
    const auto clean = pipewire_rig::read_channels(args.clean, &rate);
    const auto noisy = pipewire_rig::read_channels(args.noisy, &rate);
    if (rate != 48000 || clean.empty() || noisy.empty()) {
        std::fprintf(stderr, "CLEAN and NOISY must be 48 kHz recordings\n");
        return 2;
    }
    // A folder of this run's own: benches side by side (on other daemons) never share files.
    const auto work = std::filesystem::temp_directory_path() /
                      ("quorvane-pw-end-to-end-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    options::ProcessingOptions o;
    o.echo_enabled = args.echo;
    auto offline_report = offline::file_test(args.noisy, work / "offline", o);
    if (!offline_report) {
        std::fprintf(stderr, "offline job: %s\n", offline_report.error().c_str());
        return 1;
    }
    const auto offline =
        pipewire_rig::read_channels((work / "offline" / "processed.wav").string(), &rate);
    const std::size_t from = 48000;  // the first second: the noise tracker settles
    std::printf("# %s: offline SI-SDR %.2f dB, pause noise %.1f dBFS (noisy %.1f dBFS)\n",
                args.noisy.c_str(), si_sdr(clean[0], offline[0], from),
                pause_level_db(clean[0], offline[0], from),
                pause_level_db(clean[0], noisy[0], from));
    std::printf("%-7s %8s %6s %12s %8s %8s %8s %12s %8s %6s %6s %6s %6s %5s %6s %5s %6s %6s\n",
                "quantum", "latency", "lag", "moved_ms", "si_sdr", "vs_off", "vs_heard", "own_moved",
                "pause", "undr", "out_ovr", "in_ovr", "misses", "lost", "missed", "cb", "mean",
                "cpu/s");
    int status = 0;
    for (int quantum : args.quanta) {
        if (!force_quantum(quantum)) {
            std::fprintf(stderr, "cannot force the quantum %d\n", quantum);
            return 1;
        }
        Load load(args.load);
        const std::uint64_t lost_before = pipewire::lost_capture_cycles(hal::host().get());
        const std::uint64_t missed_before = pipewire::missed_playback_cycles(hal::host().get());
        const auto dir = work / std::to_string(quantum);
        std::filesystem::create_directories(dir);
        const auto aligned = dir / "live.wav";
        const auto check = pipewire_rig::run_live_check(noisy[0], dir, o, aligned);
        if (!check.failure.empty()) {
            std::printf("%-7d failed: %s\n", quantum, check.failure.c_str());
            status = 1;
            continue;
        }
        auto live = pipewire_rig::read_channels(aligned.string(), &rate)[0];
        const auto lined_up = line_up(offline[0], live, from);
        // The engine's own path: the offline job on what the engine was given, as the call's
        // recorder heard it, against the live recording. Cycles that the players or the
        // recorder lost on a busy machine are in both, so only the engine's path differs.
        double vs_heard = 0.0;
        std::string own_moved = "-";
        const auto heard_path = dir / "heard.wav";
        if (pipewire_rig::write_wav(heard_path.string(), check.heard, 48000, 1) &&
            offline::file_test(heard_path.string(), dir / "heard-offline", o)) {
            const auto heard_offline = pipewire_rig::read_channels(
                (dir / "heard-offline" / "processed.wav").string(), &rate);
            if (!heard_offline.empty()) {
                const auto own = line_up(heard_offline[0], live, from);
                vs_heard = si_sdr(heard_offline[0], own.shifted, from);
                own_moved = moved_ms(own);
            }
        }
        const auto& shifted = lined_up.shifted;
        const std::ptrdiff_t best_lag = lined_up.lag;
        const auto& s = check.stats;
        const auto count = [&](const char* key) {
            return static_cast<unsigned long long>(s.value(key, 0ull));
        };
        const std::string moved = moved_ms(lined_up);
        // Capture cycles the graph went on without (on a busy machine, usually the whole
        // graph's: the players and the recorder lose them too).
        const auto lost = static_cast<unsigned long long>(
            pipewire::lost_capture_cycles(hal::host().get()) - lost_before);
        // Playback cycles the graph went on without (the virtual microphone played silence).
        const auto missed = static_cast<unsigned long long>(
            pipewire::missed_playback_cycles(hal::host().get()) - missed_before);
        std::printf(
            "%-7d %8.1f %6td %12s %8.2f %8.2f %8.2f %12s %8.1f %6llu %6llu %6llu %6llu %5llu %6llu "
            "%5llu %6.3f %6.3f\n",
            quantum, check.latency_ms, best_lag, moved.c_str(), si_sdr(clean[0], shifted, from),
            si_sdr(offline[0], shifted, from), vs_heard, own_moved.c_str(),
            pause_level_db(clean[0], shifted, from),
            count("output_underruns"), count("output_overruns"), count("input_overruns"),
            count("deadline_misses"), lost, missed, count("max_input_callback"), s.value("mean_ms", 0.0),
            check.engine_cpu_s / std::max(static_cast<double>(s.value("frames", 0ull)) / 100.0, 1.0));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(work);
    return status;
}

// The load's child: `threads` spinning threads at normal priority until it is killed.
[[noreturn]] void spin(std::size_t threads) {
    std::vector<std::thread> spinners;
    for (std::size_t i = 0; i < threads; ++i) {
        spinners.emplace_back([] {
            volatile std::uint64_t x = 0;
            for (;;) {
                x = x + 1;
            }
        });
    }
    for (auto& t : spinners) {
        t.join();
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--spin") {
        spin(static_cast<std::size_t>(std::atoi(argv[2])));
    }
    const auto args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: quorvane-pipewire-bench [--seconds S] [--quanta 480,1024] "
                     "[--load [N]] [--priority on|off|both] [--echo on|off] [--no-xruns]\n"
                     "       quorvane-pipewire-bench --end-to-end CLEAN.wav NOISY.wav "
                     "[--quanta 256,480,1024] [--load [N]]\n");
        return 2;
    }
    std::string error;
    auto host = pipewire::connect_host(&error);
    if (!host) {
        std::fprintf(stderr, "PipeWire: %s\n", error.c_str());
        return 1;
    }
    hal::install_host(host);
    const int status = args->clean.empty() ? live_runs(*args) : end_to_end(*args);
    (void)force_quantum(0);
    hal::install_host(nullptr);
    return status;
}
