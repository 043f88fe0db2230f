/*
 * Reads the platform's audio object properties to list capture devices, describe each one, match a
 * saved UID or name, hand out stream device handles and count the other processes reading the
 * virtual microphone. Byte reads go through property_bytes and text reads through string_property.
 * device_info builds one DeviceInfo from those reads, input_devices filters device_ids through
 * device_info and is_virtual, and resolve_input and device_list_json work on that filtered list.
 * Each call reads the properties anew.
 */
#include "devices.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "text.h"

namespace quorvane::devices {

namespace {

constexpr const char* kEnumerationFailed = "CoreAudio device enumeration failed";
constexpr const char* kInvalidDeviceList = "Invalid CoreAudio device list";
constexpr const char* kNoLongerPresent = "CoreAudio device is no longer present";
constexpr const char* kNameShared = "Multiple devices share this name. Select a device by UID.";
constexpr const char* kUnavailableFormat = "Selected {} device is unavailable";

// A 4-byte property; none when unreadable or of another size.
std::optional<std::uint32_t> read_u32(hal::ObjectID object, const hal::PropertyAddress& address) {
    std::uint32_t value = 0;
    if (hal::read_u32(object, address, &value) != hal::kNoError) {
        return std::nullopt;
    }
    return value;
}

// Fills the direction into the message: "input" gives "Selected input device is unavailable".
std::string unavailable_text(std::string_view direction) {
    std::string text = kUnavailableFormat;
    text.replace(text.find("{}"), 2, direction);
    return text;
}

// Lower-cases for the hidden-name check. Only ASCII letters and the two characters whose full
// lower-case forms contain ASCII letters (KELVIN SIGN -> "k", LATIN CAPITAL LETTER I WITH DOT
// ABOVE -> "i" + COMBINING DOT ABOVE) can take part in a match of the ASCII words, so the
// other characters are kept as they are.
std::string lower_for_match(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII capitals are shifted by 32; the two multi-byte sequences advance i past their
        // extra bytes, and compare simply fails when fewer bytes remain.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
            out.push_back('k');
            i += 2;
        } else if (text.compare(i, 2, "\xC4\xB0") == 0) {  // U+0130
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> property_bytes(hal::ObjectID object,
                                                        const hal::PropertyAddress& address) {
    // Reads twice, first the size and then the data into a buffer of that size. Sizes above 1 MiB
    // are refused, and a zero size gives an empty vector without the second read.
    std::uint32_t size = 0;
    if (hal::get_property_data_size(object, address, 0, nullptr, &size) != hal::kNoError) {
        return std::nullopt;
    }
    if (size > kMaxPropertyBytes) {
        return std::nullopt;
    }
    if (size == 0) {
        return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> buffer(size, 0);
    std::uint32_t returned = size;
    // A reply longer than the buffer fails; a shorter one trims the buffer to what was written.
    if (hal::get_property_data(object, address, 0, nullptr, &returned, buffer.data()) !=
            hal::kNoError ||
        returned > buffer.size()) {
        return std::nullopt;
    }
    buffer.resize(returned);
    return buffer;
}

std::optional<std::string> string_property(hal::ObjectID object, std::uint32_t selector) {
    // Reads a string reference, wraps it with cf::Ptr::adopt, checks its UTF-8 bound against 65536
    // and sizes the buffer one byte larger for the terminator.
    cf::Ref ref = nullptr;
    std::uint32_t size = sizeof ref;
    if (hal::get_property_data(object, hal::global(selector), 0, nullptr, &size, &ref) !=
            hal::kNoError ||
        size != sizeof ref || ref == nullptr) {
        return std::nullopt;
    }
    cf::Ptr string = cf::Ptr::adopt(ref);
    const std::size_t maximum = cf::string_max_utf8_size(cf::string_length(string.get()));
    if (maximum >= kMaxStringBytes) {
        return std::nullopt;
    }
    std::vector<char> buffer(maximum + 1, 0);
    if (!cf::string_get_cstring(string.get(), buffer.data(), buffer.size())) {
        return std::nullopt;
    }
    // Keeps the bytes up to the first terminator and passes them through text::lossy_utf8.
    return text::lossy_utf8(std::string_view(buffer.data(), std::strlen(buffer.data())));
}

Result<std::vector<std::uint32_t>> device_ids() {
    auto bytes = property_bytes(hal::kSystemObject, hal::global(hal::kDevices));
    if (!bytes) {
        return err(kEnumerationFailed);
    }
    // The list holds 4-byte ids, so a length not divisible by 4 is rejected; an empty list skips
    // the memcpy.
    if (bytes->size() % 4 != 0) {
        return err(kInvalidDeviceList);
    }
    std::vector<std::uint32_t> ids(bytes->size() / 4);
    if (!ids.empty()) {
        std::memcpy(ids.data(), bytes->data(), bytes->size());
    }
    return ids;
}

std::optional<DeviceInfo> device_info(std::uint32_t id, bool input) {
    // Only a readable alive flag of 0 drops the device; an unreadable flag keeps it.
    if (auto alive = read_u32(id, hal::global(hal::kDeviceIsAlive)); alive && *alive == 0) {
        return std::nullopt;
    }
    auto default_device =
        read_u32(hal::kSystemObject,
                 hal::global(input ? hal::kDefaultInputDevice : hal::kDefaultOutputDevice));
    DeviceInfo info;
    info.id = id;
    // UID and name are required; rate, channels and transport fall back to 0 when unreadable.
    auto uid = string_property(id, hal::kDeviceUID);
    if (!uid) {
        return std::nullopt;
    }
    info.uid = std::move(*uid);
    auto name = string_property(id, hal::kName);
    if (!name) {
        return std::nullopt;
    }
    info.name = std::move(*name);
    double rate = 0;
    if (hal::read_f64(id, hal::global(hal::kNominalSampleRate), &rate) == hal::kNoError) {
        // Rounds, then clamps: 44099.6 gives 44100; NaN, zero or a negative rate gives 0; rates at
        // or above 4294967295 saturate.
        double rounded = std::round(rate);  // halves away from zero; NaN stays NaN
        if (!(rounded > 0)) {
            info.sample_rate = 0;
        } else if (rounded >= 4294967295.0) {
            info.sample_rate = 4294967295u;
        } else {
            info.sample_rate = static_cast<std::uint32_t>(rounded);
        }
    }
    info.channels = channel_count(id, input);
    info.transport = read_u32(id, hal::global(hal::kTransportType)).value_or(0);
    // An unreadable default id makes is_default false.
    info.is_default = default_device && *default_device == id;
    return info;
}

std::uint32_t channel_count(std::uint32_t id, bool input) {
    auto bytes =
        property_bytes(id, {hal::kStreamConfiguration, input ? hal::kScopeInput : hal::kScopeOutput,
                            hal::kElementMain});
    // Expects a 4-byte stream count, then 16-byte records from offset 8 whose first 4 bytes are a
    // channel count. 40 bytes leave room for 2 records, so a count of 3 returns 0.
    if (!bytes || bytes->size() < 4) {
        return 0;
    }
    std::uint32_t count = 0;
    std::memcpy(&count, bytes->data(), 4);
    const std::size_t room = bytes->size() < 8 ? 0 : (bytes->size() - 8) / 16;
    if (count > room) {
        return 0;
    }
    // Sums in 64 bits and saturates, so many large counts cannot wrap the 32-bit result.
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t channels = 0;
        std::memcpy(&channels, bytes->data() + 8 + static_cast<std::size_t>(i) * 16, 4);
        sum += channels;
    }
    return sum > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(sum);
}

bool is_virtual(const DeviceInfo& info) {
    if (info.uid == kVirtualMicUID || info.uid == kVirtualMicSecondUID) {
        return true;
    }
    // Aggregate and virtual transports count as virtual, as does a name that contains any listed
    // word after lower_for_match; for example, "My TAVIK Mic" matches.
    if (info.transport == hal::kTransportAggregate || info.transport == hal::kTransportVirtual) {
        return true;
    }
    const std::string lower = lower_for_match(info.name);
    for (const char* word : {"tavik", "quorvane", "blackhole", "parrot"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Result<std::vector<DeviceInfo>> input_devices() {
    auto ids = device_ids();
    if (!ids) {
        return Error{ids.error()};
    }
    std::vector<DeviceInfo> devices;
    // Keeps the device_ids order and drops devices that are unreadable, have no input channels or
    // are virtual.
    for (auto id : *ids) {
        auto info = device_info(id, true);
        if (!info || info->channels == 0 || is_virtual(*info)) {
            continue;
        }
        devices.push_back(std::move(*info));
    }
    return devices;
}

Result<DeviceInfo> resolve_input(std::string_view key) {
    auto devices = input_devices();
    if (!devices) {
        return Error{devices.error()};
    }
    // A UID match wins over any name match; a name must then match exactly one device. Two devices
    // named "USB Mic" with the key "USB Mic" give the shared-name error, and no match gives the
    // unavailable error.
    for (const auto& d : *devices) {
        if (d.uid == key) {
            return d;
        }
    }
    const DeviceInfo* match = nullptr;
    std::size_t matches = 0;
    for (const auto& d : *devices) {
        if (d.name == key) {
            match = &d;
            ++matches;
        }
    }
    if (matches == 1) {
        return *match;
    }
    if (matches > 1) {
        return err(kNameShared);
    }
    return err(unavailable_text("input"));
}

Result<stream::Device> cpal_device(std::uint32_t id) {
    auto ids = device_ids();
    if (!ids) {
        return Error{ids.error()};
    }
    // Only confirms that the id is still listed; the list here is not filtered to input devices.
    for (auto listed : *ids) {
        if (listed == id) {
            return stream::Device{id, false};
        }
    }
    return err(kNoLongerPresent);
}

std::optional<std::uint32_t> device_id(std::string_view uid) {
    auto ids = device_ids();
    if (!ids) {
        return std::nullopt;
    }
    // Searches every listed device, not just inputs, and skips any whose UID cannot be read.
    for (auto id : *ids) {
        auto device_uid = string_property(id, hal::kDeviceUID);
        if (device_uid && *device_uid == uid) {
            return id;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> consumer_count(std::string_view text) {
    // The virtual microphone's display name is accepted in place of its UID.
    if (text == kVirtualMicName) {
        text = kVirtualMicUID;
    }
    auto target = device_id(text);
    if (!target) {
        return std::nullopt;
    }
    const auto own_pid = static_cast<std::int32_t>(getpid());
    const auto process_list = hal::global(hal::kProcessObjectList);
    // When a process list exists, each other process that is running input and lists the target
    // among its input devices counts once. Any unreadable property, or an empty or misaligned
    // device list, makes the whole answer none.
    if (hal::has_property(hal::kSystemObject, process_list)) {
        auto list = property_bytes(hal::kSystemObject, process_list);
        if (!list || list->size() % 4 != 0) {
            return std::nullopt;
        }
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < list->size(); i += 4) {
            hal::ObjectID process = 0;
            std::memcpy(&process, list->data() + i, 4);
            auto pid = read_u32(process, hal::global(hal::kProcessPID));
            if (!pid) {
                return std::nullopt;
            }
            if (static_cast<std::int32_t>(*pid) == own_pid) {
                continue;
            }
            auto running = read_u32(process, hal::global(hal::kProcessIsRunningInput));
            if (!running) {
                return std::nullopt;
            }
            if (*running == 0) {
                continue;
            }
            auto inputs = property_bytes(
                process, {hal::kProcessDevices, hal::kScopeInput, hal::kElementMain});
            if (!inputs || inputs->empty() || inputs->size() % 4 != 0) {
                return std::nullopt;
            }
            for (std::size_t j = 0; j < inputs->size(); j += 4) {
                hal::ObjectID device = 0;
                std::memcpy(&device, inputs->data() + j, 4);
                if (device == *target) {
                    // The count saturates, and the break means one process that lists the device
                    // twice still adds 1.
                    if (count < 4294967295u) {
                        ++count;
                    }
                    break;
                }
            }
        }
        return count;
    }
    // Without a process list, the device's own status property is queried with this process's id
    // as qualifier. Only a number from 1 to 4294967295 is returned; anything else gives none.
    cf::Ptr qualifier = cf::Ptr::adopt(cf::number_create_i32(own_pid));
    cf::Ref qualifier_ref = qualifier.get();
    cf::Ref answer = nullptr;
    std::uint32_t size = sizeof answer;
    if (hal::get_property_data(*target, hal::global(hal::kVirtualMicStatus), sizeof qualifier_ref,
                               &qualifier_ref, &size, &answer) != hal::kNoError ||
        size != sizeof answer || answer == nullptr) {
        return std::nullopt;
    }
    cf::Ptr owned = cf::Ptr::adopt(answer);
    std::int64_t value = 0;
    if (!cf::is_number(owned.get()) || !cf::number_get_i64(owned.get(), &value)) {
        return std::nullopt;
    }
    if (value < 1 || value > 4294967295ll) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string device_list_json(const std::vector<DeviceInfo>& devices) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        nlohmann::ordered_json item;
        item["id"] = d.id;
        item["uid"] = d.uid;
        item["name"] = d.name;
        item["sample_rate"] = d.sample_rate;
        item["channels"] = d.channels;
        item["is_default"] = d.is_default;
        item["transport"] = d.transport;
        list.push_back(std::move(item));
    }
    // Compact output in insertion order; invalid UTF-8 in names is replaced instead of throwing.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string device_list_json() {
    auto devices = input_devices();
    if (!devices) {
        return "[]";
    }
    return device_list_json(*devices);
}

}  // namespace quorvane::devices
