#include "offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "aec_bridge.h"
#include "dpdfnet.h"
#include "echo.h"
#include "pipeline.h"
#include "reference.h"
#include "sys/replace_file.h"
#include "sys/sound_file.h"
#include "text.h"

namespace quorvane::offline {

namespace {

// ---------------------------------------------------------------------------------------------
// WAV files

std::string os_error_text(int code) {
    return std::generic_category().message(code);
}

// A file written front to back through a fixed 8 KiB buffer, under a fresh name in its folder,
// and renamed over its name once complete. A link planted under that name is replaced, never
// followed; a file that cannot be completed leaves whatever had the name untouched.
class BufferedWriter {
  public:
    Result<void> create(const std::filesystem::path& path) {
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        auto file = sys::ReplacementFile::create(folder.string(), path.filename().string(), 0666);
        if (!file) {
            return err(os_error_text(file.error()));
        }
        file_ = std::move(*file);
        return {};
    }

    Result<void> put(const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            if (used_ == buffer_.size()) {
                if (auto flushed = flush(); !flushed) {
                    return flushed;
                }
            }
            const std::size_t take = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, bytes, take);
            used_ += take;
            bytes += take;
            size -= take;
        }
        return {};
    }

    template <class T>
    Result<void> put_le(T value) {
        static_assert(std::is_unsigned_v<T>);
        std::array<std::uint8_t, sizeof(T)> bytes{};
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return put(bytes.data(), bytes.size());
    }

    Result<void> close() {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        if (auto committed = file_.commit(); !committed) {
            return err(os_error_text(committed.error()));
        }
        return {};
    }

  private:
    Result<void> flush() {
        auto written = file_.write(buffer_.data(), used_);
        used_ = 0;
        if (!written) {
            return err(os_error_text(written.error()));
        }
        return {};
    }

    sys::ReplacementFile file_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t used_ = 0;
};

// Writes the file at `path` with `fill`. A file that cannot be completed is dropped, and so is
// the file of an earlier run under its name: a failed job leaves no output that looks finished.
template <class Fill>
Result<void> write_file(const std::filesystem::path& path, Fill&& fill) {
    BufferedWriter out;
    if (auto created = out.create(path); !created) {
        return created;
    }
    Result<void> written = fill(out);
    if (written) {
        written = out.close();
    }
    if (!written) {
        ::unlink(path.c_str());  // the entry itself: a link goes, its target stays
    }
    return written;
}

// Sub-format GUID of IEEE float samples: 00000003-0000-0010-8000-00AA00389B71.
constexpr std::array<std::uint8_t, 16> kFloatSubFormat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// What the chunks of a RIFF (or big-endian RIFX) WAVE file declare, as far as the reader checks
// them itself: the library reads a data chunk that claims more than the file holds up to the end
// of the file, and refuses sample formats it does not know with an unspecified error.
struct WavChunks {
    bool has_format = false;
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    bool float_sub_format = false;  // an extensible format's sub-format is IEEE float

    bool has_data = false;
    std::uint64_t data_size = 0;       // as the data chunk declares it
    std::uint64_t data_available = 0;  // bytes the file holds after the data chunk's header

    bool float32_mono_48k() const {
        const bool ieee_float = format_tag == 3 || (format_tag == 0xFFFE && float_sub_format);
        return ieee_float && channels == 1 && sample_rate == kSampleRate && bits_per_sample == 32;
    }
};

// Walks the chunks up to the data chunk. Nothing when the file cannot be read, is not a regular
// file or is no RIFF WAVE file.
std::optional<WavChunks> read_wav_chunks(const std::filesystem::path& path) {
    // Never waits: a pipe without a writer is no recording to check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const auto file_size = sized ? static_cast<std::uint64_t>(status.st_size) : 0;
    const auto read_at = [&](std::uint64_t offset, std::uint8_t* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n =
                ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };

    std::optional<WavChunks> found;
    std::array<std::uint8_t, 12> riff{};
    if (sized && read_at(0, riff.data(), riff.size()) &&
        (std::memcmp(riff.data(), "RIFF", 4) == 0 || std::memcmp(riff.data(), "RIFX", 4) == 0) &&
        std::memcmp(riff.data() + 8, "WAVE", 4) == 0) {
        const bool big_endian = riff[3] == 'X';
        const auto number = [&](const std::uint8_t* bytes, std::size_t size) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t at = big_endian ? i : size - 1 - i;
                value = (value << 8) | bytes[at];
            }
            return value;
        };
        WavChunks chunks;
        // Chunks follow each other, each padded to an even size.
        std::uint64_t at = riff.size();
        std::array<std::uint8_t, 8> header{};
        while (at + header.size() <= file_size && read_at(at, header.data(), header.size())) {
            const std::uint64_t size = number(header.data() + 4, 4);
            const std::uint64_t body = at + header.size();
            if (std::memcmp(header.data(), "data", 4) == 0) {
                chunks.has_data = true;
                chunks.data_size = size;
                chunks.data_available = file_size - body;
                break;
            }
            if (std::memcmp(header.data(), "fmt ", 4) == 0 && size >= 16 && !chunks.has_format) {
                std::array<std::uint8_t, 40> fmt{};
                const std::size_t length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, 40));
                if (!read_at(body, fmt.data(), length)) {
                    break;
                }
                chunks.has_format = true;
                chunks.format_tag = static_cast<std::uint16_t>(number(fmt.data(), 2));
                chunks.channels = static_cast<std::uint16_t>(number(fmt.data() + 2, 2));
                chunks.sample_rate = number(fmt.data() + 4, 4);
                chunks.bits_per_sample = static_cast<std::uint16_t>(number(fmt.data() + 14, 2));
                // The GUID's first three fields follow the file's byte order, the rest does not;
                // only little-endian files are compared.
                chunks.float_sub_format =
                    length == 40 && !big_endian &&
                    std::equal(kFloatSubFormat.begin(), kFloatSubFormat.end(), fmt.begin() + 24);
            }
            at = body + size + (size & 1);
        }
        found = chunks;
    }
    ::close(fd);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Report text

