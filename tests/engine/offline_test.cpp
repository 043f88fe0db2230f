// Offline verification: WAV files, report text and the job's bookkeeping.
#include "offline.h"
#include "json_text.h"
#include "pipeline.h"
#include "reference.h"
#include "sound_files.h"
#include "synthetic_voice.h"
#include "temp_dir.h"
#include "wav_bytes.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::offline;
using namespace quorvane::json_text;

namespace {

// Reads the whole file into raw bytes. Binary mode and istreambuf_iterator keep every byte,
// whitespace and newlines included, so the bytes can be compared one by one. A file that cannot be
// opened gives an empty vector.
std::vector<unsigned char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// A written file is a 68-byte header followed by four bytes per sample. Three samples give 68 + 12
// = 80 bytes, and the RIFF size field holds 80 − 8 = 72.
TEST(OfflineWav, WrittenHeaderFollowsTheFixedLayout) {
    TempDir dir;
    const std::vector<float> samples = {0.5f, -1.0f, 0.25f};
    ASSERT_TRUE(write_wav(dir / "out.wav", samples).ok());

    // offset: content, little-endian, as the layout table lists it.
    const std::vector<unsigned char> expected_header = {
        'R',  'I',  'F',  'F',  72,   0,    0,    0,     // 0: "RIFF", 4: file size - 8 = 60 + 12
        'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',   // 8: "WAVE", 12: "fmt "
        40,   0,    0,    0,    0xFE, 0xFF, 1,    0,     // 16: 40, 20: 0xFFFE, 22: 1 channel
        0x80, 0xBB, 0,    0,    0x00, 0xEE, 0x02, 0,     // 24: 48000, 28: 192000
        4,    0,    32,   0,    22,   0,    32,   0,     // 32: 4, 34: 32, 36: 22, 38: 32
        1,    0,    0,    0,                             // 40: channel mask 1
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,  // 44: IEEE float sub-format GUID
        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd',  'a',  't',  'a',  12,   0,    0,    0,  // 60: "data", 64: 4 * N
    };
    const auto bytes = file_bytes(dir / "out.wav");
    // The size is checked first so that the slices below stay inside the vector.
    ASSERT_EQ(bytes.size(), 68u + 12u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 68), expected_header);
    // The samples start at offset 68, four little-endian bytes for each float, in the order they
    // were given.
    const std::vector<unsigned char> expected_samples = {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00,
                                                         0x80, 0xBF, 0x00, 0x00, 0x80, 0x3E};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 68, bytes.end()), expected_samples);

    // The library reads it back as exactly these samples.
    const auto read = read_wav(dir / "out.wav");
    // The comparison is exact: 32-bit floats are stored as they are, so reading them back must
    // give the same values.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, samples);
}

// 5000 samples take 20000 data bytes. That is more than the write buffer, so the file is written
// in more than one piece and the pieces must join up.
TEST(OfflineWav, WritingTruncatesAnExistingFileAndCrossesTheWriteBuffer) {
    TempDir dir;
    std::vector<float> many(5000);
    for (std::size_t i = 0; i < many.size(); ++i) {
        // i / 5000 gives 5000 distinct values in [0, 1), so a lost, repeated or reordered piece
        // shows up in the comparison.
        many[i] = static_cast<float>(i) / 5000.0f;
    }
    ASSERT_TRUE(write_wav(dir / "out.wav", many).ok());
    auto read = read_wav(dir / "out.wav");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, many);

    // The second write goes to the same path with a single sample. A size of exactly 68 + 4 = 72
    // bytes shows the old 20068-byte file was truncated, not overwritten at its start.
    ASSERT_TRUE(write_wav(dir / "out.wav", std::vector<float>{0.125f}).ok());
    EXPECT_EQ(fs::file_size(dir / "out.wav"), 72u);
    read = read_wav(dir / "out.wav");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, std::vector<float>{0.125f});
}

TEST(OfflineWav, WriteFailureReportsTheSystemText) {
    TempDir dir;
    // The parent folder "missing" does not exist, so opening fails with ENOENT, and the error is
    // the system's text for that code.
    const auto result = write_wav(dir / "missing" / "out.wav", std::vector<float>{0.0f});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such file or directory");
}

// A write that fails half-way removes the file: no truncated recording is left behind that
// looks like a job's output.
TEST(OfflineWav, FailedWriteLeavesNoPartialFile) {
    TempDir dir;
    const fs::path path = dir / "out.wav";
    ASSERT_TRUE(write_wav(path, std::vector<float>{0.5f}).ok());

    // The current file size limit is saved so it can be put back after the limited write.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that passing the size limit makes the write fail with EFBIG instead of
    // ending the test process.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // 10000 samples need 68 + 40000 bytes, so the limit is reached partway through the data.
    limited.rlim_cur = 20000;  // beyond the write buffer, well short of the whole file
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto result = write_wav(path, std::vector<float>(10000, 0.25f));
    // The limit and the handler are restored before any assertion. A failing ASSERT returns at
    // once and would otherwise leave the process limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(result.ok());
    // This is the system's text for EFBIG.
    EXPECT_EQ(result.error(), "File too large");
    // The one-sample file written earlier at this path is gone too: the failed write removes the
    // path and does not bring back the earlier file.
    EXPECT_FALSE(fs::exists(path));
}

