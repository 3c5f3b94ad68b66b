// Reports the signals that end a process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) before they
// do: the observer runs on the faulting thread inside the signal handler, then the handler that
// was installed before ours (a sanitizer's, or the default action) deals with the signal as if
// we had not been there.
//
// The observer runs in a signal handler, so it is a best effort: it may allocate and format
// (a crash inside malloc can then hang it), which is why a watchdog ends the process with
// SIGALRM when the observer has not returned after kWatchdogSeconds. A second fatal signal
// while the observer runs on the same thread skips the observer and goes straight on.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/stack_frames.h"

namespace px::platform {

inline constexpr unsigned kWatchdogSeconds = 10;

struct CpuRegister {
  const char* name = "";
  std::uint64_t value = 0;
};

struct FatalSignal {
  int number = 0;
  int code = 0;                           // si_code: why or by whom it was raised
  const void* info = nullptr;             // the kernel's siginfo_t
  const void* faultAddress = nullptr;     // si_addr for faults, null for signals sent
  const void* instruction = nullptr;      // where the thread stood, null when unknown
  int senderPid = 0;                      // for signals sent by a process (kill, abort)
  std::array<CpuRegister, 24> registers;  // the first registerCount are set
  std::size_t registerCount = 0;
  const StackFrames* stack = nullptr;  // from the faulting function outwards
};

using FatalSignalObserver = void (*)(const FatalSignal&);

// Idempotent; a later call replaces the observer. Gives the calling thread a 256 KiB alternate
// signal stack (in place of any it had), so that a stack overflow there is still reported.
// Other threads run the handler on the alternate stack they have, or on their own stack.
void InstallFatalSignalHandlers(FatalSignalObserver observer);

// "SIGSEGV - The thread touched an address that is not mapped." and the like.
std::string DescribeSignal(int number, int code);

}  // namespace px::platform
