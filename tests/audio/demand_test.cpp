// Demand listeners: while an engine runs, the worker watches the simulated host's process list,
// each process's input and the virtual microphone's status; any change makes the model poll at
// once. The engine is a scripted one; the platform is a simulated host of the test's own.
#include <gtest/gtest.h>

#include "AudioWorker.h"
#include "audio_fakes.h"
#include "hal/types.h"
#include "sim/scoped_host.h"
#include "stub_engine.h"

namespace {

namespace sim = quorvane::sim;
namespace hal = quorvane::hal;

// The virtual microphone's device identifier, which the processes in these tests list among their
// input devices.
const std::string kVirtualMicrophone = "OpenTavik2ch_UID";

// Every pid gets its own bundle id, e.g. 501 gives "com.example.Call501".
sim::ProcessSpec application(std::int32_t pid) {
    sim::ProcessSpec spec;
    spec.pid = pid;
    spec.bundle_id = "com.example.Call" + std::to_string(pid);
    return spec;
}

class DemandTest : public ::testing::Test {
  protected:
    // `observe` is the first Settings flag, and the not-observed test below shows that it switches
    // demand listeners on or off; `processList` decides whether the simulated host offers a
    // process list at all.
    explicit DemandTest(bool observe = true, bool processList = true)
        : host({.virtual_microphone = true, .process_list = processList}),
          worker(AudioWorker::Settings{observe, false, {}}, engine) {
        // The handler only counts demands, so tests compare counts before and after a change.
        worker.setDemandHandler([this] { ++demands; });
    }

    void start() {
        // start completes through the main event loop; an empty result means success.
        std::optional<AudioControlling::Result> result;
        worker.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
        ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
        ASSERT_EQ(*result, std::nullopt);
    }
    void stop() {
        bool done = false;
        worker.stop([&] { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
    }
    // Every notification delivered, every listener run on the control queue and every handler
    // run on the main thread.
    void settle() {
        // The poll serves as a marker on the main thread; its snapshot is ignored.
        host->wait_listeners_idle();
        bool polled = false;
        worker.poll([&](AudioSnapshot) { polled = true; });
        ASSERT_TRUE(processUntil([&] { return polled; }));
    }
    // Demands caused by `change`, once everything settled.
    template <typename Change>
    int demandsFrom(Change change) {
        settle();
        const int before = demands;
        change();
        settle();
        return demands - before;
    }
    std::size_t listeners(hal::ObjectID object, std::uint32_t selector) {
        return host->listener_count(object, selector);
    }

    sim::ScopedHost host;
    StubEngine engine;
    AudioWorker worker;
    int demands = 0;
};

TEST_F(DemandTest, ListenersExistOnlyWhileAnEngineRunsAndEveryChangeAsksForAPoll) {
    const auto existing = host->add_process(application(501));
    const auto vm = host->virtual_microphone();
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 0u);
    start();
    // After start there is one listener each on the process list, the driver's status, and both
    // properties of the process that already existed.
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 1u);
    EXPECT_EQ(listeners(vm, hal::kVirtualMicStatus), 1u);
    EXPECT_EQ(listeners(existing, hal::kProcessIsRunningInput), 1u);
    EXPECT_EQ(listeners(existing, hal::kProcessDevices), 1u);

    // An application opening the virtual microphone, a new one, one going away.
    EXPECT_GE(demandsFrom([&] { host->set_process_input(existing, true, {kVirtualMicrophone}); }),
              1);
    sim::ProcessSpec spec = application(502);
    hal::ObjectID added = 0;
    EXPECT_GE(demandsFrom([&] { added = host->add_process(spec); }), 1);
    // A process added while the engine runs gets both listeners, and removing it takes them away.
    EXPECT_EQ(listeners(added, hal::kProcessIsRunningInput), 1u);
    EXPECT_EQ(listeners(added, hal::kProcessDevices), 1u);
    EXPECT_GE(demandsFrom([&] { host->remove_process(added); }), 1);
    EXPECT_EQ(listeners(added, hal::kProcessIsRunningInput), 0u);
    // A notification of one process's input alone, and of the driver's status alone.
    EXPECT_EQ(
        demandsFrom([&] { host->notify(existing, hal::global(hal::kProcessIsRunningInput)); }), 1);
    EXPECT_EQ(demandsFrom([&] { host->notify(vm, hal::global(hal::kVirtualMicStatus)); }), 1);

