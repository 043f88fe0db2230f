// libFuzzer target: the offline jobs' WAV reader must never crash, whatever the file holds; it
// accepts only what it promises (1 to two minutes of finite mono samples within [-1, 1]) and
// refuses the rest with a text.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "offline_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One file in memory for the whole run, rewritten for each input.
    static const int fd = memfd_create("fuzz-wav", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        __builtin_trap();
    }
    const auto samples = quorvane::offline::read_wav(path);
    if (!samples) {
        if (samples.error().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (samples->empty() || samples->size() > quorvane::offline::kMaxSamples) {
        __builtin_trap();
    }
    for (const float x : *samples) {
        if (!std::isfinite(x) || std::fabs(x) > 1.0f) {
            __builtin_trap();
        }
    }
    return 0;
}
