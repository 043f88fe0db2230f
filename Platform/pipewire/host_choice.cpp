#include "pipewire/host_choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipewire/pw_host.h"

namespace quorvane::hal {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// The host a process gets when nothing was installed (see pipewire/host_choice.h).
std::shared_ptr<Host> make_process_default_host() {
    if (pipewire::simulated_host_named()) {
        return make_fallback_host();
    }
    const std::string choice = variable(pipewire::kHostVariable);
    if (!choice.empty() && choice != "pipewire") {
        std::fprintf(stderr, "%s=%s is neither pipewire nor simulated; using PipeWire\n",
                     pipewire::kHostVariable, choice.c_str());
    }
    // Without a daemon yet this is the PipeWire host in its unavailable state, which connects
    // by itself once one answers: the program never makes up an audio system of its own.
    std::string error;
    auto host = pipewire::make_host(&error);
    if (!host) {
        std::fprintf(stderr, "PipeWire: %s\n", error.c_str());
    }
    return host;
}

}  // namespace quorvane::hal

namespace quorvane::pipewire {

bool simulated_host_named() {
    const std::string choice = hal::variable(kHostVariable);
    return choice == "simulated" ||
           (choice.empty() && !hal::variable(kScenarioVariable).empty());
}

std::string host_kind(const hal::Host* host) {
    if (host == nullptr) {
        return "none";
    }
    return is_pipewire_host(host) ? "pipewire" : "simulated";
}

}  // namespace quorvane::pipewire
