// The engine's function interface: the 14 exported tv_ functions. This layer reads and checks
// the input texts, owns the string protocol and maps each call onto its module.
#include "quorvane_engine.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "hal/hal.h"
#include "json_text.h"
#include "monitor.h"
#include "offline.h"
#include "options.h"
#include "result.h"
#include "runtime.h"
#include "text.h"

namespace {

using quorvane::Result;
using quorvane::options::ProcessingOptions;

constexpr const char* kMicrophoneStopped = "Microphone is stopped";
// Largest float count per monitor read; a larger count returns 0 without touching destination.
constexpr uint32_t kMaxMonitorRead = 65536;

// The opaque C Engine pointer is the runtime::Engine that tv_start_ex released to the caller.
quorvane::runtime::Engine* unwrap(Engine* engine) {
    return reinterpret_cast<quorvane::runtime::Engine*>(engine);
}

// Copies a text into a new NUL-terminated allocation released by tv_string_free. A text that
// contains a NUL byte cannot be represented and becomes the empty string.
char* hand_out(std::string_view text) {
    // The caller finds the length by the terminator, so an embedded NUL would silently cut the
    // text.
    if (text.find('\0') != std::string_view::npos) {
        text = {};
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        // An allocation failure ends the process, just as guarded does for bad_alloc.
        std::abort();
    }
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void clear_slot(char** error) {
    // Cleared first so a caller sees null after a success.
    if (error != nullptr) {
        *error = nullptr;
    }
}

void fail_into(char** error, const std::string& message) {
    if (error != nullptr) {
        *error = hand_out(message);
    }
}

Result<ProcessingOptions> read_options_argument(const char* text) {
    // The C text is read and checked first, and only then parsed as options.
    auto owned = quorvane::text::read_input_text(text);
    if (!owned) {
        return quorvane::Error{owned.error()};
    }
    return quorvane::options::read_options(*owned);
}

char* error_object(const std::string& message) {
    // The message goes through the JSON library, so quotes and control characters in it are
    // escaped.
    return hand_out(nlohmann::json{{"error", message}}.dump());
}

// Exceptions never cross the C boundary; an allocation failure ends the process.
template <class F, class Fallback>
auto guarded(F&& body, Fallback&& fallback) noexcept -> decltype(body()) {
    // fallback receives the exception text and its return value becomes the call's result, so body
    // and fallback must return the same type.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        return fallback(std::string(e.what()));
    } catch (...) {
        return fallback(std::string("Unexpected engine failure"));
    }
}

// The offline jobs' side of the string protocol: the options, then each path as checked
// UTF-8 text, go to `job`; its report comes back as compact JSON, any failure as
// {"error": text}.
template <std::size_t N, class Job>
char* run_offline_job(const char* options_json, const std::array<const char*, N>& given,
                      Job&& job) noexcept {
    return guarded(
        [&]() -> char* {
            auto options = read_options_argument(options_json);
            if (!options) {
                return error_object(options.error());
            }
            std::array<std::string, N> paths;
            for (std::size_t i = 0; i < N; ++i) {
                // The first path that cannot be read ends the job with its error, and later paths
                // are not read.
                auto text = quorvane::text::read_input_text(given[i]);
                if (!text) {
                    return error_object(text.error());
                }
                paths[i] = std::move(text).value();
            }
            auto report = job(paths, *options);
            if (!report) {
                return error_object(report.error());
            }
            // A successful report goes back to the caller as compact JSON text, released with
            // tv_string_free.
            return hand_out(quorvane::json_text::compact_text(*report));
        },
        [](const std::string& message) { return error_object(message); });
}

}  // namespace

