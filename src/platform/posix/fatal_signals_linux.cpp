// Fatal-signal handlers: report, then hand the signal to whoever had it before.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include <boost/stacktrace/stacktrace.hpp>

#include "platform/fatal_signals.h"

namespace px::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<FatalSignalObserver> gObserver{nullptr};
struct sigaction gPrevious[NSIG];
std::once_flag gInstalled;
thread_local bool tInHandler = false;

constexpr std::size_t kAltStackSize = 256 * 1024;

void ReadContext(const void* context, FatalSignal& out) {
#if defined(__x86_64__)
  const auto& r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  // Same order as the layout's integer group, then the control group.
  const CpuRegister all[] = {
      {"Rdi", std::uint64_t(r[REG_RDI])},
      {"Rsi", std::uint64_t(r[REG_RSI])},
      {"Rbx", std::uint64_t(r[REG_RBX])},
      {"Rdx", std::uint64_t(r[REG_RDX])},
      {"Rcx", std::uint64_t(r[REG_RCX])},
      {"Rax", std::uint64_t(r[REG_RAX])},
      {"R8", std::uint64_t(r[REG_R8])},
      {"R9", std::uint64_t(r[REG_R9])},
      {"R10", std::uint64_t(r[REG_R10])},
      {"R11", std::uint64_t(r[REG_R11])},
      {"R12", std::uint64_t(r[REG_R12])},
      {"R13", std::uint64_t(r[REG_R13])},
      {"R14", std::uint64_t(r[REG_R14])},
      {"R15", std::uint64_t(r[REG_R15])},
      {"Rbp", std::uint64_t(r[REG_RBP])},
      {"Rip", std::uint64_t(r[REG_RIP])},
      {"SegCs", std::uint64_t(r[REG_CSGSFS]) & 0xFFFF},
      {"EFlags", std::uint64_t(r[REG_EFL])},
      {"Rsp", std::uint64_t(r[REG_RSP])},
  };
  for (const CpuRegister& reg : all)
    out.registers[out.registerCount++] = reg;
  out.instruction = reinterpret_cast<const void*>(r[REG_RIP]);
#elif defined(__aarch64__)
  const auto& m = static_cast<const ucontext_t*>(context)->uc_mcontext;
  static const char* const kNames[] = {"X0",  "X1",  "X2",  "X3",  "X4",  "X5",  "X6",  "X7",  "X8",  "X9",
                                       "X10", "X11", "X12", "X13", "X14", "X15", "X16", "X17", "X18", "X19"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    out.registers[out.registerCount++] = {kNames[i], m.regs[i]};
  out.registers[out.registerCount++] = {"Fp", m.regs[29]};
  out.registers[out.registerCount++] = {"Lr", m.regs[30]};
  out.registers[out.registerCount++] = {"Sp", m.sp};
  out.registers[out.registerCount++] = {"Pc", m.pc};
  out.instruction = reinterpret_cast<const void*>(m.pc);
#else
  (void)context;
  (void)out;
#endif
}

// The unwinder starts inside this handler; the faulting function is the frame at the
// interrupted instruction. Without that frame (no context) the whole stack is kept.
StackFrames FromFaultingFrame(const boost::stacktrace::stacktrace& full, const void* instruction) {
  const auto& frames = full.as_vector();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (instruction && frames[i].address() == instruction)
      return StackFrames(frames.begin() + i, frames.end());
  }
  return frames;
}

void PassOn(int number, siginfo_t* info) {
  sigaction(number, &gPrevious[number], nullptr);
  // A fault comes back when the instruction runs again; a signal that was sent must be sent
  // again (it stays pending until this handler returns).
  if (info == nullptr || info->si_code <= 0)
    raise(number);
}

