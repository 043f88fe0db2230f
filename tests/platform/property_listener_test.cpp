// The property-listener registry, its shim and listener owner, device liveness and the rate
// change of the stream layer, on simulated hosts.
#include "stream/property_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace {

namespace hal = quorvane::hal;
namespace pl = quorvane::property_listener;
using quorvane::sim::DeviceSpec;
using quorvane::sim::Fault;
using quorvane::sim::RateChangeBehaviour;
using quorvane::sim::ScopedHost;
using quorvane::stream::Error;

// Packs a registry token into the client-data pointer that the host hands back to listeners; the
// shim reads the token from it.
void* as_client(std::uint64_t token) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
}

// Calls the shim the way the host would: object 7, one address (device is alive) and the token as
// client data. It returns 0 for registered and unknown tokens alike.
hal::Status shim(std::uint64_t token) {
    const hal::PropertyAddress address = hal::global(hal::kDeviceIsAlive);
    return pl::property_listener_handler_shim(7, 1, &address, as_client(token));
}

// Locks the registry mutex while looking, since registrations and notifications change entries
// from other threads.
bool registered(std::uint64_t token) {
    auto& registry = pl::callbacks();
    std::lock_guard lock(registry.mutex);
    return registry.entries.count(token) != 0;
}

// A simulated device at `rate`; `rates`, when given, become its available sample rates.
DeviceSpec device(double rate = 48000, std::vector<double> rates = {}) {
    DeviceSpec d = quorvane::sim_rig::device("dev", 1, 0, rate);
    d.name = "Device";
    d.available_rates = std::move(rates);
    return d;
}

// Tokens start at 1 or above and each registration takes the next one. The withdrawn token t is
// not handed out again, so the next two get t + 1 and t + 2.
TEST(PropertyListenerRegistry, TokensAreConsecutiveAndNeverReused) {
    auto first = pl::CallbackRegistration::create([] {});
    ASSERT_TRUE(first.ok());
    const auto t = first->token();
    EXPECT_GE(t, 1u);
    first->unregister();
    auto second = pl::CallbackRegistration::create([] {});
    auto third = pl::CallbackRegistration::create([] {});
    EXPECT_EQ(second->token(), t + 1);
    EXPECT_EQ(third->token(), t + 2);
}

TEST(PropertyListenerRegistry, ExhaustedTokensRegisterNothing) {
    // The counter is the process's: the next test in the same process (the shuffled run) finds
    // it as it was, whatever this one met.
    struct Restore {
        // Saves the process-wide counter and puts it back on every way out of this test, including
        // a failed ASSERT.
        std::uint64_t saved = pl::NEXT_TOKEN.load();
        ~Restore() { pl::NEXT_TOKEN.store(saved); }
    } restore;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Only max - 1 is left to hand out. After it, the counter sits at max, which is never issued.
    pl::NEXT_TOKEN.store(max - 1);
    {
        auto last = pl::CallbackRegistration::create([] {});
        ASSERT_TRUE(last.ok());
        EXPECT_EQ(last->token(), max - 1);
        auto none = pl::CallbackRegistration::create([] {});
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().description(), "CoreAudio property listener tokens exhausted");
        // The refused creation left no entry under max.
        EXPECT_FALSE(registered(max));
    }
}

TEST(PropertyListenerRegistry, ShimRunsOnlyRegisteredCallbacks) {
    std::atomic<int> runs{0};
    auto registration = pl::CallbackRegistration::create([&] { ++runs; });
    const auto token = registration->token();
    EXPECT_EQ(shim(token), 0);
    EXPECT_EQ(runs.load(), 1);
    // An unknown token also gives 0 and runs nothing.
    EXPECT_EQ(shim(token + 1000), 0);  // never handed out
    EXPECT_EQ(runs.load(), 1);
    registration->unregister();
    EXPECT_FALSE(registered(token));
    EXPECT_EQ(shim(token), 0);  // withdrawn
    EXPECT_EQ(runs.load(), 1);
    registration->unregister();  // a second time does nothing
}

