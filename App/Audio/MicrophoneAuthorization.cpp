/*
 * Answers every permission query with Authorized and asks the system nothing.
 */
#include "MicrophoneAuthorization.h"

MicrophoneAuthorization systemMicrophoneAuthorization() {
    return MicrophoneAuthorization::Authorized;
}
