// The engine's only reader of the platform's device list: the selectable capture devices and
// their JSON text, resolution of a saved choice, device handles for the stream layer, channel
// counts, the virtual microphone's id and how many other processes read it. Every answer comes
// from fresh property reads; nothing is cached and the module holds no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hal/hal.h"
#include "result.h"
#include "stream/stream.h"

namespace quorvane::devices {

inline constexpr std::string_view kVirtualMicUID = "OpenTavik2ch_UID";
inline constexpr std::string_view kVirtualMicSecondUID = "OpenTavik2ch_2_UID";
inline constexpr std::string_view kVirtualMicName = "Open Tavik Microphone";

inline constexpr std::uint32_t kMaxPropertyBytes = 1'048'576;
inline constexpr std::size_t kMaxStringBytes = 65'536;

// One device as seen in one direction.
struct DeviceInfo {
    std::string uid;
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t sample_rate = 0;  // rounded nominal rate; 0 when unreadable
    std::uint32_t channels = 0;     // channels of the direction asked for
    std::uint32_t transport = 0;    // four-character code; 0 when unreadable
    bool is_default = false;        // the system default of the direction asked for
};

std::optional<std::vector<std::uint8_t>> property_bytes(hal::ObjectID object,
                                                        const hal::PropertyAddress& address);
std::optional<std::string> string_property(hal::ObjectID object, std::uint32_t selector);
Result<std::vector<std::uint32_t>> device_ids();
std::optional<DeviceInfo> device_info(std::uint32_t id, bool input);
std::uint32_t channel_count(std::uint32_t id, bool input);
bool is_virtual(const DeviceInfo& info);
Result<std::vector<DeviceInfo>> input_devices();
Result<DeviceInfo> resolve_input(std::string_view key);
Result<stream::Device> cpal_device(std::uint32_t id);
std::optional<std::uint32_t> device_id(std::string_view uid);
std::optional<std::uint32_t> consumer_count(std::string_view text);

// The device list JSON of tv_devices; "[]" for a failed enumeration.
std::string device_list_json();
std::string device_list_json(const std::vector<DeviceInfo>& devices);

}  // namespace quorvane::devices
