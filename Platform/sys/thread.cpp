/*
 * Starts joinable POSIX threads with an optional stack size and a shortened system name. spawn
 * packs the name and body into a heap Start record, which run takes over on the new thread. A
 * Thread owns its handle until it is joined; moving it passes that duty on, so each started thread
 * is joined once.
 */
#include "sys/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace quorvane::sys {

namespace {

struct Start {
    std::string system_name;
    std::function<void()> body;
};

void* run(void* argument) {
    // The new thread frees the record once the body returns; spawn releases its hold only after
    // pthread_create succeeds.
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    (void)pthread_setname_np(pthread_self(), start->system_name.c_str());
    start->body();
    return nullptr;
}

std::string describe(int code) {
    return std::system_category().message(code);
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    // Continuation bytes have top bits 10. For "aé" (61 C3 A9) with max_bytes 2, text[2] is A9, so
    // end steps back to 1 and only "a" is kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) {
        --end;  // text[end] continues a character that starts before it
    }
    return text.substr(0, end);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_), name_(std::move(other.name_)) {
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        name_ = std::move(other.name_);
        other.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() {
    join();
}

void Thread::join() {
    if (joinable_) {
        (void)pthread_join(handle_, nullptr);
        joinable_ = false;
    }
}

BasicResult<Thread, std::string> Thread::spawn(std::string name, std::size_t stack_bytes,
                                               std::function<void()> body) {
    auto start = std::make_unique<Start>();
    std::string_view system_name = utf8_prefix(name, kSystemThreadNameBytes);
    // The system's copy would end at a NUL anyway, so the name is cut at the first one.
    system_name = system_name.substr(0, system_name.find('\0'));
    start->system_name = std::string(system_name);
    start->body = std::move(body);

    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code != 0) {
        return describe(code);
    }
    if (stack_bytes != 0) {
        code = pthread_attr_setstacksize(&attributes, stack_bytes);
    }
    Thread thread;
    if (code == 0) {
        code = pthread_create(&thread.handle_, &attributes, &run, start.get());
    }
    (void)pthread_attr_destroy(&attributes);
    if (code != 0) {
        return describe(code);
    }
    start.release();  // the new thread owns it
    thread.joinable_ = true;
    thread.name_ = std::move(name);
    return thread;
}

}  // namespace quorvane::sys
