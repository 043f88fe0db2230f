// Voice-isolation model session on ONNX Runtime's C API (library loaded by path, API 22).
#include "vi_session.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "sys/dynamic_library.h"

namespace {

// GetApi is asked for exactly this version, and a runtime that does not offer it makes create
// fail.
constexpr uint32_t kApiVersion = 22;
// At 16 kHz, 16000 and 160000 samples are 1 and 10 seconds, the range the create message states.
constexpr size_t kMinEnrollment = 16000;
constexpr size_t kMaxEnrollment = 160000;
constexpr size_t kChunk = TV_VI_CHUNK_SAMPLES;
// Each 512-sample output frame starts 128 samples after the previous one, so every sample in the
// steady state lies under 4 frames.
constexpr size_t kFrame = 512;
constexpr size_t kHop = 128;
// This many mirrored samples go in front of the first chunk after a reset, and skip drops the same
// number of output samples.
constexpr size_t kLeadIn = 256;
constexpr size_t kHeldBack = kFrame - kHop;  // 384 samples wait for their last frames
// The h and c state tensors; kStateElements is the product of this shape, 49152.
constexpr int64_t kStateShape[] = {6, 32, 256};
constexpr size_t kStateElements = 6 * 32 * 256;
constexpr const char* kEnrollModel = "enroll.onnx";
constexpr const char* kChunkModel = "chunk_int8_full.onnx";

// Run pairs names with values by position, so this order must match the inputs array in process.
constexpr const char* kChunkInputs[] = {"wav", "enroll_mag", "context", "h", "c"};
constexpr const char* kChunkOutputs[] = {"frames", "h_out", "c_out"};
// results[0] receives enroll_mag and results[1] receives context, in this order.
constexpr const char* kEnrollOutputs[] = {"enroll_mag", "context"};

// These entries are added to the session options before either session is created, so both
// sessions run with them.
constexpr std::pair<const char*, const char*> kSessionConfig[] = {
    {"session.dynamic_block_base", "4"},        {"session.intra_op.allow_spinning", "1"},
    {"session.inter_op.allow_spinning", "1"},   {"session.intra_op.spin_duration_us", "100"},
    {"session.intra_op.spin_backoff_max", "8"},
};

// The error of a failed step: its text, carried out of the helpers below.
struct Failure {
    std::string message;
};

void write_error(char* buffer, size_t size, const std::string& text) {
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, size, "%s", text.c_str());  // cuts to fit and always terminates
    }
}

// What a model's signature must offer for one named tensor: float, a given rank and, where a
// dimension is not -1, that size (a dynamic dimension in the model is accepted).
struct TensorWant {
    const char* name;
    std::vector<int64_t> dims;  // -1: any size; empty: any shape
};

}  // namespace

// One voice-isolation stream. It holds the loaded runtime, the objects that runtime made, the
// enrollment results that every chunk run reuses, the recurrent h and c that carry over from one
// chunk to the next, and the overlap-add buffers. tv_vi_create and tv_vi_destroy call release_all
// before delete, because nothing here releases the runtime objects on its own.
struct tv_vi_handle {
    // api and the functions it holds come from this library, so release_all clears it only after
    // every runtime object is released.
    quorvane::sys::DynamicLibrary library;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    OrtMemoryInfo* memory = nullptr;
    OrtSession* enroll_session = nullptr;
    OrtSession* chunk_session = nullptr;
    // Made once in create and passed unchanged to every chunk run. h and c are replaced by the
    // h_out and c_out of each usable run.
    OrtValue* enroll_mag = nullptr;
    OrtValue* context = nullptr;
    OrtValue* h = nullptr;
    OrtValue* c = nullptr;

    // Samples still owed to the model: the held-back tail of the last call, the new chunk, and the
    // mirrored lead-in on the first call after a reset.
    std::vector<float> input;
    // Overlap-add sums aligned with input: numerator gathers frame samples and denominator the
    // squared window at the same positions. The starting size of 512 equals kHeldBack + kHop,
    // which is the size each process call leaves after its erase.
    std::vector<float> numerator = std::vector<float>(kFrame, 0.0f);
    std::vector<float> denominator = std::vector<float>(kFrame, 0.0f);
    // The squared Hann window, filled in create.
    std::array<float, kFrame> w2{};
    // Counts down across calls until the lead-in's output samples have been dropped.
    size_t skip = kLeadIn;
    bool lead_in_added = false;

