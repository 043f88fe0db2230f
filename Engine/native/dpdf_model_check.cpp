// Model check through ONNX Runtime's C API, loaded by path from the denoiser's runtime folder.
#include "dpdf_model_check.h"

#include <onnxruntime_c_api.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sys/dynamic_library.h"

namespace {

// Oldest API version whose functions this check uses.
constexpr uint32_t kMinimumApiVersion = 16;

constexpr const char* kKnownProfiles[] = {"dpdfnet8_48khz_hr", "dpdfnet2_48khz_hr"};

constexpr const char* kRequiredKeys[] = {
    "model_type",          "profile",
    "sample_rate",         "n_fft",
    "hop_length",          "window_length",
    "window_type",         "pad_mode",
    "freq_bins",           "erb_bins",
    "spec_bins",           "state_size",
    "erb_norm_state_size", "spec_norm_state_size",
    "erb_norm_init",       "spec_norm_init",
};

// Metadata the library reads with a default, and the largest value it accepts.
constexpr std::pair<const char*, long long> kOptionalKeys[] = {
    {"version", INT32_MAX},
    {"normalized", 1},
    {"center", 1},
};

// Largest transform accepted (see the window check below).
constexpr long long kLargestFft = 2048;

// A wanted dimension that may be 1 or dynamic.
constexpr int64_t kOneOrDynamic = 0;

// The API table of the loaded library. The header may be newer than the library (its
// ORT_API_VERSION above the library's minor version, which ONNX Runtime refuses with a message on
// stderr), so the request is the header's version capped at the library's own: the table only
// ever grows, and only entries older than kMinimumApiVersion are used.
const OrtApi* api_of(const OrtApiBase* base) {
    const char* version = base->GetVersionString();
    unsigned major = 0, minor = 0;
    if (version == nullptr || std::sscanf(version, "%u.%u", &major, &minor) != 2 || major != 1 ||
        minor < kMinimumApiVersion) {
        return nullptr;
    }
    return base->GetApi(minor < ORT_API_VERSION ? minor : ORT_API_VERSION);
}

bool parse_int(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

bool parse_float_list(const std::string& text, std::vector<float>& values) {
    values.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string item = text.substr(start, comma - start);
        errno = 0;
        char* end = nullptr;
        const float value = std::strtof(item.c_str(), &end);
        while (end != nullptr && (*end == ' ' || *end == '\t')) {
            ++end;
        }
        if (item.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) {
            return false;
        }
        values.push_back(value);
        start = comma + 1;
    }
    return true;
}

class Checker {
  public:
    explicit Checker(const OrtApi* api) : api_(api) {}
    ~Checker() {
        if (metadata_ != nullptr)
            api_->ReleaseModelMetadata(metadata_);
        if (session_ != nullptr)
            api_->ReleaseSession(session_);
        if (options_ != nullptr)
            api_->ReleaseSessionOptions(options_);
        if (env_ != nullptr)
            api_->ReleaseEnv(env_);
    }

    // Empty on success, else the reason.
    std::string run(const char* model_path) {
        std::string failure;
        if (!ok(api_->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "quorvane-model-check", &env_), failure) ||
            !ok(api_->CreateSessionOptions(&options_), failure) ||
            !ok(api_->SetIntraOpNumThreads(options_, 1), failure) ||
            !ok(api_->CreateSession(env_, model_path, options_, &session_), failure) ||
            !ok(api_->SessionGetModelMetadata(session_, &metadata_), failure) ||
            !ok(api_->GetAllocatorWithDefaultOptions(&allocator_), failure)) {
            return failure;
        }

        std::map<std::string, std::string> meta;
        for (const char* key : kRequiredKeys) {
            std::string value;
            if (!lookup(key, value, failure)) {
                return failure;
            }
            // The library takes an empty value for a missing one.
            if (value.empty()) {
                return std::string("missing metadata key ") + key;
            }
            meta[key] = value;
        }

