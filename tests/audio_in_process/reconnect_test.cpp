// Devices going away during a call and coming back, through the real audio worker and the real
// engine on a simulated host at real pace. The virtual microphone's device dies: the engine
// fails, the application decodes its failed statistics and shows "Reconnecting…", and once the
// device is back its recovery starts the engine again. The microphone is unplugged: the
// application stops and waits for it, and starts again when it is plugged back in.
#include <gtest/gtest.h>

#include "AudioWorker.h"
#include "audio_fakes.h"
#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace {

namespace sim = quorvane::sim;
namespace sim_rig = quorvane::sim_rig;

TEST(InProcessEngine, DevicesGoingAwayAndComingBackStopAndRestartTheEngine) {
    sim::ScopedHost host({.virtual_microphone = true});
    sim_rig::add_speakers(*host);
    auto spec = sim_rig::device("mic", 1, 0);
    spec.name = "Microphone";
    spec.signal = {sim::SignalSpec::Kind::speech, 150.0, 0.3, 2, {}};
    const auto mic = host->add_device(spec);
    host->set_default_input(mic);
    host->add_process(sim_rig::call(4242, "com.example.Call"));
    host->wait_listeners_idle();

    AudioWorker worker;
    FakeClock clock;
    TestSettings settings;
    AudioAppModel::Environment env;
    env.worker = &worker;
    env.settings = settings.get();
    env.clock = &clock;
    AudioAppModel model(env, true);
    // One poll at a time, each answered before the next.
    const auto pollUntil = [&](auto done) {
        return processUntil([&] {
            if (!model.pollInFlight() && !model.busy()) {
                model.refresh();
            }
            return done();
        });
    };

    ASSERT_TRUE(processUntil([&] { return model.receivedSnapshot(); }));
    model.setDesiredRunning(true);
    ASSERT_TRUE(pollUntil([&] {
        return model.stats() && model.stats()->frames > 0 &&
               model.statusText() == "Noise cancellation on";
    })) << model.statusText().toStdString();

    // The virtual microphone's device dies: the engine fails, its statistics still decode, and
    // the model waits to recover.
    const auto vm = host->virtual_microphone();
    ASSERT_NE(vm, 0u);
    host->set_alive(vm, false);
    ASSERT_TRUE(pollUntil([&] { return model.recoveryPending(); }))
        << model.statusText().toStdString();
    ASSERT_TRUE(model.stats());
    EXPECT_TRUE(model.stats()->failed);
    EXPECT_TRUE(model.stats()->error.has_value());
    EXPECT_EQ(model.error(), "Reconnecting microphone…");
    EXPECT_EQ(model.statusText(), "Reconnecting…");

    // Back: the recovery's timer starts the engine again.
    host->set_alive(vm, true);
    host->wait_listeners_idle();
    const auto cleaning = [&] {
        if (model.recoveryPending()) {
            clock.advance(1.0);
        }
        return model.microphoneRunning() && model.stats() && !model.stats()->failed &&
               model.stats()->frames > 0 && !model.error() &&
               model.statusText() == "Noise cancellation on";
    };
    ASSERT_TRUE(pollUntil(cleaning)) << model.statusText().toStdString();

    // The microphone unplugged: nothing to run on until it is back.
    host->set_alive(mic, false);
    ASSERT_TRUE(pollUntil([&] {
        return !model.microphoneRunning() && model.statusText() == "Waiting for a microphone";
    })) << model.statusText().toStdString();
    host->set_alive(mic, true);
    host->wait_listeners_idle();
    ASSERT_TRUE(pollUntil(cleaning)) << model.statusText().toStdString();

    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { model.quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();
}

}  // namespace