    // Releases a status and turns it into a failure text.
    void check(OrtStatus* status) {
        if (status == nullptr) {
            return;
        }
        // The message is copied before ReleaseStatus because it belongs to the status.
        const char* message = api->GetErrorMessage(status);
        std::string text = message != nullptr ? message : "ONNX Runtime error";
        api->ReleaseStatus(status);
        throw Failure{text};
    }

    // True when the call succeeded; a failing status is released.
    bool succeeded(OrtStatus* status) {
        if (status == nullptr) {
            return true;
        }
        api->ReleaseStatus(status);
        return false;
    }

    // Nulling the pointer makes a second release, such as release_all after a failed reset, do
    // nothing.
    void release(OrtValue*& value) {
        if (value != nullptr) {
            api->ReleaseValue(value);
            value = nullptr;
        }
    }

    // Everything ONNX Runtime made, in the documented order; the library goes with the object.
    void release_all() {
        // api is still null when create failed before GetApi; in that case no runtime object
        // exists yet.
        if (api != nullptr) {
            release(enroll_mag);
            release(context);
            release(h);
            release(c);
            // Normally already null, since create releases this session right after enrollment;
            // this branch covers failures before that point.
            if (enroll_session != nullptr) {
                api->ReleaseSession(enroll_session);
                enroll_session = nullptr;
            }
            if (chunk_session != nullptr) {
                api->ReleaseSession(chunk_session);
                chunk_session = nullptr;
            }
            if (memory != nullptr) {
                api->ReleaseMemoryInfo(memory);
                memory = nullptr;
            }
            if (options != nullptr) {
                api->ReleaseSessionOptions(options);
                options = nullptr;
            }
            if (env != nullptr) {
                api->ReleaseEnv(env);
                env = nullptr;
            }
        }
        library = quorvane::sys::DynamicLibrary();
    }

    // Reads a tensor's element type and dimensions from a type description.
    bool tensor_shape(const OrtTypeInfo* info, std::vector<int64_t>& dims) {
        const OrtTensorTypeAndShapeInfo* tensor = nullptr;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t rank = 0;
        // The tensor info belongs to info, so nothing is released here; the caller releases info
        // after the dimensions are copied. A non-float type stops before rank is read.
        if (!succeeded(api->CastTypeInfoToTensorInfo(info, &tensor)) || tensor == nullptr ||
            !succeeded(api->GetTensorElementType(tensor, &type)) ||
            type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
            !succeeded(api->GetDimensionsCount(tensor, &rank))) {
            return false;
        }
        dims.assign(rank, 0);
        // Rank 0 leaves dims empty and skips GetDimensions; dynamic dimensions come back as -1.
        return rank == 0 || succeeded(api->GetDimensions(tensor, dims.data(), rank));
    }

    // Checks that `session`'s inputs (or outputs) are exactly the wanted tensors, by name; a model
    // that asks for something else would fail on its first run, or be read past its end.
    void check_signature(OrtSession* session, const char* file, bool outputs,
                         const std::vector<TensorWant>& want) {
        const std::string prefix = std::string("Invalid voice isolation model ") + file + ": ";
        const char* side = outputs ? "outputs" : "inputs";
        size_t count = 0;
        check(outputs ? api->SessionGetOutputCount(session, &count)
                      : api->SessionGetInputCount(session, &count));
        // The count must match exactly, so an extra input or output is refused even when all
        // wanted names are present.
        if (count != want.size()) {
            throw Failure{prefix + "expected " + std::to_string(want.size()) + " " + side +
                          ", found " + std::to_string(count)};
        }
        OrtAllocator* allocator = nullptr;
        check(api->GetAllocatorWithDefaultOptions(&allocator));
        std::vector<bool> seen(want.size(), false);
        for (size_t i = 0; i < count; ++i) {
            char* raw = nullptr;
            check(outputs ? api->SessionGetOutputName(session, i, allocator, &raw)
                          : api->SessionGetInputName(session, i, allocator, &raw));
            // The name is copied before the allocator frees the runtime-owned text.
            const std::string name = raw != nullptr ? raw : "";
            if (raw != nullptr) {
                succeeded(api->AllocatorFree(allocator, raw));
            }
            // match stays want.size() when no wanted name is equal.
            size_t match = want.size();
            for (size_t k = 0; k < want.size(); ++k) {
                if (name == want[k].name) {
                    match = k;
                }
            }
            // seen refuses a name that appears twice; with the count check, this means each wanted
            // name is present exactly once.
            if (match == want.size() || seen[match]) {
                throw Failure{prefix + "unexpected " + (outputs ? "output " : "input ") + name};
            }
            seen[match] = true;
            OrtTypeInfo* info = nullptr;
            check(outputs ? api->SessionGetOutputTypeInfo(session, i, &info)
                          : api->SessionGetInputTypeInfo(session, i, &info));
            std::vector<int64_t> dims;
            const bool tensor = tensor_shape(info, dims);
            api->ReleaseTypeInfo(info);
            const bool any_shape = want[match].dims.empty();
            // A dimension fits when either side is -1 or both are equal. A model h of {6, -1, 256}
            // passes against {6, 32, 256}, while {6, 32, 128} fails. An empty want accepts any
            // rank.
            bool fits = tensor && (any_shape || dims.size() == want[match].dims.size());
            for (size_t d = 0; fits && !any_shape && d < dims.size(); ++d) {
                fits = want[match].dims[d] < 0 || dims[d] < 0 || dims[d] == want[match].dims[d];
            }
            if (!fits) {
                throw Failure{prefix + name + " is not a float tensor of the expected shape"};
            }
        }
    }

