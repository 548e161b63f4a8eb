/*
 * Defines the shared I/O state and registers its return to defaults.
 */
#include "sessionio/state.h"

#include "session/session.h"

SessionIoState SIO;

namespace {

// The bool exists only so its initializer makes the registration call.
const bool g_resets = (OnSessionReset([] { SIO = SessionIoState{}; }), true);

}  // namespace
