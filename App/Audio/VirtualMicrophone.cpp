/*
 * Finds the virtual microphone by asking the system audio object to translate the driver's UID
 * string into a device object.
 */
#include "VirtualMicrophone.h"

#include "cf/cf.h"
#include "hal/hal.h"

namespace hal = quorvane::hal;
namespace cf = quorvane::cf;

std::uint32_t findVirtualMicrophone() {
    cf::Ptr uid = cf::Ptr::adopt(cf::string_create(kVirtualMicrophoneUID));
    // The translation takes the UID string's reference as its qualifier, passed by address with
    // the size of a reference.
    cf::Ref qualifier = uid.get();
    hal::ObjectID device = 0;
    std::uint32_t size = sizeof device;
    const hal::Status status =
        hal::get_property_data(hal::kSystemObject, hal::global(hal::kTranslateUIDToDevice),
                               sizeof qualifier, &qualifier, &size, &device);
    return status == hal::kNoError && size == sizeof device ? device : 0;
}
