// A private message bus for tests (dbus-daemon with the session configuration, ended with the
// test) and a small service on it: one object with an sd-bus vtable, answered from its own
// thread, standing in for a system daemon (the power-profiles daemon, RealtimeKit).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

extern char** environ;

namespace quorvane::test {

class PrivateBus {
  public:
    PrivateBus() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"dbus-daemon", "--session",       "--nofork",
                              "--nopidfile", "--print-address", nullptr};
        const int failed = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr,
                                        const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        // The address is the first line; end of file means the daemon did not start.
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            address_ += c;
        }
        close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

// One object under one bus name; `vtable` (static storage) is called with `userdata`. A silent
// service takes the name and never answers.
class BusService {
  public:
    BusService(const std::string& address, const std::string& service, const std::string& path,
               const std::string& interface, const sd_bus_vtable* vtable, void* userdata,
               bool silent = false) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), interface.c_str(), vtable,
                                     userdata) < 0 ||
            sd_bus_request_name(bus_, service.c_str(), 0) < 0) {
            return;
        }
        ready_ = true;
        if (!silent) {
            stop_ = eventfd(0, EFD_CLOEXEC);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~BusService() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) {
            close(stop_);
        }
        sd_bus_flush_close_unref(bus_);
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ready() const { return ready_; }

  private:
    void serve() {
        for (;;) {
            const int processed = sd_bus_process(bus_, nullptr);
            if (processed < 0) {
                return;
            }
            if (processed > 0) {
                continue;
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                             {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
                return;
            }
        }
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace quorvane::test