    // The declared shape of a chunk-model input, for comparing with an enrollment result.
    std::vector<int64_t> chunk_input_dims(const char* wanted) {
        size_t count = 0;
        check(api->SessionGetInputCount(chunk_session, &count));
        OrtAllocator* allocator = nullptr;
        check(api->GetAllocatorWithDefaultOptions(&allocator));
        for (size_t i = 0; i < count; ++i) {
            char* raw = nullptr;
            check(api->SessionGetInputName(chunk_session, i, allocator, &raw));
            // check_signature has already required both enrollment names among the chunk inputs,
            // so this lookup expects to find them.
            const bool same = raw != nullptr && std::strcmp(raw, wanted) == 0;
            if (raw != nullptr) {
                succeeded(api->AllocatorFree(allocator, raw));
            }
            if (same) {
                OrtTypeInfo* info = nullptr;
                check(api->SessionGetInputTypeInfo(chunk_session, i, &info));
                std::vector<int64_t> dims;
                tensor_shape(info, dims);
                api->ReleaseTypeInfo(info);
                return dims;
            }
        }
        return {};
    }

    // Element type float and the element count of a value, or false.
    bool value_elements(const OrtValue* value, size_t& elements, std::vector<int64_t>* dims) {
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (value == nullptr || !succeeded(api->GetTensorTypeAndShape(value, &info))) {
            return false;
        }
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t rank = 0;
        // Short-circuits in order: elements is written only for a float tensor, and info is
        // released on every path that created it.
        bool ok = succeeded(api->GetTensorElementType(info, &type)) &&
                  type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                  succeeded(api->GetTensorShapeElementCount(info, &elements)) &&
                  succeeded(api->GetDimensionsCount(info, &rank));
        if (ok && dims != nullptr) {
            dims->assign(rank, 0);
            ok = rank == 0 || succeeded(api->GetDimensions(info, dims->data(), rank));
        }
        api->ReleaseTensorTypeAndShapeInfo(info);
        return ok;
    }

    // The enrollment result must fit what the chunk model declares for it.
    void check_enrollment_result(const char* name, const OrtValue* value) {
        std::vector<int64_t> dims;
        size_t elements = 0;
        if (!value_elements(value, elements, &dims)) {
            throw Failure{std::string("Invalid voice isolation model ") + kEnrollModel + ": " +
                          name + " is not a float tensor"};
        }
        const std::vector<int64_t> want = chunk_input_dims(name);
        // Ranks must agree, and each declared dimension must be -1 or equal to the result's
        // concrete size.
        bool fits = want.size() == dims.size();
        for (size_t d = 0; fits && d < dims.size(); ++d) {
            fits = want[d] < 0 || want[d] == dims[d];
        }
        if (!fits) {
            throw Failure{std::string("Invalid voice isolation model ") + kChunkModel + ": " +
                          name + " does not match the enrollment model's output"};
        }
    }