TEST(OfflineWav, ReadRefusesOtherFormatsAndBadRecordings) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
        std::vector<float> samples;
        const char* error;
    };
    // The first five cases differ from a good file in one property each: channels, rate, sample
    // encoding or container. These give kFormatError. The rest are readable files whose content is
    // refused with kRecordingError. nextafter(1.0f, 2.0f) is the smallest float above 1, so
    // exactly ±1.0 must pass, as ReadAcceptsTwoMinutesAtFullScale confirms. kMaxSamples + 1 is one
    // sample over the limit.
    const std::vector<Case> cases = {
        {"stereo", kWavFloat, 2, 48000, {0.1f, 0.1f}, kFormatError},
        {"44k1", kWavFloat, 1, 44100, {0.1f}, kFormatError},
        {"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, {0.1f}, kFormatError},
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 48000, {0.1f}, kFormatError},
        {"aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1, 48000, {0.1f}, kFormatError},
        {"empty", kWavFloat, 1, 48000, {}, kRecordingError},
        {"nan", kWavFloat, 1, 48000, {0.0f, nan}, kRecordingError},
        {"inf", kWavFloat, 1, 48000, {-inf, 0.0f}, kRecordingError},
        {"above one", kWavFloat, 1, 48000, {0.5f, std::nextafter(1.0f, 2.0f)}, kRecordingError},
        {"too long", kWavFloat, 1, 48000, std::vector<float>(kMaxSamples + 1), kRecordingError},
    };
    // Every case gets its own file name, so one case's file never stands in for another's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".wav");
        write_with_library(path, c.format, c.channels, c.rate, c.samples);
        const auto read = read_wav(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

// Headers the library opens without complaint, or refuses without saying why: a data chunk
// that claims more than the file holds is damaged (never read in part), and a float sample size
// other than 32 bits is another format.
TEST(OfflineWav, ReadRefusesDamagedHeadersAndUnknownSampleSizes) {
    TempDir dir;
    const std::vector<float> thousand(1000, 0.25f);
    struct Case {
        const char* name;
        WavBytes wav;
        const char* error;
    };
    // The declared data sizes cover these cases: several times too large, one sample (4 bytes) too
    // large, the two largest values a 32-bit size field can hold, and 0 with the samples still
    // present. Every damaged case must be refused whole, never read in part.
    const Case cases[] = {
        {"claims 4800 samples, holds 1000",
         {.samples = thousand, .declared_data = 4800 * 4},
         kRecordingError},
        {"claims one sample more",
         {.samples = thousand, .declared_data = 1001 * 4},
         kRecordingError},
        {"claims 0xFFFFFFF0 bytes",
         {.samples = thousand, .declared_data = 0xFFFFFFF0u},
         kRecordingError},
        {"claims 0xFFFFFFFF bytes",
         {.samples = thousand, .declared_data = 0xFFFFFFFFu},
         kRecordingError},
        {"claims 0 bytes before samples",
         {.samples = thousand, .declared_data = 0},
         kRecordingError},
        {"float, 24 bits", {.bits = 24, .samples = thousand}, kFormatError},
        {"float, 16 bits", {.bits = 16, .samples = thousand}, kFormatError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "case.wav";
        c.wav.write(path);
        const auto read = read_wav(path);
        // A read that succeeds reports its sample count and moves on. error() is only asked of a
        // failed result, and later cases still run.
        if (read.ok()) {
            ADD_FAILURE() << read->size() << " samples read";
            continue;
        }
        EXPECT_EQ(read.error(), c.error);
    }

    // Chunks around the data, an odd-sized one with its pad byte, are no damage.
    std::vector<float> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i) / 1000.0f;
    }
    // "INFOodd" is seven bytes, an odd size, so a pad byte follows it before the "fact" chunk. A
    // reader that ignored the pad would land one byte off.
    const WavBytes with_chunks{
        .samples = samples,
        .before_data = riff_chunk("LIST", "INFOodd") + riff_chunk("fact", "abcd"),
        .after_data = riff_chunk("LIST", "INFO trailing")};
    with_chunks.write(dir / "chunks.wav");
    const auto read = read_wav(dir / "chunks.wav");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, samples);
}

// Each failed read names its own failure, also while another thread fails differently: the
// library keeps the text of a failed open in one slot for the whole process.
TEST(OfflineWav, ConcurrentFailuresKeepTheirOwnTexts) {
    TempDir dir;
    const fs::path absent = dir / "absent.wav";
    const fs::path text = dir / "text.wav";
    // The temporary ofstream writes the text and closes when the statement ends, before anything
    // reads the file.
    std::ofstream(text) << "not a recording at all, just some text";
    const std::string absent_error = read_wav(absent).error();
    const std::string text_error = read_wav(text).error();
    // The two texts must differ, or a mix-up between the threads could not be seen.
    ASSERT_NE(absent_error, text_error);

    // Atomic because both threads increment it.
    std::atomic<int> mixed_up{0};
    const auto fail_repeatedly = [&](const fs::path& path, const std::string& expected) {
        // 3000 failing reads per thread make it likely that the two threads' failed opens overlap.
        for (int i = 0; i < 3000; ++i) {
            if (read_wav(path).error() != expected) {
                ++mixed_up;
            }
        }
    };
    // std::thread copies the path and the expected text, so each thread's lambda works on its own
    // copies.
    std::thread first(fail_repeatedly, absent, absent_error);
    std::thread second(fail_repeatedly, text, text_error);
    first.join();
    second.join();
    EXPECT_EQ(mixed_up.load(), 0);
}

// kMaxSamples itself is accepted. Setting the first and last samples to ±1.0 shows that full scale
// is allowed and that nothing was cut from either end.
TEST(OfflineWav, ReadAcceptsTwoMinutesAtFullScale) {
    TempDir dir;
    std::vector<float> samples(kMaxSamples, 0.0f);
    samples.front() = 1.0f;
    samples.back() = -1.0f;
    ASSERT_TRUE(write_wav(dir / "long.wav", samples).ok());
    const auto read = read_wav(dir / "long.wav");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->size(), kMaxSamples);
    EXPECT_EQ(read->front(), 1.0f);
    EXPECT_EQ(read->back(), -1.0f);
}

