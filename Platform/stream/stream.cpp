#include "stream/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane::stream {

namespace {

constexpr std::uint32_t kMaxFrames = 4096;

struct Layout {
    std::uint32_t streams = 0;
    std::uint32_t channels = 0;
};

// The streams of one direction and their channel sum.
Expected<Layout> layout_of(hal::ObjectID device, bool input) {
    const hal::PropertyAddress address{
        hal::kStreamConfiguration, input ? hal::kScopeInput : hal::kScopeOutput, hal::kElementMain};
    std::uint32_t size = 0;
    hal::Status status = hal::get_property_data_size(device, address, 0, nullptr, &size);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(size, 8));
    status = hal::get_property_data(device, address, 0, nullptr, &size, bytes.data());
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    if (size < 8 || size > bytes.size()) {
        return Layout{};
    }
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), 4);
    Layout layout;
    std::uint64_t channels = 0;
    for (std::uint32_t i = 0; i < count && 8 + (i + 1) * 16 <= size; ++i) {
        std::uint32_t c = 0;
        std::memcpy(&c, bytes.data() + 8 + i * 16, 4);
        channels += c;
        ++layout.streams;
    }
    layout.channels = static_cast<std::uint32_t>(std::min<std::uint64_t>(channels, 0xFFFFFFFFu));
    return layout;
}

Expected<std::uint32_t> channels_in(hal::ObjectID device, bool input) {
    auto layout = layout_of(device, input);
    if (!layout) {
        return layout.error();
    }
    return layout->channels;
}

// Tells the host that `proc` uses none of the device's streams in one direction, so that a
// playback stream does not count as reading the device. Best effort: a host that does not know
// per-proc stream usage keeps handing the proc both sides, which changes nothing else.
void leave_unused(hal::ObjectID device, hal::IOProcID proc, bool input) {
    auto layout = layout_of(device, input);
    if (!layout || layout->streams == 0 || layout->streams > 64) {
        return;
    }
    std::vector<std::uint8_t> bytes(hal::io_proc_stream_usage_size(layout->streams), 0);
    std::memcpy(bytes.data(), &proc, sizeof proc);
    std::memcpy(bytes.data() + sizeof proc, &layout->streams, sizeof layout->streams);
    (void)hal::set_property_data(
        device,
        {hal::kIOProcStreamUsage, input ? hal::kScopeInput : hal::kScopeOutput, hal::kElementMain},
        0, nullptr, static_cast<std::uint32_t>(bytes.size()), bytes.data());
}

Expected<StreamConfig> default_config(const Device& device, bool input) {
    double rate = 0;
    hal::Status status = hal::read_f64(device.id, hal::global(hal::kNominalSampleRate), &rate);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    auto channels = channels_in(device.id, input);
    if (!channels) {
        return channels.error();
    }
    StreamConfig config;
    config.channels = *channels;
    config.sample_rate = rate > 0 ? static_cast<std::uint32_t>(std::lround(rate)) : 0;
    config.sample_format = SampleFormat::f32;
    if (config.channels > 0) {
        hal::StreamDescription format;
        std::uint32_t size = sizeof format;
        status = hal::get_property_data(
            device.id,
            {hal::kStreamFormat, input ? hal::kScopeInput : hal::kScopeOutput, hal::kElementMain},
            0, nullptr, &size, &format);
        if (status != hal::kNoError) {
            return error_from_status(status);
        }
        const bool is_float = (format.format_flags & hal::kFormatFlagIsFloat) != 0;
        const bool is_signed = (format.format_flags & hal::kFormatFlagIsSignedInteger) != 0;
        if (format.format_id != hal::kFormatLinearPCM || size != sizeof format) {
            config.sample_format = SampleFormat::other;
        } else if (is_float && format.bits_per_channel == 32) {
            config.sample_format = SampleFormat::f32;
        } else if (is_signed && format.bits_per_channel == 32) {
            config.sample_format = SampleFormat::i32;
        } else if (is_signed && format.bits_per_channel == 16) {
            config.sample_format = SampleFormat::i16;
        } else {
            config.sample_format = SampleFormat::other;
        }
    }
    return config;
}

std::size_t sample_bytes(SampleFormat format) {
    return format == SampleFormat::i16 ? 2 : 4;
}

