// Running the virtual microphone's script (pipewire/pw_virtual_microphone_files.h): its exit
// status; a run past its deadline is ended with what it started and reported as a failure, and
// so is a child that cannot be waited for.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pipewire/pw_virtual_microphone_files.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pw = quorvane::pipewire;

// True while the process runs (a zombie nobody reaped yet has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return stat >> pid_field >> name >> state && state != "Z";
}

// A script that runs its argument as a shell command.
std::filesystem::path shell_script(const TempDir& dir) {
    const auto path = dir / "script";
    std::ofstream(path) << "#!/bin/sh\n" << "eval \"$1\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

TEST(ScriptRun, ReportsTheExitStatusAndEndsARunPastItsDeadline) {
    TempDir dir;
    const auto script = shell_script(dir);
    EXPECT_EQ(pw::run(script, "exit 0"), 0);
    EXPECT_EQ(pw::run(script, "exit 3"), 3);
    EXPECT_EQ(pw::run(script, "kill -TERM $$"), -1);
    EXPECT_EQ(pw::run(dir / "missing", "exit 0"), -1);

    // A child of the script that outlives the deadline goes with it.
    const auto marker = dir / "child";
    const std::string stuck =
        "sh -c 'echo $$ >" + marker.string() + "; exec sleep 60' & wait";
    const auto before = Clock::now();
    EXPECT_EQ(pw::run(script, stuck.c_str(), Clock::now() + 3s), -1);
    EXPECT_LT(Clock::now() - before, 30s);
    pid_t child = 0;
    std::ifstream(marker) >> child;
    ASSERT_GT(child, 0) << "the child did not start within the deadline";
    const auto end = Clock::now() + 10s;
    while (running(child) && Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running(child)) << "the script's child still runs";
}

TEST(ScriptRun, AChildThatCannotBeWaitedForIsAFailure) {
    TempDir dir;
    const auto script = shell_script(dir);
    // With SIGCHLD ignored the kernel reaps the child itself, and waiting for it fails.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const int status = pw::run(script, "exit 0");
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(status, -1);
}

}  // namespace
