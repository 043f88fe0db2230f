// The incoming route: a process tap of chosen applications (muted while it is read) wrapped in a
// private aggregate device whose output is the current physical output. Its I/O proc exchanges
// interleaved 48 kHz stereo with the owner's callback, and a watchdog thread tears everything
// down (un-muting the applications) as soon as the output, its rate or the tapped processes
// change or the I/O proc stops running.
//
// Flat functions with integer statuses; no exception leaves them. The owner creates, polls the
// fault and destroys, all on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define TV_INCOMING_ERR_ARGUMENT (-1)         // bad arguments, process or output
#define TV_INCOMING_ERR_FRAME_MISMATCH (-10)  // input buffers disagree on their frame count
#define TV_INCOMING_ERR_LAYOUT (-11)          // frames outside 1..4096 or not 2 + 2 channels
#define TV_INCOMING_ERR_REFUSED (-12)         // the callback refused the buffer
#define TV_INCOMING_ERR_OUTPUT_BUFFER (-13)   // an output buffer missing or too small
#define TV_INCOMING_ERR_ROUTE_CHANGED (-14)   // output, its rate or a tapped process changed
#define TV_INCOMING_ERR_STALLED (-15)         // no I/O proc call for more than 250 ms
#define TV_INCOMING_ERR_RATE (-48)            // the output is not at 48 kHz
#define TV_INCOMING_ERR_TAP_FORMAT (-49)      // the tap is not 48 kHz stereo 32-bit float
#define TV_INCOMING_ERR_ALLOCATION (-50)      // the output's input configuration
#define TV_INCOMING_ERR_HAS_INPUT (-51)       // the output has input channels (a headset)
#define TV_INCOMING_ERR_OUTPUT (-52)          // the virtual microphone, or an unusable format

extern "C" {

inline constexpr std::size_t kIncomingMaxProcesses = 64;
inline constexpr std::uint32_t kIncomingMaxFrames = 4096;

// Opaque: tap, aggregate device, I/O proc, watchdog and the fault.
struct IncomingRouteHandle;

// Called on the I/O thread with `frames` interleaved stereo frames in and out; true when it
// filled the output, false to refuse (which faults the route).
typedef bool (*IncomingCallback)(void* context, const float* input, float* output,
                                 std::uint32_t frames);

// A running route for the process objects; or null with a message in err (cut to err_len).
IncomingRouteHandle* tv_incoming_create_many(const std::uint32_t* process_ids, std::size_t count,
                                             IncomingCallback callback, void* context, char* err,
                                             std::size_t err_len);

// 0 while healthy, else the first fault (-10..-15); once set it stays.
std::int32_t tv_incoming_error(IncomingRouteHandle* handle);

// Stops the I/O proc and the watchdog, removes tap and aggregate (the applications are heard
// again). After it returns the callback is not called again. Null is ignored.
void tv_incoming_destroy(IncomingRouteHandle* handle);

}  // extern "C"
