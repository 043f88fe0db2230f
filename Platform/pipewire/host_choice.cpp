#include "pipewire/host_choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipewire/pw_host.h"

namespace quorvane::hal {

// The host a process gets when nothing was installed (see pipewire/host_choice.h).
std::shared_ptr<Host> make_process_default_host() {
    const char* forced = std::getenv(pipewire::kHostVariable);
    const std::string choice = forced != nullptr ? forced : "";
    if (choice == "simulated") {
        return make_fallback_host();
    }
    const char* scenario = std::getenv("QUORVANE_AUDIO_SCENARIO");
    if (choice.empty() && scenario != nullptr && *scenario != '\0') {
        return make_fallback_host();
    }
    if (!choice.empty() && choice != "pipewire") {
        std::fprintf(stderr, "%s=%s is neither pipewire nor simulated; choosing by itself\n",
                     pipewire::kHostVariable, choice.c_str());
    }
    std::string error;
    if (auto host = pipewire::connect_host(&error)) {
        return host;
    }
    if (choice == "pipewire") {
        std::fprintf(stderr, "PipeWire: %s; using the simulated audio host\n", error.c_str());
    }
    return make_fallback_host();
}

}  // namespace quorvane::hal

namespace quorvane::pipewire {

std::string host_kind(const hal::Host* host) {
    if (host == nullptr) {
        return "none";
    }
    return is_pipewire_host(host) ? "pipewire" : "simulated";
}

}  // namespace quorvane::pipewire
