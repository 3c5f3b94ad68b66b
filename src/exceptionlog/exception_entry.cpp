/*
 * Builds the text of one exception-file entry from a TExceptionEntry. FormatExceptionEntry appends
 * its lines in a fixed order through Line, which ends each one with CR LF. SignalLines adds the
 * system's fault data and FrameLines adds the stacks with their line ends normalised. Limited cuts
 * window texts to 200 bytes without splitting a UTF-8 character, and HexValue is the one formatter
 * for addresses and numbers.
 */
#include "exceptionlog/exception_entry.h"

#include <cstdio>
#include <string_view>

namespace px {
namespace {

// A limit in bytes, not characters.
constexpr std::size_t kWindowTextLimit = 200;

void Line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

// Frame text comes with "\n" line ends; the file wants CR LF on every line.
void FrameLines(std::string& out, std::string_view frames) {
  while (!frames.empty()) {
    // Ending on "\n" adds no empty last line, because frames is then empty and the loop stops;
    // text without a final "\n" still gets its last line through the npos branch. Example:
    // "a\r\nb" gives "a" and "b", each followed by CR LF.
    const std::size_t end = frames.find('\n');
    std::string_view line = frames.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    Line(out, line);
    if (end == std::string_view::npos)
      break;
    frames.remove_prefix(end + 1);
  }
}

std::string Hex(const void* p) {
  return HexValue(reinterpret_cast<std::uintptr_t>(p));
}

// Cut at a character boundary so that the UTF-8 stays whole.
std::string Limited(const std::string& text) {
  if (text.size() <= kWindowTextLimit)
    return text;
  std::size_t end = kWindowTextLimit;
  // text[end] exists because size is above 200. The loop steps back over UTF-8 continuation bytes
  // (10xxxxxx) until it reaches a lead byte, which substr then leaves out. Example: a two-byte
  // character at bytes 199 and 200 gives end 199, so the result is 199 bytes long.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

void SignalLines(std::string& out, const TSignalRecord& s) {
  Line(out, "ExceptionInfo: " + Hex(s.infoAddress));
  Line(out, "  ExceptionRecord: " + Hex(s.infoAddress));
  std::string code = "    ExceptionCode: " + HexValue(s.code);
  if (!s.description.empty())
    code += " = " + s.description;
  Line(out, code);
  Line(out, "    ExceptionFlags: " + HexValue(s.flags));
  Line(out, "    ExceptionAddress: " + Hex(s.address));
  // One line per information value, numbered from 0 in brackets.
  for (std::size_t i = 0; i < s.information.size(); ++i) {
    Line(out, "    ExceptionInformation[" + std::to_string(i) + "]: " + HexValue(s.information[i]));
  }
  // With no registers only a nil line is written, so the entry has no register block.
  if (s.registers.empty()) {
    Line(out, "  ContextRecord: nil");
    return;
  }
  Line(out, "  ContextRecord:");
  for (const auto& [name, value] : s.registers)
    Line(out, "    " + name + ": " + HexValue(value));
}

}  // namespace

std::string HexValue(std::uint64_t value) {
  char text[24];
  // At least 8 digits, growing to 16 for large values: 255 gives "$000000FF". The 24-byte buffer
  // holds "$", 16 digits and the terminator.
  std::snprintf(text, sizeof text, "$%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::string FormatExceptionEntry(const TExceptionEntry& e) {
  const std::string dashes(62, '-');
  std::string out;
  if (e.firstOfProcess)
    Line(out, " *** Server started *** ");
  Line(out, "Time: [" + std::to_string(e.tickCountMs) + "] " + e.dateTime);
  if (e.signal) {
    SignalLines(out, *e.signal);
  } else {
    Line(out, "ExceptionInfo: nil");
  }
  // An empty class name stands for "no exception object", as for a fatal signal.
  Line(out, e.className.empty() ? std::string("Exception: nil!") : "Exception: " + e.className);
  if (e.message)
    Line(out, "Message: " + *e.message);
  // Size and date are written together, and only when the size is known.
  if (e.fileSize) {
    Line(out, "Filesize: " + std::to_string(*e.fileSize));
    Line(out, "Filedate: " + e.fileDate);
  }
  if (!e.computer.empty())
    Line(out, "Computer: " + e.computer);
  if (!e.user.empty())
    Line(out, "User: " + e.user);
  Line(out, "ThreadID: " + std::to_string(e.threadId));
  Line(out, "ProcessID: " + std::to_string(e.processId));
  Line(out, "Version: " + e.version);
  // Either text being set writes both lines, so an empty caption or class shows as an empty value.
  if (!e.windowCaption.empty() || !e.windowClass.empty()) {
    Line(out, "Current Window Caption: " + Limited(e.windowCaption));
    Line(out, "Current Window Class: " + Limited(e.windowClass));
  }
  Line(out, dashes);
  if (!e.frames.empty()) {
    Line(out, "Callstack (Frames):");
    FrameLines(out, e.frames);
  }
  // The separator appears only between two stacks, never before a lone raw stack.
  if (!e.frames.empty() && !e.rawFrames.empty())
    Line(out, dashes);
  if (!e.rawFrames.empty()) {
    Line(out, "Callstack (Raw):");
    FrameLines(out, e.rawFrames);
  }
  Line(out, std::string(62, '='));
  if (e.fatal) {
    Line(out, " *****************************************");
    Line(out, " *** Fatal Exception Flag has been set ***");
    Line(out, " *****************************************");
  }
  // The empty line ends the entry, so consecutive entries are separated by a blank line.
  Line(out, "");
  return out;
}

}  // namespace px
