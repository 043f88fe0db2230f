// Echo benchmark. Runs every case of an echo set (see make_echo_set.py) through
//   - the echo stage (tuned AEC3 behind the render reference, as the engine runs it),
//   - WebRTC AEC3 with the library's default configuration,
//   - the speexdsp echo canceller, alone and with its residual-echo suppressor,
// and prints, per case and on average:
//   erle_far     echo reduction over far-end-only segments (dB; after the first 3 s),
//   erle_far_all the same over every far-end-only segment (dB),
//   ne_kept_dt   level of the near-end voice kept in double talk (dB; 0 = untouched): the part of
//                the output that follows the near-end speech, bin by bin, against that speech,
//   lsd_ne       log-spectral distance of the output from the capture over near-end-only segments
//                (dB, over bins within 50 dB of each frame's peak; 0 = untouched), and level_ne,
//                the level change there (dB),
//   us/hop       mean processing time per 10 ms hop.
//
//   quorvane-echo-bench <echo-set-folder>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <nlohmann/json.hpp>

#include "echo.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "reference.h"
#include "rtc_base/logging.h"
#include "sys/sound_file.h"

namespace fs = std::filesystem;
using quorvane::echo::kHop;

namespace {

// A labelled range [start, end) of samples in a case; kind decides what the range feeds in
// measure: "far" the echo-reduction sums, "double" the near-end-kept spectra, and "near" the
// spectral distance, the level and the delay search.
struct Segment {
    std::string kind;  // "far", "double", "near"
    std::size_t start;
    std::size_t end;
};

// One case folder: render is the far-end signal that is played, capture is what the microphone
// records, and nearend is the near-end speech on its own.
struct EchoCase {
    std::string name;
    std::vector<float> render, capture, nearend;
    std::vector<Segment> segments;
    int echo_delay_ms = 0;
};

// Failures throw rather than return, so an unreadable file or one that isn't mono 48 kHz ends the
// whole run through main's catch.
std::vector<float> read_wav(const fs::path& path) {
    SF_INFO info{};
    std::string error;
    const auto file = quorvane::sys::open_sound_file(path.c_str(), info, error);
    if (!file) {
        throw std::runtime_error("cannot open " + path.string() + ": " + error);
    }
    if (info.channels != 1 || info.samplerate != 48000) {
        throw std::runtime_error(path.string() + " is not mono 48 kHz");
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file.get(), samples.data(), info.frames);
    return samples;
}

EchoCase load_case(const fs::path& dir) {
    EchoCase c;
    c.name = dir.filename().string();
    c.render = read_wav(dir / "render.wav");
    c.capture = read_wav(dir / "capture.wav");
    c.nearend = read_wav(dir / "nearend.wav");
    std::ifstream in(dir / "segments.json");
    const auto json = nlohmann::json::parse(in);
    c.echo_delay_ms = json.value("echo_delay_ms", 0);
    // Each segment needs kind, start and end; at() throws on a missing key, and the JSON values
    // convert to the string and size_t fields.
    for (const auto& s : json.at("segments")) {
        c.segments.push_back({s.at("kind"), s.at("start"), s.at("end")});
    }
    // The three signals are cut to the shortest one and then down to whole hops, so every
    // canceller gets the same number of full hops and h * kHop never runs past any of them.
    const std::size_t n = std::min({c.render.size(), c.capture.size(), c.nearend.size()});
    const std::size_t hops = n / kHop;
    c.render.resize(hops * kHop);
    c.capture.resize(hops * kHop);
    c.nearend.resize(hops * kHop);
    return c;
}

// One canceller under test: takes aligned render and capture hops, writes one output hop.
class Canceller {
  public:
    virtual ~Canceller() = default;
    virtual void process(std::size_t hop, const float* render, const float* capture,
                         float* out) = 0;
};

class StageCanceller final : public Canceller {
  public:
    // The render side of a fresh bus is claimed first, and the stage is then created on the same
    // bus, so hops pushed through claimed_.writer reach it; either failure throws.
    StageCanceller() {
        auto claimed = quorvane::reference::claim_render(bus_, 48000);
        if (!claimed)
            throw std::runtime_error(claimed.error());
        claimed_ = std::move(claimed.value());
        auto stage = quorvane::echo::EchoStage::create(bus_);
        if (!stage)
            throw std::runtime_error(stage.error());
        stage_ = std::make_unique<quorvane::echo::EchoStage>(std::move(stage.value()));
    }
    void process(std::size_t hop, const float* render, const float* capture, float* out) override {
        // The timestamp is in nanoseconds: 1 s plus 10 ms per hop, counted from hop 1, so hop 0 is
        // at 1.01 s and hop 2 at 1.03 s; the render and capture of one hop share it.
        const std::uint64_t t = 1'000'000'000ull + (hop + 1) * 10'000'000ull;
        // The render hop is pushed before the capture hop is processed, so this hop's reference is
        // already on the bus when the stage runs.
        quorvane::reference::push_render(claimed_.writer.get(), render, kHop, t);
        const auto result = stage_->process(capture, out, true, t);
        if (!result)
            throw std::runtime_error(result.error());
    }

