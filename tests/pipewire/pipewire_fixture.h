// The PipeWire host of the private daemon installed as the process's host for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hal/hal.h"
#include "pipewire/pw_host.h"

namespace quorvane::pipewire_test {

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
