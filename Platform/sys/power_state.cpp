/*
 * Reads the machine's power facts from three kinds of source: power-supply folders and thermal
 * zones under sysfs, and the power-profiles daemon on the system bus. Small helpers read one
 * trimmed line or one integer from a sysfs file, and any unreadable value counts as absent rather
 * than as an error. Thermal zones are reduced to a level per zone by thermal_level, and the
 * hottest zone wins. The profile question is sent to both daemon names at once as asynchronous
 * calls that share one deadline. PowerState holds the sources, fills in defaults for the profile
 * query and the clock, and caches the profile answer under a mutex.
 */
#include "sys/power_state.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "sys/system_bus.h"

namespace quorvane::sys {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file without surrounding blanks; none when it cannot be read.
std::optional<std::string> read_value(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing file or an empty one gives none; a line of nothing but blanks gives an empty
    // string, which callers treat as no value.
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string{};
    }
    const auto last = line.find_last_not_of(" \t\r\n");
    // getline has already dropped the '\n', so "  42 \r" gives first 2 and last 3, which yields
    // "42".
    return line.substr(first, last - first + 1);
}

std::optional<std::int64_t> read_integer(const fs::path& file) {
    const auto text = read_value(file);
    // An empty text is refused here because from_chars would fail on it anyway.
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // The whole text must be the number: "42" gives 42, but "42abc" stops early (ptr != end) and "
    // 42" or "+42" fail, so each gives none.
    if (ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// The entries of a folder (symbolic links as they are: sysfs class folders are links), sorted;
// empty when the folder is missing or unreadable.
std::vector<fs::path> entries(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // An error while iterating ends the loop, and the entries found before it are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        found.push_back(it->path());
    }
    // Sorting gives a fixed order; for example "thermal_zone10" comes before "thermal_zone2".
    // Callers only combine the entries with "any" or "max", so the order never changes a result.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// --- battery ---------------------------------------------------------------------------------

bool read_on_battery(const fs::path& root) {
    bool system_battery = false;
    bool external_power = false;
    // Both flags collect over all supplies, so a charger listed before or after the battery gives
    // the same answer.
    for (const auto& supply : entries(root)) {
        const auto type = read_value(supply / "type");
        if (!type) {
            continue;
        }
        if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
            const auto online = read_integer(supply / "online");
            // A missing or unreadable `online` does not count as power.
            if (online && *online != 0) {
                external_power = true;
            }
        } else if (*type == "Battery") {
            // Comparing the optional to a string: a missing `scope` is not "Device", so such a
            // battery counts as the machine's.
            if (read_value(supply / "scope") == "Device") {
                continue;
            }
            // An unreadable `present` is none, which is not equal to 0, so only an explicit 0
            // leaves the battery out.
            if (read_integer(supply / "present") == 0) {
                continue;
            }
            system_battery = true;
            if (read_value(supply / "status") == "Charging") {
                external_power = true;
            }
        }
    }
    return system_battery && !external_power;
}

// --- thermal ---------------------------------------------------------------------------------

std::uint32_t thermal_level(std::int64_t millicelsius, const std::vector<ThermalTrip>& trips) {
    // The largest value marks "no trip of this kind" and loses to every real trip in std::min.
    constexpr auto kNone = std::numeric_limits<std::int64_t>::max();
    std::int64_t passive = kNone;
    std::int64_t critical = kNone;
    for (const auto& trip : trips) {
        if (trip.millicelsius <= 0) {
            continue;
        }
        if (trip.type == "passive") {
            passive = std::min(passive, trip.millicelsius);
        } else if (trip.type == "hot" || trip.type == "critical") {
            critical = std::min(critical, trip.millicelsius);
        }
    }
    // Critical is tested first, so a zone at its critical trip reports 3 even when its passive
    // trip lies higher.
    if (critical != kNone && millicelsius >= critical) {
        return 3;
    }
    std::int64_t serious = passive;
    // Example without a passive trip: critical at 100000 gives serious 90000 and fair from 80000,
    // so 85000 maps to 1 and 95000 maps to 2.
    if (serious == kNone && critical != kNone) {
        serious = critical - kThermalSeriousMargin;
    }
    if (serious == kNone) {
        return 0;
    }
    if (millicelsius >= serious) {
        return 2;
    }
    // With a passive trip at 70000, fair starts at 60000: 59999 maps to 0 and 60000 maps to 1.
    return millicelsius >= serious - kThermalFairMargin ? 1 : 0;
}

std::uint32_t read_thermal_state(const fs::path& root) {
    // Zones list at most a few dozen trips; the bound only protects against a strange tree.
    constexpr int kMaxTrips = 256;
    std::uint32_t level = 0;
    for (const auto& zone : entries(root)) {
        // rfind with position 0 tests for a prefix, so the class folder's other entries, such as
        // cooling devices, are skipped.
        if (zone.filename().string().rfind("thermal_zone", 0) != 0) {
            continue;
        }
        // A missing `mode` is not "disabled", so the zone stays in.
        if (read_value(zone / "mode") == "disabled") {
            continue;
        }
        const auto temperature = read_integer(zone / "temp");
        if (!temperature) {
            continue;
        }
        std::vector<ThermalTrip> trips;
        // Trip numbers are read in order until the first missing `_type`. A trip whose temperature
        // cannot be read is dropped, but the later trips are still read.
        for (int n = 0; n < kMaxTrips; ++n) {
            const std::string prefix = "trip_point_" + std::to_string(n);
            const auto type = read_value(zone / (prefix + "_type"));
            if (!type) {
                break;
            }
            const auto at = read_integer(zone / (prefix + "_temp"));
            if (at) {
                trips.push_back({*type, *at});
            }
        }
        // The result is the worst level over all zones, and 0 when no zone qualifies.
        level = std::max(level, thermal_level(*temperature, trips));
    }
    return level;
}

// --- low-power mode --------------------------------------------------------------------------

namespace {

// One bus name of the profile daemon with the object path and interface it is asked on.
struct ProfileDaemon {
    const char* service;
    const char* path;
    const char* interface;
};

// The newer name first: its answer wins when both answer.
constexpr ProfileDaemon kProfileDaemons[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
     "org.freedesktop.UPower.PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
};

// `done` is set once a reply arrives or the call could not be sent. `profile` is filled only by a
// reply that carried a string.
struct PendingAnswer {
    bool done = false;
    std::optional<std::string> profile;
};

// The reply to Properties.Get is a variant holding a string. An error reply or a different content
// marks the answer done with no profile. Returning 0 tells the bus the reply was handled.
int on_profile_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* answer = static_cast<PendingAnswer*>(userdata);
    answer->done = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        return 0;
    }
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "v", "s", &text) >= 0 && text) {
        answer->profile = text;
    }
    return 0;
}