  private:
    // The bus is created by its member initialiser before the constructor body runs, which needs
    // it for both the claim and the stage.
    std::shared_ptr<quorvane::reference::ReferenceBus> bus_ =
        std::make_shared<quorvane::reference::ReferenceBus>();
    quorvane::reference::RenderClaimed claimed_;
    std::unique_ptr<quorvane::echo::EchoStage> stage_;
};

class DefaultAec3 final : public Canceller {
  public:
    DefaultAec3() {
        // Turns off WebRTC's debug logging so it doesn't mix with the result table.
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        apm_ = webrtc::AudioProcessingBuilder().Create();
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = true;
        apm_->ApplyConfig(config);
        webrtc::ProcessingConfig streams;
        // Every stream in the processing config (capture and render, input and output) gets the
        // same 48 kHz mono description.
        for (auto& s : streams.streams)
            s = stream_;
        if (!apm_ || apm_->Initialize(streams) != 0)
            throw std::runtime_error("AEC3 init failed");
    }
    void process(std::size_t, const float* render, const float* capture, float* out) override {
        const float* r[1] = {render};
        float* scratch[1] = {scratch_.data()};
        const float* c[1] = {capture};
        float* o[1] = {out};
        // The render hop goes through the reverse stream first; the output it writes into scratch_
        // is never read.
        apm_->ProcessReverseStream(r, stream_, stream_, scratch);
        // A delay of 0 ms is reported on every hop; the case's echo_delay_ms is not passed to the
        // module.
        apm_->set_stream_delay_ms(0);
        apm_->ProcessStream(c, stream_, stream_, o);
    }

  private:
    rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig stream_{48000, 1};
    std::vector<float> scratch_ = std::vector<float>(kHop);
};

class SpeexCanceller final : public Canceller {
  public:
    explicit SpeexCanceller(bool residual_suppression) {
        // A filter length of 9600 samples at 48 kHz is the 200 ms tail the canceller can model.
        echo_ = speex_echo_state_init(static_cast<int>(kHop), 9600);  // 200 ms tail
        int rate = 48000;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        if (residual_suppression) {
            pre_ = speex_preprocess_state_init(static_cast<int>(kHop), rate);
            // Its gains are applied only with noise suppression on; keep that at its mildest.
            int on = 1, off = 0, mildest_db = -1;
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &mildest_db);
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
            // Linking the echo state lets the preprocessor estimate the residual echo and suppress
            // it along with the noise.
            speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        }
    }
    // The preprocessor, which holds the echo state, is destroyed before that state.
    ~SpeexCanceller() override {
        if (pre_ != nullptr)
            speex_preprocess_state_destroy(pre_);
        speex_echo_state_destroy(echo_);
    }
    void process(std::size_t, const float* render, const float* capture, float* out) override {
        to_int16(render, play_.data());
        to_int16(capture, rec_.data());
        // Works on 16-bit copies: rec_ is the capture, play_ the render reference, and out_
        // receives the echo-cancelled hop.
        speex_echo_cancellation(echo_, rec_.data(), play_.data(), out_.data());
        // With residual suppression on, the preprocessor runs in place on the cancelled hop.
        if (pre_ != nullptr)
            speex_preprocess_run(pre_, out_.data());
        for (std::size_t i = 0; i < kHop; ++i)
            out[i] = static_cast<float>(out_[i]) / 32768.0f;
    }

