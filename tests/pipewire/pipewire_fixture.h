// The PipeWire host of the private daemon installed as the process's host for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "devices.h"
#include "hal/hal.h"
#include "pipewire/pw_host.h"

namespace quorvane::pipewire_test {

// Treats the private daemon the way a desktop does (scripts/pipewire-private --control:
// stop-daemon, start-daemon, restart-session-manager): the command's status, -1 outside it.
inline int control(const std::string& command) {
    const char* script = std::getenv("QUORVANE_PW_PRIVATE_SCRIPT");
    if (script == nullptr) {
        return -1;
    }
    return std::system((std::string(script) + " --control " + command + " >/dev/null").c_str());
}

// True when the engine lists an input device with this UID.
inline bool listed(const std::string& uid) {
    auto list = devices::input_devices();
    if (!list) {
        return false;
    }
    for (const auto& d : *list) {
        if (d.uid == uid) {
            return true;
        }
    }
    return false;
}

class HostFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        host_ = pipewire::connect_host(&error);
        ASSERT_TRUE(host_) << "no private PipeWire daemon (run through scripts/pipewire-private): "
                           << error;
        previous_ = hal::install_host(host_);
    }
    void TearDown() override {
        hal::install_host(previous_);
        host_.reset();
    }

    std::shared_ptr<hal::Host> host_;
    std::shared_ptr<hal::Host> previous_;
};

}  // namespace quorvane::pipewire_test