        if (meta["model_type"] != "dpdfnet") {
            return "model_type is not dpdfnet";
        }
        bool known = false;
        for (const char* profile : kKnownProfiles) {
            known = known || meta["profile"] == profile;
        }
        if (!known) {
            return "unknown profile " + meta["profile"];
        }
        std::map<std::string, long long> number;
        for (const char* key :
             {"sample_rate", "n_fft", "hop_length", "window_length", "freq_bins", "erb_bins",
              "spec_bins", "state_size", "erb_norm_state_size", "spec_norm_state_size"}) {
            long long value = 0;
            if (!parse_int(meta[key], value) || value <= 0 || value > (1LL << 24)) {
                return std::string("metadata ") + key + " is not a positive integer";
            }
            number[key] = value;
        }
        // Optional keys: absent or empty means the library's default; a value must be a
        // non-negative integer (the library ends the process on a negative one), and the two
        // flags 0 or 1 (it ends the process on anything above 1).
        for (const auto& [key, largest] : kOptionalKeys) {
            std::string text;
            if (!lookup(key, text, failure)) {
                return failure;
            }
            long long value = 0;
            if (!text.empty() && (!parse_int(text, value) || value < 0 || value > largest)) {
                return std::string("metadata ") + key + " is out of range";
            }
        }

        const long long bins = number["freq_bins"];
        const long long state = number["state_size"];
        if (number["n_fft"] != 2 * (bins - 1)) {
            return "n_fft does not match freq_bins";
        }
        // The library windows window_length samples but transforms n_fft of them, in and out of
        // buffers of window_length: a shorter window makes it read and write past those buffers
        // (its heap is corrupted on the first hops), a longer one loses the window's tail. Its
        // direct transform keeps tables of 32 x n_fft x freq_bins bytes and costs n_fft x
        // freq_bins operations per hop each way: 67 MB at 2048 points, 268 MB at 4096, 1 GB at
        // 8192, more than a hop every 10 ms can afford.
        if (number["window_length"] != number["n_fft"]) {
            return "window_length differs from n_fft";
        }
        if (number["n_fft"] > kLargestFft) {
            return "n_fft is too large";
        }
        if (number["hop_length"] > number["window_length"]) {
            return "hop_length exceeds window_length";
        }
        if (number["erb_norm_state_size"] + number["spec_norm_state_size"] > state) {
            return "normalisation states exceed state_size";
        }
        std::vector<float> values;
        if (!parse_float_list(meta["erb_norm_init"], values) ||
            static_cast<long long>(values.size()) != number["erb_norm_state_size"]) {
            return "erb_norm_init does not match erb_norm_state_size";
        }
        if (!parse_float_list(meta["spec_norm_init"], values) ||
            static_cast<long long>(values.size()) != number["spec_norm_state_size"]) {
            return "spec_norm_init does not match spec_norm_state_size";
        }

        size_t inputs = 0, outputs = 0;
        if (!ok(api_->SessionGetInputCount(session_, &inputs), failure) ||
            !ok(api_->SessionGetOutputCount(session_, &outputs), failure)) {
            return failure;
        }
        if (inputs != 2 || outputs != 2) {
            return "the model needs exactly two inputs and two outputs";
        }
        // The library sizes its buffers and the state from the declared input shapes, so they
        // must be fixed: one frame [1, 1, freq_bins, 2] and a state [state_size]. Of the outputs
        // it checks the spectrum's last two dimensions and the state's size; a single-frame
        // output may leave its first two dimensions dynamic.
        const std::vector<int64_t> spectrum_in = {1, 1, bins, 2};
        const std::vector<int64_t> spectrum_out = {kOneOrDynamic, kOneOrDynamic, bins, 2};
        const std::vector<int64_t> state_shape = {state};
        const struct {
            bool output;
            size_t index;
            const std::vector<int64_t>& want;
        } tensors[] = {
            {false, 0, spectrum_in},
            {false, 1, state_shape},
            {true, 0, spectrum_out},
            {true, 1, state_shape},
        };
        for (const auto& tensor : tensors) {
            std::string problem = check_tensor(tensor.output, tensor.index, tensor.want);
            if (!problem.empty()) {
                return problem;
            }
        }
        return {};
    }