  private:
    static void to_int16(const float* in, spx_int16_t* out) {
        for (std::size_t i = 0; i < kHop; ++i) {
            out[i] =
                static_cast<spx_int16_t>(std::lrint(std::clamp(in[i], -1.0f, 1.0f) * 32767.0f));
        }
    }
    SpeexEchoState* echo_ = nullptr;
    SpeexPreprocessState* pre_ = nullptr;
    std::vector<spx_int16_t> play_ = std::vector<spx_int16_t>(kHop);
    std::vector<spx_int16_t> rec_ = std::vector<spx_int16_t>(kHop);
    std::vector<spx_int16_t> out_ = std::vector<spx_int16_t>(kHop);
};

// All values are in dB except us_per_hop and delay, the output's lag in samples as found by
// output_delay.
struct Figures {
    double erle_far = 0, erle_far_all = 0, ne_kept_dt = 0, lsd_ne = 0, level_ne = 0, us_per_hop = 0;
    std::size_t delay = 0;
};

// The analysis frame for every spectrum; measure steps it by half a frame, so frames overlap by
// 50%.
constexpr std::size_t kFft = 1024;

// An in-place iterative radix-2 FFT, so the size must be a power of two: the first loop moves each
// element to its bit-reversed index, and the second merges butterflies of doubling length.
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        // The twiddle step for this length, exp(-2πi/len); wn is advanced by it once per
        // butterfly.
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wn(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * wn;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wn *= w;
            }
        }
    }
}

// Hann-windowed spectrum (bins 0..kFft/2) of x[start ..], zero beyond the end.
std::vector<std::complex<double>> spectrum(const std::vector<float>& x, std::size_t start) {
    std::vector<std::complex<double>> a(kFft);
    for (std::size_t i = 0; i < kFft; ++i) {
        // A periodic Hann window over the 1024 samples; samples past the end of x count as zero,
        // which pads a frame near the end.
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kFft);
        a[i] = start + i < x.size() ? w * x[start + i] : 0.0;
    }
    fft(a);
    // Bins 0..512 are kept, because a real input's spectrum is conjugate-symmetric.
    a.resize(kFft / 2 + 1);
    return a;
}

