// Translation between the daemon's objects and the host's object model, shared by the PipeWire
// host's files: reads of property dictionaries and format objects, the sample format of a
// PipeWire audio format, which nodes are devices, the latency our streams ask for and the
// match of a listener's address.
#pragma once

#include <spa/pod/pod.h>
#include <spa/utils/dict.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hal/hal.h"

namespace quorvane::pipewire {

inline constexpr std::uint32_t kMaxIOFrames = 8192;
// The most frames an aggregate's I/O proc is handed in one call (the taps' limit).
inline constexpr std::uint32_t kRouteChunkFrames = 4096;
// Our own route nodes (a tap's capture end, the sink that moved streams play into) are no
// devices.
inline constexpr const char* kRouteNodePrefix = "quorvane.route.";

// A property's text; empty when absent.
std::string prop(const spa_dict* props, const char* key);

// A property's unsigned number; `fallback` when absent or not a number.
std::uint32_t prop_u32(const spa_dict* props, const char* key, std::uint32_t fallback);

// The "name" of a default-metadata value ({"name": "..."}).
std::string json_name(const char* value);

// Whether a node name is one of our own route nodes.
bool route_node(const std::string& name);

// Whether nodes of a media class are listed as devices.
bool listable_class(const std::string& media_class);

// A sample format of the object model for a PipeWire audio format.
hal::StreamDescription describe(std::uint32_t spa_format, double rate, std::uint32_t channels);

// The first (default) value of an Id or Int property of a format object; 0 when absent.
std::uint32_t pod_value(const spa_pod* object, std::uint32_t key);

// The latency our streams ask the graph for: the engine's 10 ms hop, as the smallest power of
// two at or above it, because the graph rounds a requested quantum down to a power of two (480
// frames would give 256-frame cycles of 5.3 ms). Smaller requests pull the whole desktop down
// to cycles in which every client misses deadlines; the graph may still run smaller cycles for
// others, and our streams follow.
std::string hop_latency(double rate);

// Whether a listener's address covers a changed address (wildcards on either side).
bool address_matches(const hal::PropertyAddress& wanted, const hal::PropertyAddress& changed);

// Property answers as the object model lays them out: one value, a stream configuration of one
// interleaved float buffer (none without channels), a list of object ids.
template <class T>
void put(std::vector<std::uint8_t>* out, const T& value) {
    out->resize(sizeof value);
    std::memcpy(out->data(), &value, sizeof value);
}
void put_stream_configuration(std::vector<std::uint8_t>* out, std::uint32_t channels,
                              std::uint32_t frames);
void put_ids(std::vector<std::uint8_t>* out, const std::vector<hal::ObjectID>& ids);

}  // namespace quorvane::pipewire
