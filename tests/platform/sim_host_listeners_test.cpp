// The simulated host's compatibility property, write faults, refused listeners and listener
// blocks delivered on a queue of the caller's.
#include "sim/sim_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;
using namespace quorvane::sim;

using quorvane::sim_rig::device;

namespace {

// Starts from a default CompatibilityBehaviour and lets `change` edit it, so each case below
// states only the one field it differs in.
template <class Change>
CompatibilityBehaviour compatibility(Change change) {
    CompatibilityBehaviour behaviour;
    change(behaviour);
    return behaviour;
}

// Writes 'tvcm' as the compatibility model does: an 8-byte reference to a number.
hal::Status write_compatibility(hal::ObjectID vm, cf::Ref number) {
    // The data pointer is the address of `number` itself, so the host receives the reference value
    // and the caller's cf::Ptr keeps ownership of the number.
    return hal::set_property_data(vm, hal::global(hal::kVirtualMicCompatibility), 0, nullptr,
                                  sizeof number, &number);
}

std::uint32_t transport_of(hal::ObjectID device) {
    // Stays 0 when the read fails; the EXPECT records that failure but the caller still gets 0
    // back.
    std::uint32_t transport = 0;
    EXPECT_EQ(hal::read_u32(device, hal::global(hal::kTransportType), &transport), 0);
    return transport;
}

}  // namespace

TEST(SimHost, CompatibilityModeSwitchesTheTransportOnTheHostsClock) {
    // Virtual time means the switch delay below elapses only through host->advance, so the 399/400
    // ms checks do not depend on real timing.
    ScopedHost host({.virtual_time = true, .virtual_microphone = true});
    const auto vm = host->virtual_microphone();
    EXPECT_EQ(transport_of(vm), hal::kTransportVirtual);
    bool settable = false;
    ASSERT_EQ(hal::is_property_settable(vm, hal::global(hal::kVirtualMicCompatibility), &settable),
              0);
    EXPECT_TRUE(settable);

    // With a 400 ms delay, advancing 399 ms leaves the transport virtual and 1 ms more reaches 400
    // ms, where it turns USB.
    host->set_compatibility_behaviour(
        compatibility([](auto& b) { b.switch_delay = std::chrono::milliseconds(400); }));
    cf::Ptr one = cf::Ptr::adopt(cf::number_create_i32(1));
    ASSERT_EQ(write_compatibility(vm, one.get()), 0);
    // The stored mode changes at the write, before the transport follows.
    EXPECT_EQ(host->compatibility_mode(), 1);
    host->advance(std::chrono::milliseconds(399));
    EXPECT_EQ(transport_of(vm), hal::kTransportVirtual) << "not before its delay";
    host->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(transport_of(vm), hal::kTransportUSB);

    // Values the driver refuses: not 0 or 1, a float, no number at all.
    const std::pair<const char*, cf::Ptr> refused[] = {
        {"two", cf::Ptr::adopt(cf::number_create_i32(2))},
        {"float", cf::Ptr::adopt(cf::number_create_f64(0.0))},
        {"text", cf::Ptr::adopt(cf::string_create("0"))},
    };
    // Each refused write must leave the mode at the 1 written above.
    for (const auto& [label, value] : refused) {
        SCOPED_TRACE(label);
        EXPECT_EQ(write_compatibility(vm, value.get()), hal::kIllegalOperationError);
        EXPECT_EQ(host->compatibility_mode(), 1);
    }

    // A driver that never follows keeps its transport; the value itself is stored.
    host->set_compatibility_behaviour(
        compatibility([](auto& b) { b.switch_delay = std::nullopt; }));
    cf::Ptr zero = cf::Ptr::adopt(cf::number_create_i32(0));
    ASSERT_EQ(write_compatibility(vm, zero.get()), 0);
    host->advance(std::chrono::seconds(5));
    EXPECT_EQ(transport_of(vm), hal::kTransportUSB);
    EXPECT_EQ(host->compatibility_mode(), 0);

    // The mode survives a reinstallation of the driver, and the device is still the one with
    // the driver's UID, whatever its transport.
    host->set_driver_installed(false);
    // The mode is set while the driver is absent; the reinstalled device reads USB because that
    // mode is 1.
    host->set_compatibility_mode(1);
    const auto again = host->set_driver_installed(true);
    EXPECT_EQ(transport_of(again), hal::kTransportUSB);
    EXPECT_EQ(host->find_device(kVirtualMicUID), again);
    // Five writes: the accepted 1, the three refused values and the accepted 0, so refused writes
    // count too.
    EXPECT_EQ(host->compatibility_writes(), 5u);
}

