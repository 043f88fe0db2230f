// The property-listener registry of the stream layer, as the engine's modules name it. It is
// built with the stream layer (Platform/stream), which registers every stream's is-alive
// listener through it; the engine's stream error callbacks and device code use it from here:
// callbacks(), NEXT_TOKEN, CallbackRegistration, property_listener_handler_shim,
// AudioObjectPropertyListener, device_is_alive and set_sample_rate.
#pragma once

#include "stream/property_listener.h"