// Both files fail before the format or content checks, so the text comes from the library and is
// not one of the job's own error texts. Only its presence is checked, because the wording is the
// library's.
TEST(OfflineWav, UnreadableFilesGiveTheLibraryText) {
    TempDir dir;
    std::ofstream(dir / "text.wav") << "not a recording at all, just some text";
    for (const fs::path& path : {dir / "absent.wav", dir / "text.wav"}) {
        SCOPED_TRACE(path.string());
        const auto read = read_wav(path);
        ASSERT_FALSE(read.ok());
        EXPECT_FALSE(read.error().empty());
        EXPECT_NE(read.error(), kFormatError);
        EXPECT_NE(read.error(), kRecordingError);
    }
}

TEST(OfflineReport, PrettyTextSortsKeysAtEveryLevel) {
    nlohmann::json report;
    report["samples"] = 48000;
    report["model_name"] = "DPDFNet8 48 kHz HR";
    report["echo_tested"] = false;
    report["mean_ms"] = 0.25;
    report["options"] = {{"muted", false}, {"input_uid", "a\"b"}, {"enabled", true}};
    report["empty"] = nlohmann::json::object();
    report["list"] = {1, 2.5};
    // Nested objects are indented by two more spaces per level, an empty object stays "{}", arrays
    // put one element per line, and the quote inside a string is escaped.
    EXPECT_EQ(pretty_text(report),
              "{\n"
              "  \"echo_tested\": false,\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2.5\n"
              "  ],\n"
              "  \"mean_ms\": 0.25,\n"
              "  \"model_name\": \"DPDFNet8 48 kHz HR\",\n"
              "  \"options\": {\n"
              "    \"enabled\": true,\n"
              "    \"input_uid\": \"a\\\"b\",\n"
              "    \"muted\": false\n"
              "  },\n"
              "  \"samples\": 48000\n"
              "}");
    // The compact form has the same sorted keys and escapes, with no whitespace.
    EXPECT_EQ(
        compact_text(report),
        R"({"echo_tested":false,"empty":{},"list":[1,2.5],"mean_ms":0.25,"model_name":"DPDFNet8 48 kHz HR",)"
        R"("options":{"enabled":true,"input_uid":"a\"b","muted":false},"samples":48000})");
}