// Each case changes one behaviour field and gives what the property then reports: presence,
// settability, the status of writing 1, and the value read back.
TEST(SimHost, CompatibilityPropertyVariants) {
    struct Case {
        const char* label;
        CompatibilityBehaviour behaviour;
        bool has;
        bool settable;
        hal::Status write;
        const char* answer;  // "i0", "i2", "f1"
    };
    const Case cases[] = {
        {"absent", compatibility([](auto& b) { b.present = false; }), false, false,
         hal::kUnknownPropertyError, nullptr},
        {"not settable", compatibility([](auto& b) { b.settable = false; }), true, false,
         hal::kUnsupportedOperationError, "i0"},
        {"answers two", compatibility([](auto& b) { b.integer_answer = 2; }), true, true, 0, "i2"},
        {"answers a float", compatibility([](auto& b) { b.float_answer = 1.0; }), true, true, 0,
         "f1"},
    };
    // A fresh host per case, so one case's behaviour cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host({.virtual_microphone = true});
        host->set_compatibility_behaviour(c.behaviour);
        const auto vm = host->virtual_microphone();
        const auto address = hal::global(hal::kVirtualMicCompatibility);
        EXPECT_EQ(hal::has_property(vm, address), c.has);
        bool settable = false;
        const hal::Status query = hal::is_property_settable(vm, address, &settable);
        // A failed query counts as not settable, whatever `settable` holds.
        EXPECT_EQ(query == 0 && settable, c.settable);
        cf::Ptr one = cf::Ptr::adopt(cf::number_create_i32(1));
        EXPECT_EQ(write_compatibility(vm, one.get()), c.write);
        cf::Ref value = nullptr;
        std::uint32_t size = sizeof value;
        const hal::Status read = hal::get_property_data(vm, address, 0, nullptr, &size, &value);
        // Adopts the returned reference only on a successful read, so it is released at the end of
        // the iteration, including on the `continue` below.
        cf::Ptr owned = cf::Ptr::adopt(read == 0 ? value : nullptr);
        if (c.answer == nullptr) {
            EXPECT_EQ(read, hal::kUnknownPropertyError);
            continue;
        }
        ASSERT_EQ(read, 0);
        std::int64_t number = -1;
        // The answer's first letter picks float or integer and its digit is the value: "f1" means
        // a float reading as 1.
        EXPECT_EQ(cf::number_is_float(owned.get()), c.answer[0] == 'f');
        ASSERT_TRUE(cf::number_get_i64(owned.get(), &number));
        EXPECT_EQ(number, c.answer[1] - '0');
    }
}

// A write fault on one property fails only writes to it; reads of the same property still succeed.
TEST(SimHost, WriteOnlyFaultFailsWritesAndLeavesReads) {
    ScopedHost host({.virtual_microphone = true});
    const auto vm = host->virtual_microphone();
    host->set_write_fault(vm, hal::kVirtualMicCompatibility, hal::kPermissionsError);
    cf::Ptr one = cf::Ptr::adopt(cf::number_create_i32(1));
    EXPECT_EQ(write_compatibility(vm, one.get()), hal::kPermissionsError);
    // The faulted write did not reach the stored mode, which stays at its starting 0.
    EXPECT_EQ(host->compatibility_mode(), 0);
    cf::Ref value = nullptr;
    std::uint32_t size = sizeof value;
    ASSERT_EQ(hal::get_property_data(vm, hal::global(hal::kVirtualMicCompatibility), 0, nullptr,
                                     &size, &value),
              0);
    // The read hands back a reference the caller owns, released here as the variants test does
    // through adoption.
    cf::release(value);

    auto out = host->add_device(device("out", 0, 2));
    host->set_write_fault(out, hal::kNominalSampleRate, hal::kUnspecifiedError);
    double rate = 48000;
    EXPECT_EQ(hal::set_property_data(out, hal::global(hal::kNominalSampleRate), 0, nullptr,
                                     sizeof rate, &rate),
              hal::kUnspecifiedError);
    // The read overwrites `rate`, so success here shows the faulted property is still readable.
    EXPECT_EQ(hal::read_f64(out, hal::global(hal::kNominalSampleRate), &rate), 0);
}

