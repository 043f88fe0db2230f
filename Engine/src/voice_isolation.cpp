/*
 * Wraps a target-speaker isolation session from a C library. It reads an enrollment recording,
 * checks for the library and model files under a resource root, and creates the session. process
 * then streams audio through it hop by hop. Each hop is low-pass filtered and cut to every third
 * sample, and a full chunk goes to inference. Each result sample is expanded back to three by
 * inserting zeros and filtering. Output waits in a growable queue primed with kPrimingSamples of
 * silence, and reset restores that priming along with the session and filters.
 */
#include "voice_isolation.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include "dpdfnet.h"
#include "sys/executable_path.h"
#include "sys/sound_file.h"
#include "vi_session.h"

namespace quorvane::voice_isolation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormatText =
    "Choose a mono 16 or 48 kHz WAV containing 3–10 seconds of clean target speech";
constexpr const char* kLengthText =
    "Enrollment must contain 3–10 seconds of finite, unclipped clean speech";

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// Builds a Hamming-windowed sinc low-pass whose taps are scaled to sum to gain, which sets its
// gain at 0 Hz. The sinc term sin(0.3πk)/(πk) tends to 0.3 at k = 0, so the centre tap takes that
// value directly.
std::array<float, kFilterTaps> filter_taps(float gain) {
    constexpr int kCentre = static_cast<int>(kFilterTaps / 2);  // 31
    std::array<float, kFilterTaps> h{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFilterTaps; ++i) {
        const int k = static_cast<int>(i) - kCentre;
        const float window =
            0.54f - 0.46f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                     static_cast<float>(kFilterTaps - 1));
        const float sinc =
            k == 0 ? 0.3f
                   : std::sin(0.3f * std::numbers::pi_v<float> * static_cast<float>(k)) /
                         (std::numbers::pi_v<float> * static_cast<float>(k));
        h[i] = k == 0 ? 0.3f : sinc * window;
        sum += h[i];
    }
    for (float& tap : h) {
        tap = tap * gain / sum;
    }
    return h;
}

float Fir::push(float x) {
    // newest_ advances before the write, so after clear the first sample lands in slot 0. The sum
    // walks backwards, pairing taps_[k] with the sample that is k steps old.
    newest_ = newest_ + 1 == kFilterTaps ? 0 : newest_ + 1;
    history_[newest_] = x;
    float y = 0.0f;
    std::size_t index = newest_;
    for (std::size_t k = 0; k < kFilterTaps; ++k) {
        y += taps_[k] * history_[index];
        index = index == 0 ? kFilterTaps - 1 : index - 1;
    }
    return y;
}

void Fir::clear() {
    history_.fill(0.0f);
    newest_ = kFilterTaps - 1;
}

void SampleQueue::push(float x) {
    // A full ring is copied in order into one twice its size, so head_ restarts at 0 and the
    // sample order is kept.
    if (size_ == data_.size()) {
        std::vector<float> grown(data_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            grown[i] = data_[(head_ + i) % data_.size()];
        }
        data_ = std::move(grown);
        head_ = 0;
    }
    data_[(head_ + size_) % data_.size()] = x;
    ++size_;
}

// pop has no empty check; process checks size() before popping.
float SampleQueue::pop() {
    const float x = data_[head_];
    head_ = head_ + 1 == data_.size() ? 0 : head_ + 1;
    --size_;
    return x;
}

Result<std::vector<float>> read_enrollment(const fs::path& path) {
    SF_INFO info{};
    std::string open_error;
    sys::SoundFile file = sys::open_sound_file(path.c_str(), info, open_error);
    if (!file) {
        return err("Cannot read enrollment WAV: " + open_error);
    }
    if (info.channels != 1 || (info.samplerate != 16000 && info.samplerate != 48000)) {
        return err(kFormatText);
    }
    const sf_count_t rate = info.samplerate;
    // The length check needs the count; anything beyond 10 s is refused before it is read.
    if (info.frames < 3 * rate || info.frames > 10 * rate) {
        return err(kLengthText);
    }
    // Integer files of b bits are read as value / 2^(b-1); libsndfile's float reading of integer
    // data does exactly that with normalisation on (its default). Floats are read as they are.
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_float(file.get(), samples.data(), info.frames);
    if (got != info.frames) {
        const char* message = sf_strerror(file.get());
        return err(message != nullptr && std::string(message) != "No Error."
                       ? std::string(message)
                       : std::string("Cannot read enrollment WAV: truncated data"));
    }
    double energy = 0.0;
    for (float x : samples) {
        // A non-finite sample or one with magnitude above 1 rejects the whole recording.
        if (!std::isfinite(x) || std::fabs(x) > 1.0f) {
            return err(kLengthText);
        }
        energy += static_cast<double>(x) * x;
    }
    // A mean square of 1e-7 corresponds to an RMS of about 3.2e-4, roughly -70 dBFS.
    if (energy / static_cast<double>(samples.size()) < 1e-7) {
        return err("Enrollment is too quiet");
    }
    if (rate == 16000) {
        return samples;
    }
    // A 48 kHz recording is filtered at unit gain and every third sample is kept, so 144000 frames
    // become 48000.
    Fir decimator(1.0f);
    std::vector<float> out;
    out.reserve(samples.size() / 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float y = decimator.push(samples[i]);
        if (i % 3 == 2) {
            out.push_back(y);
        }
    }
    return out;
}