    // Returns a fresh 6x32x256 float tensor from the default allocator, zeroed so the run starts
    // from an all-zero state; returns nullptr on any failure, with nothing left allocated.
    OrtValue* zero_state() {
        OrtAllocator* allocator = nullptr;
        OrtValue* value = nullptr;
        if (!succeeded(api->GetAllocatorWithDefaultOptions(&allocator)) ||
            !succeeded(api->CreateTensorAsOrtValue(allocator, kStateShape, 3,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value))) {
            return nullptr;
        }
        void* data = nullptr;
        if (!succeeded(api->GetTensorMutableData(value, &data)) || data == nullptr) {
            api->ReleaseValue(value);
            return nullptr;
        }
        std::memset(data, 0, kStateElements * sizeof(float));
        return value;
    }

    // Returns TV_VI_RUNTIME_FAILED with null states when either tensor cannot be made; the stream
    // buffers are cleared only on success.
    int32_t reset() {
        release(h);
        release(c);
        h = zero_state();
        c = zero_state();
        if (h == nullptr || c == nullptr) {
            return TV_VI_RUNTIME_FAILED;
        }
        input.clear();
        // The sums keep their size; zeros are what a fresh stream adds its first frames to.
        std::fill(numerator.begin(), numerator.end(), 0.0f);
        std::fill(denominator.begin(), denominator.end(), 0.0f);
        skip = kLeadIn;
        lead_in_added = false;
        return 0;
    }

