// Joinable threads with a name and a stack size (the engine's worker needs 2 MiB and a name
// longer than the system keeps).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace quorvane::sys {

// Linux keeps 15 bytes of a thread's name.
inline constexpr std::size_t kSystemThreadNameBytes = 15;

// The longest start of `text` of at most `max_bytes` bytes that does not cut a UTF-8 character
// (a character is dropped whole when it does not fit).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

class Thread {
  public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    // Joins the thread this object held, if any, before taking the other one.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins the thread if it is still joinable (callers that care about when join explicitly).
    ~Thread();

    // Starts `body` on a new thread with a stack of `stack_bytes` (0: the system's default).
    // The system's copy of the name is cut to 15 bytes at a UTF-8 character boundary; naming is
    // best effort and never fails the spawn. On failure the system's description of the error,
    // and `body` never runs.
    static BasicResult<Thread, std::string> spawn(std::string name, std::size_t stack_bytes,
                                                  std::function<void()> body);

    bool joinable() const { return joinable_; }
    // Waits for the thread to end. Never call it on the thread itself.
    void join();
    // The full name given to spawn.
    const std::string& name() const { return name_; }

  private:
    pthread_t handle_{};
    bool joinable_ = false;
    std::string name_;
};

}  // namespace quorvane::sys