TEST(PropertyListenerRegistry, UnregisterTouchesOnlyItsOwnEntry) {
    auto a = pl::CallbackRegistration::create([] {});
    auto b = pl::CallbackRegistration::create([] {});
    // Withdrawing a, even twice, leaves b's entry in place.
    a->unregister();
    a->unregister();
    EXPECT_TRUE(registered(b->token()));
}

TEST(PropertyListenerRegistry, CallbacksMayWithdrawThemselvesAndUnregisterDoesNotWait) {
    // A callback that withdraws its own registration (the registry mutex is not held while a
    // callback runs).
    std::optional<pl::CallbackRegistration> self;
    int runs = 0;
    // The callback reaches its own registration through the optional, which is filled before the
    // shim is first called.
    self.emplace(pl::CallbackRegistration::create([&] {
                     ++runs;
                     self->unregister();
                 }).value());
    const auto token = self->token();
    // The first run withdraws the entry, so the second shim call finds nothing and the count stays
    // at 1.
    shim(token);
    shim(token);
    EXPECT_EQ(runs, 1);

    // Unregistering while the callback runs returns at once; the run finishes afterwards.
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    auto slow = pl::CallbackRegistration::create([&] {
        entered.set_value();
        release_future.wait();
    });
    std::thread notifier([&, t = slow->token()] { shim(t); });
    entered.get_future().wait();
    // This returns while the callback is still blocked in release_future.wait(); if unregister
    // waited for running callbacks, the test would hang here.
    slow->unregister();
    EXPECT_FALSE(registered(slow->token()));
    release.set_value();
    notifier.join();
}

// The registry's entry for `token` (null when there is none).
std::shared_ptr<pl::CallbackState> entry(std::uint64_t token) {
    auto& registry = pl::callbacks();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(token);
    // Returns a copy of the shared pointer, which raises the entry's use count by one.
    return it == registry.entries.end() ? nullptr : it->second;
}

// Waits until `holders` references to the entry exist (a notification has looked it up and
// holds it), or until that notification is over.
void wait_for_holders(const std::shared_ptr<pl::CallbackState>& state, long holders,
                      const std::atomic<bool>& over) {
    // use_count rises as each notification copies the entry out of the registry. The `over` flag
    // stops the loop if a notification returned without holding it.
    while (state.use_count() < holders && !over.load()) {
        std::this_thread::yield();
    }
}

// A notification that found its entry while another run held it, and is waiting for the entry's
// mutex when the registration is withdrawn, runs nothing once it gets the mutex.
TEST(PropertyListenerRegistry, WaitingNotificationRunsNothingOnceWithdrawn) {
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    std::atomic<int> runs{0};
    auto registration = pl::CallbackRegistration::create([&] {
        if (++runs == 1) {
            entered.set_value();
            release_future.wait();
        }
    });
    const auto token = registration->token();
    const auto state = entry(token);  // the registry's, the registration's and this one
    ASSERT_EQ(state.use_count(), 3);
    std::thread first([&] { shim(token); });
    entered.get_future().wait();
    std::atomic<bool> second_over{false};
    std::thread second([&] {
        shim(token);
        second_over = true;
    });
    // Five holders: the three above plus one for each of the two notifications.
    wait_for_holders(state, 5, second_over);  // both notifications hold the entry
    // Withdrawn while the first run is blocked and the second notification waits for the entry's
    // mutex.
    registration->unregister();
    release.set_value();
    first.join();
    second.join();
    // Only the first run happened; the second got the mutex, found the registration withdrawn and
    // ran nothing.
    EXPECT_EQ(runs.load(), 1);
}

