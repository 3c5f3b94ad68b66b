// The exception file as the probe program leaves it: one process per case, real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_runner.h"

namespace px::test {
namespace {

// Every process writes the banner before its first entry. The file starts once with the UTF-16
// little-endian byte order mark.
const std::string kBanner = " *** Server started *** \r\n";
const std::string kBom = "\xFF\xFE";

// The search restarts one past each match, so overlapping matches count. For example, "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every line ends in CR LF, and the entry has the parts every entry has, in order.
void ExpectWholeEntry(const std::string& entry) {
  // Equal counts of LF and CR LF mean no LF stands without its CR.
  EXPECT_EQ(Count(entry, "\n"), Count(entry, "\r\n")) << entry;
  // A leading banner is stepped over, so the rest of the entry must begin with Time.
  const std::string_view body = std::string_view(entry).substr(entry.rfind(kBanner, 0) == 0 ? kBanner.size() : 0);
  EXPECT_EQ(body.rfind("Time: [", 0), 0u) << entry;
  const std::size_t exception = entry.find("\r\nException: ");
  const std::size_t process = entry.find("\r\nProcessID: ");
  const std::size_t dashes = entry.find("\r\n" + std::string(62, '-') + "\r\n");
  const std::size_t equals = entry.find("\r\n" + std::string(62, '=') + "\r\n");
  // npos is the largest size_t. So this chain of comparisons, together with equals != npos, also
  // proves that all four markers were found.
  EXPECT_TRUE(exception < process && process < dashes && dashes < equals && equals != std::string::npos) << entry;
  // One Exception line per entry catches two entries run together into one.
  EXPECT_EQ(Count(entry, "\r\nException: "), 1u) << entry;
  EXPECT_TRUE(entry.ends_with("\r\n\r\n")) << entry;
}

// The file must start with the byte order mark. The rest is decoded from UTF-16 LE and split into
// entries. When text is given, it receives the whole decoded text.
std::vector<std::string> Entries(const ProbeRunner& probe, std::string* text = nullptr) {
  const std::string bytes = probe.ReadLogBytes();
  EXPECT_EQ(bytes.substr(0, 2), kBom);
  const std::string decoded = DecodeUtf16Le(bytes.substr(2));
  if (text)
    *text = decoded;
  return SplitEntries(decoded);
}

// The probe prints the log file's name on stdout. The mark appears once even though four entries
// follow it.
TEST(ExceptionFile, EveryThrowIsLoggedAlsoWhenCaught) {
  ProbeRunner probe;
  const ProbeResult run = probe.Run({"caught", "2"});
  ASSERT_TRUE(run.exited && run.exitCode == 0) << run.stderrText;
  EXPECT_TRUE(run.stdoutText.ends_with(".log\n"));
  const std::string bytes = probe.ReadLogBytes();
  EXPECT_EQ(Count(bytes, kBom), 1u);

  const std::vector<std::string> entries = Entries(probe);
  ASSERT_EQ(entries.size(), 4u);  // two runtime errors, the runtime library's out_of_range, an int
  for (const auto& entry : entries)
    ExpectWholeEntry(entry);
  // Only the first entry of the process carries the banner.
  EXPECT_EQ(entries[0].rfind(kBanner, 0), 0u);
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_FALSE(Contains(entries[i], "Server started"));

  // The two runtime errors come first, with messages numbered from 0.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(entries[i]);
    EXPECT_TRUE(Contains(entries[i], "\r\nExceptionInfo: nil\r\nException: std::runtime_error\r\n"));
    EXPECT_TRUE(Contains(entries[i], "\r\nMessage: probe " + std::to_string(i) + "\r\n"));
    EXPECT_TRUE(Contains(entries[i], "\r\nCallstack (Frames):\r\n0# "));
    // The stack starts where the exception was thrown, symbolised with file and line.
    EXPECT_TRUE(Contains(entries[i], "0# (anonymous namespace)::ThrowProbeError(int) at "));
    EXPECT_TRUE(Contains(entries[i], "exception_probe.cpp:"));
    EXPECT_TRUE(Contains(entries[i], "\r\nProcessID: "));
    EXPECT_FALSE(Contains(entries[i], "Fatal Exception Flag"));
  }
  EXPECT_TRUE(Contains(entries[2], "Exception: std::out_of_range\r\nMessage: vector::_M_range_check"));
  // For a thrown int there is no Message line, so Filesize follows Exception directly.
  EXPECT_TRUE(Contains(entries[3], "Exception: int\r\nFilesize: "));  // no message for a non-standard object
}

// Each run writes three entries. The second run's bytes go after the first's, which stay an
// unchanged prefix, and the second banner opens entry 3.
TEST(ExceptionFile, ASecondProcessAppendsToTheDailyFileWithoutASecondMark) {
  ProbeRunner probe;
  ASSERT_EQ(probe.Run({"caught", "1"}).exitCode, 0);
  const std::string first = probe.ReadLogBytes();
  ASSERT_EQ(probe.Run({"caught", "1"}).exitCode, 0);
  const std::string both = probe.ReadLogBytes();
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_EQ(Count(both, kBom), 1u);
  std::string text;
  const auto entries = Entries(probe, &text);
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(Count(text, kBanner), 2u);
  EXPECT_EQ(entries[3].rfind(kBanner, 0), 0u);
}

// Each command throws, but only the cases' listed classes reach the file. Trap writes nothing, so
// the file has no bytes at all, not even the mark.
TEST(ExceptionFile, SkippedAndVetoedExceptionsLeaveNoEntry) {
  struct Case {
    const char* command;
    std::vector<std::string> classes;  // of the entries written, in order
    const char* message;
  };
  const Case cases[] = {
      {"silent", {"std::runtime_error"}, "Message: probe 0"},
      {"veto", {"std::runtime_error"}, "Message: probe 0"},
      {"trap", {}, ""},  // a breakpoint belongs to the debugger
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProbeRunner probe;
    ASSERT_EQ(probe.Run({c.command}).exitCode, 0);
    if (c.classes.empty()) {
      EXPECT_EQ(probe.ReadLogBytes(), "");
      continue;
    }
    const auto entries = Entries(probe);
    ASSERT_EQ(entries.size(), c.classes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(Contains(entries[i], "\r\nException: " + c.classes[i] + "\r\n")) << entries[i];
    }
    EXPECT_TRUE(Contains(entries[0], c.message));
    // The banner rides on the first entry actually written, not on the first throw.
    EXPECT_EQ(entries[0].rfind(kBanner, 0), 0u);  // the banner goes with the first entry written
  }
}

// Two processes, four threads each, and 25 throws per thread give 200 entries. One mark, one
// banner per process and every entry whole show that no two writes interleaved.
TEST(ExceptionFile, ConcurrentWritersKeepEveryEntryWhole) {
  // Two processes with four throwing threads each, all appending to one daily file.
  ProbeRunner probe;
  const int a = probe.Start({"threads", "25"});
  const int b = probe.Start({"threads", "25"});
  const ProbeResult ra = probe.Wait(a);
  const ProbeResult rb = probe.Wait(b);
  ASSERT_EQ(ra.exitCode, 0) << ra.stderrText;
  ASSERT_EQ(rb.exitCode, 0) << rb.stderrText;
  EXPECT_EQ(Count(probe.ReadLogBytes(), kBom), 1u);
  std::string text;
  const auto entries = Entries(probe, &text);
  EXPECT_EQ(entries.size(), 200u);
  EXPECT_EQ(Count(text, kBanner), 2u);
  for (const auto& entry : entries)
    ExpectWholeEntry(entry);
}

// A run must not end in a clean exit. With default sanitizer options and a normal exit, the
// sanitizer's report must follow ours. When the process dies by a signal, it must be the case's
// signal. In both cases, exactly one entry is written.
TEST(ExceptionFile, AFatalSignalInAChildIsLoggedWithItsStack) {
  struct Case {
    const char* command;
    const char* asanOptions;  // the sanitizer's own handler runs after ours unless switched off
    int signal;
    const char* code;
    const char* frame;  // a function of the probe that must be on the stack
  };
  const Case cases[] = {
      {"segv", "", SIGSEGV,
       "ExceptionCode: $0000000B = SIGSEGV - The thread touched an address that is not mapped.\r\n"
       "    ExceptionFlags: $00000001\r\n",  // SEGV_MAPERR
       "CrashOnNull"},
      {"segv", "handle_segv=0", SIGSEGV, "ExceptionCode: $0000000B = SIGSEGV - ", "CrashOnNull"},
      {"abort", "", SIGABRT, "ExceptionCode: $00000006 = SIGABRT - ", "# main"},
      {"thread-segv", "", SIGSEGV, "ExceptionCode: $0000000B = SIGSEGV - ", "CrashOnNull"},
      {"thread-segv", "handle_segv=0", SIGSEGV, "ExceptionCode: $0000000B = SIGSEGV - ", "CrashOnNull"},
      // Runs on the alternate stack; the sanitizer still reports the overflow after us.
      {"overflow", "", SIGSEGV, "ExceptionCode: $0000000B = SIGSEGV - ", "Recurse(int) at "},
      {"overflow", "handle_segv=0", SIGSEGV, "ExceptionCode: $0000000B = SIGSEGV - ", "Recurse(int) at "},
      {"fpe", "", SIGFPE, "ExceptionCode: $00000008 = SIGFPE - The thread tried to divide an integer", "Divide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.asanOptions);
    ProbeRunner probe;
    const ProbeResult run = probe.Run({c.command}, {std::string("ASAN_OPTIONS=") + c.asanOptions});
    EXPECT_FALSE(run.exited && run.exitCode == 0);
    if (std::string(c.asanOptions).empty() && run.exited) {
      EXPECT_TRUE(Contains(run.stderrText, "ERROR: AddressSanitizer"));  // its report follows ours
    }
    if (!run.exited) {
      EXPECT_EQ(run.signal, c.signal);
    }
    const auto entries = Entries(probe);
    ASSERT_EQ(entries.size(), 1u) << run.stderrText;
    const std::string& entry = entries[0];
    SCOPED_TRACE(entry);
    ExpectWholeEntry(entry);
    EXPECT_TRUE(Contains(entry, c.code));
    EXPECT_TRUE(Contains(entry, "\r\nException: nil!\r\n"));
    EXPECT_TRUE(Contains(entry, "\r\n    ExceptionInformation[0]: $"));
    EXPECT_TRUE(Contains(entry, "\r\n  ContextRecord:\r\n"));
    EXPECT_TRUE(Contains(entry, "\r\nCallstack (Frames):\r\n0# "));
    EXPECT_TRUE(Contains(entry, c.frame));
    EXPECT_TRUE(Contains(entry, " *** Fatal Exception Flag has been set ***\r\n"));
    // The handler's own frames are not part of the stack.
    EXPECT_FALSE(Contains(entry, "OnFatalSignal"));
  }
}

// The probe prints the log name, then waits for the gate file before throwing. The test takes an
// exclusive flock on the log, then creates the gate. Held for one second, the entry is still
// written. Held until the probe ends, nothing is written and the probe still exits 0.
TEST(ExceptionFile, AWriterThatHoldsTheFileIsWaitedForThenGivenUp) {
  struct Case {
    const char* name;
    bool releaseEarly;  // let go after a second, or only once the probe has ended
    std::size_t entries;
  };
  const Case cases[] = {
      {"held for a second", true, 1},
      {"held past every try", false, 0},  // the entry is dropped and the program goes on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRunner probe;
    const std::string gate = (probe.Dir() / "gate").string();
    const int pid = probe.Start({"after", gate, "1"});
    std::string name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The name is the first line of stdout, read by polling for up to 60 seconds.
    while ((name = probe.StdoutSoFar(pid)).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    name = name.substr(0, name.find('\n'));
    // O_CREAT is needed because the log may not exist yet when the lock is taken.
    const int held = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0) << name;
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The gate appears only after the lock is held, so the probe's write always meets the lock.
    std::ofstream(gate).put('x');
    ProbeResult run;
    if (c.releaseEarly) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      close(held);
      run = probe.Wait(pid);
    } else {
      run = probe.Wait(pid);
      close(held);
    }
    EXPECT_TRUE(run.exited && run.exitCode == 0) << run.stderrText;
    const std::string bytes = probe.ReadLogBytes();
    if (c.entries == 0) {
      EXPECT_EQ(bytes, "");
    } else {
      EXPECT_EQ(Entries(probe).size(), c.entries);
    }
  }
}

// The probe's crash hook hangs. The run must end killed by SIGALRM rather than by exiting.
TEST(ExceptionFile, AHookThatHangsInACrashDoesNotKeepTheProcessAlive) {
  // The watchdog ends the process; without it the crashed program would wait for ever.
  ProbeRunner probe;
  const ProbeResult run = probe.Run({"hang"});
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGALRM);
}

}  // namespace
}  // namespace px::test
