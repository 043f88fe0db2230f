// Installs a fresh simulated host as the process's host for the lifetime of this object and
// puts the previous one back afterwards (the fixture of tests that touch audio).
#pragma once

#include <memory>

#include "hal/hal.h"
#include "sim/sim_host.h"

namespace quorvane::sim {

class ScopedHost {
  public:
    explicit ScopedHost(SimHost::Options options = {})
        : host_(SimHost::create(options)), previous_(hal::install_host(host_)) {}
    ~ScopedHost() {
        host_->wait_listeners_idle();
        hal::install_host(previous_);
    }
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;

    SimHost& operator*() const { return *host_; }
    SimHost* operator->() const { return host_.get(); }
    const std::shared_ptr<SimHost>& get() const { return host_; }

  private:
    std::shared_ptr<SimHost> host_;
    std::shared_ptr<hal::Host> previous_;
};

}  // namespace quorvane::sim
