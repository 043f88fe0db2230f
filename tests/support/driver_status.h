// The virtual microphone driver's status property ('tvcs') as a process with pid `asker` reads
// it: the number of other processes reading the virtual microphone.
#pragma once

#include <cstdint>
#include <optional>

#include "cf/cf.h"
#include "hal/hal.h"

inline std::optional<std::int64_t> driver_status(quorvane::hal::ObjectID vm, std::int32_t asker) {
    namespace cf = quorvane::cf;
    namespace hal = quorvane::hal;
    cf::Ptr qualifier = cf::Ptr::adopt(cf::number_create_i32(asker));
    cf::Ref q = qualifier.get();
    cf::Ref answer = nullptr;
    std::uint32_t size = sizeof answer;
    if (hal::get_property_data(vm, hal::global(hal::kVirtualMicStatus), sizeof q, &q, &size,
                               &answer) != 0 ||
        size != 8) {
        return std::nullopt;
    }
    cf::Ptr owned = cf::Ptr::adopt(answer);
    std::int64_t value = 0;
    if (!cf::number_get_i64(answer, &value)) {
        return std::nullopt;
    }
    return value;
}
