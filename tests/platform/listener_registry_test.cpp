// The listener registry both hosts deliver property listeners with: which changes a listener
// hears, exact removal, admission, and listeners that remove themselves or each other while a
// delivery runs, with and without removals waiting for deliveries.
#include "hal/listener_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

namespace hal = quorvane::hal;

// The registry is keyed by object, so kObject + 1 below is an object with no listeners at all.
constexpr hal::ObjectID kObject = 7;

// Wraps a no-argument action in the shared, const function type of ListenerBlock. Each call makes
// a new shared function, so a test keeps the returned value and removes the block by passing that
// same value.
hal::ListenerBlock block(std::function<void()> action) {
    return std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [action = std::move(action)](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) {
            action();
        });
}

// The int that data points to counts the calls; the same data pointer is the client that a removal
// must name to match.
hal::Status count_call(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*, void* data) {
    ++*static_cast<int*>(data);
    return 0;
}

// A wildcard in the selector, scope or element on either the wanted or the changed side matches
// that field; otherwise the field must be equal, so element 1 does not hear element 2, and input
// scope does not hear output.
TEST(ListenerRegistry, AWildcardOnEitherSideMatches) {
    const std::uint32_t rate = hal::kNominalSampleRate;
    const std::uint32_t any = hal::kScopeWildcard;
    const std::uint32_t input = hal::kScopeInput;
    const std::uint32_t every = hal::kElementWildcard;
    struct Case {
        hal::PropertyAddress wanted, changed;
        bool heard;
    };
    const Case cases[] = {
        {{rate, hal::kScopeGlobal, 0}, {rate, hal::kScopeGlobal, 0}, true},
        {{any, hal::kScopeGlobal, 0}, {rate, hal::kScopeGlobal, 0}, true},
        {{rate, hal::kScopeGlobal, 0}, {any, hal::kScopeGlobal, 0}, true},
        {{rate, any, 0}, {rate, input, 0}, true},
        {{rate, input, 0}, {rate, any, 0}, true},
        {{rate, input, every}, {rate, input, 3}, true},
        {{rate, input, 3}, {rate, input, every}, true},
        {{rate, hal::kScopeGlobal, 0}, {hal::kDeviceIsAlive, hal::kScopeGlobal, 0}, false},
        {{rate, input, 0}, {rate, hal::kScopeOutput, 0}, false},
        {{rate, input, 1}, {rate, input, 2}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hal::address_matches(c.wanted, c.changed), c.heard)
            << c.wanted.selector << "/" << c.wanted.scope << "/" << c.wanted.element << " hearing "
            << c.changed.selector << "/" << c.changed.scope << "/" << c.changed.element;
    }
}

TEST(ListenerRegistry, RegistersOnlyWhatIsAdmittedAndRemovesOnlyAnExactMatch) {
    // false means removals do not wait for deliveries that are running.
    hal::ListenerRegistry registry(false);
    const auto address = hal::global(hal::kNominalSampleRate);
    int calls = 0;
    int other = 0;
    // A null proc or an empty block is refused with kIllegalOperationError, and an admission
    // check's own error is returned as it stands; the count of 0 shows that none of the three was
    // registered.
    EXPECT_EQ(registry.add(kObject, address, nullptr, &calls), hal::kIllegalOperationError);
    EXPECT_EQ(registry.add(kObject, address, hal::ListenerBlock{}), hal::kIllegalOperationError);
    EXPECT_EQ(registry.add(kObject, address, count_call, &calls,
                           [] { return hal::kBadObjectError; }),
              hal::kBadObjectError);
    EXPECT_EQ(registry.count(kObject, hal::kNominalSampleRate), 0u);

    ASSERT_EQ(registry.add(kObject, address, count_call, &calls, [] { return hal::kNoError; }),
              hal::kNoError);
    const auto listener = block([&] { ++other; });
    ASSERT_EQ(registry.add(kObject, address, listener), hal::kNoError);
    EXPECT_EQ(registry.count(kObject, hal::kNominalSampleRate), 2u);

    // Another client, address or object, or the proc call for a block, removes nothing.
    EXPECT_EQ(registry.remove(kObject, address, count_call, &other), hal::kIllegalOperationError);
    EXPECT_EQ(registry.remove(kObject, hal::global(hal::kDeviceIsAlive), count_call, &calls),
              hal::kIllegalOperationError);
    EXPECT_EQ(registry.remove(kObject + 1, address, listener), hal::kIllegalOperationError);
    // The proc form with a null proc does not remove the block either, so a block leaves only
    // through the block form.
    EXPECT_EQ(registry.remove(kObject, address, nullptr, nullptr), hal::kIllegalOperationError);
    // With two listeners registered, one delivery calls each of them once.
    registry.deliver(kObject, address);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other, 1);

    EXPECT_EQ(registry.remove(kObject, address, count_call, &calls), hal::kNoError);
    EXPECT_EQ(registry.remove(kObject, address, listener), hal::kNoError);
    // A second removal of the same block finds nothing to remove and fails.
    EXPECT_EQ(registry.remove(kObject, address, listener), hal::kIllegalOperationError);
    registry.deliver(kObject, address);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other, 1);
}

TEST(ListenerRegistry, ListenersRemovedDuringADeliveryAreNotCalled) {
    // In the waiting mode, a removal made from inside a running delivery must not wait on that
    // delivery itself, or this loop would hang.
    for (const bool removal_waits : {false, true}) {
        SCOPED_TRACE(removal_waits ? "removals wait" : "removals do not wait");
        hal::ListenerRegistry registry(removal_waits);
        const auto address = hal::global(hal::kNominalSampleRate);
        std::vector<int> calls;
        hal::ListenerBlock first, second, third;
        // The first removes itself and the second; the third still runs.
        first = block([&] {
            calls.push_back(1);
            EXPECT_EQ(registry.remove(kObject, address, first), hal::kNoError);
            EXPECT_EQ(registry.remove(kObject, address, second), hal::kNoError);
        });
        second = block([&] { calls.push_back(2); });
        third = block([&] { calls.push_back(3); });
        for (const auto& listener : {first, second, third}) {
            ASSERT_EQ(registry.add(kObject, address, listener), hal::kNoError);
        }
        registry.deliver(kObject, address);
        registry.deliver(kObject, address);
        // The first delivery calls 1, skips 2 because 1 removed it, then calls 3; the second
        // delivery finds only 3 left, which is why the count ends at 1.
        EXPECT_EQ(calls, (std::vector<int>{1, 3, 3}));
        EXPECT_EQ(registry.count(kObject, hal::kNominalSampleRate), 1u);
    }
}

}  // namespace
