// The virtual microphone on the private daemon: its one feeder, and its compatibility mode
// ('tvcm'), which re-creates the source from the installed drop-in with the other properties
// (a call reading it keeps reading it; a daemon that does not answer fails the change in
// bounded time; links planted beside its files are never written through), and the priority of
// the loopback an install starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "cf/cf.h"
#include "devices.h"
#include "hal/hal.h"
#include "options.h"
#include "pipewire/pw_host.h"
#include "pipewire/pw_virtual_microphone_files.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "pw_dump.h"
#include "runtime.h"
#include "stream/error.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using pipewire_rig::Child;
using pipewire_rig::eventually;
namespace fs = std::filesystem;

class PipeWireVirtualMicrophone : public pipewire_test::HostFixture {};

TEST_F(PipeWireVirtualMicrophone, ASecondEngineFeedingItIsRefusedUntilTheFirstEnds) {
    options::ProcessingOptions o;
    o.input_uid = "test_microphone";
    o.echo_enabled = false;
    auto first = runtime::start(o);
    ASSERT_TRUE(first) << first.error();
    auto second = runtime::start(o);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), stream::kDeviceInUseText);
    first.value().reset();
    auto third = runtime::start(o);
    EXPECT_TRUE(third) << third.error();
}

nlohmann::json source_props() {
    return pipewire_test::node_props(pipewire::kVirtualMicSourceNode);
}

std::optional<std::int32_t> read_mode(hal::ObjectID vm) {
    cf::Ref value = nullptr;
    std::uint32_t size = sizeof value;
    if (hal::get_property_data(vm, hal::global(hal::kVirtualMicCompatibility), 0, nullptr, &size,
                               &value) != hal::kNoError) {
        return std::nullopt;
    }
    cf::Ptr owned = cf::Ptr::adopt(value);
    std::int32_t mode = -1;
    if (!cf::number_get_i32(value, &mode)) {
        return std::nullopt;
    }
    return mode;
}

hal::Status write_mode(hal::ObjectID vm, std::int32_t mode) {
    cf::Ptr number = cf::Ptr::adopt(cf::number_create_i32(mode));
    cf::Ref value = number.get();
    return hal::set_property_data(vm, hal::global(hal::kVirtualMicCompatibility), 0, nullptr,
                                  sizeof value, &value);
}

std::string installed_drop_in() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::ifstream file(std::string(config != nullptr ? config : "") +
                       "/pipewire/pipewire.conf.d/50-quorvane-virtual-microphone.conf");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(PipeWireVirtualMicrophone, CompatibilityModePresentsAUsbMicrophoneAndBack) {
    auto vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    bool settable = false;
    ASSERT_EQ(hal::is_property_settable(*vm, hal::global(hal::kVirtualMicCompatibility), &settable),
              hal::kNoError);
    ASSERT_TRUE(settable) << "the drop-in is installed and the script is beside the tests";
    EXPECT_EQ(read_mode(*vm), 0);
    EXPECT_EQ(source_props().value("node.virtual", false), true);

    struct Case {
        std::int32_t mode;
        bool is_virtual;
        const char* bus;
        std::uint32_t transport;
    };
    for (const Case& c :
         {Case{1, false, "usb", hal::kTransportUSB}, Case{0, true, "", hal::kTransportVirtual}}) {
        SCOPED_TRACE(c.mode);
        auto device = devices::device_id(devices::kVirtualMicUID);
        ASSERT_TRUE(device);
        ASSERT_EQ(write_mode(*device, c.mode), hal::kNoError);
        // Read back at once, as the settings switch confirms it.
        device = devices::device_id(devices::kVirtualMicUID);
        ASSERT_TRUE(device);
        EXPECT_EQ(read_mode(*device), c.mode);
        std::uint32_t transport = 0;
        EXPECT_EQ(hal::read_u32(*device, hal::global(hal::kTransportType), &transport),
                  hal::kNoError);
        EXPECT_EQ(transport, c.transport);
        const auto props = source_props();
        EXPECT_EQ(props.value("media.class", ""), "Audio/Source") << props.dump();
        EXPECT_EQ(props.value("node.virtual", false), c.is_virtual) << props.dump();
        EXPECT_EQ(props.value("device.bus", ""), c.bus) << props.dump();
        // The drop-in holds the mode, for the daemon's next start.
        EXPECT_EQ(installed_drop_in().find("= \"usb\"") != std::string::npos, c.mode == 1);
        // The virtual microphone stays hidden from the inputs and stays the engine's output.
        auto list = devices::input_devices();
        ASSERT_TRUE(list);
        for (const auto& d : *list) {
            EXPECT_NE(d.uid, devices::kVirtualMicUID);
        }
    }
    auto vm_now = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm_now);
    EXPECT_EQ(write_mode(*vm_now, 2), hal::kIllegalOperationError);
}

