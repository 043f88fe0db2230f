// The engine's JSON records on the application side: the options written, the statistics and
// device lists read with strict decoding, the Test Mode start token, and the health tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "AudioHealth.h"
#include "AudioTypes.h"

using nlohmann::json;

namespace {

// A statistics object as the engine writes it: the 35 members the application reads plus
// members it ignores.
json engineStats() {
    // Each call parses a fresh object, so a case can erase or overwrite a member without affecting
    // the cases after it.
    return json::parse(R"({
        "active_profile":"quality","algorithmic_delay_samples":480,"bypass_hops":0,
        "capture_stream_error":null,"consumers":1,"deadline_misses":0,"echo_enabled":true,
        "echo_error":null,"echo_output":null,"echo_reference_valid":false,
        "echo_state":"waiting_reference","echo_tap":null,"enabled":true,"error":null,
        "failed":false,"frames":1200,"incoming_app":"","incoming_details":null,
        "incoming_error":null,"incoming_state":"disabled","input_channels":1,
        "input_overruns":0,"input_peak":0.25,"input_rate":48000,"input_uid":"mic",
        "max_ms":1.5,"mean_ms":0.4,"model_name":"DPDFNet8 48 kHz HR","muted":false,
        "neural_inference_calls":1200,"output_overruns":0,"output_peak":0.125,
        "output_uid":"OpenTavik2ch_UID","output_underruns":0,
        "performance_transitioning":false,"processing_load":0.1,"profile_switches":0,
        "room_reverb_enabled":false,"state":"processing","voice_isolation_enabled":false})");
}

// decodeAudioStats takes text, not a json value, so the object is written back with dump() first;
// the decoder then sees compact text with keys in sorted order.
std::optional<AudioStats> decode(const json& object) {
    return decodeAudioStats(object.dump());
}

}  // namespace

// The same options are encoded with test_mode off and on, and both texts must parse to the same
// object, so test_mode never reaches the engine's keys.
TEST(EngineOptionsJson, WritesTheThirteenEngineKeysAndNeverTestMode) {
    EngineOptions options;
    options.input_uid = "USBHeadset";
    // The embedded quotes show that the encoder escapes string values; pasting them in raw would
    // make the text fail to parse.
    options.input_name = "USB \"Headset\"";
    options.enabled = false;
    options.performance_mode = "efficient";
    options.studio_voice_enabled = true;
    options.studio_voice_profile = "broadcast";

    options.test_mode = false;
    const std::string off = encodeEngineOptions(options);
    options.test_mode = true;
    const std::string on = encodeEngineOptions(options);

    const json written = json::parse(off);
    EXPECT_EQ(json::parse(on), written);
    // nlohmann::json keeps objects in a std::map, so dump() writes keys in sorted order with no
    // whitespace; equality with the encoder's own text therefore requires exactly that compact,
    // sorted layout.
    EXPECT_EQ(written.dump(), off) << "compact";
    // Members not set above, such as muted, echo_enabled and enrollment_path, must appear with the
    // defaults EngineOptions gives them, so all thirteen keys are always written.
    EXPECT_EQ(written, json::parse(R"({
        "input_uid":"USBHeadset","input_name":"USB \"Headset\"","enabled":false,"muted":false,
        "echo_enabled":true,"performance_mode":"efficient","room_reverb_enabled":false,
        "voice_isolation_enabled":false,"enrollment_path":"","incoming_enabled":false,
        "incoming_bundle_id":"","studio_voice_enabled":true,
        "studio_voice_profile":"broadcast"})"));
}

// The added nested member is unknown to the decoder, and decoding still succeeds, so unknown
// members are skipped rather than rejected.
TEST(AudioStatsJson, ReadsTheEnginesObjectAndIgnoresMembersItDoesNotKnow) {
    json object = engineStats();
    object["something_new"] = {{"nested", 1}};
    const auto stats = decode(object);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frames, 1200u);
    EXPECT_EQ(stats->state, "processing");
    EXPECT_FLOAT_EQ(stats->input_peak, 0.25f);
    EXPECT_EQ(stats->input_rate, 48000);
    // A JSON null for error decodes to an empty optional, not to an empty string.
    EXPECT_FALSE(stats->error);
    EXPECT_FALSE(stats->echo_output);
    EXPECT_EQ(stats->incoming_state, "disabled");
    // The exact comparison with the double literal 0.1 holds only if processing_load keeps double
    // precision; a float 0.1 widened to double would differ.
    EXPECT_EQ(stats->processing_load, 0.1);
}