TEST(SimHost, ListenerRefusalForOneObjectOrProperty) {
    ScopedHost host;
    auto a = host->add_device(device("a", 1, 0));
    auto b = host->add_device(device("b", 1, 0));
    auto block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {});
    const auto alive = hal::global(hal::kDeviceIsAlive);
    const auto rate = hal::global(hal::kNominalSampleRate);
    // From the calls here, the arguments are object, selector, the error for adding and the error
    // for removing, with 0 meaning no refusal.
    host->refuse_listeners_for(a, hal::kDeviceIsAlive, hal::kPermissionsError, 0);
    EXPECT_EQ(hal::add_property_listener_block(a, alive, block), hal::kPermissionsError);
    EXPECT_EQ(hal::add_property_listener_block(a, rate, block), 0) << "another property";
    EXPECT_EQ(hal::add_property_listener_block(b, alive, block), 0) << "another object";
    // Selector 0 with a removal error makes removals on b fail while adds are not refused.
    host->refuse_listeners_for(b, 0, 0, hal::kUnspecifiedError);
    EXPECT_EQ(hal::remove_property_listener_block(b, alive, block), hal::kUnspecifiedError);
    // The refused removal left b's listener registered.
    EXPECT_EQ(host->listener_count(b, hal::kDeviceIsAlive), 1u);
    // All zeros clears b's refusal, so the next removal succeeds.
    host->refuse_listeners_for(b, 0, 0, 0);
    EXPECT_EQ(hal::remove_property_listener_block(b, alive, block), 0);
    EXPECT_EQ(hal::remove_property_listener_block(a, rate, block), 0);
}

namespace {
// A queue the test drains by hand.
struct ManualQueue final : hal::DispatchQueue {
    // Only stores the work under the lock; nothing runs until the test calls drain.
    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(work));
    }
    // Takes the whole pending list under the lock and runs it outside, so callbacks never run with
    // the mutex held and work queued meanwhile waits for the next drain; returns how many ran.
    std::size_t drain() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(pending);
        }
        for (auto& w : work) {
            w();
        }
        return work.size();
    }
    std::mutex mutex;
    std::vector<std::function<void()>> pending;
};
}  // namespace

TEST(SimHost, QueuedListenerBlocksRunOnTheirQueueAndNotAfterRemoval) {
    ScopedHost host;
    auto mic = host->add_device(device("mic", 1, 0));
    // Lets listener work already started by adding the device finish before the block is
    // registered.
    host->wait_listeners_idle();
    auto queue = std::make_shared<ManualQueue>();
    int calls = 0;
    auto block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID object, std::uint32_t count, const hal::PropertyAddress* addresses) {
            EXPECT_EQ(object, mic);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(addresses[0].selector, hal::kNominalSampleRate);
            ++calls;
        });
    const auto address = hal::global(hal::kNominalSampleRate);
    ASSERT_EQ(hal::add_property_listener_block(mic, address, queue, block), 0);
    host->notify(mic, address);
    // Once the listener thread is idle the delivery has been handed to the queue, yet calls is
    // still 0 because the queue has not run it.
    host->wait_listeners_idle();
    EXPECT_EQ(calls, 0) << "nothing runs on the listener thread";
    // Exactly one delivery was queued for the one notification.
    EXPECT_EQ(queue->drain(), 1u);
    EXPECT_EQ(calls, 1);

    // A delivery waiting on the queue when the removal runs is dropped.
    host->notify(mic, address);
    // The second delivery now sits on the queue, undrained, when the removal runs.
    host->wait_listeners_idle();
    EXPECT_EQ(hal::remove_property_listener_block(mic, address, queue, block), 0);
    EXPECT_EQ(host->listener_count(mic, hal::kNominalSampleRate), 0u);
    // Draining runs that pending delivery, but the removed block is not called, so calls stays 1.
    queue->drain();
    EXPECT_EQ(calls, 1);
    // A second removal of the same block on the same queue finds nothing and reports
    // kIllegalOperationError.
    EXPECT_EQ(hal::remove_property_listener_block(mic, address, queue, block),
              hal::kIllegalOperationError)
        << "removed once";
}
