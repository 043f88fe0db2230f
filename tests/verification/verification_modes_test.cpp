// The command-line verification modes, run as the real executable in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "synthetic_voice.h"
#include "temp_dir.h"
#include "wav_bytes.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable with these arguments (after the program path) and these variables added
// to the environment; stdout and stderr go to files so that nothing can block on a full pipe.
Outcome run(const std::vector<std::string>& arguments,
            const std::vector<std::string>& variables = {}) {
    TempDir streams;
    const std::string out_path = streams / "stdout";
    const std::string err_path = streams / "stderr";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUORVANE_EXECUTABLE));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The added variables replace any of the same name.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(variables.begin(), variables.end(), [&](const auto& v) {
            const std::string_view name(v.data(), v.find('=') + 1);
            return entry.substr(0, name.size()) == name;
        });
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (const auto& v : variables) {
        envp.push_back(const_cast<char*>(v.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) {
            _exit(127);
        }
        execve(QUORVANE_EXECUTABLE, argv.data(), envp.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

// A mono 48 kHz float WAV file in the plain 44-byte layout.
void write_wav(const std::string& path, const std::vector<float>& samples) {
    WavBytes{.samples = samples}.write(path);
}

const std::string kUsage = "Usage: --verify-file INPUT.wav OUTPUT_DIRECTORY OPTIONS.json\n";

}  // namespace

TEST(VerificationModes, CommandLineOutcomes) {
    TempDir dir;
    const std::string options = dir / "options.json";
    write_file(options, "{}");
    const std::string not_utf8 = dir / "latin1.json";
    write_file(not_utf8, "{\"input_name\": \"Mikrofon \xe9\"}");
    const std::string missing_input = dir / "missing.wav";
    const std::string out = dir / "out";

    enum Stdout { Nothing, ErrorReport };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        Stdout out;
        std::string err_prefix;  // stderr must start with this; "" means stderr stays empty
    };
    const std::vector<Case> cases = {
        // Without a verification flag the executable is the desktop application, which says
        // that it has no display to show on.
        {"no flag", {"--background"}, 1, Nothing, "quorvane: no display"},
        {"file mode, too few", {"--verify-file", missing_input, out}, 2, Nothing, kUsage},
        {"file mode, extra",
         {"--verify-file", missing_input, out, options, "x"},
         2,
         Nothing,
         kUsage},
        {"echo mode, too few",
         {"--verify-echo", missing_input, missing_input, out},
         2,
         Nothing,
         ""},
        {"echo mode, extra",
         {"--verify-echo", missing_input, missing_input, out, options, "x"},
         2,
         Nothing,
         ""},
        // The echo flag wins even when the file flag comes first: the echo mode's count is
        // wrong here, and it fails silently, without the file mode's usage line.
        {"both flags",
         {"--verify-file", missing_input, out, options, "--verify-echo"},
         2,
         Nothing,
         ""},
        // The first occurrence counts: its operands are "--verify-file", out and options.
        {"repeated flag", {"--verify-file", "--verify-file", out, options}, 1, ErrorReport, ""},
        {"arguments before the flag",
         {"-platform", "offscreen", "--verify-file", missing_input, out, options},
         1,
         ErrorReport,
         ""},
        {"file mode, options not UTF-8",
         {"--verify-file", missing_input, out, not_utf8},
         1,
         Nothing,
         "Offline verification failed: "},
        {"echo mode, options not UTF-8",
         {"--verify-echo", missing_input, missing_input, out, not_utf8},
         1,
         Nothing,
         "Echo verification failed: "},
        {"file mode, options missing",
         {"--verify-file", missing_input, out, dir / "absent.json"},
         1,
         Nothing,
         "Offline verification failed: "},
        // A folder opens but cannot be read: still the mode's failure line, not a crash.
        {"file mode, options a folder",
         {"--verify-file", missing_input, out, dir.path()},
         1,
         Nothing,
         "Offline verification failed: "},
        {"echo mode, options a folder",
         {"--verify-echo", missing_input, missing_input, out, dir.path()},
         1,
         Nothing,
         "Echo verification failed: "},
        {"file mode, report with error",
         {"--verify-file", missing_input, out, options},
         1,
         ErrorReport,
         ""},
        {"echo mode, report with error",
         {"--verify-echo", missing_input, missing_input, out, options},
         1,
         ErrorReport,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No display at all: the verification modes never need one.
        const Outcome outcome = run(c.args, {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(outcome.status, c.status);
        if (c.out == Nothing) {
            EXPECT_EQ(outcome.out, "");
        } else {
            // One compact JSON object whose only key is "error", and a newline.
            ASSERT_FALSE(outcome.out.empty());
            EXPECT_EQ(outcome.out.back(), '\n');
            EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
            const auto report = nlohmann::json::parse(outcome.out);
            ASSERT_TRUE(report.is_object());
            EXPECT_EQ(report.size(), 1u);
            EXPECT_TRUE(report.contains("error"));
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(outcome.err.rfind(c.err_prefix, 0), 0u) << outcome.err;
            EXPECT_EQ(outcome.err.back(), '\n');
        }
        // Failing runs before the engine's job leave no output directory behind.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(VerificationModes, SuccessPrintsTheReportAndExitsZero) {
    TempDir dir;
    write_wav(dir / "in.wav", std::vector<float>(4800, 0.01f));
    write_file(dir / "options.json", R"({"enabled": false})");
    const Outcome outcome =
        run({"--verify-file", dir / "in.wav", dir / "out", dir / "options.json"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);  // compact, one line
    const auto report = nlohmann::json::parse(outcome.out);
    EXPECT_FALSE(report.contains("error"));
    EXPECT_EQ(report.value("samples", -1), 4800);
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "out/test.json")), report);
    EXPECT_EQ(fs::file_size(dir / "out/processed.wav"), 68u + 4u * 4800u);
}

TEST(VerificationModes, EchoSuccessPrintsTheReportAndExitsZero) {
    TempDir dir;
    write_wav(dir / "render.wav", std::vector<float>(4800, 0.02f));
    write_wav(dir / "capture.wav", std::vector<float>(4800, 0.01f));
    write_file(dir / "options.json", "{}");
    const Outcome outcome = run({"--verify-echo", dir / "render.wav", dir / "capture.wav",
                                 dir / "out", dir / "options.json"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const auto report = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(report.value("algorithmic_delay_samples", -1), 2830);
    EXPECT_EQ(report.value("echo_delay_samples", -1), 430);
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "out/echo-test.json")), report);
    for (const char* name : {"out/echo.wav", "out/processed.wav"}) {
        EXPECT_EQ(fs::file_size(dir / name), 68u + 4u * 4800u) << name;
    }
}

// Reports the real engine never writes, handed over by a stand-in preloaded for the engine's
// offline functions: whatever is not a JSON object or array takes the mode's failure line with
// status 1, and no report ends the process any other way.
TEST(VerificationModes, ReportsThatAreNoReportObjects) {
    TempDir dir;
    write_file(dir / "options.json", "{}");
    const std::string nested(50000, '[');
    struct Case {
        const char* name;
        std::optional<std::string> report;  // nothing: the job returns null
        int status;
        bool failure_line;
    };
    const Case cases[] = {
        {"null result", std::nullopt, 1, true},
        {"empty object", "{}", 0, false},
        {"error key with null", R"({"error":null})", 1, false},
        {"array", "[1,2]", 1, false},
        {"bare number", "5", 1, true},
        {"number out of range in an object", R"({"samples":1e400})", 1, true},
        {"number out of range alone", "-1e400", 1, true},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", 1, true},
        {"cut short", R"({"samples":)", 1, true},
        {"deeply nested array", nested + std::string(nested.size(), ']'), 1, false},
    };
    const std::string in = dir / "in.wav";
    const std::string out = dir / "out";
    const std::string options = dir / "options.json";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string failure_prefix;
    } modes[] = {
        {"file", {"--verify-file", in, out, options}, "Offline verification failed: "},
        {"echo",
         {"--verify-echo", in, in, out, options},
         "Echo verification failed: Error Domain="},
    };
    for (const auto& mode : modes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
            std::vector<std::string> variables = {"LD_PRELOAD=" QUORVANE_ENGINE_STUB,
                                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
            if (c.report) {
                variables.push_back("QUORVANE_STUB_REPORT=" + *c.report);
            }
            const Outcome outcome = run(mode.args, variables);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.out, c.report.value_or("") + "\n");
            if (c.failure_line) {
                EXPECT_EQ(outcome.err.rfind(mode.failure_prefix, 0), 0u) << outcome.err;
                EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
            } else {
                EXPECT_EQ(outcome.err, "");
            }
        }
    }
}