// Releases a pending call's slot. Because `slots` is declared after `answers`, the slots go first
// on return, so no callback can reach an answer that no longer exists.
struct SlotCloser {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

}  // namespace

std::optional<std::string> query_active_profile(const std::string& bus_address,
                                                std::chrono::milliseconds timeout) {
    // One deadline covers the connection and both calls; for example, a 200 ms timeout with 150 ms
    // spent connecting leaves the calls 50 ms.
    auto session = BusSession::open(bus_address, BusSession::Clock::now() + timeout);
    if (!session) {
        return std::nullopt;
    }
    sd_bus* bus = session->bus();

    PendingAnswer answers[std::size(kProfileDaemons)];
    std::unique_ptr<sd_bus_slot, SlotCloser> slots[std::size(kProfileDaemons)];
    for (std::size_t i = 0; i < std::size(kProfileDaemons); ++i) {
        const auto& daemon = kProfileDaemons[i];
        sd_bus_message* call = nullptr;
        // If building the message fails, that daemon is marked done at once so that `settled` does
        // not wait for it.
        if (sd_bus_message_new_method_call(bus, &call, daemon.service, daemon.path,
                                           "org.freedesktop.DBus.Properties", "Get") < 0) {
            answers[i].done = true;
            continue;
        }
        sd_bus_slot* slot = nullptr;
        // The steps short-circuit at the first failure. Auto-start is off so that an idle daemon
        // is not launched just to answer. The timeout is at least 1 µs, because a zero would
        // select sd-bus's default timeout instead of the spent deadline.
        const bool sent =
            sd_bus_message_append(call, "ss", daemon.interface, "ActiveProfile") >= 0 &&
            sd_bus_message_set_auto_start(call, 0) >= 0 &&
            sd_bus_call_async(bus, &slot, call, on_profile_reply, &answers[i],
                              std::max<std::uint64_t>(session->remaining_usec(), 1)) >= 0;
        // This function's reference to the call is dropped whether or not it was sent.
        sd_bus_message_unref(call);
        slots[i].reset(slot);
        answers[i].done = !sent;
    }

    // If the older name answers first but the newer one is still pending, the wait goes on,
    // because the newer name's answer wins.
    const auto settled = [&] {
        // The preferred daemon answered, or nobody is left to wait for.
        if (answers[0].done && answers[0].profile) {
            return true;
        }
        return std::all_of(std::begin(answers), std::end(answers),
                           [](const PendingAnswer& a) { return a.done; });
    };
    session->drive(settled);
    // The loop goes in preference order, so when both daemons gave a profile, the first name's
    // profile is returned.
    for (const auto& answer : answers) {
        if (answer.profile) {
            return answer.profile;
        }
    }
    return std::nullopt;
}

// --- all together ----------------------------------------------------------------------------

PowerState::PowerState() : PowerState(Sources{}) {}

PowerState::PowerState(Sources sources) : sources_(std::move(sources)) {
    // Empty sources get the real bus query and the monotonic clock, so later calls never test for
    // null.
    if (!sources_.profile) {
        sources_.profile = [] { return query_active_profile(); };
    }
    if (!sources_.now) {
        sources_.now = [] { return std::chrono::steady_clock::now(); };
    }
}

bool PowerState::on_battery() const {
    return read_on_battery(sources_.power_supply_root);
}

std::uint32_t PowerState::thermal_state() const {
    return read_thermal_state(sources_.thermal_root);
}

bool PowerState::low_power_mode() {
    // The query runs with the lock held, so concurrent callers wait for one answer instead of
    // asking the bus twice.
    std::lock_guard lock(mutex_);
    const auto now = sources_.now();
    // The bus is asked again when it has never been asked, when the reuse time has passed (with 5
    // s reuse after asking at 10 s, a call at 14 s reuses the answer and one at 15 s asks again),
    // or when the clock went backwards.
    if (!asked_at_ || now - *asked_at_ >= sources_.profile_reuse || now < *asked_at_) {
        // A missing answer compares unequal to "power-saver", so no answer means low-power mode is
        // off, and that result is cached like any other.
        power_saver_ = sources_.profile() == kPowerSaverProfile;
        asked_at_ = now;
    }
    return power_saver_;
}

PowerFacts PowerState::read() {
    // A braced initializer evaluates left to right: battery, then the profile, then thermal.
    return {on_battery(), low_power_mode(), thermal_state()};
}

PowerState& system_power_state() {
    // A function-local static is built once on first use, and that construction is thread-safe.
    static PowerState state;
    return state;
}

}  // namespace quorvane::sys
