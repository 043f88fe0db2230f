// Small pieces the process-tap routes share: copying a message into a caller's buffer and the
// random UUID text of a private aggregate device.
#pragma once

#include <cstddef>
#include <string>

namespace quorvane::native {

// Copies `text` into err, cut to err_len - 1 bytes and NUL-terminated; nothing when err is null
// or err_len is 0.
void copy_message(const std::string& text, char* err, std::size_t err_len);

// A new random (version 4) UUID in upper-case text.
std::string random_uuid();

}  // namespace quorvane::native
