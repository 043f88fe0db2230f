#include "offline_wav.h"

#include <algorithm>
#include <cmath>

#include "sys/sound_file.h"

namespace quorvane::offline {

Result<std::vector<float>> read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    std::string open_error;
    const sys::SoundFile file = sys::open_sound_file(path.c_str(), info, open_error);
    if (!file) {
        // A WAV file of a sample format the library does not know is still a WAV file of
        // another format.
        if (const auto chunks = sys::read_wav_chunks(path);
            chunks && chunks->has_format && !chunks->float32_mono(kSampleRate)) {
            return err(kFormatError);
        }
        return err(open_error);
    }
    const int container = info.format & SF_FORMAT_TYPEMASK;
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) ||
        encoding != SF_FORMAT_FLOAT || info.channels != 1 ||
        info.samplerate != static_cast<int>(kSampleRate)) {
        return err(kFormatError);
    }
    // A data chunk must hold what it declares, and the library must read exactly that: a
    // damaged recording is refused, never processed in part.
    const auto chunks = sys::read_wav_chunks(path);
    if (!chunks || !chunks->has_data || chunks->data_size > chunks->data_available ||
        static_cast<sf_count_t>(chunks->data_size / 4) != info.frames) {
        return err(kRecordingError);
    }
    // Refuse an over-long recording before reading it.
    if (info.frames < 1 || info.frames > static_cast<sf_count_t>(kMaxSamples)) {
        return err(kRecordingError);
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    const sf_count_t read = sf_readf_float(file.get(), samples.data(), info.frames);
    if (read != info.frames) {
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
            return err(sf_strerror(file.get()));
        }
        return err(kRecordingError);
    }
    if (!std::all_of(samples.begin(), samples.end(),
                     [](float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; })) {
        return err(kRecordingError);
    }
    return samples;
}

Result<void> write_wav(const std::filesystem::path& path, std::span<const float> samples) {
    if (auto written = sys::write_float_wav(path, samples, kSampleRate); !written) {
        return err(written.error());
    }
    return {};
}

}  // namespace quorvane::offline