// Shortest round-trip form; a value that is not finite is written as null.
void append_double(std::string& out, double value) {
    out += std::isfinite(value) ? text::format_double(value) : "null";
}

void append_string(std::string& out, const std::string& text) {
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_value(std::string& out, const nlohmann::json& value, int indent, int depth) {
    const auto newline = [&](int level) {
        if (indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(indent * level), ' ');
        }
    };
    switch (value.type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array: {
            // nlohmann::json keeps object keys in ascending byte order.
            const bool object = value.is_object();
            if (value.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? '{' : '[';
            bool first = true;
            for (const auto& entry : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                newline(depth + 1);
                if (object) {
                    append_string(out, entry.key());
                    out += indent >= 0 ? ": " : ":";
                }
                append_value(out, entry.value(), indent, depth + 1);
            }
            newline(depth);
            out += object ? '}' : ']';
            return;
        }
        case nlohmann::json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::number_float:
            append_double(out, value.get<double>());
            return;
        default:
            // null, booleans and integers print the same everywhere.
            out += value.dump();
            return;
    }
}

}  // namespace

Result<std::vector<float>> read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    std::string open_error;
    const sys::SoundFile file = sys::open_sound_file(path.c_str(), info, open_error);
    if (!file) {
        // A WAV file of a sample format the library does not know is still a WAV file of
        // another format.
        if (const auto chunks = read_wav_chunks(path);
            chunks && chunks->has_format && !chunks->float32_mono_48k()) {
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
    const auto chunks = read_wav_chunks(path);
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
    const std::uint64_t data_bytes = std::uint64_t{4} * samples.size();
    if (data_bytes > 0xFFFFFFFFull - 60) {
        return err("Recording too long for a WAV file");
    }
    const auto data_size = static_cast<std::uint32_t>(data_bytes);

    // The 68-byte header: RIFF chunk, 40-byte extensible fmt chunk, data chunk header.
    std::array<std::uint8_t, 68> header{};
    std::size_t at = 0;
    const auto tag = [&](const char(&text)[5]) {
        std::memcpy(header.data() + at, text, 4);
        at += 4;
    };
    const auto le = [&](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            header[at++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    tag("RIFF");
    le(data_size + 60, 4);
    tag("WAVE");
    tag("fmt ");
    le(40, 4);
    le(0xFFFE, 2);
    le(1, 2);
    le(kSampleRate, 4);
    le(kSampleRate * 4, 4);
    le(4, 2);
    le(32, 2);
    le(22, 2);
    le(32, 2);
    le(1, 4);
    std::memcpy(header.data() + at, kFloatSubFormat.data(), kFloatSubFormat.size());
    at += kFloatSubFormat.size();
    tag("data");
    le(data_size, 4);

    return write_file(path, [&](BufferedWriter& out) -> Result<void> {
        if (auto step = out.put(header.data(), header.size()); !step) {
            return step;
        }
        for (const float sample : samples) {
            if (auto step = out.put_le(std::bit_cast<std::uint32_t>(sample)); !step) {
                return step;
            }
        }
        return {};
    });
}

std::string pretty_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

std::string compact_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value, -1, 0);
    return out;
}

std::size_t model_delay_samples(const options::ProcessingOptions& options) {
    return pipeline::chain_delay_samples(options.room_reverb_enabled,
                                         options.voice_isolation_enabled);
}

std::size_t hop_count(std::size_t samples, std::size_t delay) {
    return (samples + delay + kHop - 1) / kHop;
}

HopTimes summarize_hop_times(std::vector<double> times_ms) {
    HopTimes figures;
    const std::size_t hops = times_ms.size();
    if (hops == 0) {
        return figures;
    }
    // The report is built from the sorted list; the mean sums it in that order.
    std::sort(times_ms.begin(), times_ms.end());
    double sum = 0.0;
    for (const double t : times_ms) {
        sum += t;
        if (t >= kDeadlineMs) {
            ++figures.deadline_misses;
        }
    }
    figures.mean_ms = sum / static_cast<double>(hops);
    figures.p95_ms = times_ms[hops * 95 / 100];
    figures.p99_ms = times_ms[hops * 99 / 100];
    figures.max_ms = times_ms[hops - 1];
    return figures;
}

namespace {

// Copies hop k of a recording (zero-padded past its end) into hop.
void fill_hop(const std::vector<float>& recording, std::size_t k, std::array<float, kHop>& hop) {
    hop.fill(0.0f);
    const std::size_t start = k * kHop;
    if (start < recording.size()) {
        const std::size_t count = std::min(kHop, recording.size() - start);
        std::copy_n(recording.begin() + static_cast<std::ptrdiff_t>(start), count, hop.begin());
    }
}

// One recording a job leaves in its output directory: `samples` from index `delay` on, exactly
// as many as the input recording had, so that it lines up with the input sample for sample.
struct OutputWav {
    const char* name;
    const std::vector<float>& samples;
    std::size_t delay;
};

// Creates the output directory (with any missing parents, 0777 before the umask), then writes
// the recordings in order and the report last. The first failure ends it with its text; what
// was written before it stays.
Result<nlohmann::json> save_results(const std::filesystem::path& dir, std::size_t n,
                                    std::initializer_list<OutputWav> wavs, const char* report_name,
                                    nlohmann::json report) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        return err(error.message());
    }
    for (const OutputWav& wav : wavs) {
        if (auto written = write_wav(dir / wav.name,
                                     std::span<const float>(wav.samples).subspan(wav.delay, n));
            !written) {
            return err(written.error());
        }
    }
    const std::string text = pretty_text(report);
    if (auto written = write_file(
            dir / report_name,
            [&](BufferedWriter& out) {
                return out.put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            });
        !written) {
        return err(written.error());
    }
    return report;
}