bool device_listed(hal::ObjectID device) {
    std::uint32_t size = 0;
    if (hal::get_property_data_size(hal::kSystemObject, hal::global(hal::kDevices), 0, nullptr,
                                    &size) != hal::kNoError) {
        return false;
    }
    std::vector<hal::ObjectID> ids(size / 4 + 1);
    size = static_cast<std::uint32_t>(ids.size() * 4);
    if (hal::get_property_data(hal::kSystemObject, hal::global(hal::kDevices), 0, nullptr, &size,
                               ids.data()) != hal::kNoError) {
        return false;
    }
    ids.resize(std::min<std::size_t>(ids.size(), size / 4));
    return std::find(ids.begin(), ids.end(), device) != ids.end();
}

}  // namespace

Expected<StreamConfig> default_input_config(const Device& device) {
    return default_config(device, true);
}

Expected<StreamConfig> default_output_config(const Device& device) {
    return default_config(device, false);
}

struct Stream::State {
    Device device;
    StreamConfig config;
    bool input = true;
    std::shared_ptr<Callbacks> callbacks;
    hal::IOProcID proc = 0;
    std::optional<property_listener::AudioObjectPropertyListener> listener;
    std::vector<std::uint8_t> buffer;                            // samples in the stream's format
    Error host_time_error = Error::other(kInvalidHostTimeText);  // made before any I/O
    bool playing = false;

    static hal::Status io_proc(hal::ObjectID, const hal::TimeStamp*,
                               const hal::AudioBufferList* input, const hal::TimeStamp* input_time,
                               hal::AudioBufferList* output, const hal::TimeStamp* output_time,
                               void* client) {
        auto* self = static_cast<State*>(client);
        const hal::AudioBufferList* list = self->input ? input : output;
        const hal::TimeStamp* time = self->input ? input_time : output_time;
        if (list == nullptr || list->count == 0 || list->buffers[0].data == nullptr ||
            list->buffers[0].channels == 0) {
            return hal::kNoError;
        }
        if (time == nullptr || (time->flags & hal::kTimeStampHostTimeValid) == 0) {
            self->callbacks->error(self->host_time_error);
            return hal::kUnspecifiedError;
        }
        // A device buffer larger than the stream's own is handed over in chunks; a gap before
        // it goes with the first.
        const auto& b = list->buffers[0];
        const std::uint32_t frames = b.byte_size / (4 * b.channels);
        std::uint64_t gap = self->gap_before(*time, frames);
        for (std::uint32_t done = 0; done < frames; done += kMaxFrames) {
            const std::uint32_t n = std::min(frames - done, kMaxFrames);
            float* samples =
                static_cast<float*>(b.data) + static_cast<std::size_t>(done) * b.channels;
            const std::uint64_t at = time->host_time + self->frames_to_ns(done);
            if (self->input) {
                self->capture(samples, b.channels, n, at, gap);
            } else {
                self->render(samples, b.channels, n, at, gap);
            }
            gap = 0;
        }
        return hal::kNoError;
    }

    // Device frames that went by since the last buffer without reaching this stream: the
    // device's sample time ran ahead of the frames it handed over. A start begins afresh (the
    // device's clock went on while the stream was paused), and so does a clock that went back.
    std::uint64_t gap_before(const hal::TimeStamp& time, std::uint32_t frames) {
        if (restarted.exchange(false, std::memory_order_acq_rel)) {
            timed = false;
        }
        if ((time.flags & hal::kTimeStampSampleTimeValid) == 0) {
            timed = false;
            return 0;
        }
        std::uint64_t gap = 0;
        if (timed && time.sample_time >= next_sample_time + 0.5) {
            gap = static_cast<std::uint64_t>(std::llround(time.sample_time - next_sample_time));
        }
        next_sample_time = time.sample_time + frames;
        timed = true;
        return gap;
    }