namespace {

// The last n samples of a float WAV file the engine wrote (its samples end the file).
std::vector<float> wav_tail(const std::string& path, std::size_t n) {
    const std::string bytes = slurp(path);
    std::vector<float> samples(n);
    if (bytes.size() >= 4 * n) {
        std::copy_n(bytes.data() + bytes.size() - 4 * n, 4 * n,
                    reinterpret_cast<char*>(samples.data()));
    }
    return samples;
}

double dot(const std::vector<float>& a, const std::vector<float>& b, std::ptrdiff_t lag,
           std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < a.size(); ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
        if (j >= 0 && static_cast<std::size_t>(j) < b.size()) {
            sum += static_cast<double>(a[i]) * b[static_cast<std::size_t>(j)];
        }
    }
    return sum;
}

// Scale-invariant SDR of `estimate` against `reference`, from sample `from` on.
double si_sdr(const std::vector<float>& reference, const std::vector<float>& estimate,
              std::size_t from) {
    const double alpha = dot(estimate, reference, 0, from) / dot(reference, reference, 0, from);
    double target = 0.0;
    double error = 0.0;
    for (std::size_t i = from; i < reference.size(); ++i) {
        const double t = alpha * reference[i];
        target += t * t;
        error += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / error);
}

// Pink noise (Paul Kellet's filter over white noise) of the given mean square.
std::vector<float> pink_noise(std::size_t n, double power, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> x(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double sum = 0.0;
    for (auto& v : x) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        sum += v * v;
    }
    const double scale = std::sqrt(power * static_cast<double>(n) / sum);
    std::vector<float> out(n);
    std::transform(x.begin(), x.end(), out.begin(),
                   [&](double v) { return static_cast<float>(v * scale); });
    return out;
}

}  // namespace

