// The machine's power facts on Linux: whether it runs on its battery, whether the user chose a
// power-saving profile, and how hot it runs. Every source is a parameter so tests can hand in
// their own; a source that is missing or unreadable reads as "external power, no low-power mode,
// nominal", never as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::sys {

struct PowerFacts {
    bool on_battery = false;
    bool low_power_mode = false;
    std::uint32_t thermal_state = 0;  // 0 nominal, 1 fair, 2 serious, 3 critical
};

inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";
inline constexpr const char* kThermalRoot = "/sys/class/thermal";

// --- battery ---------------------------------------------------------------------------------
// Reads every supply under `root` (one folder per supply with `type`, `online`, `status`,
// `scope`, `present`). The machine is on battery exactly when it has a system battery and no
// external supply feeds it:
// - system batteries: type "Battery" whose scope is not "Device" (a wireless mouse's or a
//   headset's battery is not the machine's) and whose `present` is not 0;
// - external supplies: type "Mains", "USB" (USB-C and USB chargers) or "Wireless" (charging
//   pads) with a non-zero `online`;
// - a system battery whose status is "Charging" also means external power (some chargers have
//   no supply entry of their own).
// A desktop without a battery, a missing folder and unreadable values are external power.
bool read_on_battery(const std::filesystem::path& root = kPowerSupplyRoot);

// --- thermal ---------------------------------------------------------------------------------
// One trip point of a thermal zone; temperatures in millidegrees Celsius as the kernel gives them.
struct ThermalTrip {
    std::string type;  // "active", "passive", "hot", "critical"
    std::int64_t millicelsius = 0;
};

// Fair starts this far below the zone's serious level.
inline constexpr std::int64_t kThermalFairMargin = 10'000;
// Serious starts this far below the critical level in a zone without a passive trip.
inline constexpr std::int64_t kThermalSeriousMargin = 10'000;

// Maps one zone's temperature against its trips onto the four levels:
// - critical (3): at or above the lowest "hot" or "critical" trip;
// - serious (2): at or above the lowest "passive" trip (where the kernel starts throttling), or,
//   in a zone without one, at or above critical - kThermalSeriousMargin;
// - fair (1): at or above serious - kThermalFairMargin;
// - nominal (0): below that, and in a zone without passive, hot or critical trips.
// "active" trips (fan stages) play no part: a running fan is normal operation. Trips at or below
// 0 °C are unset placeholders (several drivers report them as 0) and are ignored.
std::uint32_t thermal_level(std::int64_t millicelsius, const std::vector<ThermalTrip>& trips);

// The hottest level over the enabled zones `<root>/thermal_zone*` (`temp`,
// `trip_point_<n>_type`, `trip_point_<n>_temp`, `mode`). A zone whose mode is "disabled" or
// whose temperature cannot be read is left out.
std::uint32_t read_thermal_state(const std::filesystem::path& root = kThermalRoot);

// --- low-power mode --------------------------------------------------------------------------
// The power-profiles daemon's active profile ("power-saver", "balanced", "performance"), asked on
// the message bus at `bus_address` (a D-Bus address; empty: the system bus, from
// DBUS_SYSTEM_BUS_ADDRESS or its standard socket). Both of the daemon's names are asked at once,
// "org.freedesktop.UPower.PowerProfiles" first, then "net.hadess.PowerProfiles"; the daemon is not
// started for the question. Waits at most `timeout` in all, connection included. None when no
// bus, no daemon or no answer in time.
std::optional<std::string> query_active_profile(
    const std::string& bus_address = {},
    std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

// The profile that means low-power mode.
inline constexpr const char* kPowerSaverProfile = "power-saver";

// --- all together ----------------------------------------------------------------------------
class PowerState {
  public:
    using ProfileQuery = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Sources {
        std::filesystem::path power_supply_root = kPowerSupplyRoot;
        std::filesystem::path thermal_root = kThermalRoot;
        // Null: query_active_profile() on the system bus.
        ProfileQuery profile;
        // Null: the monotonic clock.
        Clock now;
        // An answer of the profile query (or its absence) is reused this long, so that a
        // once-a-second poll asks the bus only now and then.
        std::chrono::nanoseconds profile_reuse = std::chrono::seconds(5);
    };

    PowerState();
    explicit PowerState(Sources sources);

    bool on_battery() const;
    bool low_power_mode();
    std::uint32_t thermal_state() const;
    PowerFacts read();

  private:
    Sources sources_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    bool power_saver_ = false;
};

// The process's reader of the real machine (sysfs and the system bus).
PowerState& system_power_state();

}  // namespace quorvane::sys