// The output's delay against the capture: best correlation over near-end-only segments.
std::size_t output_delay(const EchoCase& c, const std::vector<float>& out) {
    std::size_t best_lag = 0;
    double best = -1.0;
    // Lags from 0 to 1000 samples (about 20.8 ms) are tried, scoring each by the sum of
    // out[i+lag]*capture[i] over near-end-only samples; only a strictly larger sum wins, so ties
    // keep the smaller lag, and with no near segment every sum is 0 and the result is lag 0.
    for (std::size_t lag = 0; lag <= 1000; ++lag) {
        double sum = 0.0;
        for (const auto& s : c.segments) {
            if (s.kind != "near")
                continue;
            for (std::size_t i = s.start; i < s.end && i + lag < out.size(); ++i) {
                sum += static_cast<double>(out[i + lag]) * c.capture[i];
            }
        }
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    return best_lag;
}

// Turns a power ratio into decibels, for example 0.01 into -20 dB; a ratio of 0 or anything at or
// below 1e-30 gives -300 dB.
double db(double ratio) {
    return 10.0 * std::log10(std::max(ratio, 1e-30));
}

Figures measure(const EchoCase& c, const std::vector<float>& out, double seconds) {
    Figures f;
    f.delay = output_delay(c, out);
    const std::size_t d = f.delay;
    // The output sample aligned with capture index i; past the end of the output it counts as
    // silence.
    auto o = [&](std::size_t i) {
        return i + d < out.size() ? static_cast<double>(out[i + d]) : 0.0;
    };
    double cap_far = 0, out_far = 0, cap_far_all = 0, out_far_all = 0, cap_near = 0, out_near = 0;
    std::vector<std::complex<double>> cross(kFft / 2 + 1);
    std::vector<double> ne_power(kFft / 2 + 1), out_power(kFft / 2 + 1);
    double lsd_sum = 0;
    std::size_t lsd_frames = 0;
    for (const auto& s : c.segments) {
        for (std::size_t i = s.start; i < s.end; ++i) {
            const double x = c.capture[i];
            if (s.kind == "far") {
                cap_far_all += x * x;
                out_far_all += o(i) * o(i);
                // Far-end samples before 3 s (144000 samples) are left out of erle_far, which
                // skips the canceller's settling time; erle_far_all keeps them.
                if (i >= 3 * 48000) {
                    cap_far += x * x;
                    out_far += o(i) * o(i);
                }
            } else if (s.kind == "near") {
                cap_near += x * x;
                out_near += o(i) * o(i);
            }
        }
        // Far-end segments only feed the energy sums above; the spectral figures below come from
        // double-talk and near-end segments.
        if (s.kind == "far")
            continue;
        // Only frames lying wholly inside the segment count, so a segment shorter than 1024
        // samples adds no frame.
        for (std::size_t start = s.start; start + kFft <= s.end; start += kFft / 2) {
            const auto y = spectrum(out, start + d);
            if (s.kind == "double") {
                const auto n = spectrum(c.nearend, start);
                for (std::size_t k = 0; k < n.size(); ++k) {
                    // The cross-spectrum of output and near-end and both powers are summed per bin
                    // over every double-talk frame of every segment, and they are combined only
                    // after the loop.
                    cross[k] += y[k] * std::conj(n[k]);
                    ne_power[k] += std::norm(n[k]);
                    out_power[k] += std::norm(y[k]);
                }
            } else {
                const auto x = spectrum(c.capture, start);
                double frame_energy = 0, peak = 0, sq = 0;
                for (std::size_t k = 1; k < x.size(); ++k) {
                    frame_energy += std::norm(x[k]);
                    peak = std::max(peak, std::norm(x[k]));
                }
                if (frame_energy < 1e-6)
                    continue;  // a pause in the near-end speech
                // Bins within 50 dB of the frame's strongest: the audible part of the spectrum.
                std::size_t bins = 0;
                for (std::size_t k = 1; k < x.size(); ++k) {
                    // 1e-5 in power is 50 dB below the frame's strongest bin.
                    if (std::norm(x[k]) < peak * 1e-5)
                        continue;
                    // The per-bin level difference between output and capture in dB, where 1e-12
                    // keeps a silent output bin finite; the frame's distance is the RMS of these
                    // differences.
                    const double diff = db((std::norm(y[k]) + 1e-12) / std::norm(x[k]));
                    sq += diff * diff;
                    ++bins;
                }
                lsd_sum += std::sqrt(sq / static_cast<double>(bins));
                ++lsd_frames;
            }
        }
    }
    // Near-end kept: per bin, the output's part that is a linear function of the near-end speech.
    double kept = 0, ne_total = 0;
    // Bin 0 is skipped; |cross|²/ne_power is the output power explained by a per-bin linear gain
    // on the near-end, so an output equal to the near-end gives kept == ne_total, which is 0 dB.
    for (std::size_t k = 1; k < cross.size(); ++k) {
        if (ne_power[k] > 0)
            kept += std::norm(cross[k]) / ne_power[k];
        ne_total += ne_power[k];
    }
    f.erle_far = db(cap_far / out_far);
    f.erle_far_all = db(cap_far_all / out_far_all);
    f.ne_kept_dt = db(kept / ne_total);
    f.lsd_ne = lsd_frames ? lsd_sum / static_cast<double>(lsd_frames) : 0.0;
    f.level_ne = db(out_near / cap_near);
    // The time per hop is the loop time divided by the hop count; for example, 2 s over 1000 hops
    // gives 2000 us.
    f.us_per_hop = seconds * 1e6 / static_cast<double>(c.capture.size() / kHop);
    return f;
}

// Hops are fed in order from 0, because the cancellers keep state between calls; the timer covers
// only this loop, not measure.
Figures run(const EchoCase& c, Canceller& canceller) {
    std::vector<float> out(c.capture.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t h = 0; h < c.capture.size() / kHop; ++h) {
        canceller.process(h, &c.render[h * kHop], &c.capture[h * kHop], &out[h * kHop]);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return measure(c, out, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <echo-set-folder>\n", argv[0]);
        return 2;
    }
    try {
        std::vector<fs::path> dirs;
        // Only subfolders holding a segments.json count as cases; sorting them fixes the order of
        // the rows.
        for (const auto& entry : fs::directory_iterator(argv[1])) {
            if (entry.is_directory() && fs::exists(entry.path() / "segments.json")) {
                dirs.push_back(entry.path());
            }
        }
        std::sort(dirs.begin(), dirs.end());
        if (dirs.empty()) {
            std::fprintf(stderr, "no cases in %s\n", argv[1]);
            return 1;
        }
        // This order sets the order of rows for each case and for the means; the names are also
        // the keys matched when building each canceller.
        const char* names[] = {"echo stage", "AEC3 default", "speexdsp", "speexdsp+res"};
        std::map<std::string, std::vector<Figures>> all;
        std::printf("%-14s %-13s %6s %9s %12s %10s %7s %8s %7s\n", "case", "canceller", "delay",
                    "erle_far", "erle_far_all", "ne_kept_dt", "lsd_ne", "level_ne", "us/hop");
        for (const auto& dir : dirs) {
            const EchoCase c = load_case(dir);
            for (const char* name : names) {
                // A fresh canceller is built for every case, so no adapted state carries from one
                // case to the next.
                std::unique_ptr<Canceller> canceller;
                const std::string n = name;
                if (n == "echo stage")
                    canceller = std::make_unique<StageCanceller>();
                else if (n == "AEC3 default")
                    canceller = std::make_unique<DefaultAec3>();
                else
                    canceller = std::make_unique<SpeexCanceller>(n == "speexdsp+res");
                // Assumes the two speexdsp names reach this branch; residual suppression is on
                // only for "speexdsp+res".
                const Figures f = run(c, *canceller);
                all[n].push_back(f);
                std::printf("%-14s %-13s %6zu %9.1f %12.1f %10.1f %7.1f %8.1f %7.1f\n",
                            c.name.c_str(), name, f.delay, f.erle_far, f.erle_far_all, f.ne_kept_dt,
                            f.lsd_ne, f.level_ne, f.us_per_hop);
            }
        }
        std::printf("\nmean over %zu cases\n", dirs.size());
        for (const char* name : names) {
            Figures m;
            const auto& v = all[name];
            for (const auto& f : v) {
                // Each mean is built by adding f / size per case; delay is not averaged and its
                // column is left blank.
                m.erle_far += f.erle_far / v.size();
                m.erle_far_all += f.erle_far_all / v.size();
                m.ne_kept_dt += f.ne_kept_dt / v.size();
                m.lsd_ne += f.lsd_ne / v.size();
                m.level_ne += f.level_ne / v.size();
                m.us_per_hop += f.us_per_hop / v.size();
            }
            std::printf("%-14s %-13s %6s %9.1f %12.1f %10.1f %7.1f %8.1f %7.1f\n", "mean", name, "",
                        m.erle_far, m.erle_far_all, m.ne_kept_dt, m.lsd_ne, m.level_ne,
                        m.us_per_hop);
        }
    } catch (const std::exception& e) {
        // Any exception, from loading a case, building a canceller or processing, ends the whole
        // run with exit code 1 and no means printed.
        std::fprintf(stderr, "echo bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
