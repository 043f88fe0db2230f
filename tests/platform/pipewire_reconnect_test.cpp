// The PipeWire host where no daemon answers as it should, without a daemon at all: the host a
// process gets with no daemon is PipeWire's, unavailable and empty (never a made-up audio
// system), and a socket that accepts connections and drops them at once makes the reconnect
// back-off grow and tells the listeners nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hal/hal.h"
#include "pipewire/host_choice.h"
#include "pipewire/pw_host.h"
#include "scoped_variable.h"
#include "temp_dir.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process's host while no daemon's socket exists in the runtime folder.
class NoDaemon : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = hal::install_host(nullptr); }
    void TearDown() override { hal::install_host(previous_); }

    TempDir dir_;
    ScopedVariable runtime_{"PIPEWIRE_RUNTIME_DIR", dir_.path().string()};
    ScopedVariable xdg_runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
    ScopedVariable remote_{"PIPEWIRE_REMOTE", std::nullopt};
    std::shared_ptr<hal::Host> previous_;
};

std::uint32_t device_count() {
    std::uint32_t size = 0;
    EXPECT_EQ(hal::get_property_data_size(hal::kSystemObject, hal::global(hal::kDevices), 0,
                                          nullptr, &size),
              hal::kNoError);
    return size / sizeof(hal::ObjectID);
}

TEST_F(NoDaemon, TheProcessGetsTheUnavailablePipeWireHostUnlessTheSimulatedOneIsNamed) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> scenario;
        const char* kind;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "pipewire"},
        {"pipewire", std::nullopt, "pipewire"},  // forced: it waits for a daemon as well
        {"something", std::nullopt, "pipewire"},
        {"pipewire", "scenario.json", "pipewire"},
        {"simulated", std::nullopt, "simulated"},
        {std::nullopt, "no-such-scenario.json", "simulated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("-") + " " + c.scenario.value_or("-"));
        ScopedVariable host("QUORVANE_AUDIO_HOST", c.host);
        ScopedVariable scenario("QUORVANE_AUDIO_SCENARIO", c.scenario);
        hal::install_host(nullptr);
        ASSERT_NE(hal::host(), nullptr);
        EXPECT_EQ(pipewire::host_kind(hal::host().get()), c.kind);
        if (std::string(c.kind) == "pipewire") {
            // No devices, no virtual microphone, "Audio system unavailable".
            EXPECT_FALSE(hal::host_available());
            EXPECT_EQ(device_count(), 0u);
        } else {
            EXPECT_TRUE(hal::host_available());
            EXPECT_GT(device_count(), 0u);
        }
    }
}

// A socket in the runtime folder that accepts every connection and closes it at once, noting
// when each came.
class DroppingServer {
  public:
    explicit DroppingServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<Clock::time_point> accepted() const {
        std::lock_guard lock(mu_);
        return accepted_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                ::close(peer);
                std::lock_guard lock(mu_);
                accepted_.push_back(Clock::now());
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Clock::time_point> accepted_;
};

TEST_F(NoDaemon, ASocketThatAcceptsAndDropsMakesTheBackOffGrowAndTellsNobody) {
    DroppingServer server((dir_.path() / "pipewire-0").string());
    auto host = pipewire::make_host();
    ASSERT_NE(host, nullptr);
    hal::install_host(host);
    std::atomic<int> told{0};
    const hal::ListenerBlock block = std::make_shared<
        const std::function<void(hal::ObjectID, std::uint32_t, const hal::PropertyAddress*)>>(
        [&](hal::ObjectID, std::uint32_t, const hal::PropertyAddress*) { ++told; });
    ASSERT_EQ(
        hal::add_property_listener_block(hal::kSystemObject, hal::global(hal::kDevices), block),
        hal::kNoError);

    // Seven connections: at once, then after 0, 0.1, 0.2, 0.4, 0.8 and 1.6 s of back-off. A
    // timer never fires early, so however loaded the machine, each wait lasts at least that.
    const auto deadline = Clock::now() + 60s;
    while (server.accepted().size() < 7 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const auto accepted = server.accepted();
    ASSERT_GE(accepted.size(), 7u);
    // (The server notes a connection when its thread gets to it, which a loaded machine may
    // delay: the waits are judged together, and the last on its own, with 0.3 s to spare.
    // Without the back-off all of them pass within a few milliseconds.)
    EXPECT_GE(accepted[6] - accepted[1], 3100ms - 300ms);
    EXPECT_GE(accepted[6] - accepted[5], 1600ms - 300ms);
    // Never available, and the listeners heard of no device list: none changed.
    EXPECT_FALSE(hal::host_available());
    EXPECT_EQ(device_count(), 0u);
    EXPECT_EQ(told.load(), 0);
    hal::remove_property_listener_block(hal::kSystemObject, hal::global(hal::kDevices), block);
    hal::install_host(nullptr);
    host.reset();  // while the socket still drops it
}

}  // namespace