// A call reading the virtual microphone across a change of mode: the source is made anew, and
// the session manager moves its readers to the default source when the old one goes; they are
// put back on the new one, and stay there, instead of hearing the raw microphone.
TEST_F(PipeWireVirtualMicrophone, ACallReadingItKeepsReadingItAcrossAChangeOfMode) {
    Child call({"pw-record", "--target", pipewire::kVirtualMicSourceNode, "/dev/null"});
    const auto reads = [](std::string_view uid) { return devices::consumer_count(uid).value_or(0u); };
    const auto on_virtual = [&] {
        return reads(devices::kVirtualMicUID) == 1 && reads("test_microphone") == 0;
    };
    ASSERT_TRUE(eventually(on_virtual, 10000ms));
    for (std::int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        auto vm = devices::device_id(devices::kVirtualMicUID);
        ASSERT_TRUE(vm);
        ASSERT_EQ(write_mode(*vm, mode), hal::kNoError);
        EXPECT_TRUE(eventually(on_virtual, 10000ms))
            << reads(devices::kVirtualMicUID) << " " << reads("test_microphone");
        // (Still there a moment later: not a passing state before a move to the default.)
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(on_virtual());
    }
}

// The daemon's pid, from the private daemon's records.
pid_t daemon_pid() {
    const char* dir = std::getenv("QUORVANE_PW_PRIVATE");
    std::ifstream file(std::string(dir != nullptr ? dir : "") + "/pipewire.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
}

// A stopped daemon (SIGSTOP: the socket still accepts, nothing answers) fails a change of mode
// within its deadline, with the script ended, instead of holding the settings page and the
// application's quit for as long as the daemon is stuck.
TEST_F(PipeWireVirtualMicrophone, AChangeOfModeWithAStuckDaemonFailsInBoundedTime) {
    auto vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    const pid_t daemon = daemon_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    const auto before = std::chrono::steady_clock::now();
    const hal::Status status = write_mode(*vm, 1);
    const auto took = std::chrono::steady_clock::now() - before;
    ::kill(daemon, SIGCONT);
    EXPECT_EQ(status, hal::kUnspecifiedError);
    EXPECT_LT(took, 20s);
    // The loopback the failed change took down comes back from the drop-in, and the mode goes
    // back to normal for the tests after this one.
    ASSERT_TRUE(eventually([] { return pipewire_rig::shell("pw-cli info 0 >/dev/null") == 0; }));
    ASSERT_EQ(pipewire_rig::shell("'" + pipewire::script_path().string() + "' reload >/dev/null"),
              0);
    ASSERT_TRUE(eventually([] { return devices::device_id(devices::kVirtualMicUID).has_value(); }));
    vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    EXPECT_EQ(write_mode(*vm, 0), hal::kNoError);
    EXPECT_EQ(read_mode(*devices::device_id(devices::kVirtualMicUID)), 0);
}

std::string runtime_dir() {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    return dir != nullptr ? dir : "";
}

std::string text_of(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Links planted where the virtual microphone's files are written are never written through:
// the drop-in's old fixed temporary name, the loopback's log in the runtime folder, and the
// feeder's lock (a start is refused rather than following it). Without a runtime folder the
// script refuses to keep its files anywhere else.
TEST_F(PipeWireVirtualMicrophone, LinksPlantedBesideItsFilesAreNeverWrittenThrough) {
    TempDir victims;
    const fs::path conf_d = pipewire::drop_in_path().parent_path();
    const fs::path runtime = runtime_dir();
    ASSERT_FALSE(runtime.empty());
    struct Plant {
        fs::path link;
        fs::path victim;
    };
    const Plant plants[] = {
        {conf_d / ".50-quorvane-virtual-microphone.conf.new", victims.path() / "conf"},
        {runtime / "quorvane-virtual-microphone.log", victims.path() / "log"},
    };
    for (const Plant& p : plants) {
        std::ofstream(p.victim) << "victim\n";
        std::error_code ignored;
        fs::remove(p.link, ignored);
        fs::create_symlink(p.victim, p.link);
    }
    auto vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    EXPECT_EQ(write_mode(*vm, 1), hal::kNoError);
    vm = devices::device_id(devices::kVirtualMicUID);
    ASSERT_TRUE(vm);
    EXPECT_EQ(write_mode(*vm, 0), hal::kNoError);
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.link.string());
        EXPECT_EQ(text_of(p.victim), "victim\n");
    }
    std::error_code ignored;
    fs::remove(plants[0].link, ignored);
    // No hidden file is left beside the drop-in.
    for (const auto& entry : fs::directory_iterator(conf_d)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".50-", 0), std::string::npos)
            << entry.path();
    }

    // The feeder's lock is a link: the start is refused and the link's target untouched.
    const fs::path lock = runtime / "quorvane-virtual-microphone.lock";
    fs::remove(lock, ignored);
    fs::create_symlink(victims.path() / "lock", lock);
    options::ProcessingOptions o;
    o.input_uid = "test_microphone";
    o.echo_enabled = false;
    {
        auto refused = runtime::start(o);
        EXPECT_FALSE(refused);
        EXPECT_FALSE(fs::exists(victims.path() / "lock"));
    }
    fs::remove(lock, ignored);
    auto started = runtime::start(o);
    EXPECT_TRUE(started) << started.error();

    // Without a runtime folder the script keeps its pid and log nowhere else.
    const std::string script = pipewire::script_path().string();
    EXPECT_NE(pipewire_rig::shell("env -u XDG_RUNTIME_DIR -u PIPEWIRE_RUNTIME_DIR '" + script +
                                  "' stop 2>/dev/null"),
              0);
}