// Runs of one callback never overlap (the entry's mutex); another entry's callback runs while
// the first is still running.
TEST(PropertyListenerRegistry, RunsOfOneCallbackAreSerialisedOthersAreNot) {
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    std::atomic<int> inside{0}, most{0}, runs{0};
    auto a = pl::CallbackRegistration::create([&] {
        // Counts how many runs of a are inside at once; `most` keeps the peak.
        const int now = ++inside;
        most = std::max(most.load(), now);
        if (++runs == 1) {
            entered.set_value();
            release_future.wait();
        }
        --inside;
    });
    std::atomic<int> other_runs{0};
    auto b = pl::CallbackRegistration::create([&] { ++other_runs; });
    const auto state = entry(a->token());
    std::thread first([&] { shim(a->token()); });
    entered.get_future().wait();
    std::atomic<bool> second_over{false};
    std::thread second([&] {
        shim(a->token());
        second_over = true;
    });
    // The second run of a now waits for a's mutex while the first is blocked.
    wait_for_holders(state, 5, second_over);

    // b's callback runs while a is still blocked. The 10 s bound turns a hang into a failure
    // instead of a stuck test.
    auto other = std::async(std::launch::async, [&] { shim(b->token()); });
    const bool other_finished =
        other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    first.join();
    second.join();
    other.wait();
    EXPECT_TRUE(other_finished) << "another entry's callback waited for a running one";
    EXPECT_EQ(other_runs.load(), 1);
    EXPECT_EQ(runs.load(), 2);
    // A peak of 1 means a's two runs never overlapped.
    EXPECT_EQ(most.load(), 1);
}

TEST(PropertyListenerRegistry, LateNotificationFromTheHostRunsNothing) {
    ScopedHost host;
    auto id = host->add_device(device());
    std::atomic<int> runs{0};
    auto registration = pl::CallbackRegistration::create([&] { ++runs; });
    const auto address = hal::global(hal::kDeviceIsAlive);
    ASSERT_EQ(hal::add_property_listener(id, address, pl::property_listener_handler_shim,
                                         as_client(registration->token())),
              0);
    // Holds notifications on the host's listener thread, so the alive change is queued and not yet
    // delivered.
    host->hold_listeners(true);
    host->set_alive(id, false);  // queued on the host's listener thread
    // Withdrawn before the queued notification is delivered, so the delivery later finds no entry.
    registration->unregister();
    host->hold_listeners(false);
    host->wait_listeners_idle();
    EXPECT_EQ(runs.load(), 0);
    // The host listener was added by hand above, so it is removed by hand with the same shim and
    // client data.
    EXPECT_EQ(hal::remove_property_listener(id, address, pl::property_listener_handler_shim,
                                            as_client(registration->token())),
              0);
}

TEST(PropertyListenerOwner, DeliversOnTheListenerThreadUntilDropped) {
    ScopedHost host;
    auto id = host->add_device(device());
    std::atomic<int> runs{0};
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    {
        // create registers the callback and adds the shim as a host listener; dropping the
        // listener at the end of this block removes both.
        auto listener =
            pl::AudioObjectPropertyListener::create(id, hal::global(hal::kDeviceIsAlive), [&] {
                ++runs;
                on_caller = std::this_thread::get_id() == caller;
            });
        ASSERT_TRUE(listener.ok());
        host->set_alive(id, false);
        host->wait_listeners_idle();
        EXPECT_EQ(runs.load(), 1);
        // The callback ran on the host's listener thread, not on the thread that changed the
        // property.
        EXPECT_FALSE(on_caller.load());
        EXPECT_EQ(host->listener_count(id, hal::kDeviceIsAlive), 1u);
    }
    // Dropping the listener removed the host listener, so the next change runs nothing and the
    // count stays at 1.
    EXPECT_EQ(host->listener_count(id, hal::kDeviceIsAlive), 0u);
    host->set_alive(id, true);
    host->wait_listeners_idle();
    EXPECT_EQ(runs.load(), 1);
}

