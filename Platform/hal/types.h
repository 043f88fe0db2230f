// The audio object model: objects are 32-bit ids (the system object is 1), properties are
// addressed by a four-character selector, a scope and an element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::hal {

using ObjectID = std::uint32_t;
using Status = std::int32_t;
using IOProcID = std::uint64_t;

// The 32-bit big-endian integer of four characters: fourcc("usb ") == 1970496032.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

constexpr ObjectID kObjectUnknown = 0;
constexpr ObjectID kSystemObject = 1;

// Scopes and elements.
constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kScopeInput = fourcc("inpt");
constexpr std::uint32_t kScopeOutput = fourcc("outp");
constexpr std::uint32_t kScopeWildcard = fourcc("****");
constexpr std::uint32_t kElementMain = 0;
constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

// Statuses.
constexpr Status kNoError = 0;
constexpr Status kNotRunningError = static_cast<Status>(fourcc("stop"));
constexpr Status kUnspecifiedError = static_cast<Status>(fourcc("what"));
constexpr Status kUnknownPropertyError = static_cast<Status>(fourcc("who?"));
constexpr Status kBadPropertySizeError = static_cast<Status>(fourcc("!siz"));
constexpr Status kIllegalOperationError = static_cast<Status>(fourcc("nope"));
constexpr Status kBadObjectError = static_cast<Status>(fourcc("!obj"));
constexpr Status kBadDeviceError = static_cast<Status>(fourcc("!dev"));
constexpr Status kUnsupportedOperationError = static_cast<Status>(fourcc("unop"));
constexpr Status kPermissionsError = static_cast<Status>(fourcc("!hog"));
// A device that only one stream may feed already has its one (the virtual microphone on a real
// host, fed by another engine).
constexpr Status kDeviceInUseError = static_cast<Status>(fourcc("busy"));
constexpr Status kUnsupportedFormatError = static_cast<Status>(fourcc("!dat"));
constexpr Status kFormatNotSupportedError = -10868;  // the output unit's "format not supported"

// System object selectors.
constexpr std::uint32_t kDevices = fourcc("dev#");
constexpr std::uint32_t kDefaultInputDevice = fourcc("dIn ");
constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");
constexpr std::uint32_t kProcessObjectList = fourcc("prs#");
constexpr std::uint32_t kTranslatePIDToProcessObject = fourcc("id2p");
constexpr std::uint32_t kTranslateUIDToDevice = fourcc("uidd");
constexpr std::uint32_t kTapList = fourcc("tps#");

// Object and device selectors.
constexpr std::uint32_t kName = fourcc("lnam");
constexpr std::uint32_t kDeviceUID = fourcc("uid ");
constexpr std::uint32_t kDeviceIsAlive = fourcc("livn");
constexpr std::uint32_t kTransportType = fourcc("tran");
constexpr std::uint32_t kNominalSampleRate = fourcc("nsrt");
constexpr std::uint32_t kAvailableNominalSampleRates = fourcc("nsr#");
constexpr std::uint32_t kStreamConfiguration = fourcc("slay");
constexpr std::uint32_t kStreamFormat = fourcc("sfmt");
constexpr std::uint32_t kBufferFrameSize = fourcc("fsiz");
constexpr std::uint32_t kDeviceIsRunning = fourcc("goin");
// Which streams of one direction (the address's scope) an I/O proc uses: IOProcStreamUsage.
constexpr std::uint32_t kIOProcStreamUsage = fourcc("suse");
// Whether an I/O proc's streams still run (qualifier: its IOProcID): 0 once the host ended them
// under it, although the device itself is alive (a daemon that destroyed or stopped its stream).
// Its change is announced through the device's is-alive listeners.
constexpr std::uint32_t kIOProcIsAlive = fourcc("pliv");

// Process object selectors.
constexpr std::uint32_t kProcessPID = fourcc("ppid");
constexpr std::uint32_t kProcessBundleID = fourcc("pbid");
constexpr std::uint32_t kProcessDevices = fourcc("pdv#");
constexpr std::uint32_t kProcessIsRunningInput = fourcc("piri");
constexpr std::uint32_t kProcessIsRunningOutput = fourcc("piro");

// Process tap selectors.
constexpr std::uint32_t kTapFormat = fourcc("tfmt");
constexpr std::uint32_t kTapUID = fourcc("tuid");

// The virtual microphone driver's own properties.
constexpr std::uint32_t kVirtualMicStatus = fourcc("tvcs");
constexpr std::uint32_t kVirtualMicCompatibility = fourcc("tvcm");

// Transport types.
constexpr std::uint32_t kTransportBuiltIn = fourcc("bltn");
constexpr std::uint32_t kTransportUSB = fourcc("usb ");
constexpr std::uint32_t kTransportBluetooth = fourcc("blue");
constexpr std::uint32_t kTransportHDMI = fourcc("hdmi");
constexpr std::uint32_t kTransportAggregate = fourcc("grup");
constexpr std::uint32_t kTransportVirtual = fourcc("virt");

// Stream descriptions (40 bytes).
constexpr std::uint32_t kFormatLinearPCM = fourcc("lpcm");
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct StreamDescription {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

struct ValueRange {
    double minimum = 0;
    double maximum = 0;
};
static_assert(sizeof(ValueRange) == 16);

// Buffers handed to I/O procs (and the layout of the stream configuration property): a count
// at offset 0, then 16-byte buffer records from offset 8.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    void* data = nullptr;
};
static_assert(sizeof(AudioBuffer) == 16);

struct AudioBufferList {
    std::uint32_t count = 0;
    AudioBuffer buffers[1];
};
static_assert(offsetof(AudioBufferList, buffers) == 8);

// The value of kIOProcStreamUsage: the proc, then one word per stream of the scope's direction,
// non-zero when the proc uses that stream (all are used until told otherwise). Set it with the
// proc filled in; read it by filling in the proc and the stream count. A proc is handed no
// buffer data (null) for a stream it does not use, and a proc that uses no input stream does
// not read the device.
struct IOProcStreamUsage {
    IOProcID proc = 0;
    std::uint32_t stream_count = 0;
    std::uint32_t stream_is_on[1] = {0};  // stream_count entries
};
static_assert(offsetof(IOProcStreamUsage, stream_is_on) == 12);

// The size of an IOProcStreamUsage with `streams` entries.
constexpr std::uint32_t io_proc_stream_usage_size(std::uint32_t streams) {
    return static_cast<std::uint32_t>(offsetof(IOProcStreamUsage, stream_is_on)) + 4 * streams;
}

constexpr std::uint32_t kTimeStampSampleTimeValid = 1u << 0;
constexpr std::uint32_t kTimeStampHostTimeValid = 1u << 1;

struct TimeStamp {
    double sample_time = 0;
    std::uint64_t host_time = 0;  // nanoseconds
    double rate_scalar = 1.0;
    std::uint32_t flags = 0;
};

// Called on a device's I/O thread once per cycle. Never lock, allocate or block in it.
using IOProc = Status (*)(ObjectID device, const TimeStamp* now, const AudioBufferList* input,
                          const TimeStamp* input_time, AudioBufferList* output,
                          const TimeStamp* output_time, void* client_data);

// Called on the host's listener thread, never on the thread that changed the property.
using PropertyListenerProc = Status (*)(ObjectID object, std::uint32_t address_count,
                                        const PropertyAddress* addresses, void* client_data);

}  // namespace quorvane::hal