void OnFatalSignal(int number, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  FatalSignalObserver observer = gObserver.load(std::memory_order_acquire);
  if (observer && !tInHandler) {
    tInHandler = true;
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &dflt, nullptr);
    alarm(kWatchdogSeconds);

    FatalSignal report;
    report.number = number;
    report.info = info;
    if (info) {
      report.code = info->si_code;
      if (info->si_code > 0)
        report.faultAddress = info->si_addr;
      else
        report.senderPid = info->si_pid;
    }
    if (context)
      ReadContext(context, report);
    try {
      const boost::stacktrace::stacktrace full(0, 256);
      const StackFrames stack = FromFaultingFrame(full, report.instruction);
      report.stack = &stack;
      observer(report);
    } catch (...) {
    }
    alarm(0);
    tInHandler = false;
  }
  PassOn(number, info);
  errno = savedErrno;
}

}  // namespace

void InstallFatalSignalHandlers(FatalSignalObserver observer) {
  gObserver.store(observer, std::memory_order_release);
  std::call_once(gInstalled, [] {
    // Warm up the unwinder and the symboliser outside any signal: both load and cache on first use.
    (void)boost::stacktrace::to_string(boost::stacktrace::stacktrace(0, 2));

    // The handler formats and symbolises, far more than the kernel's minimum stack holds, so
    // this thread gets a large alternate stack in place of any it had (a sanitizer's is small).
    // Mapped rather than static: whoever tears the thread's stack down may unmap it.
    if (void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        stack != MAP_FAILED) {
      stack_t ours{};
      ours.ss_sp = stack;
      ours.ss_size = kAltStackSize;
      if (sigaltstack(&ours, nullptr) != 0)
        munmap(stack, kAltStackSize);
    }
    for (int number : kFatalSignals) {
      struct sigaction action {};
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(number, &action, &gPrevious[number]);
    }
  });
}

std::string DescribeSignal(int number, int code) {
  struct Row {
    int number;
    int code;  // 0: any code
    const char* text;
  };
  static constexpr Row kRows[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV - The thread touched an address that is not mapped."},
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV - The thread touched an address without the access rights for it."},
      {SIGSEGV, 0, "SIGSEGV - The thread made an invalid memory access."},
      {SIGBUS, BUS_ADRALN, "SIGBUS - The thread accessed data that is not properly aligned."},
      {SIGBUS, BUS_ADRERR, "SIGBUS - The thread accessed a physical address that does not exist."},
      {SIGBUS, BUS_OBJERR, "SIGBUS - The thread accessed a mapped object beyond its end or with a hardware error."},
      {SIGBUS, 0, "SIGBUS - The thread made a bus error."},
      {SIGFPE, FPE_INTDIV, "SIGFPE - The thread tried to divide an integer value by an integer divisor of zero."},
      {SIGFPE, FPE_INTOVF, "SIGFPE - The result of an integer operation overflowed."},
      {SIGFPE, FPE_FLTDIV, "SIGFPE - The thread tried to divide a floating-point value by zero."},
      {SIGFPE, FPE_FLTOVF, "SIGFPE - The exponent of a floating-point operation is greater than its type allows."},
      {SIGFPE, FPE_FLTUND, "SIGFPE - The exponent of a floating-point operation is less than its type allows."},
      {SIGFPE, FPE_FLTRES, "SIGFPE - The result of a floating-point operation cannot be represented exactly."},
      {SIGFPE, FPE_FLTINV, "SIGFPE - An invalid floating-point operation."},
      {SIGFPE, FPE_FLTSUB, "SIGFPE - An array subscript out of range."},
      {SIGFPE, 0, "SIGFPE - An arithmetic error."},
      {SIGILL, ILL_PRVOPC, "SIGILL - The thread tried to execute an instruction not allowed in this mode."},
      {SIGILL, ILL_PRVREG, "SIGILL - The thread tried to use a privileged register."},
      {SIGILL, 0, "SIGILL - The thread tried to execute an invalid instruction."},
      {SIGABRT, 0, "SIGABRT - The process was aborted (abort, a failed assertion or an unhandled exception)."},
  };
  for (const Row& row : kRows) {
    if (row.number == number && (row.code == 0 || row.code == code))
      return row.text;
  }
  return "Signal " + std::to_string(number);
}

}  // namespace px::platform