// Elapsed time in milliseconds: whole seconds plus nanoseconds / 1e9, times 1000.
double elapsed_ms(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    const auto seconds = ns / 1'000'000'000;
    const auto nanos = ns % 1'000'000'000;
    return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

}  // namespace

std::chrono::steady_clock::time_point monotonic_now() {
    return std::chrono::steady_clock::now();
}

Result<nlohmann::json> file_test(const std::filesystem::path& input,
                                 const std::filesystem::path& output_dir,
                                 const options::ProcessingOptions& options,
                                 const FileJobParts& parts) {
    auto recording = read_wav(input);
    if (!recording) {
        return err(recording.error());
    }
    auto built = pipeline::Pipeline::create(options, parts.build_voice_isolation);
    if (!built) {
        return err(built.error());
    }
    pipeline::Pipeline& chain = *built;

    const std::vector<float>& samples = *recording;
    const std::size_t n = samples.size();
    const std::size_t delay = model_delay_samples(options);
    const std::size_t hops = hop_count(n, delay);
    std::vector<float> output(hops * kHop);
    std::vector<double> times_ms;
    times_ms.reserve(hops);

    ModelControl control;
    int last_seen_model = chain.denoiser().active();
    std::uint64_t switches = 0;
    std::array<float, kHop> in{};
    std::array<float, kHop> out{};
    for (std::size_t k = 0; k < hops; ++k) {
        fill_hop(samples, k, in);
        out.fill(0.0f);
        const auto start = parts.now();
        auto processed = chain.process(in, out, options);
        const auto end = parts.now();
        const double hop_ms = elapsed_ms(start, end);
        if (!processed) {
            return err(processed.error());
        }
        auto& denoiser = chain.denoiser();
        if (denoiser.active() != last_seen_model) {
            last_seen_model = denoiser.active();
            ++switches;
        }
        if (const auto wanted =
                control.after_hop(hop_ms, options, {denoiser.active(), denoiser.requested()})) {
            denoiser.request(*wanted);
        }
        times_ms.push_back(hop_ms);
        if (!std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) {
            return err(kOutputError);
        }
        std::copy(out.begin(), out.end(), output.begin() + static_cast<std::ptrdiff_t>(k * kHop));
    }

    const HopTimes figures = summarize_hop_times(std::move(times_ms));
    const int model = chain.denoiser().active() == ModelControl::Quality ? ModelControl::Quality
                                                                         : ModelControl::Efficient;
    nlohmann::json report = nlohmann::json::object();
    report["samples"] = static_cast<std::uint64_t>(n);
    report["model_name"] = dpdfnet::model_name(model);
    report["active_profile"] = dpdfnet::model_profile(model);
    report["profile_switches"] = switches;
    report["echo_tested"] = false;
    report["echo_limit"] = "Single-file denoising has no playback reference";
    report["model_delay_samples"] = static_cast<std::uint64_t>(delay);
    report["voice_lookahead_samples"] = static_cast<std::uint64_t>(
        options.voice_isolation_enabled ? pipeline::kVoiceIsolationDelaySamples : 0);
    report["options"] = options::write_options(options);
    report["inference_calls"] = chain.neural_inference_calls();
    report["bypass_hops"] = chain.bypass_hops();
    report["mean_ms"] = figures.mean_ms;
    report["p95_ms"] = figures.p95_ms;
    report["p99_ms"] = figures.p99_ms;
    report["max_ms"] = figures.max_ms;
    report["deadline_misses"] = figures.deadline_misses;
    return save_results(output_dir, n, {{"processed.wav", output, delay}}, "test.json",
                        std::move(report));
}