    void create(const char* library_path, const char* models_dir, const float* enrollment,
                size_t length) {
        // The range is checked before anything is loaded, so a bad length leaves nothing to
        // release.
        if (length < kMinEnrollment || length > kMaxEnrollment) {
            throw Failure{"Enrollment requires 1–10 seconds of clean target speech at 16 kHz"};
        }
        std::string loader_error;
        library = quorvane::sys::DynamicLibrary::open(library_path, loader_error);
        if (!library.loaded()) {
            throw Failure{loader_error};
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(library.symbol("OrtGetApiBase"));
        if (get_base == nullptr) {
            throw Failure{"Missing OrtGetApiBase"};
        }
        const OrtApiBase* base = get_base();
        // A null base leaves api null, which is reported as the missing API version.
        api = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
        if (api == nullptr) {
            throw Failure{"ONNX Runtime API 22 required"};
        }

        // Each check throws on failure; tv_vi_create then calls release_all, which frees whatever
        // had been made up to that point.
        check(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "OpenTavik.VadIraz", &env));
        check(api->CreateSessionOptions(&options));
        check(api->SetIntraOpNumThreads(options, 4));
        check(api->SetInterOpNumThreads(options, 1));
        for (const auto& [key, value] : kSessionConfig) {
            check(api->AddSessionConfigEntry(options, key, value));
        }
        check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        // A null models_dir gives paths such as "/enroll.onnx", starting at the root.
        const std::string dir = models_dir != nullptr ? models_dir : "";
        check(
            api->CreateSession(env, (dir + "/" + kEnrollModel).c_str(), options, &enroll_session));
        check(api->CreateSession(env, (dir + "/" + kChunkModel).c_str(), options, &chunk_session));

        // Signatures are checked before any run; the enrollment input takes any 2-D float tensor,
        // which matches the {1, length} tensor built below.
        check_signature(enroll_session, kEnrollModel, false, {{"enroll", {-1, -1}}});
        check_signature(enroll_session, kEnrollModel, true, {{"enroll_mag", {}}, {"context", {}}});
        check_signature(chunk_session, kChunkModel, false,
                        {{"wav", {-1, -1}},
                         {"enroll_mag", {}},
                         {"context", {}},
                         {"h", {6, 32, 256}},
                         {"c", {6, 32, 256}}});
        check_signature(chunk_session, kChunkModel, true,
                        {{"frames", {}}, {"h_out", {6, 32, 256}}, {"c_out", {6, 32, 256}}});

        // The enrollment model's two results: any rank, checked against the chunk model below.
        const int64_t shape[] = {1, static_cast<int64_t>(length)};
        OrtValue* speech = nullptr;
        // The enrollment samples are wrapped without being copied, so they must stay valid until
        // Run returns; const_cast only satisfies the API's signature.
        check(api->CreateTensorWithDataAsOrtValue(memory, const_cast<float*>(enrollment),
                                                  length * sizeof(float), shape, 2,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &speech));
        const char* input_names[] = {"enroll"};
        OrtValue* results[2] = {nullptr, nullptr};
        OrtStatus* status =
            api->Run(enroll_session, nullptr, input_names, &speech, 1, kEnrollOutputs, 2, results);
        api->ReleaseValue(speech);
        // Results are stored before check(status) so that release_all also frees any outputs a
        // failed Run left set.
        enroll_mag = results[0];
        context = results[1];
        check(status);
        // The enrollment session has no further use after this single run and is released at once.
        api->ReleaseSession(enroll_session);
        enroll_session = nullptr;
        check_enrollment_result("enroll_mag", enroll_mag);
        check_enrollment_result("context", context);

        // Creates the zero h and c and empties the stream buffers; create fails if the states
        // cannot be made.
        if (reset() != 0) {
            throw Failure{"Cannot create the voice isolation state"};
        }
        for (size_t k = 0; k < kFrame; ++k) {
            // A periodic Hann window (divided by 512, not 511), squared: w2[0] = 0 and w2[256] =
            // 1. The four squares overlapping at hop 128 add up to 1.5 at every position.
            const double hann =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / kFrame);
            w2[k] = static_cast<float>(hann * hann);
        }
        // These cover the largest sizes a call reaches (input at most 1024 samples, sums at most
        // 1152), so the vectors do not grow past them.
        input.reserve(kLeadIn + kChunk + kHeldBack);
        numerator.reserve(kLeadIn + kChunk + kHeldBack + kHop);
        denominator.reserve(kLeadIn + kChunk + kHeldBack + kHop);
    }

    int32_t process(const float* chunk, float* output, size_t capacity) {
        // Checked first; 768 is above the 640 samples a call writes at most.
        if (capacity < TV_VI_MIN_CAPACITY) {
            return TV_VI_CAPACITY_TOO_SMALL;
        }
        // chunk must hold 640 samples; a non-finite sample refuses the whole chunk before any
        // state changes.
        for (size_t i = 0; i < kChunk; ++i) {
            if (!std::isfinite(chunk[i])) {
                return TV_VI_INPUT_NOT_FINITE;
            }
        }
        if (!lead_in_added) {
            // On the first call after a reset, chunk[256] down to chunk[1] go in first, mirroring
            // the chunk's start without repeating chunk[0]. input then reads chunk[256], ...,
            // chunk[1], chunk[0], chunk[1], ...
            for (size_t i = kLeadIn; i >= 1; --i) {
                input.push_back(chunk[i]);
            }
            lead_in_added = true;
        }
        input.insert(input.end(), chunk, chunk + kChunk);
        const size_t n = input.size();
        // length rounds n down to whole hops. The first call has n = 896, so 896 samples and (896
        // - 512) / 128 + 1 = 4 frames. Later calls have n = 384 + 640 = 1024, so 5 frames. n is at
        // least 896, so length >= kFrame.
        const size_t length = kHop * (n / kHop);
        const size_t frame_count = (length - kFrame) / kHop + 1;

        const int64_t shape[] = {1, static_cast<int64_t>(length)};
        OrtValue* wav = nullptr;
        // wav wraps input's storage without copying, and only the first length samples go to the
        // model.
        if (!succeeded(api->CreateTensorWithDataAsOrtValue(
                memory, input.data(), length * sizeof(float), shape, 2,
                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &wav))) {
            return TV_VI_RUNTIME_FAILED;
        }
        const OrtValue* inputs[] = {wav, enroll_mag, context, h, c};
        OrtValue* outputs[3] = {nullptr, nullptr, nullptr};
        const bool ran = succeeded(
            api->Run(chunk_session, nullptr, kChunkInputs, inputs, 5, kChunkOutputs, 3, outputs));
        api->ReleaseValue(wav);
        // A model that returns more or fewer frames, or a state of another size, is refused
        // rather than read past its end.
        size_t frame_elements = 0, h_elements = 0, c_elements = 0;
        // (GetTensorMutableData: the read-only accessor is newer than API 22.)
        void* frame_data = nullptr;
        // The counts are checked before any read: the first call needs 4 * 512 = 2048 frame
        // floats, and each state needs 49152 elements.
        const bool usable =
            ran && value_elements(outputs[0], frame_elements, nullptr) &&
            frame_elements == frame_count * kFrame &&
            value_elements(outputs[1], h_elements, nullptr) && h_elements == kStateElements &&
            value_elements(outputs[2], c_elements, nullptr) && c_elements == kStateElements &&
            succeeded(api->GetTensorMutableData(outputs[0], &frame_data)) && frame_data != nullptr;
        // The previous h and c stay in place; every output of the refused run is released.
        if (!usable) {
            for (OrtValue*& value : outputs) {
                release(value);
            }
            return TV_VI_RUNTIME_FAILED;
        }
        // The new states take ownership of outputs[1] and outputs[2] and are released at the next
        // usable run or reset.
        release(h);
        release(c);
        h = outputs[1];
        c = outputs[2];
        const float* frames = static_cast<const float*>(frame_data);

        // resize keeps the partial sums already held and appends zeros.
        numerator.resize(length + kHop, 0.0f);
        denominator.resize(length + kHop, 0.0f);
        // Frame f adds in at position 128 * f: with 5 frames on a 1024-sample input, the last
        // frame covers 512 to 1023.
        for (size_t f = 0; f < frame_count; ++f) {
            const float* frame = frames + kFrame * f;
            float* num = numerator.data() + kHop * f;
            float* den = denominator.data() + kHop * f;
            for (size_t j = 0; j < kFrame; ++j) {
                num[j] += frame[j];
                den[j] += w2[j];
            }
        }
        release(outputs[0]);

        // Positions from length - 384 on still lack frames that start after length - 512, which
        // arrive next call; only earlier positions are finished.
        const size_t complete = length - kHeldBack;
        // First call: complete is 512 and skipped is 256, so 256 samples are written and skip
        // drops to 0. Later calls write all 640.
        const size_t skipped = std::min(complete, skip);
        skip -= skipped;
        int32_t result = static_cast<int32_t>(complete - skipped);
        for (size_t i = skipped; i < complete; ++i) {
            // Positions with next to no window weight, such as position 0 where w2[0] is 0, divide
            // by 1 instead.
            const float d = denominator[i] > 1e-11f ? denominator[i] : 1.0f;
            const float y = -0.5f * numerator[i] / d;
            if (!std::isfinite(y)) {
                // Writing stops and the negative code is returned, but the buffers below still
                // advance past the complete span.
                result = TV_VI_OUTPUT_NOT_FINITE;
                break;
            }
            output[i - skipped] = y;
        }
        // The finished span is dropped so that index 0 lines up again with the first unfinished
        // sample: 384 input samples and 512 sum entries remain.
        numerator.erase(numerator.begin(), numerator.begin() + static_cast<long>(complete));
        denominator.erase(denominator.begin(), denominator.begin() + static_cast<long>(complete));
        input.erase(input.begin(), input.begin() + static_cast<long>(complete));
        return result;
    }
};