TEST(PropertyListenerOwner, RefusedCreationWithdrawsTheRegistration) {
    struct Case {
        hal::Status status;
        Error::Kind kind;
    };
    // Object and unspecified errors become device_not_available; both format errors become
    // configuration_not_supported.
    const Case cases[] = {
        {hal::kBadObjectError, Error::Kind::device_not_available},
        {hal::kUnspecifiedError, Error::Kind::device_not_available},
        {hal::kFormatNotSupportedError, Error::Kind::configuration_not_supported},
        {hal::kUnsupportedFormatError, Error::Kind::configuration_not_supported},
    };
    for (const auto& c : cases) {
        ScopedHost host;
        auto id = host->add_device(device());
        // The first status makes adding listeners fail; the second, 0 here, leaves removal
        // working.
        host->refuse_listeners(c.status, 0);
        // The token the failed creation would take; it must not stay registered.
        const auto next = pl::NEXT_TOKEN.load();
        auto listener =
            pl::AudioObjectPropertyListener::create(id, hal::global(hal::kDeviceIsAlive), [] {});
        ASSERT_FALSE(listener.ok());
        EXPECT_EQ(listener.error().kind, c.kind);
        EXPECT_FALSE(registered(next));
    }
}

TEST(PropertyListenerOwner, HostRemovalCalls) {
    ScopedHost host;
    auto id = host->add_device(device());
    const auto address = hal::global(hal::kDeviceIsAlive);
    auto removals = [&] { return host->listener_removals(); };

    auto base = removals();
    {
        auto listener = pl::AudioObjectPropertyListener::create(id, address, [] {});
        auto token = listener->token();
        // remove() takes the listener by value, and its drop afterwards does not remove the host
        // listener again, so there is one removal in all.
        EXPECT_TRUE(pl::AudioObjectPropertyListener::remove(std::move(listener).value()).ok());
        EXPECT_FALSE(registered(token));
    }
    EXPECT_EQ(removals() - base, 1u);  // remove, then the drop: one host removal in total

    base = removals();
    {
        auto listener = pl::AudioObjectPropertyListener::create(id, address, [] {});
    }
    // Dropping a listener without calling remove() also removes it from the host once.
    EXPECT_EQ(removals() - base, 1u);

    base = removals();
    // From here, removing from the host fails with an unspecified error.
    host->refuse_listeners(0, hal::kUnspecifiedError);
    {
        auto listener = pl::AudioObjectPropertyListener::create(id, address, [] {});
        auto token = listener->token();
        auto removed = pl::AudioObjectPropertyListener::remove(std::move(listener).value());
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().kind, Error::Kind::device_not_available);
        EXPECT_FALSE(registered(token));  // the registry side is withdrawn anyway
    }
    EXPECT_EQ(removals() - base, 2u);  // the drop tries the failed removal once more
    // Removals succeed again from here.
    host->refuse_listeners(0, 0);
}