  private:
    // The value of a metadata key, empty when the key is absent.
    bool lookup(const char* key, std::string& value, std::string& failure) {
        char* text = nullptr;
        if (!ok(api_->ModelMetadataLookupCustomMetadataMap(metadata_, allocator_, key, &text),
                failure)) {
            return false;
        }
        value = text != nullptr ? text : "";
        if (text != nullptr) {
            release(api_->AllocatorFree(allocator_, text));
        }
        return true;
    }

    void release(OrtStatus* status) {
        if (status != nullptr) {
            api_->ReleaseStatus(status);
        }
    }

    bool ok(OrtStatus* status, std::string& failure) {
        if (status == nullptr) {
            return true;
        }
        const char* message = api_->GetErrorMessage(status);
        failure = message != nullptr ? message : "ONNX Runtime error";
        api_->ReleaseStatus(status);
        return false;
    }

    std::string check_tensor(bool output, size_t index, const std::vector<int64_t>& want) {
        const std::string what = std::string(output ? "output " : "input ") + std::to_string(index);
        OrtTypeInfo* info = nullptr;
        std::string failure;
        if (!ok(output ? api_->SessionGetOutputTypeInfo(session_, index, &info)
                       : api_->SessionGetInputTypeInfo(session_, index, &info),
                failure)) {
            return failure;
        }
        std::string problem;
        const OrtTensorTypeAndShapeInfo* tensor = nullptr;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t rank = 0;
        if (!ok(api_->CastTypeInfoToTensorInfo(info, &tensor), failure) || tensor == nullptr ||
            !ok(api_->GetTensorElementType(tensor, &type), failure) ||
            !ok(api_->GetDimensionsCount(tensor, &rank), failure)) {
            problem = what + " is not a tensor";
        } else if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            problem = what + " is not float";
        } else if (rank != want.size()) {
            problem = what + " has the wrong rank";
        } else {
            std::vector<int64_t> dims(rank);
            if (!ok(api_->GetDimensions(tensor, dims.data(), rank), failure)) {
                problem = failure;
            }
            // ONNX Runtime reports a dynamic (named or unknown) dimension as -1.
            for (size_t d = 0; problem.empty() && d < rank; ++d) {
                const bool fits =
                    want[d] == kOneOrDynamic ? dims[d] == 1 || dims[d] == -1 : dims[d] == want[d];
                if (!fits) {
                    problem = what + " has the wrong shape";
                }
            }
        }
        api_->ReleaseTypeInfo(info);
        return problem;
    }

    const OrtApi* api_;
    OrtEnv* env_ = nullptr;
    OrtSessionOptions* options_ = nullptr;
    OrtSession* session_ = nullptr;
    OrtModelMetadata* metadata_ = nullptr;
    OrtAllocator* allocator_ = nullptr;
};

void write_reason(char* buffer, size_t capacity, const std::string& text) {
    if (buffer != nullptr && capacity > 0) {
        std::snprintf(buffer, capacity, "%s", text.c_str());
    }
}

}  // namespace

extern "C" int tv_dpdf_check_model(const char* runtime_path, const char* model_path, char* reason,
                                   size_t capacity) {
    try {
        std::string error;
        auto library = quorvane::sys::DynamicLibrary::open(runtime_path, error);
        if (!library.loaded()) {
            write_reason(reason, capacity, error);
            return TV_DPDF_CHECK_RUNTIME_UNAVAILABLE;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(library.symbol("OrtGetApiBase"));
        const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
        const OrtApi* api = base != nullptr ? api_of(base) : nullptr;
        if (api == nullptr) {
            write_reason(reason, capacity, "unsupported ONNX Runtime version");
            return TV_DPDF_CHECK_RUNTIME_UNAVAILABLE;
        }
        const std::string problem = Checker(api).run(model_path);
        if (!problem.empty()) {
            write_reason(reason, capacity, problem);
            return TV_DPDF_CHECK_INVALID_MODEL;
        }
        return TV_DPDF_CHECK_OK;
    } catch (...) {
        write_reason(reason, capacity, "model check failed");
        return TV_DPDF_CHECK_INVALID_MODEL;
    }
}