    // A second start replaces every listener: never two for one property.
    start();
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 1u);
    EXPECT_EQ(listeners(existing, hal::kProcessIsRunningInput), 1u);
    EXPECT_EQ(listeners(vm, hal::kVirtualMicStatus), 1u);

    stop();
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 0u);
    EXPECT_EQ(listeners(existing, hal::kProcessIsRunningInput), 0u);
    EXPECT_EQ(listeners(existing, hal::kProcessDevices), 0u);
    EXPECT_EQ(listeners(vm, hal::kVirtualMicStatus), 0u);
    // After the stop even a real change to a process's input gives no demand.
    EXPECT_EQ(demandsFrom([&] { host->set_process_input(existing, false, {}); }), 0)
        << "nothing fires after a stop";
}

TEST_F(DemandTest, ChangesWaitingWhenTheWorkerGoesAreDropped) {
    const auto process = host->add_process(application(551));
    // The process list's own notification of that addition must be delivered (to nobody) before
    // the leaving worker listens: late, it would be a change from before the worker went.
    host->wait_listeners_idle();
    int late = 0;
    {
        StubEngine other;
        AudioWorker leaving(AudioWorker::Settings{true, false, {}}, other);
        leaving.setDemandHandler([&] { ++late; });
        std::optional<AudioControlling::Result> result;
        leaving.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
        ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
        // Notifications are held while the worker is destroyed at the end of this block, then
        // released, so they arrive after it has gone.
        host->hold_listeners(true);
        host->set_process_input(process, true, {kVirtualMicrophone});
    }
    host->hold_listeners(false);
    settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(late, 0);
    // The leaving worker also removed its listener on the process.
    EXPECT_EQ(listeners(process, hal::kProcessIsRunningInput), 0u);
}

TEST_F(DemandTest, AFailedStartInstallsNothing) {
    // The stub engine fails its start, so the worker must not install any listener.
    engine.startError = "Virtual microphone is not installed";
    std::optional<AudioControlling::Result> result;
    worker.start({}, [&](AudioControlling::Result r) { result = std::move(r); });
    ASSERT_TRUE(processUntil([&] { return result.has_value(); }));
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 0u);
    EXPECT_EQ(listeners(host->virtual_microphone(), hal::kVirtualMicStatus), 0u);
}

TEST_F(DemandTest, AnApplicationOpeningTheMicrophoneMakesTheModelPollWithoutWaitingForItsTimer) {
    // Without timer ticks, only a demand can make the model poll.
    FakeClock clock;  // never moved: the one-second poll never comes
    TestSettings settings;
    AudioAppModel::Environment env;
    env.worker = &worker;
    env.settings = settings.get();
    env.clock = &clock;
    AudioAppModel model(env, true);
    ASSERT_TRUE(processUntil([&] { return model.receivedSnapshot(); }));
    start();
    const auto caller = host->add_process(application(601));
    settle();
    // Waiting for the poll in flight to finish and clearing the engine's call log ensures a
    // "stats" call seen below comes from a new poll.
    ASSERT_TRUE(processUntil([&] { return !model.pollInFlight(); }));
    engine.takeCalls();
    host->set_process_input(caller, true, {kVirtualMicrophone});
    ASSERT_TRUE(processUntil([&] {
        const auto calls = engine.takeCalls();
        return std::find(calls.begin(), calls.end(), "stats") != calls.end();
    })) << "the model polled the engine at once";
    stop();
}