// With nothing playing on the speakers, echo cancellation must leave the near end's voice as it
// is: the echo job over a silent (or barely audible) render gives what it gives with echo
// cancellation off, sample for sample, and what the single-file job gives on the same recording,
// with the same quality, level and time line. (The echo job's chain sees the recording later by
// the echo stage's delay, so the denoiser's frames fall elsewhere in it: the two jobs' scores
// differ by a few hundredths of a dB on recorded voices, a few tenths on this synthetic one, and
// their levels by 0.13 dB. An echo stage that is not transparent moved the level by 0.17-0.48 dB,
// the time line by 1-3 samples and the score by 3 dB: the time line and the score are the sharper
// checks.)
TEST(VerificationModes, EchoJobOverQuietSpeakersMatchesEchoOff) {
    TempDir dir;
    constexpr std::size_t kRate = 48000;
    const auto clean = synthetic_voice(140.0, 8.0, kRate);
    const std::size_t n = clean.size();
    double speech_power = 0.0;
    for (float v : clean) {
        speech_power += static_cast<double>(v) * v;
    }
    speech_power /= static_cast<double>(n);
    const auto noise = pink_noise(n, speech_power / std::pow(10.0, 0.5), 11);  // 5 dB SNR
    std::vector<float> noisy(n);
    for (std::size_t i = 0; i < n; ++i) {
        noisy[i] = clean[i] + noise[i];
    }
    write_wav(dir / "noisy.wav", noisy);
    write_file(dir / "on.json", "{}");
    write_file(dir / "off.json", R"({"echo_enabled": false})");
    write_wav(dir / "silent.wav", std::vector<float>(n, 0.0f));
    const Outcome file_job =
        run({"--verify-file", dir / "noisy.wav", dir / "file", dir / "on.json"});
    ASSERT_EQ(file_job.status, 0) << file_job.out << file_job.err;
    const auto file_out = wav_tail(dir / "file/processed.wav", n);
    const Outcome echo_off = run({"--verify-echo", dir / "silent.wav", dir / "noisy.wav",
                                  dir / "echo-off", dir / "off.json"});
    ASSERT_EQ(echo_off.status, 0) << echo_off.out << echo_off.err;
    const auto off = wav_tail(dir / "echo-off/processed.wav", n);

    const struct {
        const char* name;
        double power;  // of the render; 0 is digital silence
    } renders[] = {{"digital silence", 0.0}, {"hiss at -80 dBFS", 1e-8}};
    const std::size_t from = kRate;  // the denoiser's noise estimate settles in the first second
    for (const auto& r : renders) {
        SCOPED_TRACE(r.name);
        write_wav(dir / "render.wav",
                  r.power > 0.0 ? pink_noise(n, r.power, 12) : std::vector<float>(n, 0.0f));
        const Outcome echo_job = run({"--verify-echo", dir / "render.wav", dir / "noisy.wav",
                                      dir / "echo", dir / "on.json"});
        ASSERT_EQ(echo_job.status, 0) << echo_job.out << echo_job.err;
        // The echo stage's own output is the recording itself, and the chain's what echo
        // cancellation switched off gives.
        EXPECT_GT(si_sdr(noisy, wav_tail(dir / "echo/echo.wav", n), 0), 60.0);
        const auto on = wav_tail(dir / "echo/processed.wav", n);
        EXPECT_GT(si_sdr(off, on, 0), 60.0);

        EXPECT_NEAR(si_sdr(clean, on, from), si_sdr(clean, file_out, from), 0.5);
        EXPECT_NEAR(10.0 * std::log10(dot(on, on, 0, from) / dot(file_out, file_out, 0, from)), 0.0,
                    0.16);
        std::ptrdiff_t lag = 0;
        double best = dot(file_out, on, 0, from);
        for (std::ptrdiff_t l = -480; l <= 480; ++l) {
            if (const double c = dot(file_out, on, l, from); c > best) {
                best = c;
                lag = l;
            }
        }
        EXPECT_EQ(lag, 0);
    }
}
