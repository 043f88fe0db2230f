// The command-line verification modes, run as the real executable in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
