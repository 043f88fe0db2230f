// Power facts on Linux: power supplies and thermal zones read from fake sysfs trees, the
// thermal mapping, the cached profile question, and the real bus question against a private
// message bus with a small fake power-profiles daemon.
#include "sys/power_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hal/hal.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::sys::PowerState;
using quorvane::sys::query_active_profile;
using quorvane::sys::read_on_battery;
using quorvane::sys::read_thermal_state;
using quorvane::sys::thermal_level;
using quorvane::sys::ThermalTrip;

// A value that cannot be read: the file is replaced by a folder (reads fail even for root).
constexpr const char* kUnreadable = "<unreadable>";

// Writes `files` (name -> content) into `folder`.
void write_files(const fs::path& folder, const std::map<std::string, std::string>& files) {
    // Creates the folder and any missing parents first, so a supply or zone folder given no files
    // still exists as an empty folder, as the "supply folder without files" case needs.
    fs::create_directories(folder);
    for (const auto& [name, content] : files) {
        // A folder in place of the file makes every read of that name fail, for any user, which is
        // how these tests model an unreadable sysfs value.
        if (content == kUnreadable) {
            fs::create_directories(folder / name);
        } else {
            // Each value gets a trailing newline, as sysfs attribute files have, so the reader
            // under test must accept values that end in one.
            std::ofstream(folder / name) << content << "\n";
        }
    }
}

using Files = std::map<std::string, std::string>;

// --- battery ---------------------------------------------------------------------------------

struct SupplyCase {
    // Label printed with a failing expectation.
    const char* what;
    std::map<std::string, Files> supplies;  // supply folder -> its files
    // The answer expected from read_on_battery for this tree.
    bool on_battery;
};