TEST(OfflineReport, TimesUseTheShortestRoundTripForm) {
    // The expected texts keep ".0" on whole values, so they still read as floating point. They use
    // exponent form only for very small or very large values, and write NaN and infinity as null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {2.0, "2.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        // The library's own printer gives 2.1696106179965162 here: one digit more than needed.
        {2.169610617996516, "2.169610617996516"},
        {0.0001, "0.0001"},
        {1e-7, "1e-7"},
        {1.5e20, "1.5e20"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact_text(nlohmann::json(c.value)), c.text) << c.value;
    }
    // The seed is fixed so every run checks the same 20000 values. This loop checks only the round
    // trip, that strtod gives back the very same double, and not that the text is shortest.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> ms(0.0, 50.0);
    for (int i = 0; i < 20000; ++i) {
        const double value = ms(rng);
        const std::string text = compact_text(nlohmann::json(value));
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

// The delay is 2400 samples for the plain chain and 5692 = 2944 + 2748 with both stages. The hop
// counts fit ceil((n + delay) / 480): (1 + 2400) → 6, (1 + 2831) → 6, (480 + 2400) → 6, since 2880
// is exactly six hops, and (kMaxSamples + 2400) → 12005.
TEST(OfflineJob, DelaysAndHopCounts) {
    options::ProcessingOptions plain;
    options::ProcessingOptions both;
    both.room_reverb_enabled = true;
    both.voice_isolation_enabled = true;
    EXPECT_EQ(model_delay_samples(plain), 2400u);
    EXPECT_EQ(model_delay_samples(both), 5692u);
    EXPECT_EQ(hop_count(1, 2400), 6u);
    EXPECT_EQ(hop_count(1, 2831), 6u);
    EXPECT_EQ(hop_count(480 - 2400 % 480, 2400), 6u);
    EXPECT_EQ(hop_count(kMaxSamples, 2400), 12005u);
}

TEST(OfflineJob, HopTimeFigures) {
    // A single hop of 3.5 ms sets every figure, and being under the 10 ms deadline it is no miss.
    const HopTimes one = summarize_hop_times({3.5});
    EXPECT_EQ(one.mean_ms, 3.5);
    EXPECT_EQ(one.p95_ms, 3.5);
    EXPECT_EQ(one.p99_ms, 3.5);
    EXPECT_EQ(one.max_ms, 3.5);
    EXPECT_EQ(one.deadline_misses, 0u);

    // 100 hops, given in descending order: 99, 98, ..., 0 ms.
    std::vector<double> times;
    for (int i = 99; i >= 0; --i) {
        times.push_back(i);
    }
    // The times arrive in descending order, so the figures only come out right if the summary
    // sorts them. Mean (0 + 99) / 2 = 49.5. The percentiles match taking index p × n of the sorted
    // list: 0.95 × 100 → 95 and 0.99 × 100 → 99. The misses are the 90 values from 10 to 99.
    const HopTimes hundred = summarize_hop_times(times);
    EXPECT_EQ(hundred.mean_ms, 49.5);
    EXPECT_EQ(hundred.p95_ms, 95.0);
    EXPECT_EQ(hundred.p99_ms, 99.0);
    EXPECT_EQ(hundred.max_ms, 99.0);
    EXPECT_EQ(hundred.deadline_misses, 90u);  // 10.0 ms itself is a miss
}

TEST(OfflineJob, ModelControlFollowsModeAndLoad) {
    using Denoiser = ModelControl::Denoiser;
    // Denoiser{0, 0} is the state in which the tests expect a request for model 1 when "efficient"
    // is selected. Denoiser{1, 1} is the state in which they expect a request for model 0 when
    // "quality" is selected.
    const Denoiser on_quality{0, 0};
    options::ProcessingOptions efficient;
    efficient.performance_mode = options::PerformanceMode::Efficient;
    options::ProcessingOptions quality;
    options::ProcessingOptions automatic;
    automatic.performance_mode = options::PerformanceMode::Auto;

    {
        ModelControl control;
        // A mode that names a fixed model asks at once for that model, on the first hop.
        EXPECT_EQ(control.after_hop(1.0, efficient, on_quality), 1);
        // During the transition no new request is made.
        EXPECT_EQ(control.after_hop(1.0, efficient, Denoiser{0, 1}), std::nullopt);
        EXPECT_EQ(control.after_hop(1.0, quality, Denoiser{1, 1}), 0);
    }
    {
        // A slow chain in "auto": the average passes 0.7 on hop 8 of tenfold load (index 7),
        // and the 200th hop above it (index 206) switches to the efficient model.
        ModelControl control;
        // 100 ms hops against the 10 ms deadline are a tenfold load. The loop stops at the first
        // hop whose result holds a request.
        int first_request = -1;
        for (int hop = 0; hop < 400 && first_request < 0; ++hop) {
            if (control.after_hop(100.0, automatic, on_quality)) {
                first_request = hop;
            }
        }
        // The first hop above 0.7 is index 7, so its 200th hop is index 7 + 199 = 206.
        EXPECT_EQ(first_request, 206);
        EXPECT_EQ(control.chosen(), ModelControl::Efficient);
    }
    {
        // Hops that are muted, disabled or inside a transition do not count.
        ModelControl control;
        // Each round of the loop calls after_hop three times, one for each kind of hop that must
        // not count. 1000 rounds make 3000 heavy hops, far past the 207 that switched above, and
        // still no request comes.
        options::ProcessingOptions muted = automatic;
        muted.muted = true;
        options::ProcessingOptions disabled = automatic;
        disabled.enabled = false;
        for (int hop = 0; hop < 1000; ++hop) {
            EXPECT_EQ(control.after_hop(100.0, muted, on_quality), std::nullopt);
            EXPECT_EQ(control.after_hop(100.0, disabled, on_quality), std::nullopt);
            EXPECT_EQ(control.after_hop(100.0, automatic, Denoiser{0, 1}), std::nullopt);
        }
        // Without a request the choice stays on the default, Quality.
        EXPECT_EQ(control.chosen(), ModelControl::Quality);
    }
}

namespace {

// Uniform noise within ±0.05. The fixed seed makes each recording repeatable, and different seeds
// give different recordings. The low level leaves headroom for a ±1.0 click, and for two signals
// added together, within the range read_wav accepts.
std::vector<float> test_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> x(n);
    for (auto& s : x) {
        s = noise(rng);
    }
    return x;
}

// Parses a written report. nlohmann::json::parse throws on text that is not JSON, which fails the
// test.
nlohmann::json read_json(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

}  // namespace

// A one-sample recording must still run enough hops to carry that sample past the delay. ceil((1 +
// delay) / 480) gives 2401 → 6, 2945 → 7, 5149 → 11 and 5693 → 12.
TEST(OfflineFileJob, OneSampleFlushesTheWholeDelay) {
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "in.wav", std::vector<float>{0.5f}).ok());
    options::ProcessingOptions plain;
    plain.enabled = false;
    options::ProcessingOptions dereverb = plain;
    dereverb.room_reverb_enabled = true;
    // The enrollment recording for the voice isolation cases is a synthetic voice written at 16000
    // Hz.
    write_with_library(dir / "me.wav", kWavFloat, 1, 16000, synthetic_voice(200.0, 4.0, 16000));
    options::ProcessingOptions isolation = plain;
    isolation.voice_isolation_enabled = true;
    isolation.performance_mode = options::PerformanceMode::Efficient;
    isolation.enrollment_path = (dir / "me.wav").string();
    options::ProcessingOptions both = isolation;
    both.room_reverb_enabled = true;
    const struct {
        const char* name;
        options::ProcessingOptions options;
        int delay;
        int hops;
    } cases[] = {{"plain", plain, 2400, 6},
                 {"dereverb", dereverb, 2944, 7},
                 {"isolation", isolation, 2400 + 2748, 11},
                 {"isolation and dereverb", both, 2944 + 2748, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = file_test(dir / "in.wav", dir / c.name, c.options);
        ASSERT_TRUE(report.ok()) << report.error();
        EXPECT_EQ((*report)["samples"], 1);
        EXPECT_EQ((*report)["model_delay_samples"], c.delay);
        // Every hop is counted as either an inference call or a bypass hop, so the two add up to
        // the hop count in the table.
        EXPECT_EQ((*report)["inference_calls"].get<int>() + (*report)["bypass_hops"].get<int>(),
                  c.hops);
        const auto processed = read_wav(dir / c.name / "processed.wav");
        ASSERT_TRUE(processed.ok()) << processed.error();
        ASSERT_EQ(processed->size(), 1u);
        // Only the chain without stages is compared sample for sample. With a stage in the path
        // the one sample is changed by it.
        if (!c.options.room_reverb_enabled && !c.options.voice_isolation_enabled) {
            EXPECT_EQ(processed->front(), 0.5f);  // output sample 2400 is input sample 0
        }
        // 2748 is the part of the isolation cases' delay that the table adds on top of the chain's
        // own.
        EXPECT_EQ((*report)["voice_lookahead_samples"],
                  c.options.voice_isolation_enabled ? 2748 : 0);
    }
}

