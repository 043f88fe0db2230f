#include "pipewire/pw_translate.h"

#include <spa/param/audio/raw.h>
#include <spa/pod/iter.h>

#include <cstdlib>
#include <cstring>

namespace quorvane::pipewire {

std::string prop(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

std::uint32_t prop_u32(const spa_dict* props, const char* key, std::uint32_t fallback) {
    const std::string text = prop(props, key);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    return end != text.c_str() ? static_cast<std::uint32_t>(value) : fallback;
}

// The "name" of a default-metadata value ({"name": "..."}).
std::string json_name(const char* value) {
    if (value == nullptr) {
        return {};
    }
    const std::string text = value;
    auto key = text.find("\"name\"");
    if (key == std::string::npos) {
        return {};
    }
    auto open = text.find('"', text.find(':', key) + 1);
    if (open == std::string::npos) {
        return {};
    }
    std::string name;
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        name.push_back(text[i]);
    }
    return name;
}


bool route_node(const std::string& name) {
    return name.rfind(kRouteNodePrefix, 0) == 0;
}

bool listable_class(const std::string& media_class) {
    return media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" ||
           media_class == "Audio/Sink";
}

// A sample format of the object model for a PipeWire audio format.
hal::StreamDescription describe(std::uint32_t spa_format, double rate, std::uint32_t channels) {
    hal::StreamDescription d;
    d.sample_rate = rate;
    d.format_id = hal::kFormatLinearPCM;
    d.frames_per_packet = 1;
    d.channels_per_frame = channels;
    std::uint32_t bits = 32;
    std::uint32_t flags = hal::kFormatFlagIsFloat | hal::kFormatFlagIsPacked;
    switch (spa_format) {
        case SPA_AUDIO_FORMAT_S16:
        case SPA_AUDIO_FORMAT_S16P:
            bits = 16;
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_S32:
        case SPA_AUDIO_FORMAT_S32P:
        case SPA_AUDIO_FORMAT_S24_32:
        case SPA_AUDIO_FORMAT_S24_32P:
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_S24:
        case SPA_AUDIO_FORMAT_S24P:
            bits = 24;
            flags = hal::kFormatFlagIsSignedInteger | hal::kFormatFlagIsPacked;
            break;
        case SPA_AUDIO_FORMAT_F64:
        case SPA_AUDIO_FORMAT_F64P:
            bits = 64;
            break;
        default:
            break;
    }
    const bool planar =
        spa_format >= SPA_AUDIO_FORMAT_START_Planar && spa_format < SPA_AUDIO_FORMAT_START_Other;
    if (planar) {
        flags |= hal::kFormatFlagIsNonInterleaved;
    }
    d.format_flags = flags;
    d.bits_per_channel = bits;
    const std::uint32_t bytes = bits / 8;
    d.bytes_per_frame = planar ? bytes : bytes * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    return d;
}

// The first (default) value of an Id or Int property of a format object; 0 when absent.
std::uint32_t pod_value(const spa_pod* object, std::uint32_t key) {
    const auto* obj = reinterpret_cast<const spa_pod_object*>(object);
    const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, key);
    if (p == nullptr) {
        return 0;
    }
    std::uint32_t n = 0;
    std::uint32_t choice = 0;
    const spa_pod* value = spa_pod_get_values(&p->value, &n, &choice);
    if (value == nullptr || n == 0) {
        return 0;
    }
    if (value->type == SPA_TYPE_Id) {
        return static_cast<const spa_pod_id*>(static_cast<const void*>(value))->value;
    }
    if (value->type == SPA_TYPE_Int) {
        return static_cast<std::uint32_t>(
            static_cast<const spa_pod_int*>(static_cast<const void*>(value))->value);
    }
    return 0;
}

// The latency our streams ask the graph for: the engine's 10 ms hop, as the smallest power of
// two at or above it, because the graph rounds a requested quantum down to a power of two (480
// frames would give 256-frame cycles of 5.3 ms). Smaller requests pull the whole desktop down
// to cycles in which every client misses deadlines; the graph may still run smaller cycles for
// others, and our streams follow.
std::string hop_latency(double rate) {
    const auto r = static_cast<unsigned>(rate);
    unsigned frames = 1;
    while (frames < r / 100) {
        frames *= 2;
    }
    return std::to_string(frames) + "/" + std::to_string(r);
}

bool address_matches(const hal::PropertyAddress& wanted, const hal::PropertyAddress& changed) {
    auto match = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return match(wanted.selector, changed.selector, hal::fourcc("****")) &&
           match(wanted.scope, changed.scope, hal::kScopeWildcard) &&
           match(wanted.element, changed.element, hal::kElementWildcard);
}

void put_stream_configuration(std::vector<std::uint8_t>* out, std::uint32_t channels,
                              std::uint32_t frames) {
    out->assign(channels > 0 ? 24 : 8, 0);
    const std::uint32_t count = channels > 0 ? 1 : 0;
    std::memcpy(out->data(), &count, 4);
    if (channels > 0) {
        std::memcpy(out->data() + 8, &channels, 4);
        const std::uint32_t bytes = frames * channels * 4;
        std::memcpy(out->data() + 12, &bytes, 4);
    }
}

void put_ids(std::vector<std::uint8_t>* out, const std::vector<hal::ObjectID>& ids) {
    out->resize(ids.size() * 4);
    if (!ids.empty()) {
        std::memcpy(out->data(), ids.data(), ids.size() * 4);
    }
}

}  // namespace quorvane::pipewire
