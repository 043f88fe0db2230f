/*
 * Finds the bundled model files next to the running executable, loads one of two variants through
 * the tv_dpdf_* loader calls and keeps the returned handle in a move-only DpdfNet that destroys it
 * when dropped. create resolves the base directory from the executable path and hands it to
 * create_in, which checks every asset before loading. process then filters one 480-sample hop per
 * call, and reset forwards to the loader.
 */
#include "dpdfnet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "dpdf_loader.h"
#include "sys/executable_path.h"
#include "text.h"

namespace quorvane::dpdfnet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFiles[] = {"dpdfnet8_48khz_hr.onnx", "dpdfnet2_48khz_hr.onnx"};
constexpr const char* kNames[] = {"DPDFNet8 48 kHz HR", "DPDFNet2 48 kHz HR"};
constexpr const char* kProfiles[] = {"quality", "efficient"};

// Any variant other than 1 maps to 0, so the three name tables are always indexed in range.
int clamp_variant(int variant) {
    return variant == 1 ? 1 : 0;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

const char* model_file_name(int variant) {
    return kFiles[clamp_variant(variant)];
}
const char* model_name(int variant) {
    return kNames[clamp_variant(variant)];
}
const char* model_profile(int variant) {
    return kProfiles[clamp_variant(variant)];
}

Result<fs::path> resource_directory_for(const fs::path& executable, const char* name) {
    const fs::path dir = executable.parent_path();
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) {
        return err("Cannot locate executable");
    }
    // Inside a bundle's Contents/MacOS the assets sit in ../Resources; elsewhere the path is taken
    // relative to QUORVANE_DATADIR_FROM_BIN.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
        return dir / "../Resources" / name;
    }
    return dir / QUORVANE_DATADIR_FROM_BIN / name;
}

Result<fs::path> base_directory_for(const fs::path& executable) {
    return resource_directory_for(executable, "DPDFNet");
}

Result<std::string> path_to_c_string(const fs::path& path) {
    const std::string& bytes = path.native();
    // A path with an embedded NUL is refused, since the C string handed to the loader would end
    // early.
    if (bytes.find('\0') != std::string::npos) {
        return err("Invalid model path");
    }
    return text::lossy_utf8(bytes);
}

std::string c_error_text(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr) {
        return {};
    }
    // Takes the text up to the first NUL, or all capacity bytes when the buffer has none.
    const void* end = std::memchr(buffer, '\0', capacity);
    const size_t length =
        end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer) : capacity;
    return text::lossy_utf8(std::string_view(buffer, length));
}

Result<DpdfNet> DpdfNet::create(int variant) {
    std::string error;
    const fs::path executable = sys::executable_path(error);
    if (executable.empty()) {
        return err(error);
    }
    auto base = base_directory_for(executable);
    if (!base) {
        return err(base.error());
    }
    return create_in(*base, variant);
}

Result<DpdfNet> DpdfNet::create_in(const fs::path& base, int variant) {
    variant = clamp_variant(variant);
    const fs::path model = base / model_file_name(variant);
    const fs::path library = base / kLibraryRelativePath;
    const fs::path runtime = base / kRuntimeRelativePath;
    // All three paths must be regular files; the first one missing is named in the error.
    for (const fs::path* asset : {&model, &library, &runtime}) {
        if (!regular_file(*asset)) {
            return err("Missing bundled DPDFNet asset: " + asset->string());
        }
    }
    auto model_text = path_to_c_string(model);
    if (!model_text) {
        return err(model_text.error());
    }
    auto library_text = path_to_c_string(library);
    if (!library_text) {
        return err(library_text.error());
    }
    // The loader writes its failure text into this zero-filled buffer, which c_error_text reads
    // back when no handle is returned.
    std::array<char, kErrorCapacity> buffer{};
    tv_dpdf_handle* handle =
        tv_dpdf_create(library_text->c_str(), model_text->c_str(), buffer.data(), buffer.size());
    if (handle == nullptr) {
        return err(c_error_text(buffer.data(), buffer.size()));
    }
    return DpdfNet(handle);
}

DpdfNet::DpdfNet(DpdfNet&& other) noexcept : handle_(other.handle_) {
    // The moved-from object holds null, so only one object passes the handle to tv_dpdf_destroy.
    other.handle_ = nullptr;
}

DpdfNet& DpdfNet::operator=(DpdfNet&& other) noexcept {
    if (this != &other) {
        // Releases the current handle before taking the other's; the self check keeps a self-move
        // from destroying its own handle.
        tv_dpdf_destroy(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DpdfNet::~DpdfNet() {
    tv_dpdf_destroy(handle_);
}

Result<void> DpdfNet::process(const float* input, std::size_t input_len, float* output,
                              std::size_t output_len) {
    // Hops of any other length, and hops with non-finite samples, are refused before the loader is
    // called.
    if (input_len != kHopSamples || output_len != kHopSamples) {
        return err("DPDFNet requires 480-sample hops");
    }
    for (std::size_t i = 0; i < kHopSamples; ++i) {
        if (!std::isfinite(input[i])) {
            return err("Non-finite DPDFNet input");
        }
    }
    // A nonzero code from the loader is reported with its number; successful output is clamped to
    // [-1, 1].
    const int32_t code = tv_dpdf_process(handle_, input, output);
    if (code != 0) {
        return err("DPDFNet streaming output failed (" + std::to_string(code) + ")");
    }
    for (std::size_t i = 0; i < kHopSamples; ++i) {
        output[i] = std::clamp(output[i], -1.0f, 1.0f);
    }
    return {};
}

void DpdfNet::reset() {
    tv_dpdf_reset(handle_);
}

}  // namespace quorvane::dpdfnet