TEST_F(DemandTest, EachFailureLeavesOutOnlyTheListenerConcerned) {
    const auto refused = host->add_process(application(701));
    const auto watched = host->add_process(application(702));
    // Only this process's input listener is refused, with a permissions error.
    host->refuse_listeners_for(refused, hal::kProcessIsRunningInput, hal::kPermissionsError, 0);
    start();
    EXPECT_EQ(listeners(refused, hal::kProcessIsRunningInput), 0u);
    EXPECT_EQ(listeners(refused, hal::kProcessDevices), 0u) << "a skipped process gets neither";
    EXPECT_EQ(listeners(watched, hal::kProcessIsRunningInput), 1u);
    EXPECT_EQ(listeners(host->virtual_microphone(), hal::kVirtualMicStatus), 1u);

    // Process lists that cannot be read leave the per-process listeners as they were (the list's
    // own listener still asks for a poll).
    const struct {
        const char* label;
        sim::Fault fault;
    } unreadable[] = {
        {"size 0", sim::Fault{{}, 0u, 0}},
        {"not a multiple of 4", sim::Fault{{}, 6u, 0}},
        {"above 1 MiB", sim::Fault{{}, 1'048'580u, 0}},
        {"failing", sim::Fault{hal::kUnspecifiedError, {}, 0}},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.label);
        host->set_fault(hal::kSystemObject, hal::kProcessObjectList, c.fault);
        hal::ObjectID added = 0;
        // The list's own listener still asks for a poll, but the new process gets no listener and
        // the watched one keeps its own.
        EXPECT_GE(demandsFrom([&] { added = host->add_process(application(800)); }), 1);
        EXPECT_EQ(listeners(added, hal::kProcessIsRunningInput), 0u);
        EXPECT_EQ(listeners(watched, hal::kProcessIsRunningInput), 1u);
        // The fault is cleared and the process removed so each case starts from the same process
        // list.
        host->clear_fault(hal::kSystemObject, hal::kProcessObjectList);
        host->remove_process(added);
        settle();
    }

    // A refused status listener: the process listeners still stand.
    host->refuse_listeners_for(host->virtual_microphone(), hal::kVirtualMicStatus,
                               hal::kPermissionsError, 0);
    // A second start reinstalls every listener, this time with the status listener refused.
    start();
    EXPECT_EQ(listeners(host->virtual_microphone(), hal::kVirtualMicStatus), 0u);
    EXPECT_EQ(listeners(watched, hal::kProcessIsRunningInput), 1u);
    stop();
}

TEST_F(DemandTest, WithoutTheVirtualMicrophoneOnlyTheProcessesAreWatched) {
    const auto process = host->add_process(application(901));
    // With the driver uninstalled, the status listener has nothing to attach to, yet both process
    // listeners are still installed.
    host->set_driver_installed(false);
    start();
    EXPECT_EQ(listeners(process, hal::kProcessIsRunningInput), 1u);
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 1u);
    stop();
}

class DemandWithoutProcessListTest : public DemandTest {
  protected:
    // The host offers no process list, so no process is watched.
    DemandWithoutProcessListTest() : DemandTest(true, false) {}
};

TEST_F(DemandWithoutProcessListTest, TheDriversStatusAloneTellsOfAReader) {
    const auto process = host->add_process(application(902));
    start();
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 0u);
    EXPECT_EQ(listeners(process, hal::kProcessIsRunningInput), 0u);
    EXPECT_EQ(listeners(host->virtual_microphone(), hal::kVirtualMicStatus), 1u);
    // An application opening the microphone still gives a demand, through the driver's status
    // listener alone.
    EXPECT_GE(demandsFrom([&] { host->set_process_input(process, true, {kVirtualMicrophone}); }),
              1);
    stop();
}

class DemandNotObservedTest : public DemandTest {
  protected:
    // The observe flag is false, so the worker installs no listener.
    DemandNotObservedTest() : DemandTest(false) {}
};

TEST_F(DemandNotObservedTest, NothingIsInstalled) {
    const auto process = host->add_process(application(903));
    start();
    EXPECT_EQ(listeners(hal::kSystemObject, hal::kProcessObjectList), 0u);
    EXPECT_EQ(listeners(process, hal::kProcessIsRunningInput), 0u);
    EXPECT_EQ(listeners(host->virtual_microphone(), hal::kVirtualMicStatus), 0u);
    EXPECT_EQ(demandsFrom([&] { host->set_process_input(process, true, {kVirtualMicrophone}); }),
              0);
    // Records the host's removal count so the stop can be shown to remove nothing.
    const auto removals = host->listener_removals();
    stop();
    EXPECT_EQ(host->listener_removals(), removals) << "a stop removes nothing";
}

}  // namespace