// Each case starts from the full engine object and changes a single member, so the verdict depends
// on that member alone.
TEST(AudioStatsJson, OneBadMemberDiscardsTheWholeRecord) {
    // erase removes key; otherwise value replaces it. accepted says whether a record must still
    // come back.
    struct Case {
        const char* what;
        const char* key;
        json value;
        bool erase;
        bool accepted;
    };
    // Optional members may be missing or null, while required ones may be neither. Counters must
    // be non-negative JSON integers, so even 2.0 fails. 9223372036854775808 is 2^63, one above the
    // largest signed 64-bit value, yet -2 suits a signed field. 1e39 exceeds the float maximum of
    // about 3.4e38, while an integer 2 is accepted for a float.
    const Case cases[] = {
        {"optional member missing", "echo_output", nullptr, true, true},
        {"optional member null", "echo_output", nullptr, false, true},
        {"optional error null", "error", nullptr, false, true},
        {"optional number missing", "processing_load", nullptr, true, true},
        {"required member missing", "echo_state", nullptr, true, false},
        {"required member null", "frames", nullptr, false, false},
        {"error holding a number", "error", 3, false, false},
        {"negative counter", "frames", -1, false, false},
        {"fractional counter", "frames", 1.5, false, false},
        {"counter written as a float", "deadline_misses", 2.0, false, false},
        {"counter as text", "input_overruns", "0", false, false},
        {"signed field beyond 64 bits", "input_rate", 9223372036854775808ull, false, false},
        {"negative signed field", "input_channels", -2, false, true},
        {"float that does not fit 32 bits", "input_peak", 1e39, false, false},
        {"whole number for a float", "mean_ms", 2, false, true},
        {"boolean as a number", "failed", 0, false, false},
        {"optional boolean of another type", "performance_transitioning", "no", false, false},
    };
    // A fresh copy per case keeps an earlier erase from leaking into the next case.
    for (const Case& c : cases) {
        json object = engineStats();
        if (c.erase) {
            object.erase(c.key);
        } else {
            // Assigning nullptr writes a JSON null, which differs from the erased case: null and
            // missing are tested separately.
            object[c.key] = c.value;
        }
        EXPECT_EQ(decode(object).has_value(), c.accepted) << c.what;
    }
    // Empty text, a top-level array and truncated text all give no record rather than a partial
    // one.
    EXPECT_FALSE(decodeAudioStats(""));
    EXPECT_FALSE(decodeAudioStats("[]"));
    EXPECT_FALSE(decodeAudioStats("{\"frames\":"));
    // This object parses, but it lacks required members such as frames, so it is not a statistics
    // record.
    EXPECT_FALSE(decodeAudioStats(R"({"error":"Microphone is stopped","failed":true})"));
}

// A list decodes only if every entry is valid; one bad entry makes the whole result empty.
TEST(AudioDeviceJson, ReadsTheListInOrderOrNothingAtAll) {
    const char* list = R"([
        {"id":41,"name":"Built-in Microphone","uid":"builtin","transport":"bltn",
         "sample_rate":48000,"channels":1,"is_default":true},
        {"id":42,"name":"USB Headset","uid":"usb","transport":"usb ",
         "sample_rate":44100,"channels":2,"is_default":false}])";
    // The entries also carry id and transport, which sit alongside the five fields compared below
    // without causing a failure.
    const auto devices = decodeAudioDevices(list);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    // Order is kept: the first object in the text becomes element 0.
    EXPECT_EQ((*devices)[0], (AudioDevice{"Built-in Microphone", "builtin", 48000, 1, true}));
    EXPECT_EQ((*devices)[1].uid, "usb");
    // An empty array is a valid, empty list, which is different from a failed decode.
    EXPECT_TRUE(decodeAudioDevices("[]"));

    // A missing is_default, a sample_rate written as text, a null name, an entry that is not an
    // object, a top-level object, empty text and text that is not JSON each spoil the list.
    const char* bad[] = {
        // one entry without is_default spoils the others
        R"([{"name":"A","uid":"a","sample_rate":48000,"channels":1,"is_default":true},
            {"name":"B","uid":"b","sample_rate":48000,"channels":1}])",
        R"([{"name":"A","uid":"a","sample_rate":"48000","channels":1,"is_default":true}])",
        R"([{"name":null,"uid":"a","sample_rate":48000,"channels":1,"is_default":true}])",
        R"([1])",
        R"({"name":"A"})",
        "",
        "not json",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(decodeAudioDevices(text)) << text;
    }
}

