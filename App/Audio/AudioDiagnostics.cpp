/*
 * Keeps the worker's diagnostics as two JSON files, each rewritten whole on every record: an event
 * log trimmed to the newest kEventsKept events, and a picture of the engine's statistics.
 * recordLifecycle and recordRunStart always add an event through recordEvent, recordPoll adds one
 * only when its summary changes, and all three then refresh the statistics through
 * writeStatistics. writeStatistics stamps the header, the times, the current sequence and the
 * worker state read from the injected callback. The sequence, the options summary from setOptions
 * and the lifecycle state and error are shared by both files. Outside texts are cut to a count of
 * user-perceived characters before they are stored.
 */
#include "AudioDiagnostics.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <chrono>

#include "DiagnosticsFiles.h"
#include "hal/clock.h"

using nlohmann::json;

namespace {

// Limits in user-perceived characters for cut: reasons, device UIDs and the performance mode;
// kMicrophonesKept caps how many microphones one poll lists.
constexpr int kReasonCharacters = 1024;
constexpr int kUIDCharacters = 256;
constexpr int kModeCharacters = 32;
constexpr std::size_t kMicrophonesKept = 32;

// The statistics keys the poll body keeps, and those of them the poll summary compares.
constexpr const char* kStatisticsKeys[] = {"state",
                                           "failed",
                                           "error",
                                           "capture_stream_error",
                                           "output_stream_error",
                                           "frames",
                                           "input_uid",
                                           "input_rate",
                                           "input_channels",
                                           "output_uid",
                                           "output_rate",
                                           "input_callbacks",
                                           "input_samples",
                                           "max_input_callback",
                                           "output_callbacks",
                                           "consumers",
                                           "input_overruns",
                                           "output_underruns",
                                           "output_overruns",
                                           "deadline_misses",
                                           "enabled",
                                           "muted",
                                           "echo_enabled",
                                           "echo_state",
                                           "active_profile",
                                           "requested_profile",
                                           "model_name",
                                           "processing_load",
                                           "neural_inference_calls",
                                           "bypass_hops"};
// The summary is built from the filtered body, so a key the statistics text lacks is simply left
// out of the summary.
constexpr const char* kPollStateKeys[] = {"state",
                                          "failed",
                                          "error",
                                          "capture_stream_error",
                                          "output_stream_error",
                                          "input_uid",
                                          "input_rate",
                                          "input_channels",
                                          "consumers"};

// Wall-clock seconds with a fraction, written next to uptime so events can be placed both in
// calendar time and relative to each other.
double unixTime() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double uptime() {
    // Divides the host clock by 1e9 to give seconds.
    return static_cast<double>(quorvane::hal::host_time_now()) / 1e9;
}

std::string textOrUnknown(const QString& text) {
    // An empty version is written as "unknown" instead of an empty string.
    return text.isEmpty() ? std::string("unknown") : text.toStdString();
}

std::string dump(const json& value) {
    // Compact output with no indent; the replace handler substitutes invalid UTF-8 instead of
    // throwing, so engine strings with bad bytes still serialise.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// An empty directory selects the default one. The run ID is an upper-case UUID without braces, new
// for each instance and stamped on both files.
AudioDiagnostics::AudioDiagnostics(bool enabled, QString directory,
                                   std::function<WorkerState()> state)
    : enabled_(enabled),
      directory_(directory.isEmpty() ? defaultDiagnosticsDirectory() : std::move(directory)),
      state_(std::move(state)),
      runID_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()) {}

// Walks grapheme boundaries until `characters` have been passed, then keeps the text before that
// boundary. Example: "héllo" cut to 3 gives "hél", while a text of 3 or fewer graphemes comes back
// unchanged. Positions are QString (UTF-16) indices, and the kept part is converted back to UTF-8.
std::string AudioDiagnostics::cut(const std::string& text, int characters) {
    const QString whole = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
    int kept = 0;
    while (kept < characters && finder.toNextBoundary() != -1) {
        ++kept;
    }
    // Either the text ran out first, or the last boundary counted is its end: the whole text fits,
    // so the original bytes are returned untouched.
    if (kept < characters || finder.position() >= whole.size()) {
        return text;
    }
    return whole.left(finder.position()).toStdString();
}

json AudioDiagnostics::header() const {
    // app_version falls back to the build constant when the application sets no version; app_build
    // is always the constant.
    const QString version = QCoreApplication::applicationVersion();
    return {{"run_id", runID_},
            {"process_id", static_cast<std::int64_t>(::getpid())},
            {"app_version",
             textOrUnknown(version.isEmpty() ? QStringLiteral(QUORVANE_VERSION) : version)},
            {"app_build", textOrUnknown(QStringLiteral(QUORVANE_VERSION))}};
}

void AudioDiagnostics::setOptions(const EngineOptions& options) {
    if (!enabled_) {
        return;
    }
    // Replaces the previous summary wholesale; every later event and statistics write carries it
    // until the next call.
    options_ = {{"input_uid", cut(options.input_uid, kUIDCharacters)},
                {"enabled", options.enabled},
                {"test_mode", options.test_mode},
                {"echo_enabled", options.echo_enabled},
                {"studio_voice_enabled", options.studio_voice_enabled},
                {"performance_mode", cut(options.performance_mode, kModeCharacters)}};
}

void AudioDiagnostics::recordRunStart() {
    if (!enabled_) {
        return;
    }
    recordEvent("session_started");
    // A new run's statistics file starts as "unavailable" with no failure until a lifecycle record
    // replaces it.
    writeStatistics({{"state", "unavailable"}, {"failed", false}});
}

void AudioDiagnostics::recordEvent(const std::string& name, json details) {
    if (!enabled_) {
        return;
    }
    // writeStatistics reads sequence_ too, so a statistics file carries the number of the newest
    // event.
    ++sequence_;
    // Non-object details are dropped. The fixed keys are written afterwards, so they override
    // details with the same names.
    json event = details.is_object() ? std::move(details) : json::object();
    event["sequence"] = sequence_;
    event["event"] = name;
    event["time_unix"] = unixTime();
    event["uptime"] = uptime();
    event["engine_present"] = state_().enginePresent;
    event["options"] = options_;
    // A string reason is cut and remembered as last_error, which stays in the file after later
    // events without a reason and after its own event has been trimmed away.
    if (auto reason = event.find("reason"); reason != event.end() && reason->is_string()) {
        const std::string kept = cut(reason->get<std::string>(), kReasonCharacters);
        *reason = kept;
        lastError_ = kept;
    }
    events_.push_back(std::move(event));
    // Trims from the oldest end, so the 97th event pushes out the first.
    while (events_.size() > kEventsKept) {
        events_.pop_front();
    }
    // The whole file is rebuilt from the kept events each time.
    json file = header();
    file["events"] = json::array();
    for (const auto& e : events_) {
        file["events"].push_back(e);
    }
    file["last_error"] = lastError_ ? json(*lastError_) : json(nullptr);
    write(file, kAudioFileName);
}

void AudioDiagnostics::recordLifecycle(const std::string& event, const std::string& state,
                                       const std::optional<std::string>& error) {
    if (!enabled_) {
        return;
    }
    lifecycleState_ = state;
    // The error is cut once here; recordEvent's cut leaves it unchanged, and polls without
    // statistics reuse it.
    lifecycleError_ = error ? std::optional(cut(*error, kReasonCharacters)) : std::nullopt;
    recordEvent(event, lifecycleError_ ? json{{"reason", *lifecycleError_}} : json::object());
    // Writes only the lifecycle fields. Since each write replaces the file, engine statistics from
    // earlier polls are not carried over.
    writeStatistics({{"state", state},
                     {"failed", lifecycleError_.has_value()},
                     {"error", lifecycleError_ ? json(*lifecycleError_) : json(nullptr)}});
}

void AudioDiagnostics::recordRecovery(const std::string& reason, int attempt, int delaySeconds) {
    // Relies on recordEvent to return early when diagnostics are off.
    recordEvent("recovery_scheduled", {{"reason", cut(reason, kReasonCharacters)},
                                       {"attempt", attempt},
                                       {"delay_seconds", delaySeconds}});
}

void AudioDiagnostics::recordPoll(const AudioSnapshot& snapshot,
                                  const std::optional<std::string>& statistics) {
    if (!enabled_) {
        return;
    }
    std::optional<json> filtered;
    if (statistics) {
        // Parses without exceptions. Invalid text yields a non-object value, so the body falls
        // back to the lifecycle fields below.
        const json parsed = json::parse(*statistics, nullptr, false);
        if (parsed.is_object()) {
            filtered = json::object();
            for (const char* key : kStatisticsKeys) {
                if (auto it = parsed.find(key); it != parsed.end()) {
                    (*filtered)[key] = *it;
                }
            }
        }
    }
    json body;
    if (filtered) {
        body = std::move(*filtered);
    } else {
        // "stats_unavailable" marks text that was read but could not be used; with no text at all
        // the lifecycle state stands.
        body = {{"state", statistics ? std::string("stats_unavailable") : lifecycleState_},
                {"failed", lifecycleError_.has_value()},
                {"error", lifecycleError_ ? json(*lifecycleError_) : json(nullptr)}};
    }
    json microphones = json::array();
    // Lists at most the first kMicrophonesKept microphones, each with its UID cut.
    for (std::size_t i = 0; i < snapshot.microphones.size() && i < kMicrophonesKept; ++i) {
        const AudioDevice& device = snapshot.microphones[i];
        microphones.push_back({{"uid", cut(device.uid, kUIDCharacters)},
                               {"sample_rate", device.sample_rate},
                               {"channels", device.channels},
                               {"is_default", device.is_default}});
    }
    body["microphones"] = microphones;
    body["virtual_available"] = snapshot.virtualAvailable;

    // The summary leaves out the counters that move on every sample, such as frames and callbacks.
    // Steady polls therefore dump identical bytes and add no event.
    json summary = {{"microphones", microphones},
                    {"virtual_available", snapshot.virtualAvailable},
                    {"stats_decoded", snapshot.stats.has_value()}};
    for (const char* key : kPollStateKeys) {
        if (auto it = body.find(key); it != body.end()) {
            summary[key] = *it;
        }
    }
    const std::string bytes = dump(summary);
    // The first poll of a run always records, since an empty fingerprint never equals the dump.
    if (bytes != fingerprint_) {
        fingerprint_ = bytes;
        // The reason is added after fingerprinting, so it never affects the comparison;
        // recordEvent then takes it as last_error.
        if (auto error = summary.find("error"); error != summary.end() && error->is_string()) {
            summary["reason"] = cut(error->get<std::string>(), kReasonCharacters);
        }
        recordEvent("poll_state", std::move(summary));
    }
    // The statistics file is rewritten on every poll, whether or not an event was added.
    writeStatistics(std::move(body));
}

void AudioDiagnostics::writeStatistics(json body) {
    if (!body.is_object()) {
        body = json::object();
    }
    // Header keys overwrite any body keys with the same names.
    body.update(header());
    const WorkerState state = state_();
    body["time_unix"] = unixTime();
    body["uptime"] = uptime();
    body["sequence"] = sequence_;
    body["engine_present"] = state.enginePresent;
    body["options"] = options_;
    body["demand_listener_installed"] = state.demandListenerInstalled;
    body["process_demand_listeners"] = state.processDemandListeners;
    write(body, kStatisticsFileName);
}

void AudioDiagnostics::write(const json& object, const char* name) const {
    std::string bytes;
    try {
        // A failed dump skips this write instead of letting the exception reach the caller.
        bytes = dump(object);
    } catch (...) {
        return;
    }
    writeDiagnosticsFile(directory_, QString::fromLatin1(name), bytes);
}