extern "C" {

// Once the handle exists, every failure in create goes through release_all and delete, and only
// the message is left for the caller.
tv_vi_handle* tv_vi_create(const char* library_path, const char* models_dir,
                           const float* enrollment, size_t length, char* error_buffer,
                           size_t error_size) {
    tv_vi_handle* handle = nullptr;
    try {
        // If new itself throws bad_alloc, handle is still null and there is nothing to release.
        handle = new tv_vi_handle();
        handle->create(library_path, models_dir, enrollment, length);
        return handle;
    } catch (const Failure& failure) {
        write_error(error_buffer, error_size, failure.message);
    } catch (const std::bad_alloc&) {
        write_error(error_buffer, error_size, "Out of memory");
    } catch (...) {
        write_error(error_buffer, error_size, "Voice isolation session failed");
    }
    if (handle != nullptr) {
        handle->release_all();
        delete handle;
    }
    return nullptr;
}

int32_t tv_vi_process(tv_vi_handle* handle, const float* chunk, float* output, size_t capacity) {
    if (handle == nullptr || chunk == nullptr || output == nullptr) {
        return TV_VI_RUNTIME_FAILED;
    }
    try {
        // process reports its own errors as codes; the catch turns exceptions, such as allocation
        // failures while growing the buffers, into TV_VI_RUNTIME_FAILED.
        return handle->process(chunk, output, capacity);
    } catch (...) {
        return TV_VI_RUNTIME_FAILED;
    }
}

int32_t tv_vi_reset(tv_vi_handle* handle) {
    if (handle == nullptr) {
        return TV_VI_RUNTIME_FAILED;
    }
    try {
        return handle->reset();
    } catch (...) {
        return TV_VI_RUNTIME_FAILED;
    }
}

void tv_vi_destroy(tv_vi_handle* handle) {
    if (handle == nullptr) {
        return;
    }
    handle->release_all();
    delete handle;
}

}  // extern "C"
