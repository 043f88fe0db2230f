// The virtual microphone on the private daemon: its one feeder, and its compatibility mode
// ('tvcm'), which re-creates the source from the installed drop-in with the other properties,
// and the priority of the loopback an install starts.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cf/cf.h"
#include "devices.h"
#include "hal/hal.h"
#include "options.h"
#include "pipewire/pw_host.h"
#include "pipewire_fixture.h"
#include "pipewire_rig.h"
#include "pw_dump.h"
#include "runtime.h"
#include "stream/error.h"

namespace {

using namespace quorvane;
using pipewire_rig::eventually;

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