// operator== also compares is_default, so code that asks whether two records name the same device
// must compare uid instead.
TEST(AudioDeviceJson, RecordsDifferingOnlyInTheDefaultFlagAreUnequalButShareTheirUid) {
    const AudioDevice a{"Mic", "mic", 48000, 1, false};
    AudioDevice b = a;
    b.is_default = true;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.uid, b.uid);
}

// cancel can be called more than once; the request stays cancelled, and isCancelled sees it at
// once.
TEST(MonitorStartRequestTest, ACancelBeforeTheFirstLookIsSeenThere) {
    MonitorStartRequest request;
    EXPECT_FALSE(request.isCancelled());
    request.cancel();
    EXPECT_TRUE(request.isCancelled());
    request.cancel();
    EXPECT_TRUE(request.isCancelled());
}

namespace {
// Only frames, input_overruns, state and failed are set; every other member keeps its AudioStats
// default.
AudioStats sample(std::uint64_t frames, std::uint64_t overruns = 0,
                  const char* state = "processing", bool failed = false) {
    AudioStats s;
    s.frames = frames;
    s.input_overruns = overruns;
    s.state = state;
    s.failed = failed;
    return s;
}
}  // namespace

TEST(AudioHealthTest, FrameCounterStalledForFiveSecondsIsUnhealthy) {
    AudioHealth health;
    EXPECT_FALSE(health.update(sample(100), 10.0));
    EXPECT_FALSE(health.update(sample(100), 14.9));
    EXPECT_TRUE(health.update(sample(100), 15.0));
    // Progress again: healthy, and the stall is measured from the new progress.
    EXPECT_FALSE(health.update(sample(101), 15.5));
    // 20.4 is only 4.9 s after the progress seen at 15.5, so the stall clock restarted there.
    EXPECT_FALSE(health.update(sample(101), 20.4));
}

// Growth at 1 and 2 is two in a row; the repeated 2 resets the count; then 3, 4 and 5 make three
// consecutive growths, and only the third reports unhealthy.
TEST(AudioHealthTest, FaultSumGrowingAtThreeConsecutiveSamplesIsUnhealthy) {
    AudioHealth health;
    double now = 0;
    std::uint64_t frames = 0;
    // frames rises by 100 and time by 1 s per sample, so the stall rule never fires and only the
    // fault rule is tested.
    auto next = [&](std::uint64_t overruns) {
        return health.update(sample(frames += 100, overruns), now += 1);
    };
    EXPECT_FALSE(next(0));
    EXPECT_FALSE(next(1));
    EXPECT_FALSE(next(2));
    EXPECT_FALSE(next(2));  // no growth: the count starts again
    EXPECT_FALSE(next(3));
    EXPECT_FALSE(next(4));
    EXPECT_TRUE(next(5));

    // The sum is taken over all three counters and wraps.
    AudioStats wrapped = sample(1);
    // UINT64_MAX + 2 wraps modulo 2^64 to 1, and the third counter is still zero, so the sum is 1
    // and no overflow is reported.
    wrapped.input_overruns = UINT64_MAX;
    wrapped.output_underruns = 2;
    EXPECT_EQ(wrapped.faultSum(), 1u);
}

TEST(AudioHealthTest, FailedAtTheFirstSampleAndIdleResets) {
    AudioHealth health;
    // A failed record is unhealthy on the very first sample, with no history needed.
    EXPECT_TRUE(health.update(sample(0, 0, "failed", true), 1.0));

    AudioHealth idle;
    EXPECT_FALSE(idle.update(sample(5), 1.0));
    EXPECT_FALSE(idle.update(sample(5, 0, "idle"), 100.0));
    // An idle sample puts the tracker back into the state a default-constructed one has; the
    // comparison relies on AudioHealth's operator==.
    EXPECT_EQ(idle, AudioHealth{});
    // Leaving idle starts afresh: no stall is judged against the time before.
    EXPECT_FALSE(idle.update(sample(5), 200.0));
    EXPECT_FALSE(idle.update(sample(5), 204.0));
    // Frames have not changed since 5 at 1.0, yet the tracker reports unhealthy only at 205.0,
    // five seconds after leaving idle at 200.0.
    EXPECT_TRUE(idle.update(sample(5), 205.0));
}
