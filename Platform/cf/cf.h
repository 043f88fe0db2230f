// Value types that cross the audio object model: strings, numbers, booleans, dictionaries and
// arrays. They are immutable, reference-counted objects handed around as plain pointers, like
// the platform values they stand in for: a property that answers a value writes an 8-byte
// reference that the caller owns and releases.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::cf {

enum class Type { string, number, boolean, dictionary, array };

class Object {
  public:
    explicit Object(Type type) : type_(type) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Type type() const { return type_; }

  private:
    friend const Object* retain(const Object*);
    friend void release(const Object*);
    const Type type_;
    mutable std::atomic<std::uint32_t> count_{1};
};

using Ref = const Object*;

// Reference counting. Both accept null.
Ref retain(Ref object);
void release(Ref object);

// Owning handle for code that wants automatic release.
class Ptr {
  public:
    Ptr() = default;
    // Takes over a reference the caller already owns.
    static Ptr adopt(Ref object) { return Ptr(object); }
    static Ptr share(Ref object) { return Ptr(retain(object)); }
    Ptr(const Ptr& other) : object_(retain(other.object_)) {}
    Ptr(Ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ptr& operator=(Ptr other) {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ptr() { release(object_); }

    Ref get() const { return object_; }
    // Hands the reference to the caller (who releases it).
    Ref leak() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    explicit Ptr(Ref object) : object_(object) {}
    Ref object_ = nullptr;
};

// --- strings (UTF-8 inside; lengths are counted in UTF-16 code units like the platform's) ---
Ref string_create(std::string_view utf8);
bool is_string(Ref object);
// Length in UTF-16 code units; 0 for a non-string.
std::size_t string_length(Ref string);
// Largest number of bytes a string of `length` code units can need in UTF-8 (without the NUL).
std::size_t string_max_utf8_size(std::size_t length);
// Copies the UTF-8 form and a NUL into buffer; false when it does not fit or it is no string.
bool string_get_cstring(Ref string, char* buffer, std::size_t size);
// The UTF-8 text, or none for a non-string.
std::optional<std::string> string_value(Ref string);

// --- numbers ---
Ref number_create_i32(std::int32_t value);
Ref number_create_i64(std::int64_t value);
Ref number_create_f64(double value);
bool is_number(Ref object);
bool number_is_float(Ref number);
// The value as a signed 64-bit integer: false for a non-number, a non-integral float or one out
// of range.
bool number_get_i64(Ref number, std::int64_t* out);
bool number_get_i32(Ref number, std::int32_t* out);
bool number_get_f64(Ref number, double* out);

// --- booleans ---
Ref boolean_create(bool value);
bool is_boolean(Ref object);
bool boolean_value(Ref boolean);

// --- arrays and dictionaries (dictionary keys are strings) ---
Ref array_create(const std::vector<Ptr>& items);
bool is_array(Ref object);
std::size_t array_count(Ref array);
Ref array_get(Ref array, std::size_t index);  // not retained; null out of range

Ref dictionary_create(const std::map<std::string, Ptr>& entries);
bool is_dictionary(Ref object);
Ref dictionary_get(Ref dictionary, std::string_view key);  // not retained; null when absent
std::vector<std::string> dictionary_keys(Ref dictionary);

// Number of live objects in the process (for leak checks in tests).
std::int64_t live_objects();

}  // namespace quorvane::cf
