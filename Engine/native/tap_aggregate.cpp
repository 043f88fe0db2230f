/*
 * Builds the description dictionary of a private aggregate device around one process tap and asks
 * the HAL to create it. The two local helpers wrap newly created CF strings and booleans in
 * cf::Ptr. Each nested dictionary and array is built before the outer container that holds it. The
 * whole description lives only for the duration of the create call.
 */
#include "tap_aggregate.h"

#include <map>
#include <vector>

#include "cf/cf.h"
#include "route_text.h"

namespace quorvane::native {

namespace {

cf::Ptr text(std::string_view value) {
    return cf::Ptr::adopt(cf::string_create(value));
}

cf::Ptr flag(bool value) {
    return cf::Ptr::adopt(cf::boolean_create(value));
}

}  // namespace

hal::Status create_tap_aggregate(const char* name, const std::string& tap_uuid,
                                 std::string_view main_device_uid, hal::ObjectID* id) {
    const std::vector<cf::Ptr> taps{
        cf::Ptr::adopt(cf::dictionary_create({{"uid", text(tap_uuid)}, {"drift", flag(true)}}))};
    std::map<std::string, cf::Ptr> entries{{"name", text(name)},
                                           {"uid", text(random_uuid())},
                                           {"private", flag(true)},
                                           {"tapautostart", flag(false)},
                                           {"taps", cf::Ptr::adopt(cf::array_create(taps))}};
    if (!main_device_uid.empty()) {
        const std::vector<cf::Ptr> subdevices{
            cf::Ptr::adopt(cf::dictionary_create({{"uid", text(main_device_uid)}}))};
        // Neither key is among the five set above, so emplace adds both.
        entries.emplace("master", text(main_device_uid));
        entries.emplace("subdevices", cf::Ptr::adopt(cf::array_create(subdevices)));
    }
    const cf::Ptr description = cf::Ptr::adopt(cf::dictionary_create(entries));
    const hal::Status status = hal::create_aggregate_device(description.get(), id);
    // id must not be null, because it is written through when the call fails; 0 replaces whatever
    // the failed call may have left there.
    if (status != hal::kNoError) {
        *id = 0;
    }
    return status;
}

}  // namespace quorvane::native
