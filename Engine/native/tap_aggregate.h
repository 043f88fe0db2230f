// The private aggregate device through which a process-tap route reads its tap.
#pragma once

#include <string>
#include <string_view>

#include "hal/hal.h"

namespace quorvane::native {

// Creates a private aggregate device called `name` around the tap `tap_uuid`, with drift
// correction and without starting the tap by itself. With a `main_device_uid` that device is the
// aggregate's clock and only sub-device; without one the tap alone makes the device. On failure
// `*id` is 0.
hal::Status create_tap_aggregate(const char* name, const std::string& tap_uuid,
                                 std::string_view main_device_uid, hal::ObjectID* id);

}  // namespace quorvane::native