// Until the daemon's next start loads the drop-in itself, the virtual microphone is the
// pw-loopback client the install started; its data thread must run at real-time priority like
// the daemon's, or the call hears every cycle a busy desktop makes it lose.
TEST(PipeWireVirtualMicrophoneLoopback, RunsAtRealTimePriority) {
    if (!pipewire_rig::may_run_real_time()) {
        GTEST_SKIP() << "this process may not raise a thread to real-time scheduling";
    }
    const char* runtime_dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (runtime_dir == nullptr) {
        runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    }
    std::ifstream pid_file(std::string(runtime_dir != nullptr ? runtime_dir : "/tmp") +
                           "/quorvane-virtual-microphone.pid");
    long pid = 0;
    ASSERT_TRUE(pid_file >> pid) << "the private daemon runs with the installed loopback";
    // The data thread is raised once the loopback's streams are set up: wait for it.
    const auto raised = [pid] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid) + "/task", error)) {
            // (PipeWire raises threads with SCHED_RESET_ON_FORK, which the answer carries.)
            const int policy = sched_getscheduler(std::stoi(task.path().filename().string())) &
                               ~SCHED_RESET_ON_FORK;
            if (policy == SCHED_FIFO || policy == SCHED_RR) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually(raised));
}

}  // namespace
