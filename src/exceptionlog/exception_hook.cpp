/*
 * Installs process-wide observers for C++ throws and fatal signals and turns each one into an
 * exception-file entry. Install creates a single TExceptionHook under call_once, publishes it in
 * gHook and registers the HookObservers functions, which build a TExceptionEvent (and, for
 * signals, a TSignalRecord) and call WriteEntry. WriteEntry consults the OnException callback and
 * the skip rule. It then completes the entry from facts cached at construction plus the time,
 * thread and window, and appends it under ehGate as UTF-16LE with retries. tInsideHook stops
 * anything raised on that path from being logged again, and inside a signal handler locks are only
 * tried, never waited on without limit.
 */
#include "exceptionlog/exception_hook.h"

#include <cxxabi.h>
#include <locale.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <boost/stacktrace/frame.hpp>

#include "exceptionlog/skip_rules.h"
#include "platform/crash_facts.h"
#include "platform/exclusive_append.h"
#include "platform/fatal_signals.h"
#include "platform/process_info.h"
#include "platform/throw_hook.h"
#include "values/text.h"

namespace px {
namespace {

constexpr int kAppendAttempts = 100;
constexpr int kMaxPauseMs = 99;
// How long a crashing thread waits for ehGate before it writes without holding it.
constexpr auto kSignalGateWait = std::chrono::seconds(2);
constexpr char kByteOrderMark[] = "\xFF\xFE";

// The file is named after the day the process started, also when it runs past midnight.
const std::time_t kProcessStart = std::time(nullptr);

// Null until Install; the observers read it atomically and do nothing while it is null.
std::atomic<TExceptionHook*> gHook{nullptr};
std::once_flag gInstallOnce;
// Set while this thread writes an entry: an exception or fault inside the hook is not logged.
thread_local bool tInsideHook = false;

// The environment's date and time form, as the user's desktop shows it.
locale_t DisplayLocale() {
  // Made once and kept for the process; when the environment's locale cannot be made, the "C"
  // locale is used instead.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", locale_t(nullptr));
    return l ? l : newlocale(LC_TIME_MASK, "C", locale_t(nullptr));
  }();
  return locale;
}

std::string FormatTime(std::time_t t, const char* format, locale_t locale) {
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[128];
  // A null locale uses the process's current C locale, as for the file name and the executable
  // date. A result that does not fit 128 bytes makes n zero, which gives an empty string.
  const std::size_t n =
      locale ? strftime_l(text, sizeof text, format, &parts, locale) : std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

std::string Demangled(const std::type_info* type) {
  if (!type)
    return {};
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter. A non-zero status
  // falls back to the mangled name.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return (status == 0 && name) ? std::string(name.get()) : std::string(type->name());
}

std::string ToUtf16Le(const std::string& utf8) {
  const PxText units = utf8DecodeStrict(utf8);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first: U+0627 becomes 0x27 0x06.
    bytes.push_back(char(u & 0xFF));
    bytes.push_back(char(u >> 8));
  }
  return bytes;
}

// One frame a line, numbered from the raise point outwards.
std::string FrameText(const platform::StackFrames& frames) {
  std::string text;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frames are numbered from 0, as "0# ", "1# " and so on.
    text += std::to_string(i) + "# " + boost::stacktrace::to_string(frames[i]) + "\n";
  }
  return text;
}

int RandomPauseMs() {
  thread_local std::minstd_rand random(
      static_cast<std::minstd_rand::result_type>(platform::ThreadId() * 7919 + platform::TickCountMs()));
  return std::uniform_int_distribution<int>(0, kMaxPauseMs)(random);
}

}  // namespace

struct HookObservers {
  static void OnThrow(const platform::ThrownException& thrown) {
    TExceptionHook* hook = gHook.load();
    // tInsideHook being set means this throw came from inside WriteEntry on this thread, so it is
    // not logged.
    if (!hook || tInsideHook)
      return;
    TExceptionEntry entry;
    TExceptionEvent event;
    event.className = Demangled(thrown.type);
    if (thrown.standard)
      event.message = thrown.standard->what();
    // The raise address is the first captured frame; without a stack it stays null.
    if (thrown.stack && !thrown.stack->empty())
      event.address = thrown.stack->front().address();
    // false: not in a signal handler, so WriteEntry may wait on its locks.
    hook->WriteEntry(std::move(entry), event, thrown.stack, false);
  }

  static void OnFatalSignal(const platform::FatalSignal& fault) {
    TExceptionHook* hook = gHook.load();
    if (!hook || tInsideHook)
      return;
    TExceptionEntry entry;
    TSignalRecord record;
    record.infoAddress = fault.info;
    record.code = std::uint32_t(fault.number);
    record.description = platform::DescribeSignal(fault.number, fault.code);
    record.flags = std::uint32_t(fault.code);
    record.address = fault.instruction;
    // A fault names the address it touched (null too); a signal that was sent, its sender.
    if (fault.code > 0) {
      record.information.push_back(reinterpret_cast<std::uintptr_t>(fault.faultAddress));
    } else {
      record.information.push_back(std::uint64_t(fault.senderPid));
    }
    for (std::size_t i = 0; i < fault.registerCount; ++i) {
      record.registers.emplace_back(fault.registers[i].name, fault.registers[i].value);
    }
    entry.signal = std::move(record);
    entry.fatal = true;
    TExceptionEvent event;
    event.address = fault.instruction;
    event.osException = true;
    // true: WriteEntry only tries its locks and bounds its wait on ehGate.
    hook->WriteEntry(std::move(entry), event, fault.stack, true);
  }
};

