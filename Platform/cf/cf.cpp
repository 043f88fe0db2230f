/*
 * Implements the value types as final subclasses of Object that keep their content in const
 * members, with free functions that check the type tag through as() before reading. Each
 * constructor and destructor moves one process-wide counter, which live_objects() reports. An
 * object starts with a count of one and is deleted by the release() that drops the last reference.
 * Getters given null or another type answer a neutral value (0, false, null or none) instead of
 * failing.
 */
#include "cf/cf.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvane::cf {

namespace {

// Constructed objects not yet destroyed; relaxed operations, as nothing else is ordered through
// this counter.
std::atomic<std::int64_t> g_live{0};

class String final : public Object {
  public:
    explicit String(std::string_view text) : Object(Type::string), text(text) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~String() override { g_live.fetch_sub(1, std::memory_order_relaxed); }
    const std::string text;
};

class Number final : public Object {
  public:
    Number(std::int64_t i, double f, bool is_float)
        : Object(Type::number), integer(i), real(f), is_float(is_float) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~Number() override { g_live.fetch_sub(1, std::memory_order_relaxed); }
    const std::int64_t integer;
    const double real;
    const bool is_float;
};

class Boolean final : public Object {
  public:
    explicit Boolean(bool value) : Object(Type::boolean), value(value) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~Boolean() override { g_live.fetch_sub(1, std::memory_order_relaxed); }
    const bool value;
};

class Array final : public Object {
  public:
    explicit Array(std::vector<Ptr> items) : Object(Type::array), items(std::move(items)) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~Array() override { g_live.fetch_sub(1, std::memory_order_relaxed); }
    const std::vector<Ptr> items;
};

class Dictionary final : public Object {
  public:
    // Copies the entries into a map with a transparent comparator, so dictionary_get can look up a
    // string_view without building a std::string; each copied Ptr retains its value.
    explicit Dictionary(std::map<std::string, Ptr> entries)
        : Object(Type::dictionary), entries(entries.begin(), entries.end()) {
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    ~Dictionary() override { g_live.fetch_sub(1, std::memory_order_relaxed); }
    const std::map<std::string, Ptr, std::less<>> entries;
};

template <class T>
const T* as(Ref object, Type type) {
    // Null or another tag gives null, so every accessor below treats a wrong type like an absent
    // object; the static_cast relies on the tag matching the subclass that set it.
    return object != nullptr && object->type() == type ? static_cast<const T*>(object) : nullptr;
}

// UTF-16 code units of a UTF-8 text (invalid bytes count as one unit each).
std::size_t utf16_units(const std::string& s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4; continuation bytes and anything else count as 1.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 1;
        // Four-byte sequences lie outside the BMP and take a surrogate pair. Example: "é€😀" is
        // 2+3+4 bytes and 1+1+2 = 4 units.
        units += len == 4 ? 2 : 1;
        // A truncated sequence at the end still counts fully; i then passes s.size(), which ends
        // the loop.
        i += len;
    }
    return units;
}

}  // namespace

