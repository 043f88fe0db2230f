// The command-line verification modes, run as the real executable in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// the stream then produces no characters.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the caller continues.
    std::ofstream(path, std::ios::binary) << bytes;
}

// status holds the child's exit code, or stays -1 when the child did not exit normally, for
// example when a signal killed it.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable with these arguments (after the program path); stdout and stderr go
// to files so that nothing can block on a full pipe.
Outcome run(const std::vector<std::string>& arguments) {
    // The directory for the two stream files lives until run returns, which is after both files
    // have been read back.
    TempDir streams;
    const std::string out_path = streams / "stdout";
    const std::string err_path = streams / "stderr";
    // fork duplicates the test process, and only the child, where fork returned 0, replaces itself
    // with the executable.
    const pid_t child = fork();
    if (child == 0) {
        // argv[0] is the executable path, then the given arguments, then the null terminator that
        // execv requires; the const_casts only satisfy execv's char* signature.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QUORVANE_EXECUTABLE));
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // The redirection comes before execv so the new program inherits the two files as its
        // stdout and stderr; _exit leaves without running the copied process's exit handlers or
        // flushing its duplicated stdio buffers.
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) {
            _exit(127);
        }
        execv(QUORVANE_EXECUTABLE, argv.data());
        // This line runs only when execv itself fails.
        _exit(127);
    }
    int wait_status = 0;
    // The parent reads the files only after the child has ended, so their contents are complete.
    waitpid(child, &wait_status, 0);
    Outcome outcome;
    // A normal exit(2) gives 2; a crash gives -1, which no case in this file expects.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

// A mono 48 kHz float WAV file in the plain 44-byte layout.
void write_wav(const std::string& path, const std::vector<float>& samples) {
    std::string bytes;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>(v >> (8 * i));
        }
    };
    const auto u16 = [&](std::uint16_t v) {
        bytes += static_cast<char>(v);
        bytes += static_cast<char>(v >> 8);
    };
    // Each float sample takes 4 bytes, so 4800 samples give 19200 data bytes.
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    bytes += "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", the 24-byte fmt chunk
    // and the 8-byte data header make 36, plus the data bytes.
    u32(36 + data);
    bytes += "WAVEfmt ";
    // fmt chunk of 16 bytes: format 3 (IEEE float), 1 channel, 48000 Hz, byte rate 48000 × 4 =
    // 192000, block align 4, and 32 bits per sample.
    u32(16);
    u16(3);
    u16(1);
    u32(48000);
    u32(192000);
    u16(4);
    u16(32);
    bytes += "data";
    u32(data);
    // Appends the samples' bytes exactly as they lie in memory.
    bytes.append(reinterpret_cast<const char*>(samples.data()), data);
    write_file(path, bytes);
}

// The exact line that file mode writes to stderr when it gets the wrong number of operands.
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

    // Distinguishes an empty stdout from a stdout that holds one JSON error report.
    enum Stdout { Nothing, ErrorReport };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        Stdout out;
        std::string err_prefix;  // stderr must start with this; "" means stderr stays empty
    };
    // File mode takes three operands and echo mode four. Per this table, a wrong count exits with
    // 2, options that cannot be read exit with 1 and a mode-specific stderr line, and readable
    // options with a missing input exit with 1 and an error report on stdout.
    const std::vector<Case> cases = {
        {"no flag", {"--help"}, 0, Nothing, ""},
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
    // Every case runs the executable afresh, and since none of them may create `out`, they can all
    // share that one path.
    for (const auto& c : cases) {
        // Puts the case's name into any failure message raised in this pass.
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        if (c.out == Nothing) {
            EXPECT_EQ(outcome.out, "");
        } else {
            // One compact JSON object whose only key is "error", and a newline.
            ASSERT_FALSE(outcome.out.empty());
            EXPECT_EQ(outcome.out.back(), '\n');
            // The first newline being the last character proves the report spans a single line.
            EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
            const auto report = nlohmann::json::parse(outcome.out);
            ASSERT_TRUE(report.is_object());
            EXPECT_EQ(report.size(), 1u);
            EXPECT_TRUE(report.contains("error"));
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(outcome.err, "");
        } else {
            // rfind starting at position 0 matches only at the very start, so this is a prefix
            // test; the prefix is not empty, so a match also guarantees that back() below has a
            // character to read.
            EXPECT_EQ(outcome.err.rfind(c.err_prefix, 0), 0u) << outcome.err;
            EXPECT_EQ(outcome.err.back(), '\n');
        }
        // Failing runs before the engine's job leave no output directory behind.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(VerificationModes, SuccessPrintsTheReportAndExitsZero) {
    TempDir dir;
    // 4800 samples are 0.1 s at 48 kHz.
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
    EXPECT_EQ(report["samples"], 4800);
    // The printed report must equal the report saved as test.json in the output directory.
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "out/test.json")), report);
    // The processed file holds the same 4800 float samples behind a 68-byte header, 19268 bytes in
    // all.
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
    EXPECT_EQ(report["algorithmic_delay_samples"], 2830);
    EXPECT_EQ(report["echo_delay_samples"], 430);
    // The printed report must equal the one saved as echo-test.json.
    EXPECT_EQ(nlohmann::json::parse(slurp(dir / "out/echo-test.json")), report);
    // Both written files hold 4800 float samples behind the same 68-byte header that the file-mode
    // test expects.
    for (const char* name : {"out/echo.wav", "out/processed.wav"}) {
        EXPECT_EQ(fs::file_size(dir / name), 68u + 4u * 4800u) << name;
    }
}
