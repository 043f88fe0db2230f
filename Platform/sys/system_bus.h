// A short conversation with a system service over the message bus (sd-bus): our own
// connection, driven by hand, so that no step (connecting, authenticating, the questions) can
// wait past the caller's deadline. For questions asked outside real-time code only.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::sys {

// DBUS_SYSTEM_BUS_ADDRESS when set, else the standard system bus socket.
std::string system_bus_address();

class BusSession {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects to `address` (empty: the system bus); null when there is no bus to talk to.
    static std::unique_ptr<BusSession> open(const std::string& address, Clock::time_point deadline);
    ~BusSession();
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;

    sd_bus* bus() const { return bus_; }
    // Microseconds left before the deadline (0 once it has passed).
    std::uint64_t remaining_usec() const;
    // Processes the connection until `done()` holds, the deadline passes or the connection
    // fails; returns done().
    bool drive(const std::function<bool()>& done);

    // One method call whose arguments `append` adds (null: none). The reply once it came, or
    // null when there was none in time; a refusal's name and text go to `error` (empty when
    // the call was refused for no reason of the service's, such as a missing bus).
    struct Reply {
        sd_bus_message* message = nullptr;
        std::string error_name;
        std::string error_text;
        explicit operator bool() const { return message != nullptr; }
        ~Reply();
        Reply() = default;
        Reply(Reply&& other) noexcept;
        Reply& operator=(Reply&& other) noexcept;
    };
    Reply call(const char* service, const char* path, const char* interface, const char* member,
               const std::function<int(sd_bus_message*)>& append);
    // A property's value read as `type` (one basic type such as "i" or "x") into `out`.
    bool property(const char* service, const char* path, const char* interface, const char* name,
                  char type, void* out);

  private:
    BusSession(sd_bus* bus, Clock::time_point deadline) : bus_(bus), deadline_(deadline) {}
    sd_bus* bus_;
    Clock::time_point deadline_;
};

}  // namespace quorvane::sys
