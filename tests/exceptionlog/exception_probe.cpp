// A program for the exception log tests: installs the hook in the folder it is given, then
// raises what its command names, so that each case runs in a process of its own.
//
//   exception_probe FOLDER caught N        N caught exceptions of three kinds, then exits 0
//   exception_probe FOLDER silent          the silent abort, then one caught exception
//   exception_probe FOLDER veto            OnException refuses std::logic_error entries
//   exception_probe FOLDER threads N       N caught exceptions on each of four threads
//   exception_probe FOLDER after GATE N    waits until the file GATE exists, then N caught exceptions
//   exception_probe FOLDER trap            a breakpoint that a debugger-like handler lets pass
//   exception_probe FOLDER segv|abort|fpe  dies of that signal
//   exception_probe FOLDER thread-segv     dies of SIGSEGV in a thread of its own
//   exception_probe FOLDER overflow        dies of a stack overflow
//   exception_probe FOLDER hang            dies of SIGSEGV with an OnException that never returns
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exceptionlog/exception_hook.h"
#include "uikit/abort.h"

namespace {

[[gnu::noipa]] void ThrowProbeError(int i) {
  throw std::runtime_error("probe " + std::to_string(i));
}

void CaughtExceptions(int count) {
  for (int i = 0; i < count; ++i) {
    try {
      ThrowProbeError(i);
    } catch (const std::exception&) {
    }
  }
}

[[gnu::noipa, gnu::no_sanitize("undefined")]] void CrashOnNull(volatile int* p) {
  *p = 42;
}

[[gnu::noipa, gnu::no_sanitize("undefined")]] int Divide(int a, int b) {
  volatile int divisor = b;
  return a / divisor;
}

// Each call keeps a frame of its own, so that the recursion runs the stack out.
[[gnu::noipa]] int Recurse(int depth) {
  volatile char frame[256];
  frame[0] = char(depth);
  if (depth == 1 << 30)  // far beyond any stack
    return 0;
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string command = argv[2];
  const int count = argc > 3 ? std::atoi(argv[argc - 1]) : 1;
  auto& hook = px::TExceptionHook::Install(argv[1]);
  std::printf("%s\n", hook.FileName().c_str());
  std::fflush(stdout);

  if (command == "caught") {
    CaughtExceptions(count);
    try {
      std::vector<int>().at(3);  // thrown inside the C++ runtime library
    } catch (const std::out_of_range&) {
    }
    try {
      throw 42;
    } catch (int) {
    }
  } else if (command == "silent") {
    try {
      throw px::ui::EAbort();
    } catch (const std::exception&) {
    }
    CaughtExceptions(1);
  } else if (command == "veto") {
    hook.setOnException([](const px::TExceptionEvent& event, bool& allow) {
      if (event.className == "std::logic_error")
        allow = false;
    });
    try {
      throw std::logic_error("refused");
    } catch (const std::exception&) {
    }
    CaughtExceptions(1);
  } else if (command == "threads") {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back(CaughtExceptions, count);
    for (auto& t : threads)
      t.join();
  } else if (command == "after" && argc > 4) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[3]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CaughtExceptions(count);
  } else if (command == "trap") {
    std::signal(SIGTRAP, [](int) {});
    std::raise(SIGTRAP);
  } else if (command == "thread-segv") {
    std::thread([] { CrashOnNull(nullptr); }).join();
  } else if (command == "overflow") {
    std::printf("%d\n", Recurse(0));
  } else if (command == "hang") {
    hook.setOnException([](const px::TExceptionEvent&, bool&) {
      for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    CrashOnNull(nullptr);
  } else if (command == "segv") {
    CrashOnNull(nullptr);
  } else if (command == "abort") {
    std::abort();
  } else if (command == "fpe") {
    std::printf("%d\n", Divide(1, 0));
  } else {
    return 2;
  }
  return 0;
}
