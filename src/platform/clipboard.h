// The desktop clipboard as a list of formats, each named by a registered name or by a
// format number, with raw bytes. Text is always offered as the numbered formats 13
// (UTF-16LE, ending with a zero character) and 1 (8-bit Windows-1252, ending with a zero
// byte) so that peers on other systems read it; copied files as the named format
// "text/uri-list".
//
// Thread rules: any thread, one call at a time. The backend serves other programs' requests
// for what we put on its own thread while it owns the clipboard.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_session.h"

namespace px::platform {

struct TPxClipboardFormat {
  std::string name;     // registered name, empty when the format is known by number
  unsigned number = 0;  // used when name is empty
  std::string data;     // raw bytes
  bool operator==(const TPxClipboardFormat&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  static std::unique_ptr<Clipboard> Create(std::shared_ptr<DesktopSession> session);

  // The formats on the clipboard now; empty when it is empty. Throws EPxPlatformError when
  // the clipboard cannot be read (its owner does not answer in time, connection lost).
  virtual std::vector<TPxClipboardFormat> Read() = 0;
  // Empties the clipboard and puts formats on it (nothing: just empties it). Formats it
  // cannot represent are dropped. Throws EPxPlatformError when it cannot take the clipboard.
  virtual void Write(const std::vector<TPxClipboardFormat>& formats) = 0;
};

}  // namespace px::platform