TExceptionHook::TExceptionHook(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a folder that cannot be made drops the entries
  // The name is formatted with the C locale, so it is always eight digits of year, month and day
  // followed by ".log".
  ehFileName = (std::filesystem::path(folder) / FormatTime(kProcessStart, "%Y%m%d.log", nullptr)).string();
  computer_ = platform::ComputerName();
  user_ = platform::CurrentUserName();
  version_ = platform::SystemVersion();
  // When the executable's facts cannot be read, the size stays empty and the entries leave out the
  // Filesize and Filedate lines.
  if (const auto facts = platform::ReadFileFacts(platform::ExecutablePath())) {
    executableSize_ = facts->size;
    executableDate_ = FormatTime(facts->modified, "%Y-%m-%d %H:%M:%S", nullptr);
  }
  (void)DisplayLocale();
}

TExceptionHook& TExceptionHook::Install(const std::string& folder) {
  // Later calls skip this body and return the existing hook, whatever folder they pass.
  std::call_once(gInstallOnce, [&] {
    gHook.store(new TExceptionHook(folder));  // lives until the process ends (see the header)
    platform::SetThrowObserver(&HookObservers::OnThrow);
    platform::InstallFatalSignalHandlers(&HookObservers::OnFatalSignal);
  });
  return *gHook.load();
}

TExceptionHook* TExceptionHook::Instance() {
  return gHook.load();
}

TExceptionHook::TExceptionCallback TExceptionHook::OnException() const {
  // Returns a copy under the lock, so the callback runs without the lock held and a concurrent
  // setOnException cannot change it mid-call.
  std::lock_guard lock(eventLock_);
  return ehExceptionEvent;
}

void TExceptionHook::setOnException(TExceptionCallback callback) {
  std::lock_guard lock(eventLock_);
  ehExceptionEvent = std::move(callback);
}

void TExceptionHook::SetActiveWindow(const std::string& caption, const std::string& className) {
  std::lock_guard lock(windowLock_);
  windowCaption_ = caption;
  windowClass_ = className;
}

void TExceptionHook::WriteEntry(TExceptionEntry entry,
                                const TExceptionEvent& event,
                                const platform::StackFrames* stack,
                                bool inSignalHandler) {
  // Leave resets the flag on every way out of this function, including the early return after a
  // skip.
  tInsideHook = true;
  struct Leave {
    ~Leave() { tInsideHook = false; }
  } leave;

  bool allow = true;
  // In a signal handler the lock may be held by the interrupted code itself: then no callback.
  TExceptionCallback callback;
  if (!inSignalHandler) {
    callback = OnException();
  } else if (eventLock_.try_lock()) {
    callback = ehExceptionEvent;
    eventLock_.unlock();
  }
  if (callback)
    callback(event, allow);
  // Both the callback and the skip rule can keep the entry out; neither touches the file.
  if (!allow || IsSkippedException(event.className, event.message))
    return;

  // Symbolising is the costly part: only for entries that are written.
  if (stack)
    entry.frames = FrameText(*stack);
  entry.tickCountMs = platform::TickCountMs();
  entry.dateTime = FormatTime(std::time(nullptr), "%x %X", DisplayLocale());
  // For a signal the event has no class name, so the entry prints "Exception: nil!".
  entry.className = event.className;
  entry.message = event.message;
  entry.fileSize = executableSize_;
  entry.fileDate = executableDate_;
  entry.computer = computer_;
  entry.user = user_;
  entry.threadId = platform::ThreadId();
  entry.processId = platform::ProcessId();
  entry.version = version_;
  std::unique_lock window(windowLock_, std::defer_lock);
  // If the window lock is busy inside a signal handler, both texts stay empty and the window lines
  // are left out.
  if (inSignalHandler ? window.try_lock() : (window.lock(), true)) {
    entry.windowCaption = windowCaption_;
    entry.windowClass = windowClass_;
    window.unlock();
  }

  // A crashing thread does not wait for ever on a writer that may never finish.
  const bool gated = inSignalHandler ? ehGate.try_lock_for(kSignalGateWait) : (ehGate.lock(), true);
  // exchange makes exactly one entry, the first to get here, carry the start banner;
  // ExceptionLogged() reports true from then on.
  entry.firstOfProcess = !ehExceptionLogged.exchange(true);
  AppendToFile(FormatExceptionEntry(entry));
  if (gated)
    ehGate.unlock();
}

void TExceptionHook::AppendToFile(const std::string& text) {
  const std::string bytes = ToUtf16Le(text);
  // A busy file is retried up to 100 times with no pause after the last try; after that the entry
  // is lost without a word.
  for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
    switch (platform::AppendExclusively(ehFileName, kByteOrderMark, bytes)) {
      case platform::AppendResult::kWritten:
      case platform::AppendResult::kFailed:  // no folder, no rights, no room: waiting will not help
        return;
      case platform::AppendResult::kBusy:
        if (attempt < kAppendAttempts)
          std::this_thread::sleep_for(std::chrono::milliseconds(RandomPauseMs()));
        break;
    }
  }
}

}  // namespace px
