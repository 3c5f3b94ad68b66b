// Sees every C++ exception at the moment it is thrown, in any thread and any library of the
// process, also those that are caught later. Linking this facility replaces the runtime's
// throw entry point for the whole program; with no observer set, a throw behaves as before.
#pragma once

#include <exception>
#include <typeinfo>

#include "platform/stack_frames.h"

namespace px::platform {

struct ThrownException {
  const std::type_info* type = nullptr;      // the thrown object's type
  const std::exception* standard = nullptr;  // the object as std::exception, or null when it is none
  const StackFrames* stack = nullptr;        // from the throwing function outwards
};

// Runs on the throwing thread before unwinding starts. It must not let an exception escape
// (one that does is dropped); a throw inside it reaches the observer again.
using ThrowObserver = void (*)(const ThrownException&);

// Process-wide; null stops observing. Safe to call from any thread.
void SetThrowObserver(ThrowObserver observer);

}  // namespace px::platform
