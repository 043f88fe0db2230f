/*
 * Runs the engine's offline verification jobs from the command line and turns their report into an
 * exit status. run_verification_mode finds a flag, checks the argument count against the flag's
 * position, and reads the options file as UTF-8 text. It then calls the engine with the paths and
 * that text, and finish echoes the report to standard output before judge_report picks the status.
 * Runner failures go to standard error through fail, worded by mode.
 */
#include "VerificationModes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "quorvane_engine.h"

namespace quorvane::shell {

namespace {

// A flag may stand anywhere in the arguments; when both are present the echo flag wins, because it
// is searched first.
constexpr std::string_view kEchoFlag = "--verify-echo";
constexpr std::string_view kFileFlag = "--verify-file";
constexpr std::string_view kFileUsage =
    "Usage: --verify-file INPUT.wav OUTPUT_DIRECTORY OPTIONS.json\n";

// A failure of the runner itself: reading the options file or parsing the report.
struct Failure {
    // Domain and code pairs used: "posix" with errno, "text" with 1, and "json" with the parser's
    // exception id or 2.
    std::string domain;
    long code = 0;
    std::string message;

    // What the file mode shows: the message alone.
    const std::string& localized() const { return message; }
    // What the echo mode shows: domain, code and message.
    std::string description() const {
        return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
    }
};

enum class Mode { File, Echo };

// Checks well-formed UTF-8 by the standard table. Lead bytes C0, C1 and F5 to FF are refused.
// After E0, ED, F0 and F4 the second byte's range is narrowed, which refuses overlong forms,
// surrogates and code points above U+10FFFF. For example, E0 80 80 fails because after E0 the
// second byte must be at least A0. An empty input is valid.
bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    while (i < bytes.size()) {
        const std::uint8_t first = at(i);
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (first < 0x80) {
            ++i;
            continue;
        } else if (first >= 0xC2 && first <= 0xDF) {
            length = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            length = 3;
            low = first == 0xE0 ? 0xA0 : 0x80;
            high = first == 0xED ? 0x9F : 0xBF;
        } else if (first >= 0xF0 && first <= 0xF4) {
            length = 4;
            low = first == 0xF0 ? 0x90 : 0x80;
            high = first == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid; this test also keeps the reads
        // below inside the buffer.
        if (i + length > bytes.size()) {
            return false;
        }
        if (at(i + 1) < low || at(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Reads with plain system calls: a file that opens but cannot be read (a folder, for one) is
// a failure like any other, never an exception.
std::variant<std::string, Failure> read_utf8_file(const std::string& path) {
    const auto system_failure = [&](int code, const char* what) {
        return Failure{"posix", code,
                       "The file \u201c" + path + "\u201d couldn\u2019t be " + what + ": " +
                           std::generic_category().message(code) + "."};
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return system_failure(errno, "opened");
    }
    std::string text;
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            return system_failure(code, "read");
        }
        if (n == 0) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Options that are not UTF-8 are refused before the engine sees them; an empty file passes.
    if (!valid_utf8(text)) {
        return Failure{"text", 1,
                       "The file \u201c" + path +
                           "\u201d couldn\u2019t be read because it isn\u2019t UTF-8 text."};
    }
    return text;
}

// Status of a report: 0 for an object without "error", 1 for an array or an object with
// "error"; a text that is not a JSON object or array is a failure.
std::variant<int, Failure> judge_report(const std::string& report) {
    // The parser checks the UTF-8 itself: a malformed sequence is a parse error. Whatever else
    // it refuses (a number beyond the 64-bit float range, say) is a failure too, never an
    // exception that ends the process.
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(report);
    } catch (const nlohmann::json::exception& e) {
        return Failure{
            "json", e.id,
            "The engine\u2019s report couldn\u2019t be read as JSON: " + std::string(e.what())};
    }
    // Any array, even an empty one, counts as a failed run.
    if (value.is_array()) {
        return 1;
    }
    if (!value.is_object()) {
        return Failure{"json", 2,
                       "The engine\u2019s report couldn\u2019t be read as JSON: the top level "
                       "is neither an object nor an array."};
    }
    // Only the key's presence matters: {"error": null} still yields 1.
    return value.contains("error") ? 1 : 0;
}

int fail(Mode mode, const Failure& failure) {
    const std::string line = mode == Mode::File
                                 ? "Offline verification failed: " + failure.localized() + "\n"
                                 : "Echo verification failed: " + failure.description() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

// Copies the engine's string and frees it with the engine's own function. A null result becomes an
// empty report, which the parser refuses, so the run ends with status 1 after an empty line.
int finish(Mode mode, char* result) {
    std::string report;
    if (result != nullptr) {
        report = result;
        tv_string_free(result);
    }
    // The report is written and flushed before it is judged, so it reaches standard output even
    // when judging fails. The newline is then removed so that only the engine's text is parsed.
    report += '\n';
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    report.pop_back();
    const auto judged = judge_report(report);
    if (const auto* failure = std::get_if<Failure>(&judged)) {
        return fail(mode, *failure);
    }
    return std::get<int>(judged);
}

// k is the flag's index, and exactly four values must follow it. With "prog --verify-echo a b c
// opts", k is 1 and the size is 6, so args[2..4] go to the engine and args[5] names the options
// file. A wrong count returns 2 silently.
int run_echo(const std::vector<std::string>& args, std::size_t k) {
    if (args.size() != k + 5) {
        return 2;
    }
    const auto options = read_utf8_file(args[k + 4]);
    if (const auto* failure = std::get_if<Failure>(&options)) {
        return fail(Mode::Echo, *failure);
    }
    char* result = tv_echo_file_test(args[k + 1].c_str(), args[k + 2].c_str(), args[k + 3].c_str(),
                                     std::get<std::string>(options).c_str());
    return finish(Mode::Echo, result);
}

// Exactly three values follow the flag: input, output directory and options file, the last read as
// text before the engine runs.
int run_file(const std::vector<std::string>& args, std::size_t k) {
    if (args.size() != k + 4) {
        std::fwrite(kFileUsage.data(), 1, kFileUsage.size(), stderr);
        return 2;
    }
    const auto options = read_utf8_file(args[k + 3]);
    if (const auto* failure = std::get_if<Failure>(&options)) {
        return fail(Mode::File, *failure);
    }
    char* result = tv_file_test(args[k + 1].c_str(), args[k + 2].c_str(),
                                std::get<std::string>(options).c_str());
    return finish(Mode::File, result);
}

}  // namespace

// Returns nothing when neither flag appears, so the caller goes on to its other options.
std::optional<int> run_verification_mode(const std::vector<std::string>& arguments) {
    const auto find = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag);
    };
    if (const auto echo = find(kEchoFlag); echo != arguments.end()) {
        return run_echo(arguments, static_cast<std::size_t>(echo - arguments.begin()));
    }
    if (const auto file = find(kFileFlag); file != arguments.end()) {
        return run_file(arguments, static_cast<std::size_t>(file - arguments.begin()));
    }
    return std::nullopt;
}

}  // namespace quorvane::shell
