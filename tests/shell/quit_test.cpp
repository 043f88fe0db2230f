// Quitting: the interface goes first, the engine gets three seconds (of virtual time) to stop
// behind whatever the control queue is doing, and the settings reach the disk on both ends.
#include <gtest/gtest.h>

#include "ApplicationQuit.h"
#include "shell_fixture.h"

using quorvane::shell::ApplicationQuit;

namespace {

class QuitTest : public ShellFixture {
  protected:
    void SetUp() override {
        makeModel();
        quitter = std::make_unique<ApplicationQuit>(
            *model, worker, *settings.get(), clock,
            ApplicationQuit::Hooks{.hideInterface = [this] { log.push_back("hide"); },
                                   .finish = [this] { log.push_back("finish"); },
                                   .abandon = [this] { log.push_back("abandon"); }});
    }

    // What a fresh reader of the settings file finds.
    QVariant onDisk(const char* key) const {
        return QSettings(settings.path(), QSettings::IniFormat).value(key);
    }

    std::vector<std::string> log;
    std::unique_ptr<ApplicationQuit> quitter;
};

TEST_F(QuitTest, AnEngineThatStopsEndsTheApplicationAtOnce) {
    run();
    settings.get()->setValue("onboardingCompleted_2_3", true);
    quitter->quit();
    EXPECT_EQ(log, std::vector<std::string>{"hide"});
    EXPECT_FALSE(model->desiredRunning());
    EXPECT_TRUE(onDisk("onboardingCompleted_2_3").toBool());

    worker.answerStop();
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "finish"}));
    clock.advance(10);
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "finish"}));
}

TEST_F(QuitTest, AnEngineStuckBehindAStartIsLeftAfterThreeSeconds) {
    // A start still runs on the control queue: the stop waits behind it.
    model->setDesiredRunning(true);
    poll({microphone("builtin", "Built-in Microphone", true)});
    ASSERT_EQ(worker.pendingStarts.size(), 1u);

    quitter->quit();
    quitter->quit();  // a second signal while quitting
    EXPECT_EQ(worker.count("stop"), 1u);
    clock.advance(ApplicationQuit::kTimeLimitSeconds - 0.1);
    EXPECT_EQ(log, std::vector<std::string>{"hide"});
    settings.get()->setValue("late", 1);
    clock.advance(0.2);
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "abandon"}));
    EXPECT_EQ(onDisk("late").toInt(), 1);

    // The start and the stop that come after that change nothing.
    worker.answerStart();
    worker.answerStop();
    EXPECT_EQ(log, (std::vector<std::string>{"hide", "abandon"}));
}

}  // namespace
