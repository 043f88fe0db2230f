// libFuzzer target: the options reader must never crash, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = quorvane::options::read_options(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (result) {
        // What the reader accepts, the writer must print and the reader read back identically.
        auto again = quorvane::options::read_options(
            quorvane::options::write_options(*result).dump());
        if (!again || !(*again == *result)) {
            __builtin_trap();
        }
    }
    return 0;
}