// Two synthetic talkers at the same level, the enrolled one around 200 Hz and another around
// 110 Hz: with voice isolation the output keeps the enrolled talker and lowers the other. The
// output is fitted as a x target + b x interferer; b / a is the interferer's level against the
// target's.
TEST(OfflineFileJob, VoiceIsolationLowersTheOtherTalker) {
    TempDir dir;
    write_with_library(dir / "me.wav", kWavFloat, 1, 48000,
                       synthetic_voice(200.0, 5.0, 48000, 0.2, 3.0));
    // Both talkers come from the same generator at the same level. The two differ in pitch, 200 Hz
    // for the enrolled one and 110 Hz for the other, and in their final argument.
    const auto target = synthetic_voice(200.0, 4.0, 48000, 0.2, 1.0);
    const auto other = synthetic_voice(110.0, 4.0, 48000, 0.2, 2.0);
    std::vector<float> mix(target.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        mix[i] = target[i] + other[i];
    }
    ASSERT_TRUE(write_wav(dir / "mix.wav", mix).ok());

    // The output y is fitted by least squares as a·t + b·o. The normal equations [tt to; to oo]·[a
    // b] = [yt yo] are solved with Cramer's rule, below.
    const auto relative_level = [&](bool isolation) {
        options::ProcessingOptions o;
        o.enabled = false;  // the chain's dry path: the stage's effect alone
        o.performance_mode = options::PerformanceMode::Efficient;
        o.voice_isolation_enabled = isolation;
        o.enrollment_path = (dir / "me.wav").string();
        const fs::path out = dir / (isolation ? "on" : "off");
        const auto report = file_test(dir / "mix.wav", out, o);
        EXPECT_TRUE(report.ok()) << report.error();
        const auto processed = read_wav(out / "processed.wav");
        EXPECT_TRUE(processed.ok());
        double tt = 0, oo = 0, to = 0, yt = 0, yo = 0;
        // Only samples from index 24000 on enter the sums, so the first 24000 samples have no
        // weight in the fit.
        for (std::size_t i = 24000; i < mix.size(); ++i) {
            tt += target[i] * target[i];
            oo += other[i] * other[i];
            to += target[i] * other[i];
            yt += (*processed)[i] * target[i];
            yo += (*processed)[i] * other[i];
        }
        const double det = tt * oo - to * to;
        const double a = (yt * oo - yo * to) / det;
        const double b = (yo * tt - yt * to) / det;
        return std::pair{a, b / a};
    };
    // Without isolation the dry path returns the mix unchanged, so a ≈ b and the ratio is near 1.
    const auto [gain_off, ratio_off] = relative_level(false);
    const auto [gain_on, ratio_on] = relative_level(true);
    EXPECT_NEAR(ratio_off, 1.0, 0.05);
    // The target must keep more than half its level. Lowering both talkers together would not
    // pass.
    EXPECT_GT(gain_on, 0.5);
    EXPECT_LT(ratio_on, 0.7 * ratio_off) << "interferer against target: " << ratio_on;  // -3 dB
}

TEST(OfflineFileJob, OutputLinesUpWithTheInputAndTheReportMatchesItsFile) {
    TempDir dir;
    // 48000 + 123 is not a multiple of 480, so the last hop is only partly filled with input.
    const std::size_t n = 48000 + 123;
    std::vector<float> input = test_signal(n, 1);
    input[20000] = 1.0f;  // a click
    ASSERT_TRUE(write_wav(dir / "in.wav", input).ok());

    // Without processing the chain is its dry path: the same samples, shifted back in place.
    options::ProcessingOptions bypass;
    bypass.enabled = false;
    // The output folder is two levels deep and does not exist yet, so the job has to create its
    // parents as well.
    const auto report = file_test(dir / "in.wav", dir / "nested" / "out", bypass);
    ASSERT_TRUE(report.ok()) << report.error();
    const auto processed = read_wav(dir / "nested" / "out" / "processed.wav");
    ASSERT_TRUE(processed.ok()) << processed.error();
    EXPECT_EQ(*processed, input);

    // ceil((48123 + 2400) / 480) = 106 hops, all of them bypass hops because processing is
    // disabled.
    const std::size_t hops = (n + 2400 + 479) / 480;
    EXPECT_EQ((*report)["bypass_hops"], hops);
    EXPECT_EQ((*report)["inference_calls"], 0);
    // The report has exactly 16 keys, so any key added or removed shows up here.
    EXPECT_EQ(report->size(), 16u);
    EXPECT_EQ((*report)["options"], options::write_options(bypass));
    EXPECT_EQ((*report)["echo_tested"], false);
    EXPECT_EQ((*report)["echo_limit"], "Single-file denoising has no playback reference");
    EXPECT_EQ((*report)["voice_lookahead_samples"], 0);
    for (const char* key : {"mean_ms", "p95_ms", "p99_ms", "max_ms"}) {
        EXPECT_TRUE((*report)[key].is_number_float()) << key;
    }
    EXPECT_LE((*report)["p95_ms"].get<double>(), (*report)["max_ms"].get<double>());

    // The file on disk must hold exactly the pretty text of the returned report, and parse back to
    // the same object.
    std::ifstream in(dir / "nested" / "out" / "test.json");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, pretty_text(*report));
    EXPECT_EQ(nlohmann::json::parse(text), *report);
}

