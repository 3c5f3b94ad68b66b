// The entry's text layout and the skip rules, without a process around them.
#include <gtest/gtest.h>

#include "exceptionlog/exception_entry.h"
#include "exceptionlog/skip_rules.h"

namespace px {
namespace {

TExceptionEntry Facts() {
  TExceptionEntry e;
  e.tickCountMs = 123456;
  e.dateTime = "12/15/26 20:31:07";
  e.fileSize = 4096;
  e.fileDate = "2026-12-15 19:00:01";
  e.computer = "desk7";
  e.user = "sara";
  e.threadId = 4242;
  e.processId = 4240;
  e.version = "6.1.0-18-amd64";
  return e;
}

// With firstOfProcess set, the banner line comes before Time. With no signal record, ExceptionInfo
// reads nil. Frames given with bare LF come out ending in CR LF. A line of 62 dashes opens the
// stack, and a line of 62 equals signs plus one blank line closes the entry.
TEST(ExceptionEntry, CxxExceptionLayout) {
  TExceptionEntry e = Facts();
  e.firstOfProcess = true;
  e.className = "std::runtime_error";
  e.message = "disk full";
  e.windowCaption = "پکسالدو";
  e.windowClass = "TMainForm";
  e.frames = "0# Save() at a.cpp:3\n1# main at a.cpp:9\n";
  EXPECT_EQ(FormatExceptionEntry(e),
            " *** Server started *** \r\n"
            "Time: [123456] 12/15/26 20:31:07\r\n"
            "ExceptionInfo: nil\r\n"
            "Exception: std::runtime_error\r\n"
            "Message: disk full\r\n"
            "Filesize: 4096\r\n"
            "Filedate: 2026-12-15 19:00:01\r\n"
            "Computer: desk7\r\n"
            "User: sara\r\n"
            "ThreadID: 4242\r\n"
            "ProcessID: 4240\r\n"
            "Version: 6.1.0-18-amd64\r\n"
            "Current Window Caption: پکسالدو\r\n"
            "Current Window Class: TMainForm\r\n" +
                std::string(62, '-') +
                "\r\n"
                "Callstack (Frames):\r\n"
                "0# Save() at a.cpp:3\r\n"
                "1# main at a.cpp:9\r\n" +
                std::string(62, '=') + "\r\n\r\n");
}

// A reset fileSize and an empty computer or user drop their lines, rather than printing them
// empty. With no class name the Exception line reads "nil!" and no Message line appears. Facts
// leaves the window texts empty, so their lines are absent too.
TEST(ExceptionEntry, SignalLayoutWithUnknownFactsLeftOut) {
  TExceptionEntry e = Facts();
  e.fileSize.reset();
  e.computer.clear();
  e.user.clear();
  TSignalRecord s;
  // Addresses and numbers print as $ and uppercase hex. For example, 0x7ffc1000 becomes $7FFC1000,
  // and the same value appears again as the ExceptionRecord.
  s.infoAddress = reinterpret_cast<const void*>(0x7ffc1000);
  // Code 11 is padded to eight digits, giving $0000000B. An address wider than eight digits, like
  // $55D0A1B2C3D4, is printed whole.
  s.code = 11;
  s.description = "SIGSEGV - The thread touched an address that is not mapped.";
  s.flags = 1;
  s.address = reinterpret_cast<const void*>(0x55d0a1b2c3d4);
  s.information = {0};
  // The registers appear under ContextRecord in the order given, each padded to at least eight
  // digits.
  s.registers = {{"Rdi", 0}, {"Rip", 0x55d0a1b2c3d4}};
  e.signal = s;
  e.frames = "0# CrashOnNull at p.cpp:5\n";
  // Raw frames add a second dashes-separated section, Callstack (Raw), after the symbolised one.
  e.rawFrames = "0# 0x55d0a1b2c3d4\n";
  // Fatal adds the starred block after the equals line, followed by a single blank line.
  e.fatal = true;
  EXPECT_EQ(FormatExceptionEntry(e),
            "Time: [123456] 12/15/26 20:31:07\r\n"
            "ExceptionInfo: $7FFC1000\r\n"
            "  ExceptionRecord: $7FFC1000\r\n"
            "    ExceptionCode: $0000000B = SIGSEGV - The thread touched an address that is not mapped.\r\n"
            "    ExceptionFlags: $00000001\r\n"
            "    ExceptionAddress: $55D0A1B2C3D4\r\n"
            "    ExceptionInformation[0]: $00000000\r\n"
            "  ContextRecord:\r\n"
            "    Rdi: $00000000\r\n"
            "    Rip: $55D0A1B2C3D4\r\n"
            "Exception: nil!\r\n"
            "ThreadID: 4242\r\n"
            "ProcessID: 4240\r\n"
            "Version: 6.1.0-18-amd64\r\n" +
                std::string(62, '-') +
                "\r\n"
                "Callstack (Frames):\r\n"
                "0# CrashOnNull at p.cpp:5\r\n" +
                std::string(62, '-') +
                "\r\n"
                "Callstack (Raw):\r\n"
                "0# 0x55d0a1b2c3d4\r\n" +
                std::string(62, '=') +
                "\r\n"
                " *****************************************\r\n"
                " *** Fatal Exception Flag has been set ***\r\n"
                " *****************************************\r\n"
                "\r\n");
}

// The limit counts UTF-8 bytes. Here the caption has 199 'a' bytes, and the final character takes
// two bytes, which would make 201. The whole character is dropped, leaving 199. The class of 300
// 'b' is cut to exactly 200.
TEST(ExceptionEntry, WindowTextsStopAt200CharactersWithoutSplittingOne) {
  TExceptionEntry e = Facts();
  e.windowCaption = std::string(199, 'a') + "پ";  // the last character would need bytes 200 and 201
  e.windowClass = std::string(300, 'b');
  const std::string text = FormatExceptionEntry(e);
  EXPECT_NE(text.find("\r\nCurrent Window Caption: " + std::string(199, 'a') + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nCurrent Window Class: " + std::string(200, 'b') + "\r\n"), std::string::npos);
}

// Skipping needs the last part of the class name to be exactly EAbort, in the same case, and the
// message to be exactly "Operation aborted". A namespace before it does not matter. A longer name
// ending in EAbort, another message, or no message at all is logged.
TEST(SkipRules, OnlyTheSilentAbortIsSkipped) {
  struct Case {
    const char* className;
    std::optional<std::string> message;
    bool skipped;
  };
  const Case cases[] = {
      {"px::ui::EAbort", "Operation aborted", true},
      {"EAbort", "Operation aborted", true},
      {"px::ui::EAbort", "Disk full", false},
      {"px::ui::EAbort", std::nullopt, false},
      {"px::ui::eabort", "Operation aborted", false},
      {"px::MyEAbort", "Operation aborted", false},
      {"std::runtime_error", "Operation aborted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSkippedException(c.className, c.message), c.skipped) << c.className;
  }
}

}  // namespace
}  // namespace px