    // The duration of device frames.
    std::uint64_t frames_to_ns(std::uint32_t frames) const {
        const double rate = step == 1.0 ? static_cast<double>(config.sample_rate) : device_rate;
        return static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / rate);
    }

    // n <= kMaxFrames device frames starting at host time `start`.
    void capture(const float* src, std::uint32_t device_channels, std::uint32_t frames,
                 std::uint64_t start, std::uint64_t lost) {
        const std::uint32_t channels = config.channels;
        InputInfo info;
        info.capture_ns = start;
        info.frames_lost = lost;
        InputData data;
        data.len = static_cast<std::size_t>(frames) * channels;
        data.format = config.sample_format;
        // The device's own layout goes to the callback as it is, without a copy.
        if (config.sample_format == SampleFormat::f32 && channels == device_channels) {
            data.data = src;
            callbacks->input(data, info);
            return;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const float x = c < device_channels ? src[i * device_channels + c] : 0.0f;
                const std::size_t at = static_cast<std::size_t>(i) * channels + c;
                switch (config.sample_format) {
                    case SampleFormat::f32:
                        reinterpret_cast<float*>(buffer.data())[at] = x;
                        break;
                    case SampleFormat::i32: {
                        double v = std::clamp(static_cast<double>(x) * 2147483648.0, -2147483648.0,
                                              2147483647.0);
                        reinterpret_cast<std::int32_t*>(buffer.data())[at] =
                            static_cast<std::int32_t>(std::lrint(v));
                        break;
                    }
                    case SampleFormat::i16: {
                        float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
                        reinterpret_cast<std::int16_t*>(buffer.data())[at] =
                            static_cast<std::int16_t>(std::lrint(v));
                        break;
                    }
                    case SampleFormat::other:
                        break;
                }
            }
        }
        data.data = buffer.data();
        callbacks->input(data, info);
    }

    // One stream sample as a float.
    float sample_at(std::size_t at) const {
        switch (config.sample_format) {
            case SampleFormat::f32:
                return reinterpret_cast<const float*>(buffer.data())[at];
            case SampleFormat::i32:
                return static_cast<float>(reinterpret_cast<const std::int32_t*>(buffer.data())[at] /
                                          2147483648.0);
            case SampleFormat::i16:
                return reinterpret_cast<const std::int16_t*>(buffer.data())[at] / 32768.0f;
            case SampleFormat::other:
                break;
        }
        return 0.0f;
    }

    // Asks the data callback for `frames` frames into buffer, with the stream frames the device
    // played without it since the last pull.
    void pull(std::uint32_t frames, std::uint64_t playback_ns) {
        const std::size_t len = static_cast<std::size_t>(frames) * config.channels;
        std::memset(buffer.data(), 0, len * sample_bytes(config.sample_format));
        hand_over(buffer.data(), frames, playback_ns);
    }

    // The callback fills `frames` stream frames at `destination`, told the frames played without
    // it since the last time.
    void hand_over(void* destination, std::uint32_t frames, std::uint64_t playback_ns) {
        OutputData data;
        data.data = destination;
        data.len = static_cast<std::size_t>(frames) * config.channels;
        data.format = config.sample_format;
        OutputInfo info;
        info.playback_ns = playback_ns;
        info.frames_missed = missed;
        missed = 0;
        callbacks->output(data, info);
    }

    // n <= kMaxFrames device frames that start to play at host time `start`.
    void render(float* dst, std::uint32_t device_channels, std::uint32_t frames,
                std::uint64_t start, std::uint64_t gap) {
        const std::uint32_t channels = config.channels;
        // A gap of device frames is that many stream frames at the stream's own rate.
        missed += step == 1.0
                      ? gap
                      : static_cast<std::uint64_t>(std::llround(static_cast<double>(gap) * step));
        // The device's own layout: the callback fills the device buffer itself, which the host
        // hands over silent.
        if (step == 1.0 && config.sample_format == SampleFormat::f32 &&
            channels == device_channels) {
            hand_over(dst, frames, start);
            return;
        }
        if (step == 1.0) {
            pull(frames, start);
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < device_channels; ++c) {
                    dst[i * device_channels + c] =
                        c < channels ? sample_at(static_cast<std::size_t>(i) * channels + c) : 0.0f;
                }
            }
            return;
        }
        // The device runs at another rate: pull fixed chunks of stream frames and interpolate
        // linearly between the two held frames.
        for (std::uint32_t i = 0; i < frames; ++i) {
            while (phase >= 1.0) {
                phase -= 1.0;
                if (chunk_pos == kFixedBufferFrames) {
                    const auto ahead =
                        static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / device_rate);
                    pull(kFixedBufferFrames, start + ahead);
                    for (std::size_t k = 0; k < chunk.size(); ++k) {
                        chunk[k] = sample_at(k);
                    }
                    chunk_pos = 0;
                }
                for (std::uint32_t c = 0; c < channels; ++c) {
                    held_a[c] = held_b[c];
                    held_b[c] = chunk[static_cast<std::size_t>(chunk_pos) * channels + c];
                }
                ++chunk_pos;
            }
            const auto t = static_cast<float>(phase);
            for (std::uint32_t c = 0; c < device_channels; ++c) {
                dst[i * device_channels + c] =
                    c < channels ? held_a[c] + (held_b[c] - held_a[c]) * t : 0.0f;
            }
            phase += step;
        }
    }

    // The device's sample time expected with the next buffer (valid while `timed`); play()
    // sets `restarted`, which the real-time thread takes back.
    double next_sample_time = 0;
    bool timed = false;
    std::atomic<bool> restarted{true};
    std::uint64_t missed = 0;  // stream frames played without us, for the next pull

    // Output rate conversion (only when the device runs at another rate than the stream).
    double step = 1.0;  // stream frames per device frame
    double device_rate = 0;
    double phase = 2.0;  // the first device frame takes in two stream frames
    std::uint32_t chunk_pos = kFixedBufferFrames;
    std::vector<float> chunk, held_a, held_b;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}