TEST(OfflineFileJob, DenoisesWithTheModelOfTheMode) {
    TempDir dir;
    // 4800 samples plus the 2400-sample delay take ceil(7200 / 480) = 15 hops. Every one of them
    // is an inference call, because processing is enabled.
    ASSERT_TRUE(write_wav(dir / "in.wav", test_signal(4800, 2)).ok());
    const struct {
        options::PerformanceMode mode;
        const char* model;
        const char* profile;
    } cases[] = {
        {options::PerformanceMode::Quality, "DPDFNet8 48 kHz HR", "quality"},
        {options::PerformanceMode::Efficient, "DPDFNet2 48 kHz HR", "efficient"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        options::ProcessingOptions o;
        o.performance_mode = c.mode;
        const auto report = file_test(dir / "in.wav", dir / c.profile, o);
        ASSERT_TRUE(report.ok()) << report.error();
        EXPECT_EQ((*report)["model_name"], c.model);
        EXPECT_EQ((*report)["active_profile"], c.profile);
        EXPECT_EQ((*report)["profile_switches"], 0);
        EXPECT_EQ((*report)["inference_calls"], (4800 + 2400 + 479) / 480);
        const auto processed = read_wav(dir / c.profile / "processed.wav");
        ASSERT_TRUE(processed.ok()) << processed.error();
        EXPECT_EQ(processed->size(), 4800u);
    }
}

TEST(OfflineFileJob, RefusedRecordingLeavesNoDirectory) {
    TempDir dir;
    write_with_library(dir / "stereo.wav", kWavFloat, 2, 48000, {0.1f, 0.1f});
    // The stereo file fails the format check, and this happens before any output is created.
    const auto report = file_test(dir / "stereo.wav", dir / "out", options::ProcessingOptions{});
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), kFormatError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

namespace {

// A voice isolation stage that passes its input on until hop `nan_hop`, which it turns to NaN.
template <int nan_hop>
class NanAtHop : public pipeline::VoiceIsolationStage {
  public:
    // The enrollment path is ignored, so the test's "voice.wav" never has to exist.
    static Result<std::unique_ptr<pipeline::VoiceIsolationStage>> build(const std::string&) {
        return std::unique_ptr<pipeline::VoiceIsolationStage>(std::make_unique<NanAtHop>());
    }
    Result<void> process(std::span<const float, pipeline::kHopSamples> input,
                         std::span<float, pipeline::kHopSamples> output) override {
        std::copy(input.begin(), input.end(), output.begin());
        // The post-increment compares the old count, so hops are numbered from 0. NanAtHop<3> puts
        // the NaN into the fourth hop, at sample 7.
        if (hop_++ == nan_hop) {
            output[7] = std::numeric_limits<float>::quiet_NaN();
        }
        return {};
    }
    // reset leaves hop_ as it is.
    Result<void> reset() override { return {}; }

  private:
    int hop_ = 0;
};

// A monotonic clock on which every reading comes 12.5 ms after the one before: each hop of the
// single-file job takes 12.5 ms.
std::chrono::steady_clock::time_point slow_clock() {
    // The function-local static carries across calls, so every call, from any caller, is 12.5 ms
    // after the one before.
    static std::chrono::steady_clock::time_point now{};
    now += std::chrono::microseconds(12500);
    return now;
}

}  // namespace

TEST(OfflineFileJob, NonFiniteOutputFailsBeforeAnythingIsWritten) {
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "in.wav", test_signal(4800, 9)).ok());
    options::ProcessingOptions o;
    // With the NaN at hop 3, the job fails the output check. Neither the output folder nor any
    // file is created.
    o.enabled = false;  // the dry path hands the stage's NaN straight to the output
    o.performance_mode = options::PerformanceMode::Efficient;
    o.voice_isolation_enabled = true;
    o.enrollment_path = "voice.wav";
    FileJobParts parts;
    // The job builds this stage in place of its own voice isolation.
    parts.build_voice_isolation = &NanAtHop<3>::build;
    const auto report = file_test(dir / "in.wav", dir / "out", o, parts);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), kOutputError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Hops slower than the deadline in "auto" steer the job to the efficient model: the switch is
// counted once it has been made, and the report names the model heard at the end.
TEST(OfflineFileJob, SlowHopsSwitchToTheEfficientModel) {
    TempDir dir;
    // The load average passes 0.7 on hop 88 of 1.25-fold load; 200 hops later the efficient
    // model is requested, warms up for 100 hops and is crossfaded in over 20.
    const std::size_t n = 450 * 480;
    ASSERT_TRUE(write_wav(dir / "in.wav", test_signal(n, 10)).ok());
    options::ProcessingOptions automatic;
    automatic.performance_mode = options::PerformanceMode::Auto;
    FileJobParts parts;
    // Every hop reads 12.5 ms, above the 10 ms deadline, so every hop is a miss and all four time
    // figures equal 12.5.
    parts.now = &slow_clock;
    const auto report = file_test(dir / "in.wav", dir / "out", automatic, parts);
    ASSERT_TRUE(report.ok()) << report.error();
    // ceil((216000 + 2400) / 480) = 455 hops, enough to hold 88 + 200 + 100 + 20 = 408 before the
    // switch is complete.
    const std::size_t hops = (n + 2400 + 479) / 480;
    EXPECT_EQ((*report)["profile_switches"], 1);
    EXPECT_EQ((*report)["model_name"], "DPDFNet2 48 kHz HR");
    EXPECT_EQ((*report)["active_profile"], "efficient");
    // The model runs on every hop, warm-up and crossfade included, so the inference calls equal
    // the hop count.
    EXPECT_EQ((*report)["inference_calls"], hops);
    for (const char* key : {"mean_ms", "p95_ms", "p99_ms", "max_ms"}) {
        EXPECT_DOUBLE_EQ((*report)[key].get<double>(), 12.5) << key;
    }
    EXPECT_EQ((*report)["deadline_misses"], hops);
    EXPECT_EQ(read_json(dir / "out" / "test.json"), *report);
}