extern "C" {

Engine* tv_start_ex(const char* options_json, char** error) {
    clear_slot(error);
    return guarded(
        [&]() -> Engine* {
            auto options = read_options_argument(options_json);
            if (!options) {
                fail_into(error, options.error());
                return nullptr;
            }
            auto engine = quorvane::runtime::start(std::move(options).value());
            if (!engine) {
                fail_into(error, engine.error());
                return nullptr;
            }
            // Ownership passes to the caller as the opaque pointer; tv_stop takes it back.
            return reinterpret_cast<Engine*>(std::move(engine).value().release());
        },
        [&](const std::string& message) -> Engine* {
            fail_into(error, message);
            return nullptr;
        });
}

int32_t tv_configure_ex(Engine* engine, const char* options_json, char** error) {
    clear_slot(error);
    return guarded(
        [&]() -> int32_t {
            // Returns 1 on success, or 0 with error set; a null engine is reported as a stopped
            // microphone.
            if (engine == nullptr) {
                fail_into(error, kMicrophoneStopped);
                return 0;
            }
            auto options = read_options_argument(options_json);
            if (!options) {
                fail_into(error, options.error());
                return 0;
            }
            auto applied = quorvane::runtime::configure(*unwrap(engine), std::move(options).value());
            if (!applied) {
                fail_into(error, applied.error());
                return 0;
            }
            return 1;
        },
        [&](const std::string& message) -> int32_t {
            fail_into(error, message);
            return 0;
        });
}

void tv_stop(Engine* engine) {
    if (engine == nullptr) {
        return;
    }
    // Destroying the engine is its shutdown: Test Mode off, then stop and join the worker.
    guarded([&] { std::unique_ptr<quorvane::runtime::Engine> owned(unwrap(engine)); },
            [](const std::string&) {});
}

char* tv_stats(Engine* engine) {
    if (engine == nullptr) {
        // A null engine gets the same error-and-failed object that the fallback builds.
        return hand_out(R"({"error":"Microphone is stopped","failed":true})");
    }
    return guarded([&] { return hand_out(quorvane::json_text::compact_text(
                             quorvane::runtime::stats(*unwrap(engine)))); },
                   [](const std::string& message) {
                       return hand_out(nlohmann::json{{"error", message}, {"failed", true}}.dump());
                   });
}

char* tv_devices(void) {
    // A device list that cannot be built is reported as an empty JSON array.
    return guarded([] { return hand_out(quorvane::devices::device_list_json()); },
                   [](const std::string&) { return hand_out("[]"); });
}

bool tv_meter_levels(Engine* engine, float* input, float* output) {
    // Each non-null pointer is set to 0.0 before any other check, so a false result leaves zeros
    // in both.
    if (input == nullptr) {
        if (output != nullptr) {
            *output = 0.0f;
        }
        return false;
    }
    *input = 0.0f;
    if (output == nullptr) {
        return false;
    }
    *output = 0.0f;
    if (engine == nullptr) {
        return false;
    }
    return quorvane::runtime::meter_levels(*unwrap(engine)->shared, *input, *output);
}

Reader* tv_monitor_enable(Engine* engine) {
    if (engine == nullptr) {
        return nullptr;
    }
    return guarded(
        [&]() -> Reader* {
            // The subscription's ownership passes to the caller, who returns it with
            // tv_monitor_disable.
            return reinterpret_cast<Reader*>(
                quorvane::runtime::monitor_enable(*unwrap(engine)).release());
        },
        [](const std::string&) -> Reader* { return nullptr; });
}

// Real-time safe: no lock, no allocation.
uint32_t tv_monitor_read(Reader* reader, float* destination, uint32_t count) {
    // Invalid arguments return 0 before any write.
    if (destination == nullptr || count == 0 || count > kMaxMonitorRead) {
        return 0;
    }
    if (reader == nullptr) {
        // A null reader reads as silence: count zeros are written, yet 0 is returned.
        std::memset(destination, 0, sizeof(float) * count);
        return 0;
    }
    const auto* subscription = reinterpret_cast<quorvane::monitor::Reader*>(reader);
    // The reader's generation goes along with the destination span, and the ring's returned count
    // is what the caller gets.
    return static_cast<uint32_t>(subscription->ring->read(subscription->generation,
                                                          std::span<float>(destination, count)));
}

void tv_monitor_cancel(Engine* engine) {
    if (engine != nullptr) {
        // Switches the engine's monitor off without deleting any reader.
        unwrap(engine)->shared->monitor->switch_off();
    }
}

void tv_monitor_disable(Reader* reader) {
    if (reader == nullptr) {
        return;
    }
    std::unique_ptr<quorvane::monitor::Reader> owned(
        reinterpret_cast<quorvane::monitor::Reader*>(reader));
    // The reader's generation is closed on its ring first; owned then deletes the reader when it
    // leaves scope.
    owned->ring->close(owned->generation);
}

char* tv_echo_file_test(const char* render_path, const char* capture_path, const char* output_dir,
                        const char* options_json) {
    // The three paths reach the job in this order: render, capture, output directory.
    return run_offline_job(options_json, std::array{render_path, capture_path, output_dir},
                           [](const auto& paths, const ProcessingOptions& options) {
                               return quorvane::offline::echo_file_test(paths[0], paths[1],
                                                                        paths[2], options);
                           });
}

char* tv_file_test(const char* input_path, const char* output_dir, const char* options_json) {
    return run_offline_job(options_json, std::array{input_path, output_dir},
                           [](const auto& paths, const ProcessingOptions& options) {
                               return quorvane::offline::file_test(paths[0], paths[1], options);
                           });
}

// Frees the malloc made by hand_out; null is accepted because free does nothing with it.
void tv_string_free(char* text) { std::free(text); }

bool tv_audio_system_available(void) {
    return guarded([] { return quorvane::hal::host_available(); },
                   [](const std::string&) { return false; });
}

bool tv_virtual_available(void) {
    // The virtual microphone counts as available when a device with its UID is found.
    return guarded(
        [] { return quorvane::devices::device_id(quorvane::devices::kVirtualMicUID).has_value(); },
        [](const std::string&) { return false; });
}

}  // extern "C"