TEST(DeviceIsAlive, AnswersAliveDeadOrCannotTell) {
    struct Case {
        const char* label;
        bool alive;
        std::optional<Fault> fault;
        bool removed;
        std::uint8_t expected;
    };
    // Expected 1 is alive, 0 is dead, 2 is cannot tell. A gone object or a bad-object status
    // counts as dead; any other failing status, or a reply of another size (8 bytes here), cannot
    // tell.
    const Case cases[] = {
        {"alive", true, std::nullopt, false, 1},
        {"reports 0", false, std::nullopt, false, 0},
        {"object gone", true, std::nullopt, true, 0},
        {"'!obj' status", true, Fault{hal::kBadObjectError, {}, 0}, false, 0},
        {"other failing status", true, Fault{hal::kUnspecifiedError, {}, 0}, false, 2},
        {"another size", true, Fault{{}, 8u, 0}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        auto id = host->add_device(device());
        host->set_alive(id, c.alive);
        if (c.fault) {
            // The fault applies to this device's alive property and is set after the alive value,
            // so it decides the answer.
            host->set_fault(id, hal::kDeviceIsAlive, *c.fault);
        }
        if (c.removed) {
            host->remove_device(id);
        }
        EXPECT_EQ(pl::device_is_alive(id), c.expected);
    }
}

double nominal_rate(hal::ObjectID id) {
    double rate = 0;
    // Reading the nominal rate must succeed; a failure is reported here and the rate reads as 0.
    EXPECT_EQ(hal::read_f64(id, hal::global(hal::kNominalSampleRate), &rate), 0);
    return rate;
}

TEST(SetSampleRate, AlreadyAtTheRateChangesNothing) {
    // A reported 48000.7 counts as already at 48000, so nothing is written.
    for (double reported : {48000.0, 48000.7}) {
        ScopedHost host;
        auto id = host->add_device(device(reported, {reported, 44100}));
        // If the call wrote the rate, the device would land on 44100.
        host->set_rate_change_behaviour(
            id, {RateChangeBehaviour::Mode::other_rate, 44100, std::chrono::milliseconds(0)});
        const auto removals = host->listener_removals();
        EXPECT_TRUE(pl::set_sample_rate(id, 48000).ok());
        host->wait_listeners_idle();
        EXPECT_EQ(nominal_rate(id), reported);
        EXPECT_EQ(host->listener_removals(), removals);  // no listener was ever made
    }
}

TEST(SetSampleRate, ConfirmedChange) {
    ScopedHost host;
    auto id = host->add_device(device(48000, {44100, 48000}));
    EXPECT_TRUE(pl::set_sample_rate(id, 44100).ok());
    EXPECT_EQ(nominal_rate(id), 44100.0);
    // The listener used to wait for confirmation has been removed by the time the call returns.
    EXPECT_EQ(host->listener_count(id, hal::kNominalSampleRate), 0u);
}

TEST(SetSampleRate, OnlyAnExactRangeCounts) {
    ScopedHost host;
    auto spec = device(48000);
    // Only a continuous range from 8000 to 192000 and no listed rates. 44100 lies inside it but is
    // no exact range, so the call refuses and the rate stays 48000.
    spec.rate_ranges = {{8000, 192000}};
    auto id = host->add_device(spec);
    auto result = pl::set_sample_rate(id, 44100);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Error::Kind::configuration_not_supported);
    EXPECT_EQ(nominal_rate(id), 48000.0);
}

TEST(SetSampleRate, UnreadableRateIsADeviceError) {
    ScopedHost host;
    auto id = host->add_device(device());
    // With the device removed, reading its current rate fails.
    host->remove_device(id);
    auto result = pl::set_sample_rate(id, 44100);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Error::Kind::device_not_available);
}

TEST(SetSampleRate, UnconfirmedChangeTimesOutAfterOneSecond) {
    struct Case {
        const char* label;
        RateChangeBehaviour behaviour;
    };
    const Case cases[] = {
        {"never changes", {RateChangeBehaviour::Mode::never, 0, std::chrono::milliseconds(0)}},
        {"lands on another rate",
         {RateChangeBehaviour::Mode::other_rate, 32000, std::chrono::milliseconds(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        auto id = host->add_device(device(48000, {32000, 44100, 48000}));
        host->set_rate_change_behaviour(id, c.behaviour);
        host->set_listener_repeat(3);  // other rates keep arriving during the wait
        auto result = pl::set_sample_rate(id, 44100);
        ASSERT_FALSE(result.ok());
        // Both behaviours end in the same timeout error.
        EXPECT_EQ(result.error().description(),
                  "timeout waiting for sample rate update for device");
        // The waiting listener is removed even when the wait times out.
        EXPECT_EQ(host->listener_count(id, hal::kNominalSampleRate), 0u);
    }
}

}  // namespace