// A job that fails while saving its results keeps what it wrote before the failure, in the
// order directory, recordings, report, and nothing after it.
TEST(OfflineJobs, SavingFailuresKeepWhatWasWrittenBefore) {
    TempDir dir;
    const std::vector<float> input = test_signal(4800, 11);
    ASSERT_TRUE(write_wav(dir / "in.wav", input).ok());
    options::ProcessingOptions o;
    o.enabled = false;
    o.echo_enabled = false;
    // A regular file named "file" stands where the output folder should be.
    std::ofstream(dir / "file") << "in the way";

    enum Job { File, Echo };
    struct Case {
        const char* name;
        Job job;
        fs::path out;
        const char* blocked;  // made a folder before the run, so that it cannot be written
        const char* error;
        std::vector<const char*> kept;
        std::vector<const char*> absent;
    };
    // "Not a directory" is the system's text for a path through a regular file, and "Is a
    // directory" for opening a folder as a file. The file job writes processed.wav, then
    // test.json. The echo job writes echo.wav, processed.wav, then echo-test.json. Files before a
    // blocked one are kept, and those after it are absent.
    const std::vector<Case> cases = {
        {"file job, folder is a file", File, dir / "file", nullptr, "Not a directory", {}, {}},
        {"file job, parent is a file",
         File,
         dir / "file" / "out",
         nullptr,
         "Not a directory",
         {},
         {}},
        {"file job, report blocked",
         File,
         dir / "a",
         "test.json",
         "Is a directory",
         {"processed.wav"},
         {}},
        {"file job, recording blocked",
         File,
         dir / "b",
         "processed.wav",
         "Is a directory",
         {},
         {"test.json"}},
        {"echo job, folder is a file", Echo, dir / "file", nullptr, "Not a directory", {}, {}},
        {"echo job, second recording blocked",
         Echo,
         dir / "c",
         "processed.wav",
         "Is a directory",
         {"echo.wav"},
         {"echo-test.json"}},
        {"echo job, report blocked",
         Echo,
         dir / "d",
         "echo-test.json",
         "Is a directory",
         {"echo.wav", "processed.wav"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocked != nullptr) {
            fs::create_directories(c.out / c.blocked);
        }
        // With processing and echo cancellation both off, every recording that is kept should
        // equal the input.
        const auto report = c.job == File
                                ? file_test(dir / "in.wav", c.out, o)
                                : echo_file_test(dir / "in.wav", dir / "in.wav", c.out, o);
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error(), c.error);
        for (const char* name : c.kept) {
            const auto kept = read_wav(c.out / name);
            ASSERT_TRUE(kept.ok()) << name << ": " << kept.error();
            EXPECT_EQ(*kept, input) << name;
        }
        for (const char* name : c.absent) {
            EXPECT_FALSE(fs::exists(c.out / name)) << name;
        }
        if (c.blocked != nullptr) {
            // The blocked folder stays empty: the job writes nothing into it.
            EXPECT_TRUE(fs::is_empty(c.out / c.blocked));
        }
    }
    // The file in the way is still a regular file after all seven cases.
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

// Links planted under the output names in the output folder are replaced by the outputs: the
// file a link points at is never written, and a dangling link never creates its target.
TEST(OfflineJobs, OutputsReplacePlantedLinksWithoutFollowingThem) {
    TempDir dir;
    const std::vector<float> input = test_signal(4800, 5);
    ASSERT_TRUE(write_wav(dir / "in.wav", input).ok());
    options::ProcessingOptions o;
    o.enabled = false;
    o.echo_enabled = false;

    enum Job { File, Echo };
    struct Case {
        const char* name;
        Job job;
        bool dangling;
        std::vector<const char*> outputs;
    };
    const std::vector<Case> cases = {
        {"file job, links to files", File, false, {"processed.wav", "test.json"}},
        {"file job, dangling links", File, true, {"processed.wav", "test.json"}},
        {"echo job, links to files", Echo, false, {"echo.wav", "processed.wav", "echo-test.json"}},
        {"echo job, dangling links", Echo, true, {"echo.wav", "processed.wav", "echo-test.json"}},
    };
    // Each case gets its own numbered output and target folders, so no case sees another's links.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / ("out" + std::to_string(round));
        const fs::path elsewhere = dir / ("elsewhere" + std::to_string(round++));
        fs::create_directories(out);
        fs::create_directories(elsewhere);
        for (const char* name : c.outputs) {
            const fs::path target = elsewhere / name;
            if (!c.dangling) {
                std::ofstream(target) << "not yours";
            }
            // The link is created under the output name, pointing at a file elsewhere, or at
            // nothing when dangling.
            fs::create_symlink(target, out / name);
        }

        const auto report = c.job == File ? file_test(dir / "in.wav", out, o)
                                          : echo_file_test(dir / "in.wav", dir / "in.wav", out, o);
        ASSERT_TRUE(report.ok()) << report.error();

        for (const char* name : c.outputs) {
            // symlink_status does not follow links, so a regular file here means the link itself
            // was replaced.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
            const fs::path target = elsewhere / name;
            if (c.dangling) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << name;
            } else {
                std::ifstream in(target);
                const std::string text{std::istreambuf_iterator<char>(in), {}};
                EXPECT_EQ(text, "not yours") << name;
            }
        }
        const auto processed = read_wav(out / "processed.wav");
        ASSERT_TRUE(processed.ok()) << processed.error();
        EXPECT_EQ(processed->size(), input.size());
        // Nothing but the outputs is left behind: no half-written temporary files.
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out), {})),
                  c.outputs.size());
    }
}

TEST(OfflineEchoJob, LinesUpBothOutputsAndReportsTheDelays) {
    TempDir dir;
    // 24007 samples plus the 2830-sample delay take ceil(26837 / 480) = 56 frames. 2830 is the
    // chain's 2400 plus the 430-sample echo delay.
    const std::size_t n = 24000 + 7;
    std::vector<float> capture = test_signal(n, 3);
    capture[10000] = -1.0f;
    ASSERT_TRUE(write_wav(dir / "render.wav", test_signal(n, 4)).ok());
    ASSERT_TRUE(write_wav(dir / "capture.wav", capture).ok());

    options::ProcessingOptions passthrough;
    passthrough.enabled = false;
    passthrough.echo_enabled = false;
    const auto report =
        echo_file_test(dir / "render.wav", dir / "capture.wav", dir / "out", passthrough);
    ASSERT_TRUE(report.ok()) << report.error();
    const std::size_t hops = (n + 2830 + 479) / 480;
    // reference_valid_frames is taken from the report itself. Every other key and value is fixed,
    // and no key beyond these may appear.
    EXPECT_EQ(*report, nlohmann::json::parse(R"({"samples": )" + std::to_string(n) +
                                             R"(, "reference_valid_frames": )" +
                                             (*report)["reference_valid_frames"].dump() +
                                             R"(, "frames": )" + std::to_string(hops) + R"(,
        "algorithmic_delay_samples": 2830, "echo_delay_samples": 430, "echo_enabled": false,
        "physical_audio_opened": false})"));
    EXPECT_EQ(read_json(dir / "out" / "echo-test.json"), *report);
    // With everything off, both outputs must equal the capture to the sample, the −1.0 click
    // included.
    for (const char* name : {"echo.wav", "processed.wav"}) {
        SCOPED_TRACE(name);
        const auto written = read_wav(dir / "out" / name);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(*written, capture);
    }
}