Result<fs::path> root_for(const fs::path& executable) {
    return dpdfnet::resource_directory_for(executable, "VoiceIsolation");
}

VoiceIsolation::VoiceIsolation(tv_vi_handle* session) : session_(session) {
    chunk_.reserve(kChunkSamples);
    prime();
}

VoiceIsolation::~VoiceIsolation() {
    tv_vi_destroy(session_);
}

void VoiceIsolation::prime() {
    queue_.clear();
    for (std::size_t i = 0; i < kPrimingSamples; ++i) {
        queue_.push(0.0f);
    }
}

Result<std::unique_ptr<VoiceIsolation>> VoiceIsolation::from_enrollment(
    const std::string& enrollment_path) {
    std::string error;
    const fs::path executable = sys::executable_path(error);
    if (executable.empty()) {
        return err(error.empty() ? std::string("Cannot locate executable") : error);
    }
    auto root = root_for(executable);
    if (!root) {
        return err(root.error());
    }
    return from_root(*root, enrollment_path);
}

Result<std::unique_ptr<VoiceIsolation>> VoiceIsolation::from_root(
    const fs::path& root, const std::string& enrollment_path) {
    // The enrollment is read first, so a bad recording is reported even when assets are missing.
    auto enrollment = read_enrollment(enrollment_path);
    if (!enrollment) {
        return err(enrollment.error());
    }
    const fs::path library = root / kLibraryRelativePath;
    const fs::path models = root / kModelsDirectory;
    for (const fs::path& asset : {library, models / kEnrollModel, models / kChunkModel}) {
        if (!regular_file(asset)) {
            return err("Missing voice isolation asset: " + asset.string());
        }
    }
    auto library_text = dpdfnet::path_to_c_string(library);
    auto models_text = dpdfnet::path_to_c_string(models);
    if (!library_text || !models_text) {
        return err("Invalid model path");
    }
    std::array<char, kErrorCapacity> buffer{};
    tv_vi_handle* session =
        tv_vi_create(library_text->c_str(), models_text->c_str(), enrollment->data(),
                     enrollment->size(), buffer.data(), buffer.size());
    if (session == nullptr) {
        return err(dpdfnet::c_error_text(buffer.data(), buffer.size()));
    }
    // The object owns the session and destroys it in its destructor.
    return std::unique_ptr<VoiceIsolation>(new VoiceIsolation(session));
}

Result<void> VoiceIsolation::process(std::span<const float, kHopSamples> input,
                                     std::span<float, kHopSamples> output) {
    // Every input is checked before any filter moves, so a rejected hop leaves all state
    // unchanged.
    for (float x : input) {
        if (!std::isfinite(x)) {
            return err("Non-finite voice isolation input");
        }
    }
    for (std::size_t i = 0; i < kHopSamples; ++i) {
        const float y = decimator_.push(input[i]);
        if (i % 3 == 2) {
            chunk_.push_back(y);
        }
    }
    if (chunk_.size() == kChunkSamples) {
        result_.fill(0.0f);
        const int32_t r = tv_vi_process(session_, chunk_.data(), result_.data(), result_.size());
        chunk_.clear();
        // The chunk is cleared even on failure, so its samples are dropped.
        if (r < 0) {
            return err("Target-speaker inference failed (" + std::to_string(r) + ")");
        }
        // Each result sample is followed by two zeros, and all three pass through the
        // interpolation filter into the queue.
        for (int32_t k = 0; k < r; ++k) {
            queue_.push(interpolator_.push(result_[static_cast<std::size_t>(k)]));
            queue_.push(interpolator_.push(0.0f));
            queue_.push(interpolator_.push(0.0f));
        }
    }
    // Fails without popping anything when fewer than kHopSamples samples are queued.
    if (queue_.size() < kHopSamples) {
        return err("Target-speaker output underrun");
    }
    for (std::size_t i = 0; i < kHopSamples; ++i) {
        output[i] = std::clamp(queue_.pop(), -1.0f, 1.0f);
    }
    return {};
}

Result<void> VoiceIsolation::reset() {
    // The session is reset first; if that fails, local buffers and filters keep their state.
    if (tv_vi_reset(session_) != 0) {
        return err("Voice isolation reset failed");
    }
    chunk_.clear();
    decimator_.clear();
    interpolator_.clear();
    prime();
    return {};
}

}  // namespace quorvane::voice_isolation
