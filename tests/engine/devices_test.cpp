// Device enumeration and virtual-microphone consumers on simulated hosts built per test.
#include "devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sim/scoped_host.h"
#include "sim_rig.h"

namespace {

using quorvane::devices::consumer_count;
using quorvane::devices::cpal_device;
using quorvane::devices::device_id;
using quorvane::devices::device_list_json;
using quorvane::devices::input_devices;
using quorvane::devices::resolve_input;
using quorvane::sim::DeviceSpec;
using quorvane::sim::Fault;
using quorvane::sim::ProcessSpec;
using quorvane::sim::ScopedHost;
using quorvane::sim::SimHost;
namespace hal = quorvane::hal;

// The transport is forced to USB, so in the hidden-device cases only each case's own change
// decides whether the device is listed.
DeviceSpec input(std::string uid, std::string name, std::uint32_t channels = 1) {
    DeviceSpec d = quorvane::sim_rig::device(std::move(uid), channels, 0);
    d.name = std::move(name);
    d.transport = hal::kTransportUSB;
    return d;
}

// Gives the UIDs in enumeration order; an enumeration failure is reported through the EXPECT.
std::vector<std::string> listed_uids() {
    auto devices = input_devices();
    EXPECT_TRUE(devices.ok());
    std::vector<std::string> uids;
    for (const auto& d : *devices) {
        uids.push_back(d.uid);
    }
    return uids;
}

TEST(Devices, HiddenDevicesAreNeitherListedNorResolvable) {
    struct Case {
        const char* label;
        DeviceSpec spec;
        bool listed;
    };
    // Copies a spec, applies a mutating lambda and returns the copy, so modified specs can be
    // written inline in the const table.
    auto with = [](DeviceSpec d, auto change) {
        change(d);
        return d;
    };
    // Each case gets a fresh host containing only its own device. A listed device must resolve by
    // both UID and name. A device is hidden when it has no input channels, has an aggregate or
    // virtual transport, uses one of the driver UIDs, has a blocked word in its name whatever the
    // case, or is not alive.
    const Case cases[] = {
        {"plain usb microphone", input("mic", "Desk Mic"), true},
        {"output only", with(input("spk", "Speakers", 0), [](auto& d) { d.output_channels = 2; }),
         false},
        {"aggregate",
         with(input("agg", "Combined"), [](auto& d) { d.transport = hal::kTransportAggregate; }),
         false},
        {"virtual transport",
         with(input("v", "Loop"), [](auto& d) { d.transport = hal::kTransportVirtual; }), false},
        {"driver uid", input("OpenTavik2ch_UID", "Anything"), false},
        {"second driver uid", input("OpenTavik2ch_2_UID", "Anything"), false},
        {"word in capitals", input("w1", "My TAVIK mic"), false},
        {"word in mixed case", input("w2", "QuorVane Loopback"), false},
        {"blackhole", input("w3", "BlackHole 2ch"), false},
        {"parrot", input("w4", "Parrot Audio"), false},
        {"kelvin sign lower-cases to k", input("w5", "TAVI\xE2\x84\xAA"), false},
        {"not alive", with(input("dead", "Gone Mic"), [](auto& d) { d.alive = false; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        host->add_device(c.spec);
        auto uids = listed_uids();
        EXPECT_EQ(uids.size(), c.listed ? 1u : 0u);
        EXPECT_EQ(resolve_input(c.spec.uid).ok(), c.listed);
        EXPECT_EQ(resolve_input(c.spec.name).ok(), c.listed);
        if (!c.listed) {
            EXPECT_EQ(resolve_input(c.spec.uid).error(), "Selected input device is unavailable");
        }
    }
}

TEST(Devices, LivenessReadFailureStillListsTheDevice) {
    struct Case {
        const char* label;
        Fault fault;
    };
    // One fault makes the liveness read fail; the other returns 2 bytes instead of the expected
    // payload.
    const Case cases[] = {
        {"failing read", Fault{hal::kUnspecifiedError, {}, 0}},
        {"another size", Fault{{}, 2u, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        auto id = host->add_device(input("mic", "Desk Mic"));
        host->set_alive(id, false);  // only a clean 4-byte 0 may exclude it
        host->set_fault(id, hal::kDeviceIsAlive, c.fault);
        EXPECT_EQ(listed_uids(), std::vector<std::string>{"mic"});
    }
}

// Rates are rounded half away from zero: 44100.5 gives 44101 and 44100.49 gives 44100. Results
// below 0.5, negative or NaN become 0, and 5e9 saturates at the 32-bit maximum.
TEST(Devices, NominalRateIsRoundedHalfAwayFromZeroAndSaturated) {
    struct Case {
        double rate;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {44100.5, 44101}, {44100.49, 44100}, {48000.0, 48000},   {0.4, 0},
        {-3.0, 0},        {std::nan(""), 0}, {5e9, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ScopedHost host;
        auto spec = input("mic", "Mic");
        spec.sample_rate = c.rate;
        host->add_device(spec);
        auto devices = input_devices();
        ASSERT_TRUE(devices.ok());
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ(devices->front().sample_rate, c.expected);
    }
    // A failing read, or a payload of another size, leaves the device listed with a rate of 0
    // rather than failing enumeration.
    for (auto fault : {Fault{hal::kUnspecifiedError, {}, 0}, Fault{{}, 4u, 0}}) {
        ScopedHost host;
        auto id = host->add_device(input("mic", "Mic"));
        host->set_fault(id, hal::kNominalSampleRate, fault);
        auto devices = input_devices();
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ(devices->front().sample_rate, 0u);
    }
}

// The virtual microphone exists on this host but stays out of resolution by both its UID and its
// name. Two devices share the name "Mic", so that name is ambiguous.
TEST(Devices, ResolutionByUidThenName) {
    ScopedHost host({.virtual_microphone = true});
    auto a = host->add_device(input("a", "Mic"));
    auto b = host->add_device(input("b", "Mic"));
    auto c = host->add_device(input("Mic2", "Desk"));
    host->add_device(input("d", "Mic2"));

    EXPECT_EQ(resolve_input("Mic").error(),
              "Multiple devices share this name. Select a device by UID.");
    EXPECT_EQ(resolve_input("a")->id, a);
    EXPECT_EQ(resolve_input("b")->id, b);
    // UIDs are tried before names across all devices, so "Mic2" finds the device whose UID it is,
    // not the one named "Mic2".
    EXPECT_EQ(resolve_input("Mic2")->id, c);  // a UID match wins over another device's name
    EXPECT_EQ(resolve_input("Desk")->id, c);
    // Matching is case-sensitive, and an empty string matches nothing until a device with an empty
    // UID exists.
    EXPECT_EQ(resolve_input("mic").error(), "Selected input device is unavailable");
    EXPECT_EQ(resolve_input("").error(), "Selected input device is unavailable");
    EXPECT_EQ(resolve_input("OpenTavik2ch_UID").error(), "Selected input device is unavailable");
    EXPECT_EQ(resolve_input("Open Tavik Microphone").error(),
              "Selected input device is unavailable");

    auto empty = host->add_device(input("", "Unnamed"));
    EXPECT_EQ(resolve_input("")->id, empty);
}

TEST(Devices, DeviceInfoReportsDefaultTransportChannelsAndLossyNames) {
    ScopedHost host;
    // The name holds byte runs that are not valid text. It is converted lossily rather than
    // rejected, and the expected name below shows what each bad run turns into.
    auto spec = input("mic", "\xFFMic\xE2\x82", 2);
    spec.transport = hal::kTransportUSB;
    auto id = host->add_device(spec);
    host->add_device(input("other", "Other"));
    host->set_default_input(id);
    auto info = quorvane::devices::device_info(id, true);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "\xEF\xBF\xBDMic\xEF\xBF\xBD");
    EXPECT_EQ(info->channels, 2u);
    EXPECT_EQ(info->transport, 1970496032u);
    EXPECT_TRUE(info->is_default);
    // is_default follows the flag passed in: the same device is the default for one query and not
    // for the other.
    EXPECT_FALSE(quorvane::devices::device_info(id, false)->is_default);
    EXPECT_EQ(quorvane::devices::channel_count(id, false), 0u);
}

TEST(Devices, EnumerationFailuresAndTheirTexts) {
    struct Case {
        const char* label;
        Fault fault;
        const char* text;
    };
    // All four faults hit the system device list. The first three give the enumeration-failed
    // text; the payload of 1,048,577 bytes is one above 1 MiB. A length not divisible by 4 gives
    // the invalid-list text.
    const Case cases[] = {
        {"failing read", Fault{hal::kUnspecifiedError, {}, 0},
         "CoreAudio device enumeration failed"},
        {"payload above the limit", Fault{{}, 1'048'577u, 0},
         "CoreAudio device enumeration failed"},
        {"list grew between size query and read", Fault{{}, {}, 4},
         "CoreAudio device enumeration failed"},
        {"length not a multiple of 4", Fault{{}, 6u, 0}, "Invalid CoreAudio device list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHost host;
        auto id = host->add_device(input("mic", "Mic"));
        host->set_fault(hal::kSystemObject, hal::kDevices, c.fault);
        EXPECT_EQ(input_devices().error(), c.text);
        EXPECT_EQ(resolve_input("mic").error(), c.text);
        EXPECT_EQ(cpal_device(id).error(), c.text);
        // device_id and device_list_json absorb the failure and return nullopt and an empty array,
        // while the other three calls pass the text on.
        EXPECT_FALSE(device_id("mic").has_value());
        EXPECT_EQ(device_list_json(), "[]");
    }
}

TEST(Devices, CpalDeviceNeedsAListedId) {
    ScopedHost host({.virtual_microphone = true});
    auto id = host->add_device(input("mic", "Mic"));
    auto device = cpal_device(id);
    ASSERT_TRUE(device.ok());
    EXPECT_EQ(device->id, id);
    EXPECT_FALSE(device->is_default);
    EXPECT_TRUE(cpal_device(host->virtual_microphone()).ok());  // hidden, yet openable
    host->remove_device(id);
    // A removed device gives its own error text, different from the one for a device that is
    // present but not listed.
    EXPECT_EQ(cpal_device(id).error(), "CoreAudio device is no longer present");
}

TEST(Devices, DeviceListJson) {
    {
        ScopedHost host;
        EXPECT_EQ(device_list_json(), "[]");
    }
    ScopedHost host({.virtual_microphone = true});
    // Quotes, backslashes and newlines in the UID and name are escaped in the output, while the
    // non-ASCII bytes pass through raw.
    auto spec = input("u\"1", "Q\\uote\n \xC3\xA9", 2);
    spec.sample_rate = 44100;
    auto a = host->add_device(spec);
    auto b = host->add_device(input("b", "Plain"));
    host->set_default_input(b);
    // Devices appear in the order they were added. The second device shows the defaults from
    // input(): 48000 Hz and one channel.
    const std::string expected =
        "[{\"id\":" + std::to_string(a) +
        ",\"uid\":\"u\\\"1\",\"name\":\"Q\\\\uote\\n \xC3\xA9\",\"sample_rate\":44100,"
        "\"channels\":2,\"is_default\":false,\"transport\":1970496032},{\"id\":" +
        std::to_string(b) +
        ",\"uid\":\"b\",\"name\":\"Plain\",\"sample_rate\":48000,\"channels\":1,"
        "\"is_default\":true,\"transport\":1970496032}]";
    EXPECT_EQ(device_list_json(), expected);
}

TEST(Devices, DeviceIdSeesHiddenDevicesAndSkipsUnreadableUids) {
    ScopedHost host({.virtual_microphone = true});
    auto vm = host->virtual_microphone();
    EXPECT_EQ(device_id("OpenTavik2ch_UID"), vm);
    // Once the virtual microphone's UID read fails, that device is skipped rather than failing the
    // lookup, so nothing matches.
    host->set_fault(vm, hal::kDeviceUID, Fault{hal::kUnspecifiedError, {}, 0});
    EXPECT_FALSE(device_id("OpenTavik2ch_UID").has_value());
}

// --- consumers of the virtual microphone ---

class Consumers : public ::testing::Test {
  protected:
    // Process 5001 is running and reads the virtual microphone, 5002 is running and reads the desk
    // mic, and 5003 is idle while listing the virtual microphone.
    Consumers() {
        mic_ = host_->add_device(input("mic", "Desk Mic"));
        reader_ = host_->add_process(reader(5001, true, {"OpenTavik2ch_UID"}));
        other_ = host_->add_process(reader(5002, true, {"mic"}));
        idle_ = host_->add_process(reader(5003, false, {"OpenTavik2ch_UID"}));
    }

    static ProcessSpec reader(std::int32_t pid, bool running, std::vector<std::string> uids) {
        ProcessSpec p;
        p.pid = pid;
        p.running_input = running;
        p.input_device_uids = std::move(uids);
        return p;
    }

    ScopedHost host_{{.virtual_time = true, .virtual_microphone = true}};
    hal::ObjectID mic_ = 0, reader_ = 0, other_ = 0, idle_ = 0;
};

// Only running processes that list the device's UID are counted; the virtual microphone can be
// named by its UID or by its name. An unknown device gives nullopt, not zero.
TEST_F(Consumers, CountsOtherRunningReadersFromTheProcessList) {
    EXPECT_EQ(consumer_count("OpenTavik2ch_UID"), 1u);
    EXPECT_EQ(consumer_count("Open Tavik Microphone"), 1u);
    EXPECT_EQ(consumer_count("mic"), 1u);
    EXPECT_FALSE(consumer_count("nothing").has_value());
    host_->set_process_input(idle_, true, {"mic", "OpenTavik2ch_UID"});
    EXPECT_EQ(consumer_count("Open Tavik Microphone"), 2u);
    host_->set_process_input(reader_, false, {});
    host_->set_process_input(idle_, false, {});
    EXPECT_EQ(consumer_count("Open Tavik Microphone"), 0u);
}

// From the process list, and without it from the driver: the engine hands the driver its own
// process id, so that its own input is left out there as well.
TEST_F(Consumers, IgnoresThisProcessEvenWhenItReadsTheVirtualMicrophone) {
    auto vm = host_->virtual_microphone();
    // Starting an IO proc on the virtual microphone makes the host mark this process as running
    // input, which the read below confirms. In both modes the count must still be 1, only process
    // 5001.
    hal::IOProcID proc = 0;
    auto noop = [](hal::ObjectID, const hal::TimeStamp*, const hal::AudioBufferList*,
                   const hal::TimeStamp*, hal::AudioBufferList*, const hal::TimeStamp*,
                   void*) -> hal::Status { return 0; };
    ASSERT_EQ(hal::create_io_proc(vm, noop, nullptr, &proc), 0);
    ASSERT_EQ(hal::device_start(vm, proc), 0);
    std::uint32_t running = 0;
    ASSERT_EQ(
        hal::read_u32(host_->own_process(), hal::global(hal::kProcessIsRunningInput), &running), 0);
    EXPECT_EQ(running, 1u);  // the host does see our own input
    for (bool process_list : {true, false}) {
        SCOPED_TRACE(process_list ? "process list" : "driver status");
        host_->set_process_list_present(process_list);
        EXPECT_EQ(consumer_count("Open Tavik Microphone"), 1u);
    }
    EXPECT_EQ(hal::device_stop(vm, proc), 0);
    EXPECT_EQ(hal::destroy_io_proc(vm, proc), 0);
}

// One failing read for any process, even process 5002, which does not read the virtual microphone,
// makes the whole count nullopt instead of a partial count. A 6-byte process list does the same.
TEST_F(Consumers, AnyFailingPerProcessReadGivesNone) {
    struct Case {
        const char* label;
        std::uint32_t selector;
        Fault fault;
    };
    const Case cases[] = {
        {"pid unreadable", hal::kProcessPID, Fault{hal::kUnspecifiedError, {}, 0}},
        {"pid of another size", hal::kProcessPID, Fault{{}, 8u, 0}},
        {"running state unreadable", hal::kProcessIsRunningInput,
         Fault{hal::kBadObjectError, {}, 0}},
        {"device list empty", hal::kProcessDevices, Fault{{}, 0u, 0}},
        {"device list of odd length", hal::kProcessDevices, Fault{{}, 3u, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host_->set_fault(other_, c.selector, c.fault);  // a process that does not read it
        EXPECT_FALSE(consumer_count("Open Tavik Microphone").has_value());
        host_->clear_faults();
    }
    host_->set_fault(hal::kSystemObject, hal::kProcessObjectList, Fault{{}, 6u, 0});
    EXPECT_FALSE(consumer_count("Open Tavik Microphone").has_value());
}

TEST_F(Consumers, WithoutTheProcessListTheDriverStatusAnswers) {
    host_->set_process_list_present(false);
    // With no process list, the count comes from the driver's status property; its default answer
    // here is 1.
    EXPECT_EQ(consumer_count("Open Tavik Microphone"), 1u);  // the driver's own count
    struct Case {
        std::int64_t answer;
        std::optional<std::uint32_t> expected;
    };
    // An answer of 0, a negative answer or one above the 32-bit maximum gives nullopt. Answers
    // from 1 up to 4294967295 pass through unchanged.
    const Case cases[] = {
        {0, std::nullopt}, {-1, std::nullopt},          {4294967296ll, std::nullopt}, {1, 1u},
        {7, 7u},           {4294967295ll, 4294967295u},
    };
    for (const auto& c : cases) {
        host_->set_driver_status_answer(c.answer);
        EXPECT_EQ(consumer_count("Open Tavik Microphone"), c.expected) << c.answer;
    }
    // With the answer cleared, a failing read of the status property also gives nullopt.
    host_->set_driver_status_answer(std::nullopt);
    host_->set_fault(host_->virtual_microphone(), hal::kVirtualMicStatus,
                     Fault{hal::kUnspecifiedError, {}, 0});
    EXPECT_FALSE(consumer_count("Open Tavik Microphone").has_value());
}

}  // namespace
