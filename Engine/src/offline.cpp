/*
 * Runs the offline jobs, which push recordings through the processing chain hop by hop and save
 * the results. file_test times each hop and lets ModelControl switch denoiser models.
 * echo_file_test feeds a render recording into the claimed render reference and passes the capture
 * through the echo stage before the chain. Both jobs pad the input to whole hops that cover the
 * chain's delay. Each output recording is then trimmed by its delay to the input's length and
 * written, followed by a JSON report, through save_results.
 */
#include "offline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include "aec_bridge.h"
#include "dpdfnet.h"
#include "echo.h"
#include "json_text.h"
#include "pipeline.h"
#include "reference.h"
#include "sys/sound_file.h"

namespace quorvane::offline {

std::size_t model_delay_samples(const options::ProcessingOptions& options) {
    return pipeline::chain_delay_samples(options.room_reverb_enabled,
                                         options.voice_isolation_enabled);
}

std::size_t hop_count(std::size_t samples, std::size_t delay) {
    // Ceiling of (samples + delay) / kHop, so the output holds at least delay + samples values and
    // the later subspan(delay, n) stays inside it. Example: with a 480-sample hop, 1000 samples
    // and delay 200 give (1000 + 200 + 479) / 480 = 3 hops.
    return (samples + delay + kHop - 1) / kHop;
}

HopTimes summarize_hop_times(std::vector<double> times_ms) {
    HopTimes figures;
    const std::size_t hops = times_ms.size();
    // An empty list returns default-constructed figures, and the indexing below never runs on an
    // empty vector.
    if (hops == 0) {
        return figures;
    }
    // The report is built from the sorted list; the mean sums it in that order.
    std::sort(times_ms.begin(), times_ms.end());
    double sum = 0.0;
    for (const double t : times_ms) {
        sum += t;
        // A hop that takes exactly the deadline also counts as a miss.
        if (t >= kDeadlineMs) {
            ++figures.deadline_misses;
        }
    }
    figures.mean_ms = sum / static_cast<double>(hops);
    // Percentiles are indices into the sorted list, rounded down. With 100 hops, p95 is element 95
    // and p99 is element 99, the maximum; with 10 hops, both are element 9, again the maximum.
    figures.p95_ms = times_ms[hops * 95 / 100];
    figures.p99_ms = times_ms[hops * 99 / 100];
    figures.max_ms = times_ms[hops - 1];
    return figures;
}

namespace {

// Copies hop k of a recording (zero-padded past its end) into hop.
void fill_hop(const std::vector<float>& recording, std::size_t k, std::array<float, kHop>& hop) {
    // Cleared first, so the tail of a partial last hop and every hop wholly past the end read as
    // silence.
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
        // wav.delay + n must not exceed the size of wav.samples; the hop counts both jobs use make
        // their buffers at least that long.
        if (auto written = write_wav(dir / wav.name,
                                     std::span<const float>(wav.samples).subspan(wav.delay, n));
            !written) {
            return err(written.error());
        }
    }
    if (auto written = sys::write_whole_file(dir / report_name, json_text::pretty_text(report));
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
    // Example: 1,500,000 ns splits into 0 s and 1,500,000 ns, giving 0.0015 s, which is 1.5 ms.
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
    // Starts from the model active before any hop, so switches counts only changes made during the
    // run.
    int last_seen_model = chain.denoiser().active();
    std::uint64_t switches = 0;
    std::array<float, kHop> in{};
    std::array<float, kHop> out{};
    for (std::size_t k = 0; k < hops; ++k) {
        fill_hop(samples, k, in);
        out.fill(0.0f);
        // Only chain.process lies between the two clock reads, and the clock comes from parts
        // rather than from the steady clock directly.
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
        // The hop time feeds ModelControl, which may ask for another model. Only the request is
        // made here; the change is counted as a switch in a later hop, once active() reports it.
        if (const auto wanted =
                control.after_hop(hop_ms, options, {denoiser.active(), denoiser.requested()})) {
            denoiser.request(*wanted);
        }
        times_ms.push_back(hop_ms);
        // Any NaN or infinity in a hop ends the job with kOutputError before anything is saved.
        if (!std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) {
            return err(kOutputError);
        }
        std::copy(out.begin(), out.end(), output.begin() + static_cast<std::ptrdiff_t>(k * kHop));
    }

    const HopTimes figures = summarize_hop_times(std::move(times_ms));
    // Any active value other than Quality is reported as the Efficient model.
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
    // Render and capture are consumed hop for hop in step, so they must have the same sample
    // count.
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
    // Unlike file_test, no voice-isolation builder is passed to Pipeline::create here.
    auto chain_built = pipeline::Pipeline::create(options);
    if (!chain_built) {
        return err(chain_built.error());
    }
    pipeline::Pipeline& chain = *chain_built;

    const std::size_t n = capture->size();
    const std::size_t echo_delay = tv_aec_algorithmic_delay_samples();
    // The processed output passes through both stages, so its delay is the sum of the two;
    // echo.wav is trimmed by the echo delay alone.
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
        // The render hop is stored and stamped with host_ns before the capture hop of the same
        // index is processed with that same time.
        writer.write(render_hop.data(), static_cast<std::uint32_t>(kHop));
        writer.finish_callback_at(host_ns);
        if (auto step =
                stage.process(capture_hop.data(), echo_hop.data(), options.echo_enabled, host_ns);
            !step) {
            return err(step.error());
        }
        // Counts the hops for which the echo stage reported a valid reference; the count is
        // reported as reference_valid_frames.
        if (stage.last_status().valid) {
            ++reference_valid;
        }
        out.fill(0.0f);
        // The chain denoises the echo stage's output, not the raw capture.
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