// The cases pin down the rule. The machine is on battery only when some supply of type Battery,
// not scoped to a device, is discharging or in an unknown state, and no Mains or USB supply
// reports a nonzero online value. For example, AC online 0 with one USB entry online 1 gives
// false, and so does online 2. A charging battery with no charger entry also gives false, as do an
// empty slot, a UPS and an unreadable type. An unreadable or garbled online value counts as
// offline.
TEST(PowerSupply, OnBatteryOnlyWhenASystemBatteryHasNoExternalPower) {
    const std::vector<SupplyCase> cases = {
        {"desktop without supplies", {}, false},
        {"desktop with a mains entry", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false},
        {"desktop with a wireless mouse's battery",
         {{"hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
         false},
        {"laptop on its charger",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"present", "1"}}}},
         false},
        {"laptop on its charger, battery full",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}},
         false},
        {"laptop on its charger, charge held at a threshold",
         {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Not charging"}}}},
         false},
        {"laptop on battery",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"}}}},
         true},
        {"laptop on battery without a mains entry",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true},
        {"laptop on battery, second battery",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Unknown"}}}},
         true},
        {"laptop on a USB-C charger",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
          {"ucsi-source-psy-USBC000:002", {{"type", "USB"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}},
         false},
        {"laptop on a USB-C charger that negotiated a programmable supply",
         {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "2"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         false},
        {"laptop with idle USB-C ports on battery",
         {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true},
        {"charging battery whose charger has no entry",
         {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}},
         false},
        {"empty battery slot",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
         false},
        {"UPS entry is not the machine's battery",
         {{"ups", {{"type", "UPS"}, {"online", "0"}, {"status", "Discharging"}}}},
         false},
        {"unreadable battery type",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", kUnreadable}}}},
         false},
        {"unreadable mains state counts as offline",
         {{"AC", {{"type", "Mains"}, {"online", kUnreadable}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true},
        {"garbled mains state counts as offline",
         {{"AC", {{"type", "Mains"}, {"online", "yes"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
         true},
        {"supply folder without files", {{"AC", {}}, {"BAT0", {}}}, false},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so no supply folder from an earlier case is seen by the
        // next.
        TempDir root;
        for (const auto& [name, files] : c.supplies) {
            write_files(root / name, files);
        }
        // The root given is the folder that holds the supply folders, not a supply folder itself.
        EXPECT_EQ(read_on_battery(root.path()), c.on_battery) << c.what;
    }
}

// With nothing to read, the answer is false, which means external power. This covers a root that
// does not exist and a root that is a plain file.
TEST(PowerSupply, MissingOrUnreadableRootIsExternalPower) {
    TempDir root;
    EXPECT_FALSE(read_on_battery(root / "absent"));
    // The file's content says Battery, yet it is not a folder of supplies, so it must not count as
    // one.
    std::ofstream(root / "file") << "Battery\n";
    EXPECT_FALSE(read_on_battery(root / "file"));
}

// --- thermal ---------------------------------------------------------------------------------

TEST(Thermal, LevelsFromTripPoints) {
    // Active trips only start fans and play no part in the level. Passive at 90 °C and critical at
    // 105 °C give fair from 80 °C (10 °C under passive), serious from 90 °C and critical from 105
    // °C.
    const std::vector<ThermalTrip> laptop = {
        {"active", 50'000}, {"passive", 90'000}, {"critical", 105'000}};
    // The hot trip at 100 °C is reached before critical at 110 °C and already gives level 3.
    const std::vector<ThermalTrip> hot_and_critical = {
        {"passive", 85'000}, {"hot", 100'000}, {"critical", 110'000}};
    // With no passive trip, the stages are placed under critical: fair from 20 °C below (80 °C),
    // serious from 10 °C below (90 °C), critical at 100 °C.
    const std::vector<ThermalTrip> critical_only = {{"critical", 100'000}};
    // Trips at 0 and -1 are unset placeholders and are ignored, so this list behaves like having
    // no trips at all.
    const std::vector<ThermalTrip> placeholders = {
        {"passive", 0}, {"passive", 0}, {"critical", -1}};
    // The lower passive trip, 85 °C, sets the serious stage even though it is listed second, so 85
    // °C already gives 2.
    const std::vector<ThermalTrip> two_passive = {{"passive", 95'000}, {"passive", 85'000}};
    // Only fan trips, so no stage can ever be reached and 90 °C stays at 0.
    const std::vector<ThermalTrip> fans_only = {{"active", 40'000}, {"active", 60'000}};
    struct Case {
        const char* what;
        // A reference: the cases borrow the vectors above, which outlive the array.
        const std::vector<ThermalTrip>& trips;
        // Temperature in thousandths of a degree Celsius; 80'000 is 80 °C.
        std::int64_t millicelsius;
        // Expected level: 0 nominal, 1 fair, 2 serious, 3 critical.
        std::uint32_t level;
    };
    // An empty trip list gives 0 even at 120 °C, since there is nothing to measure against.
    const std::vector<ThermalTrip> none;
    // Each threshold is tested on both sides (79 999 against 80 000, 89 999 against 90 000, 104
    // 999 against 105 000), so every stage starts exactly at its threshold.
    const Case cases[] = {
        {"no trips", none, 120'000, 0},
        {"fans past every stage", fans_only, 90'000, 0},
        {"cool", laptop, 45'000, 0},
        {"fan running", laptop, 60'000, 0},
        {"just below fair", laptop, 79'999, 0},
        {"fair: within the margin of passive", laptop, 80'000, 1},
        {"fair just below passive", laptop, 89'999, 1},
        {"serious at passive", laptop, 90'000, 2},
        {"serious below critical", laptop, 104'999, 2},
        {"critical", laptop, 105'000, 3},
        {"far past critical", laptop, 130'000, 3},
        {"hot counts as critical", hot_and_critical, 100'000, 3},
        {"below hot", hot_and_critical, 99'000, 2},
        {"critical only: nominal", critical_only, 79'999, 0},
        {"critical only: fair", critical_only, 80'000, 1},
        {"critical only: serious", critical_only, 90'000, 2},
        {"critical only: critical", critical_only, 100'000, 3},
        {"unset trips ignored", placeholders, 45'000, 0},
        {"lowest passive counts", two_passive, 85'000, 2},
        {"below freezing", laptop, -5'000, 0},
    };
    for (const auto& c : cases) {
        // The trips are passed in already parsed; reading them from sysfs is tested in the next
        // test.
        EXPECT_EQ(thermal_level(c.millicelsius, c.trips), c.level) << c.what;
    }
}

// A zone folder with its temperature and trips (type, millidegrees as text).
Files zone(const std::string& temp, const std::vector<std::pair<std::string, std::string>>& trips,
           const std::string& mode = "enabled") {
    // Every zone gets the same type, so only the temperature, the mode and the trips vary between
    // cases.
    Files files{{"temp", temp}, {"mode", mode}, {"type", "acpitz"}};
    // Trips are numbered from 0 in list order, as pairs of trip_point_N_type and trip_point_N_temp
    // files.
    for (std::size_t n = 0; n < trips.size(); ++n) {
        files["trip_point_" + std::to_string(n) + "_type"] = trips[n].first;
        files["trip_point_" + std::to_string(n) + "_temp"] = trips[n].second;
    }
    return files;
}

TEST(Thermal, HottestEnabledZoneOfTheTree) {
    // Passive at 90 °C and critical at 105 °C, the same thresholds as the laptop list above.
    const std::vector<std::pair<std::string, std::string>> acpi = {{"passive", "90000"},
                                                                   {"critical", "105000"}};
    // x86_pkg_temp: two unset passive trips.
    const std::vector<std::pair<std::string, std::string>> package = {{"passive", "0"},
                                                                      {"passive", "0"}};
    struct Case {
        const char* what;
        std::map<std::string, Files> entries;
        std::uint32_t level;
    };
    // The tree's level is that of its hottest counted zone: 45, 92 and 85 °C give serious (2) from
    // 92 °C. Disabled zones are left out, as are zones whose temperature cannot be read or parsed,
    // and folders not named as thermal zones. An unreadable trip drops only that trip: 106 °C
    // against the remaining 105 °C critical trip still gives 3.
    const std::vector<Case> cases = {
        {"no zones", {}, 0},
        {"one cool zone", {{"thermal_zone0", zone("45000", acpi)}}, 0},
        {"hottest zone wins",
         {{"thermal_zone0", zone("45000", acpi)},
          {"thermal_zone1", zone("92000", acpi)},
          {"thermal_zone2", zone("85000", acpi)}},
         2},
        {"package zone with unset trips", {{"thermal_zone0", zone("99000", package)}}, 0},
        {"disabled zone left out", {{"thermal_zone0", zone("110000", acpi, "disabled")}}, 0},
        {"unreadable temperature left out",
         {{"thermal_zone0", zone(kUnreadable, acpi)}, {"thermal_zone1", zone("81000", acpi)}},
         1},
        {"garbled temperature left out", {{"thermal_zone0", zone("hot", acpi)}}, 0},
        {"unreadable trip temperature skipped, the others kept",
         {{"thermal_zone0", zone("106000", {{"passive", kUnreadable}, {"critical", "105000"}})}},
         3},
        {"cooling devices are not zones",
         {{"cooling_device0", zone("120000", acpi)}, {"thermal_zone0", zone("30000", acpi)}},
         0},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so zones from earlier cases do not add up.
        TempDir root;
        for (const auto& [name, files] : c.entries) {
            write_files(root / name, files);
        }
        EXPECT_EQ(read_thermal_state(root.path()), c.level) << c.what;
    }
    TempDir root;
    // A missing thermal root gives nominal (0) rather than an error.
    EXPECT_EQ(read_thermal_state(root / "absent"), 0u);
}

// --- the cached profile question -------------------------------------------------------------

struct FakeProfile {
    // What the profile source returns; nullopt stands for no daemon or no answer.
    std::optional<std::string> answer;
    // Counts calls to the profile source, so tests can check how often PowerState asks.
    int asked = 0;
    // A hand-moved clock, so reuse times are checked without sleeping.
    std::chrono::steady_clock::time_point now{};

    PowerState::Sources sources(const fs::path& root) {
        PowerState::Sources s;
        s.power_supply_root = root / "power_supply";
        s.thermal_root = root / "thermal";
        // These lambdas capture this, so the FakeProfile must outlive any PowerState built from
        // these sources.
        s.profile = [this] {
            ++asked;
            return answer;
        };
        s.now = [this] { return now; };
        // An answer, or its absence, is reused until 5 s have passed on the fake clock; at exactly
        // 5 s the source is asked again.
        s.profile_reuse = 5s;
        return s;
    }
};

// Only "power-saver" means low power. Other profiles, an empty string and no answer all give
// false.
TEST(PowerStateReader, ProfileAnswersAndAbsence) {
    TempDir root;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"power-saver", true}, {"balanced", false},   {"performance", false},
        {"", false},           {std::nullopt, false},
    };
    for (const auto& [answer, low_power] : cases) {
        // A fresh fake and state for each case, so no cached answer carries over.
        FakeProfile fake{answer};
        PowerState state(fake.sources(root.path()));
        EXPECT_EQ(state.low_power_mode(), low_power) << answer.value_or("<none>");
    }
}

TEST(PowerStateReader, ProfileAskedAgainOnlyAfterTheReuseTime) {
    TempDir root;
    FakeProfile fake{"power-saver"};
    PowerState state(fake.sources(root.path()));
    EXPECT_TRUE(state.low_power_mode());
    EXPECT_EQ(fake.asked, 1);

    // A once-a-second poll within the reuse time asks nothing.
    fake.answer = "balanced";
    // At t = 1, 2, 3 and 4 s, the power-saver answer from t = 0 is still reused, although the
    // source now says balanced.
    for (int i = 0; i < 4; ++i) {
        fake.now += 1s;
        EXPECT_TRUE(state.low_power_mode());
    }
    EXPECT_EQ(fake.asked, 1);

    // At t = 5 s the reuse time has run out exactly, so the source is asked a second time and
    // balanced is used.
    fake.now += 1s;
    EXPECT_FALSE(state.low_power_mode());
    EXPECT_EQ(fake.asked, 2);

    // An absent daemon is remembered the same way.
    fake.answer = std::nullopt;
    // At t = 10 s the source is asked a third time, gets no answer, and false is reported.
    fake.now += 5s;
    EXPECT_FALSE(state.low_power_mode());
    fake.answer = "power-saver";
    // At t = 14 s only 4 s have passed since the empty answer, so it is reused and the new
    // power-saver answer is not yet seen.
    fake.now += 4s;
    EXPECT_FALSE(state.low_power_mode());
    EXPECT_EQ(fake.asked, 3);
}

// read() gathers all three facts in one call. The battery comes from power_supply, the profile
// from the source, and the thermal level from the thermal tree (106 °C is past the 105 °C critical
// trip, which gives 3).
TEST(PowerStateReader, ReadsEverySourceGiven) {
    TempDir root;
    write_files(root / "power_supply" / "BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
    write_files(root / "thermal" / "thermal_zone0",
                zone("106000", {{"passive", "90000"}, {"critical", "105000"}}));
    FakeProfile fake{"power-saver"};
    PowerState state(fake.sources(root.path()));
    const auto facts = state.read();
    EXPECT_TRUE(facts.on_battery);
    EXPECT_TRUE(facts.low_power_mode);
    EXPECT_EQ(facts.thermal_state, 3u);

    // A default FakeProfile answers nothing, and both roots under "absent" are missing, so every
    // fact takes its default.
    FakeProfile absent;
    PowerState nothing(absent.sources(root / "absent"));
    const auto none = nothing.read();
    EXPECT_FALSE(none.on_battery);
    EXPECT_FALSE(none.low_power_mode);
    EXPECT_EQ(none.thermal_state, 0u);
}

// A host that keeps the base class's power facts (the real machine's).
class MachineFactsHost : public quorvane::hal::Host {
  public:
    using Status = quorvane::hal::Status;
    using ObjectID = quorvane::hal::ObjectID;
    using Address = quorvane::hal::PropertyAddress;
    // Every property call here fails with status 1 and no property exists. The only facts this
    // host can give come from the base class's power methods.
    Status get_property_data_size(ObjectID, const Address&, std::uint32_t, const void*,
                                  std::uint32_t*) override {
        return 1;
    }
    Status get_property_data(ObjectID, const Address&, std::uint32_t, const void*, std::uint32_t*,
                             void*) override {
        return 1;
    }
    Status set_property_data(ObjectID, const Address&, std::uint32_t, const void*, std::uint32_t,
                             const void*) override {
        return 1;
    }
    bool has_property(ObjectID, const Address&) override { return false; }
    Status is_property_settable(ObjectID, const Address&, bool*) override { return 1; }
    Status add_property_listener(ObjectID, const Address&, quorvane::hal::PropertyListenerProc,
                                 void*) override {
        return 1;
    }
    Status remove_property_listener(ObjectID, const Address&, quorvane::hal::PropertyListenerProc,
                                    void*) override {
        return 1;
    }
    Status add_property_listener_block(ObjectID, const Address&,
                                       const quorvane::hal::ListenerBlock&) override {
        return 1;
    }
    Status remove_property_listener_block(ObjectID, const Address&,
                                          const quorvane::hal::ListenerBlock&) override {
        return 1;
    }
    Status create_io_proc(ObjectID, quorvane::hal::IOProc, void*,
                          quorvane::hal::IOProcID*) override {
        return 1;
    }
    Status destroy_io_proc(ObjectID, quorvane::hal::IOProcID) override { return 1; }
    Status device_start(ObjectID, quorvane::hal::IOProcID) override { return 1; }
    Status device_stop(ObjectID, quorvane::hal::IOProcID) override { return 1; }
    Status create_process_tap(quorvane::hal::TapDescription&, ObjectID*) override { return 1; }
    Status destroy_process_tap(ObjectID) override { return 1; }
    Status create_aggregate_device(quorvane::cf::Ref, ObjectID*) override { return 1; }
    Status destroy_aggregate_device(ObjectID) override { return 1; }
    // A clock held at 0; nothing in these tests reads it.
    std::uint64_t host_time_now() override { return 0; }
    bool process_taps_supported() override { return false; }
};

// Compares the base class's power methods with the process-wide PowerState, read just before. Both
// read the same machine, so battery and low-power mode must agree.
TEST(PowerStateReader, HostBaseAnswersTheMachinesFacts) {
    const auto machine = quorvane::sys::system_power_state().read();
    MachineFactsHost host;
    // The base answers a power source, which is compared with the plain on_battery flag.
    EXPECT_EQ(host.power_source() == quorvane::hal::PowerSource::battery, machine.on_battery);
    EXPECT_EQ(host.low_power_mode(), machine.low_power_mode);
    // The temperature may move between the two reads; the level stays one of the four.
    EXPECT_LE(host.thermal_state(), 3u);
}

// --- the bus question ------------------------------------------------------------------------

using quorvane::test::BusService;
using quorvane::test::PrivateBus;

// The power-profiles daemon's object under one of its names, answering ActiveProfile from its
// own thread; a silent one takes the name and never answers.
class FakeProfileDaemon {
  public:
    // The service starts as soon as the object is built; callers check ready() before asking
    // anything.
    FakeProfileDaemon(const std::string& address, std::string service, std::string path,
                      std::string interface, std::string profile, bool silent = false)
        : profile_(std::move(profile)),
          service_(address, service, path, interface, vtable(), this, silent) {}

    bool ready() const { return service_.ready(); }
    // Questions answered so far.
    int answers() const { return answers_.load(); }

  private:
    // sd-bus calls this getter for ActiveProfile. It counts the question and appends the profile
    // as a string ("s") to the reply, and the append's result goes back to sd-bus.
    static int get_profile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
        // userdata is the this pointer handed to BusService at construction.
        auto* self = static_cast<FakeProfileDaemon*>(userdata);
        ++self->answers_;
        return sd_bus_message_append(reply, "s", self->profile_.c_str());
    }
    // The table is a function-local static, so it outlives every service that points at it. It
    // holds a single property, ActiveProfile.
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveProfile", "s", &FakeProfileDaemon::get_profile, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    // Declared before service_, so it is initialised before the service starts and before the
    // getter can read it.
    std::string profile_;
    // Atomic, because the getter increments it on the service's thread while the test reads it
    // from its own.
    std::atomic<int> answers_{0};
    BusService service_;  // last: it serves until it is gone
};

// The daemon under the newer of the two names the question knows.
std::unique_ptr<FakeProfileDaemon> upower_daemon(const PrivateBus& bus, std::string profile,
                                                 bool silent = false) {
    return std::make_unique<FakeProfileDaemon>(
        bus.address(), "org.freedesktop.UPower.PowerProfiles",
        "/org/freedesktop/UPower/PowerProfiles", "org.freedesktop.UPower.PowerProfiles",
        std::move(profile), silent);
}

// The same daemon under the older name.
std::unique_ptr<FakeProfileDaemon> hadess_daemon(const PrivateBus& bus, std::string profile,
                                                 bool silent = false) {
    return std::make_unique<FakeProfileDaemon>(
        bus.address(), "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
        "net.hadess.PowerProfiles", std::move(profile), silent);
}

class ProfileBus : public ::testing::Test {
  protected:
    // Each test gets its own private bus. If dbus-daemon could not start, the address is empty and
    // the test is skipped rather than failed.
    void SetUp() override {
        if (bus_.address().empty()) {
            GTEST_SKIP() << "dbus-daemon could not be started";
        }
    }
    PrivateBus bus_;
};

TEST_F(ProfileBus, EitherNameAnswers) {
    {
        // Each daemon lives in its own block, so the first has left the bus before the second
        // takes its name; the question finds the profile under either name.
        auto daemon = upower_daemon(bus_, "power-saver");
        ASSERT_TRUE(daemon->ready());
        EXPECT_EQ(query_active_profile(bus_.address(), 2s), "power-saver");
    }
    {
        auto daemon = hadess_daemon(bus_, "balanced");
        ASSERT_TRUE(daemon->ready());
        EXPECT_EQ(query_active_profile(bus_.address(), 2s), "balanced");
    }
}

TEST_F(ProfileBus, NewerNameWinsWhenBothAnswer) {
    auto older = hadess_daemon(bus_, "power-saver");
    auto newer = upower_daemon(bus_, "performance");
    ASSERT_TRUE(older->ready());
    ASSERT_TRUE(newer->ready());
    // Both names answer, and the newer name's performance is returned instead of the older's
    // power-saver.
    EXPECT_EQ(query_active_profile(bus_.address(), 2s), "performance");
}

// The question waits for the newer name until it answers, leaves or the deadline passes. Here
// the silent one leaves the bus (unanswered) once the older has answered, so the outcome depends
// on the order of the answers and not on how fast the bus is: the deadline is far away.
TEST_F(ProfileBus, OlderNameAnswersWhenTheNewerIsSilent) {
    auto silent = upower_daemon(bus_, "performance", /*silent=*/true);
    auto older = hadess_daemon(bus_, "power-saver");
    ASSERT_TRUE(silent->ready());
    ASSERT_TRUE(older->ready());
    // Asked on another thread with a 120 s deadline, so the test can drop the silent daemon while
    // the question is still under way.
    auto asked = std::async(std::launch::async,
                            [&] { return query_active_profile(bus_.address(), 120s); });
    // Busy-waits until the older daemon has answered, or until the question has already finished.
    while (older->answers() == 0 && asked.wait_for(1ms) != std::future_status::ready) {
    }
    EXPECT_EQ(older->answers(), 1);
    // Destroying the silent daemon takes its name off the bus. The question then returns the older
    // name's answer long before its 120 s deadline.
    silent.reset();
    EXPECT_EQ(asked.get(), "power-saver");
}

TEST_F(ProfileBus, NoDaemonOrNoAnswerIsNone) {
    // No daemon on the bus at all, so there is no profile.
    EXPECT_EQ(query_active_profile(bus_.address(), 2s), std::nullopt);
    // A daemon that holds its name and never answers: the question gives up at its deadline.
    auto silent = upower_daemon(bus_, "power-saver", /*silent=*/true);
    ASSERT_TRUE(silent->ready());
    // A short deadline keeps the test quick; the held but silent name gives nullopt once 100 ms
    // have passed.
    EXPECT_EQ(query_active_profile(bus_.address(), 100ms), std::nullopt);
}

// PowerState built without sources, and query_active_profile called without arguments, both find
// the bus through DBUS_SYSTEM_BUS_ADDRESS.
TEST_F(ProfileBus, SystemBusFromTheEnvironment) {
    auto daemon = upower_daemon(bus_, "power-saver");
    ASSERT_TRUE(daemon->ready());
    // The variable is saved and restored before the checks run, so the private bus address never
    // stays in the process's environment.
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    // Both calls run while the variable points at the private bus.
    PowerState state;
    const bool low_power = state.low_power_mode();
    const auto profile = query_active_profile();
    if (saved) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_TRUE(low_power);
    EXPECT_EQ(profile, "power-saver");
}

TEST(ProfileBusAbsent, NoBusIsNone) {
    TempDir dir;
    // A unix path where no socket exists, so connecting fails.
    const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
    EXPECT_EQ(query_active_profile(nowhere, 2s), std::nullopt);
    // An address string that cannot be parsed also gives nullopt.
    EXPECT_EQ(query_active_profile("not an address", 2s), std::nullopt);

    // A socket that accepts nothing and says nothing: the deadline covers the connection too.
    const std::string silent_listener = (dir / "silent").string();
    // This socket listens but never accepts. Connecting can still succeed through the backlog, but
    // nothing ever replies, so only the 100 ms deadline ends the question.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent_listener.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(query_active_profile("unix:path=" + silent_listener, 100ms), std::nullopt);
    // Closed only after the question has returned, so the socket listened for the whole of it.
    close(fd);
}

}  // namespace
