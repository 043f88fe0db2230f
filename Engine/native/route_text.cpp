/*
 * Provides two helpers for the process-tap routes: a bounded copy of a message into a caller's
 * char buffer that ends with a NUL, and the text of a fresh random version 4 UUID in upper-case
 * hex.
 */
#include "route_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace quorvane::native {

void copy_message(const std::string& text, char* err, std::size_t err_len) {
    if (err == nullptr || err_len == 0) {
        return;
    }
    // err_len - 1 leaves room for the terminator: with err_len 4 and a 10-byte text, 3 bytes are
    // copied and err[3] becomes NUL.
    const std::size_t n = std::min(text.size(), err_len - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
}

std::string random_uuid() {
    std::random_device device;
    // Two draws from random_device, one shifted up by 32 and XORed with the other, seed the 64-bit
    // generator.
    std::mt19937_64 rng((static_cast<std::uint64_t>(device()) << 32) ^ device());
    std::uint64_t hi = rng();
    std::uint64_t lo = rng();
    // Bits 12 to 15 of hi print as the first hex digit of the third group, so that digit is 4.
    hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
    // The top two bits of lo become binary 10, so the fourth group starts with 8, 9, A or B.
    lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // variant 1
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace quorvane::native
