// The stream layer: capture and playback streams on devices of the audio object model, built
// paused with a fixed buffer size, with a data callback (interleaved samples and the buffer's
// host time) and an error callback per stream. A stream notices an unplugged device through
// the property-listener registry and reports it once through its error callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hal/hal.h"
#include "stream/error.h"
#include "stream/property_listener.h"

namespace quorvane::stream {

inline constexpr std::uint32_t kFixedBufferFrames = 128;
inline constexpr const char* kInvalidHostTimeText =
    "The audio host delivered a buffer without a valid host time";

enum class SampleFormat { i16, i32, f32, other };

struct StreamConfig {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::f32;
};

// A device handle of the stream layer.
struct Device {
    hal::ObjectID id = 0;
    bool is_default = false;
};

// The device's current format in one direction.
Expected<StreamConfig> default_input_config(const Device& device);
Expected<StreamConfig> default_output_config(const Device& device);

struct InputData {
    const void* data = nullptr;
    std::size_t len = 0;  // samples (frames x channels)
    SampleFormat format = SampleFormat::f32;
    template <class T>
    const T* as() const {
        return static_cast<const T*>(data);
    }
};

struct OutputData {
    void* data = nullptr;
    std::size_t len = 0;
    SampleFormat format = SampleFormat::f32;
    template <class T>
    T* as() const {
        return static_cast<T*>(data);
    }
};

// A device whose clock went on for cycles without calling the stream (a missed deadline, or
// the sound server leaving the stream out of a cycle) says so in its sample times; the stream
// passes the length of that gap on with the next buffer, so that the time line of what is
// captured or played can stay on the device's clock.
struct InputInfo {
    std::uint64_t capture_ns = 0;  // host time of the buffer's first frame: the instant it began
    std::uint64_t frames_lost = 0;  // frames captured before this buffer that never reached us
};

struct OutputInfo {
    std::uint64_t playback_ns = 0;  // host time at which the buffer starts to play
    std::uint64_t frames_missed = 0;  // frames the device played without us before this buffer
};

// What a stream calls. Data callbacks run on the device's real-time thread: never lock,
// allocate or block in them. Error callbacks run on the host's listener thread (a lost device)
// or on the real-time thread (a buffer without host time).
class Callbacks {
  public:
    virtual ~Callbacks() = default;
    virtual void input(const InputData&, const InputInfo&) {}
    virtual void output(OutputData&, const OutputInfo&) {}
    virtual void error(const Error&) = 0;
};

class Stream {
  public:
    ~Stream();  // stops the stream and releases its device resources
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Expected<void> play();
    Expected<void> pause();
    hal::ObjectID device() const;
    bool is_playing() const;  // the last play succeeded and no pause followed
    const StreamConfig& config() const;

    struct State;

  private:
    friend Expected<std::unique_ptr<Stream>> build_stream(const Device&, const StreamConfig&, bool,
                                                          std::shared_ptr<Callbacks>);
    explicit Stream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Builds a paused stream with a fixed 128-frame buffer.
Expected<std::unique_ptr<Stream>> build_stream(const Device& device, const StreamConfig& config,
                                               bool input, std::shared_ptr<Callbacks> callbacks);

namespace detail {
template <class Data, class Err>
class InputCallbacks final : public Callbacks {
  public:
    InputCallbacks(Data data, Err err) : data_(std::move(data)), err_(std::move(err)) {}
    void input(const InputData& d, const InputInfo& i) override { data_(d, i); }
    void error(const Error& e) override { err_(e); }

  private:
    Data data_;
    Err err_;
};
template <class Data, class Err>
class OutputCallbacks final : public Callbacks {
  public:
    OutputCallbacks(Data data, Err err) : data_(std::move(data)), err_(std::move(err)) {}
    void output(OutputData& d, const OutputInfo& i) override { data_(d, i); }
    void error(const Error& e) override { err_(e); }

  private:
    Data data_;
    Err err_;
};
}  // namespace detail

// data(const InputData&, const InputInfo&), error(const Error&); callables may be move-only.
template <class Data, class Err>
Expected<std::unique_ptr<Stream>> build_input_stream(const Device& device,
                                                     const StreamConfig& config, Data data,
                                                     Err error) {
    return build_stream(
        device, config, true,
        std::make_shared<detail::InputCallbacks<Data, Err>>(std::move(data), std::move(error)));
}

// data(OutputData&, const OutputInfo&) fills the whole buffer; error(const Error&). A capture
// stream at another rate than its device's switches the device (set_sample_rate); a playback
// stream is converted to the device's rate instead (linear interpolation, 128-frame requests),
// so that playing never changes the rate of a device someone else is capturing from.
template <class Data, class Err>
Expected<std::unique_ptr<Stream>> build_output_stream(const Device& device,
                                                      const StreamConfig& config, Data data,
                                                      Err error) {
    return build_stream(
        device, config, false,
        std::make_shared<detail::OutputCallbacks<Data, Err>>(std::move(data), std::move(error)));
}

}  // namespace quorvane::stream