Ref retain(Ref object) {
    if (object != nullptr) {
        // Relaxed suffices for an increment, since the caller already holds a reference that keeps
        // the object alive.
        object->count_.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

void release(Ref object) {
    // acq_rel lets the thread that takes the count from 1 to 0 see every other holder's writes
    // before it deletes; only that thread deletes.
    if (object != nullptr && object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

Ref string_create(std::string_view utf8) {
    return new String(utf8);
}
bool is_string(Ref object) {
    return as<String>(object, Type::string) != nullptr;
}

std::size_t string_length(Ref string) {
    auto s = as<String>(string, Type::string);
    return s ? utf16_units(s->text) : 0;
}

std::size_t string_max_utf8_size(std::size_t length) {
    // Each UTF-16 unit needs at most 3 UTF-8 bytes; a surrogate pair is 2 units for 4 bytes, under
    // the 6 allowed.
    return length * 3;
}

bool string_get_cstring(Ref string, char* buffer, std::size_t size) {
    auto s = as<String>(string, Type::string);
    // Needs room for the text and its NUL: a 5-byte text needs size of at least 6; nothing is
    // written on failure.
    if (s == nullptr || buffer == nullptr || s->text.size() + 1 > size) {
        return false;
    }
    std::memcpy(buffer, s->text.data(), s->text.size());
    buffer[s->text.size()] = '\0';
    return true;
}

std::optional<std::string> string_value(Ref string) {
    auto s = as<String>(string, Type::string);
    if (s == nullptr) {
        return std::nullopt;
    }
    return s->text;
}

Ref number_create_i32(std::int32_t value) {
    // is_float false makes every getter read `integer`.
    return new Number(value, value, false);
}
Ref number_create_i64(std::int64_t value) {
    return new Number(value, static_cast<double>(value), false);
}
Ref number_create_f64(double value) {
    // A float keeps 0 in `integer`; the getters read `real` for it.
    return new Number(0, value, true);
}
bool is_number(Ref object) {
    return as<Number>(object, Type::number) != nullptr;
}

bool number_is_float(Ref number) {
    auto n = as<Number>(number, Type::number);
    return n != nullptr && n->is_float;
}

bool number_get_i64(Ref number, std::int64_t* out) {
    auto n = as<Number>(number, Type::number);
    if (n == nullptr || out == nullptr) {
        return false;
    }
    if (!n->is_float) {
        *out = n->integer;
        return true;
    }
    double v = n->real;
    // A float passes only when finite, whole and in [-2^63, 2^63): 3.0 gives 3, 3.5 fails, and
    // 2^63 fails since it does not fit, while -2^63 does.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9.2233720368547758e18 ||
        v >= 9.2233720368547758e18) {
        return false;
    }
    *out = static_cast<std::int64_t>(v);
    return true;
}

bool number_get_i32(Ref number, std::int32_t* out) {
    std::int64_t v = 0;
    // Goes through the 64-bit path, so a float 7.0 yields 7 and 3e9 fails as above the 32-bit
    // maximum.
    if (out == nullptr || !number_get_i64(number, &v) ||
        v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool number_get_f64(Ref number, double* out) {
    auto n = as<Number>(number, Type::number);
    if (n == nullptr || out == nullptr) {
        return false;
    }
    *out = n->is_float ? n->real : static_cast<double>(n->integer);
    return true;
}

Ref boolean_create(bool value) {
    return new Boolean(value);
}
bool is_boolean(Ref object) {
    return as<Boolean>(object, Type::boolean) != nullptr;
}
bool boolean_value(Ref boolean) {
    auto b = as<Boolean>(boolean, Type::boolean);
    // A non-boolean reads as false.
    return b != nullptr && b->value;
}

Ref array_create(const std::vector<Ptr>& items) {
    return new Array(items);
}
bool is_array(Ref object) {
    return as<Array>(object, Type::array) != nullptr;
}
std::size_t array_count(Ref array) {
    auto a = as<Array>(array, Type::array);
    return a ? a->items.size() : 0;
}
Ref array_get(Ref array, std::size_t index) {
    auto a = as<Array>(array, Type::array);
    return a && index < a->items.size() ? a->items[index].get() : nullptr;
}

Ref dictionary_create(const std::map<std::string, Ptr>& entries) {
    return new Dictionary(entries);
}
bool is_dictionary(Ref object) {
    return as<Dictionary>(object, Type::dictionary) != nullptr;
}
Ref dictionary_get(Ref dictionary, std::string_view key) {
    auto d = as<Dictionary>(dictionary, Type::dictionary);
    if (d == nullptr) {
        return nullptr;
    }
    auto it = d->entries.find(key);
    return it == d->entries.end() ? nullptr : it->second.get();
}
std::vector<std::string> dictionary_keys(Ref dictionary) {
    std::vector<std::string> keys;
    if (auto d = as<Dictionary>(dictionary, Type::dictionary)) {
        // Keys come out in the map's sorted order.
        for (const auto& [k, v] : d->entries) {
            keys.push_back(k);
        }
    }
    return keys;
}

std::int64_t live_objects() {
    return g_live.load(std::memory_order_relaxed);
}

}  // namespace quorvane::cf
