// A stand-in for the engine's offline functions, preloaded into the quorvane executable so that
// the verification modes can be handed reports the real engine never writes. Each job returns
// the text of QUORVANE_STUB_REPORT, or null when that variable is not set.
#include "quorvane_engine.h"

#include <cstdlib>
#include <cstring>

namespace {

char* stub_report() {
    const char* text = std::getenv("QUORVANE_STUB_REPORT");
    return text == nullptr ? nullptr : strdup(text);
}

}  // namespace

extern "C" {

char* tv_echo_file_test(const char*, const char*, const char*, const char*) {
    return stub_report();
}

char* tv_file_test(const char*, const char*, const char*) {
    return stub_report();
}

void tv_string_free(char* text) {
    std::free(text);
}

}  // extern "C"