// With cancellation running over a silent render, the echo output is the capture passed through
// the canceller: cut at the reported echo delay it lines up with the capture to the sample.
TEST(OfflineEchoJob, EchoOutputLinesUpWithTheCaptureWhileCancelling) {
    TempDir dir;
    const std::size_t n = 48000;
    const std::vector<float> capture = test_signal(n, 9);
    // A silent render leaves the canceller nothing to remove, so the echo output should be the
    // capture, delayed and then cut back.
    ASSERT_TRUE(write_wav(dir / "render.wav", std::vector<float>(n, 0.0f)).ok());
    ASSERT_TRUE(write_wav(dir / "capture.wav", capture).ok());
    options::ProcessingOptions o;
    o.enabled = false;
    const auto report = echo_file_test(dir / "render.wav", dir / "capture.wav", dir / "out", o);
    ASSERT_TRUE(report.ok()) << report.error();
    ASSERT_EQ((*report)["echo_enabled"], true);
    const auto echo = read_wav(dir / "out" / "echo.wav");
    ASSERT_TRUE(echo.ok()) << echo.error();
    int best_lag = 0;
    double best = 0.0;
    // The lag with the largest correlation between the echo output and the capture wins. Summing
    // from 4800 to n − 4800 keeps i − lag in range for every lag within ±8.
    for (int lag = -8; lag <= 8; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 4800; i + 4800 < n; ++i) {
            sum +=
                double((*echo)[i]) * capture[static_cast<std::size_t>(static_cast<int>(i) - lag)];
        }
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, 0);
}

TEST(OfflineEchoJob, CancelsAgainstTheRenderRecording) {
    TempDir dir;
    // Four seconds of render. The capture is that render 960 samples later, which is 20 ms at 48
    // kHz, at half the level.
    const std::size_t n = 48000 * 4;
    const std::vector<float> render = test_signal(n, 5);
    // The microphone hears the speaker 20 ms later at half the level.
    std::vector<float> capture(n, 0.0f);
    for (std::size_t i = 960; i < n; ++i) {
        capture[i] = 0.5f * render[i - 960];
    }
    ASSERT_TRUE(write_wav(dir / "render.wav", render).ok());
    ASSERT_TRUE(write_wav(dir / "capture.wav", capture).ok());
    options::ProcessingOptions o;
    o.enabled = false;
    const auto report = echo_file_test(dir / "render.wav", dir / "capture.wav", dir / "out", o);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ((*report)["echo_enabled"], true);
    // At least n / 480 = 400 frames must have had a usable reference.
    EXPECT_GE((*report)["reference_valid_frames"].get<std::size_t>(), n / 480);

    const auto echo = read_wav(dir / "out" / "echo.wav");
    ASSERT_TRUE(echo.ok()) << echo.error();
    double in_power = 0.0;
    double out_power = 0.0;
    // Only the second half is measured, which gives the canceller the first two seconds to adapt.
    for (std::size_t i = n / 2; i < n; ++i) {
        in_power += double(capture[i]) * capture[i];
        out_power += double((*echo)[i]) * (*echo)[i];
    }
    // The output power must be more than 10 dB below the capture power.
    EXPECT_LT(10.0 * std::log10(out_power / in_power), -10.0);
}

// Three recordings: a render of 4800 samples, a capture one sample longer, and a second capture of
// the same length as the render.
TEST(OfflineEchoJob, LengthsAreCheckedBeforeTheClaimAndTheClaimIsReleased) {
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "render.wav", test_signal(4800, 6)).ok());
    ASSERT_TRUE(write_wav(dir / "capture.wav", test_signal(4801, 7)).ok());
    ASSERT_TRUE(write_wav(dir / "same.wav", test_signal(4800, 8)).ok());
    const options::ProcessingOptions o;
    {
        // While someone else holds the render reference, a length mismatch still wins.
        auto held = reference::claim_render(48000);
        ASSERT_TRUE(held.ok()) << held.error();
        // The lengths differ, so the job fails with the length error even though the render
        // reference is taken.
        auto mismatch = echo_file_test(dir / "render.wav", dir / "capture.wav", dir / "a", o);
        ASSERT_FALSE(mismatch.ok());
        EXPECT_EQ(mismatch.error(), kLengthError);
        // With matching lengths the job reaches the claim, finds it held and fails without
        // creating its output folder.
        auto busy = echo_file_test(dir / "render.wav", dir / "same.wav", dir / "b", o);
        ASSERT_FALSE(busy.ok());
        EXPECT_FALSE(busy.error().empty());
        EXPECT_FALSE(fs::exists(dir / "b"));
    }
    // Each run releases its claim: two runs in a row, then a claim of our own.
    for (const char* out : {"c", "d"}) {
        auto run = echo_file_test(dir / "render.wav", dir / "same.wav", dir / out, o);
        ASSERT_TRUE(run.ok()) << run.error();
    }
    // Leaving the block released the test's own claim. This temporary claim succeeds only if
    // neither run kept one, and it is released when the statement ends.
    EXPECT_TRUE(reference::claim_render(48000).ok());
}
