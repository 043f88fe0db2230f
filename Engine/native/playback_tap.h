// The system-output tap: every process but our own, as played on the default output device,
// through a process tap wrapped in a private aggregate device. Its I/O proc mixes each buffer to
// mono and hands it, stamped with the host time at its end, to the owner's callback.
//
// Flat functions with integer statuses (0 success, the small negative codes below, platform
// statuses passed through); no exception leaves them. The owner calls create, start once, any
// of the queries, then destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#define TV_PLAYBACK_TAP_ERR_TIMESTAMP (-3)     // an input time stamp without a host time
#define TV_PLAYBACK_TAP_ERR_OVERSIZED (-4)     // a buffer above 4096 frames
#define TV_PLAYBACK_TAP_ERR_NOT_PHYSICAL (-5)  // the default output is virtual or aggregate
#define TV_PLAYBACK_TAP_ERR_FORMAT (-6)        // the tap is not 32-bit float at 8..192 kHz

extern "C" {

// Opaque: the tap, its aggregate device, its I/O proc and its counters.
struct PlaybackTapHandle;

// Called on the aggregate's I/O thread once per buffer; the samples are valid only during the
// call. end_host_ns is the host time at the end of the buffer.
typedef void (*PlaybackTapCallback)(void* context, const float* samples, std::uint32_t frames,
                                    std::uint64_t end_host_ns);

// The tap's counters and the last buffer's figures. The fields besides the counters may mix
// two consecutive buffers.
struct TapMetrics {
    std::uint64_t callbacks;
    std::uint64_t samples;
    std::uint64_t nonzero_samples;
    std::uint64_t raw_samples;
    std::uint64_t raw_nonzero_samples;
    std::uint64_t last_end_ns;
    std::uint64_t last_arrival_ns;
    std::int64_t timestamp_age_ns;
    float peak;
    float rms;
    float raw_peak;
    float raw_rms;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t sample_rate;
    std::uint32_t output_device_id;
    std::uint32_t tap_id;
    std::uint32_t aggregate_device_id;
    std::uint32_t excluded_process_id;
    std::uint32_t excluded_pid;
    std::uint32_t stream_index;
};

// A new tap on the current default output (nothing runs yet), its rate in out_rate; or null
// with a message copied into err (cut to err_len, always NUL-terminated when err_len > 0).
PlaybackTapHandle* tv_playback_tap_create(std::uint32_t* out_rate, char* err, std::size_t err_len);

// Starts the I/O proc with the callback; the platform's status (0 = running).
std::int32_t tv_playback_tap_start(PlaybackTapHandle* handle, PlaybackTapCallback callback,
                                   void* context);

// 1 while the default output and its nominal rate are still those of the tap, else 0.
std::int32_t tv_playback_tap_matches_output(PlaybackTapHandle* handle);

// The tapped output's name (UTF-8, empty when it has none); lives as long as the handle.
const char* tv_playback_tap_name(PlaybackTapHandle* handle);

// 0, or the first buffer fault (-3, -4); once set it stays.
std::int32_t tv_playback_tap_error(PlaybackTapHandle* handle);

// Fills out (a zeroed record for a null handle); a null out is ignored.
void tv_playback_tap_metrics(PlaybackTapHandle* handle, TapMetrics* out);

// Stops and removes everything; after it returns the callback is not called again. Null is
// ignored.
void tv_playback_tap_destroy(PlaybackTapHandle* handle);

}  // extern "C"
