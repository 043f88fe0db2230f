/*
 * Opens a private sd-bus client connection and runs every step of it by hand against one deadline
 * fixed at open. call sends a method call asynchronously. drive then alternates sd_bus_process
 * with sd_bus_wait, bounded by the time left, until on_reply marks the Pending record on the
 * caller's stack done. property builds on call with a Properties Get request. Reply owns one
 * message reference, which passes on a move, and holds the error name and text of a refused call.
 */
#include "sys/system_bus.h"

#include <cstdlib>

namespace quorvane::sys {

std::string system_bus_address() {
    // An empty variable counts as unset, so the standard socket is used rather than an empty
    // address.
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) {
        return address;
    }
    return "unix:path=/run/dbus/system_bus_socket";
}

std::unique_ptr<BusSession> BusSession::open(const std::string& address,
                                             Clock::time_point deadline) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        return nullptr;
    }
    // From here the session owns the raw bus, so each failed step below closes it through the
    // destructor.
    std::unique_ptr<BusSession> session(new BusSession(raw, deadline));
    const std::string where = address.empty() ? system_bus_address() : address;
    if (sd_bus_set_address(raw, where.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
        return nullptr;
    }
    return session;
}

BusSession::~BusSession() {
    // No flush: flushing waits for a connection still authenticating, past any deadline.
    sd_bus_close_unref(bus_);
}

std::uint64_t BusSession::remaining_usec() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    // Once the deadline has passed the count is negative; it is clamped to 0, which drive treats
    // as no time left.
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

bool BusSession::drive(const std::function<bool()>& done) {
    while (!done()) {
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            break;
        }
        // A positive result means a message was handled and more may be queued, so processing
        // repeats without waiting; 0 means nothing is pending yet.
        if (processed > 0) {
            continue;
        }
        const auto left = remaining_usec();
        // Waits at most the time left: with 300000 us left it sleeps no more than 0.3 s. A failed
        // wait ends the loop like an expired deadline.
        if (left == 0 || sd_bus_wait(bus_, left) < 0) {
            break;
        }
    }
    // done() is asked again rather than remembered, so a reply handled on the last processing pass
    // still counts.
    return done();
}

BusSession::Reply::~Reply() {
    sd_bus_message_unref(message);
}

BusSession::Reply::Reply(Reply&& other) noexcept
    : message(other.message),
      error_name(std::move(other.error_name)),
      error_text(std::move(other.error_text)) {
    other.message = nullptr;
}

BusSession::Reply& BusSession::Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The held message is released before the other's is taken, so assigning over a live reply
        // leaves no reference behind.
        sd_bus_message_unref(message);
        message = other.message;
        other.message = nullptr;
        error_name = std::move(other.error_name);
        error_text = std::move(other.error_text);
    }
    return *this;
}

namespace {

struct Pending {
    bool done = false;
    BusSession::Reply reply;
};

// Runs inside sd_bus_process during drive. An error reply leaves message null, so the Reply tests
// false but carries the name and text. A success takes its own reference so the message outlives
// the callback.
int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        pending->reply.error_name = error->name ? error->name : "";
        pending->reply.error_text = error->message ? error->message : "";
        return 0;
    }
    pending->reply.message = sd_bus_message_ref(message);
    return 0;
}

}  // namespace

BusSession::Reply BusSession::call(const char* service, const char* path, const char* interface,
                                   const char* member,
                                   const std::function<int(sd_bus_message*)>& append) {
    Pending pending;
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_, &message, service, path, interface, member) < 0) {
        return std::move(pending.reply);
    }
    sd_bus_slot* slot = nullptr;
    // Auto-start is off, so a service that is not running is not launched during the wait. The
    // timeout is at least 1 us because 0 would ask sd-bus for its default timeout instead of the
    // deadline.
    const bool sent = (!append || append(message) >= 0) &&
                      sd_bus_message_set_auto_start(message, 0) >= 0 &&
                      sd_bus_call_async(bus_, &slot, message, on_reply, &pending,
                                        std::max<std::uint64_t>(remaining_usec(), 1)) >= 0;
    sd_bus_message_unref(message);
    if (sent) {
        drive([&] { return pending.done; });
    }
    // The slot is released before `pending` goes out of scope, so no later callback can write into
    // this stack frame.
    sd_bus_slot_unref(slot);  // a reply that comes later finds no one waiting
    return std::move(pending.reply);
}

bool BusSession::property(const char* service, const char* path, const char* interface,
                          const char* name, char type, void* out) {
    auto reply =
        call(service, path, "org.freedesktop.DBus.Properties", "Get",
             [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); });
    const char contents[2] = {type, '\0'};
    // A Get reply carries one variant. Entering it with another inner type fails, so a property of
    // a different type returns false and leaves `out` untouched.
    return reply && sd_bus_message_enter_container(reply.message, 'v', contents) > 0 &&
           sd_bus_message_read_basic(reply.message, type, out) > 0;
}

}  // namespace quorvane::sys