Result<nlohmann::json> echo_file_test(const std::filesystem::path& render_path,
                                      const std::filesystem::path& capture_path,
                                      const std::filesystem::path& output_dir,
                                      const options::ProcessingOptions& options) {
    auto render = read_wav(render_path);
    if (!render) {
        return err(render.error());
    }
    auto capture = read_wav(capture_path);
    if (!capture) {
        return err(capture.error());
    }
    if (render->size() != capture->size()) {
        return err(kLengthError);
    }

    // Held until the job returns; dropping it releases the render reference with a new epoch.
    // Declared first, so the echo stage and the chain are dropped before it.
    auto claimed = reference::claim_render(kSampleRate);
    if (!claimed) {
        return err(claimed.error());
    }
    reference::RenderWriter& writer = *claimed->writer;
    auto stage_built = echo::EchoStage::create();
    if (!stage_built) {
        return err(stage_built.error());
    }
    echo::EchoStage& stage = *stage_built;
    auto chain_built = pipeline::Pipeline::create(options);
    if (!chain_built) {
        return err(chain_built.error());
    }
    pipeline::Pipeline& chain = *chain_built;

    const std::size_t n = capture->size();
    const std::size_t echo_delay = tv_aec_algorithmic_delay_samples();
    const std::size_t delay = model_delay_samples(options) + echo_delay;
    const std::size_t hops = hop_count(n, delay);
    std::vector<float> echo_output(hops * kHop);
    std::vector<float> processed_output(hops * kHop);

    std::uint64_t reference_valid = 0;
    std::array<float, kHop> render_hop{};
    std::array<float, kHop> capture_hop{};
    std::array<float, kHop> echo_hop{};
    std::array<float, kHop> out{};
    for (std::size_t k = 0; k < hops; ++k) {
        fill_hop(*render, k, render_hop);
        fill_hop(*capture, k, capture_hop);
        // Synthetic host time at the end of hop k: the hops follow each other every 10 ms.
        const std::uint64_t host_ns = 1'000'000'000ull + (k + 1) * 10'000'000ull;
        writer.write(render_hop.data(), static_cast<std::uint32_t>(kHop));
        writer.finish_callback_at(host_ns);
        if (auto step =
                stage.process(capture_hop.data(), echo_hop.data(), options.echo_enabled, host_ns);
            !step) {
            return err(step.error());
        }
        if (stage.last_status().valid) {
            ++reference_valid;
        }
        out.fill(0.0f);
        if (auto step = chain.process(echo_hop, out, options); !step) {
            return err(step.error());
        }
        const auto at = static_cast<std::ptrdiff_t>(k * kHop);
        std::copy(echo_hop.begin(), echo_hop.end(), echo_output.begin() + at);
        std::copy(out.begin(), out.end(), processed_output.begin() + at);
    }

    nlohmann::json report = nlohmann::json::object();
    report["samples"] = static_cast<std::uint64_t>(n);
    report["reference_valid_frames"] = reference_valid;
    report["frames"] = static_cast<std::uint64_t>(hops);
    report["algorithmic_delay_samples"] = static_cast<std::uint64_t>(delay);
    report["echo_delay_samples"] = static_cast<std::uint64_t>(echo_delay);
    report["echo_enabled"] = options.echo_enabled;
    report["physical_audio_opened"] = false;
    return save_results(
        output_dir, n,
        {{"echo.wav", echo_output, echo_delay}, {"processed.wav", processed_output, delay}},
        "echo-test.json", std::move(report));
}

}  // namespace quorvane::offline