Stream::~Stream() {
    if (state_->proc != 0) {
        (void)hal::device_stop(state_->device.id, state_->proc);
        (void)hal::destroy_io_proc(state_->device.id, state_->proc);
    }
    state_->listener.reset();
}

Expected<void> Stream::play() {
    state_->restarted.store(true, std::memory_order_release);
    hal::Status status = hal::device_start(state_->device.id, state_->proc);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    state_->playing = true;
    return {};
}

bool Stream::is_playing() const {
    return state_->playing;
}

Expected<void> Stream::pause() {
    hal::Status status = hal::device_stop(state_->device.id, state_->proc);
    state_->playing = false;
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    return {};
}

hal::ObjectID Stream::device() const {
    return state_->device.id;
}
const StreamConfig& Stream::config() const {
    return state_->config;
}

Expected<std::unique_ptr<Stream>> build_stream(const Device& device, const StreamConfig& config,
                                               bool input, std::shared_ptr<Callbacks> callbacks) {
    if (!callbacks) {
        return Error{Error::Kind::invalid_argument, {}};
    }
    if (config.channels == 0 || config.sample_rate == 0 ||
        config.sample_format == SampleFormat::other) {
        return Error::configuration_not_supported();
    }
    if (!device_listed(device.id)) {
        return Error::device_not_available();
    }
    auto channels = channels_in(device.id, input);
    if (!channels) {
        return channels.error();
    }
    if (config.channels > *channels) {
        return Error::configuration_not_supported();
    }
    double rate = 0;
    hal::Status status = hal::read_f64(device.id, hal::global(hal::kNominalSampleRate), &rate);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    // A capture stream switches the device to its rate; a playback stream is converted to the
    // device's rate, so that playing never changes a device another stream may be reading.
    const bool convert =
        !input && rate > 0 && static_cast<std::uint32_t>(rate) != config.sample_rate;
    if (!convert && (!(rate > 0) || static_cast<std::uint32_t>(rate) != config.sample_rate)) {
        auto changed = property_listener::set_sample_rate(device.id, config.sample_rate);
        if (!changed) {
            return changed.error();
        }
    }
    const std::uint32_t frames = kFixedBufferFrames;
    status = hal::set_property_data(device.id, hal::global(hal::kBufferFrameSize), 0, nullptr,
                                    sizeof frames, &frames);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }

    auto state = std::make_unique<Stream::State>();
    state->device = device;
    state->config = config;
    state->input = input;
    state->callbacks = callbacks;
    state->buffer.assign(static_cast<std::size_t>(kMaxFrames) * config.channels * 4, 0);
    if (convert) {
        state->device_rate = rate;
        state->step = static_cast<double>(config.sample_rate) / rate;
        state->chunk.assign(static_cast<std::size_t>(kFixedBufferFrames) * config.channels, 0.0f);
        state->held_a.assign(config.channels, 0.0f);
        state->held_b.assign(config.channels, 0.0f);
    }
    status = hal::create_io_proc(device.id, &Stream::State::io_proc, state.get(), &state->proc);
    if (status != hal::kNoError) {
        return error_from_status(status);
    }
    leave_unused(device.id, state->proc, !input);

    // A lost device is reported once, from the host's listener thread. A host that ended this
    // stream's I/O under a living device (a sound server that destroyed or stopped it) announces
    // it the same way: for this stream the device is gone.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    const hal::ObjectID id = device.id;
    const hal::IOProcID proc = state->proc;
    auto listener = property_listener::AudioObjectPropertyListener::create(
        id, hal::global(hal::kDeviceIsAlive), [callbacks, reported, id, proc] {
            const bool lost = property_listener::device_is_alive(id) == 0 ||
                              !property_listener::io_proc_is_alive(id, proc);
            if (lost && !reported->exchange(true)) {
                callbacks->error(Error::device_not_available());
            }
        });
    if (!listener) {
        (void)hal::destroy_io_proc(device.id, state->proc);
        return listener.error();
    }
    state->listener.emplace(std::move(listener).value());
    return std::unique_ptr<Stream>(new Stream(std::move(state)));
}

}  // namespace quorvane::stream
