// The file transfer module's handling of messages from a subscribed user ("file",
// "filecmd", "putfile", "pfile", "getfile", "files"), with the default rights except that
// downloads are off (a "getfile" would scan whatever folder it names), on a scratch inbox.
// Whatever arrives, nothing may crash and nothing may be written outside the inbox.
//
// The input is the code text of the message.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filetransfer/file_transfer.h"
#include "filetransfer/native_names.h"

namespace {

using namespace px;
namespace fs = std::filesystem;

struct Scratch {
  fs::path root, inbox, canary;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "pexaldo-fuzz-files-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    inbox = root / "inbox";
    canary = root / "canary";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& Dir() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<TPxFunctionInfo> msg;
  try {
    msg = TPxFunctionInfo::FromCode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!msg) return 0;
  Scratch& d = Dir();
  std::error_code ec;
  fs::remove_all(d.inbox, ec);
  fs::create_directories(d.inbox);
  fs::create_directories(d.canary);
  TPxPFileTransfer ft;
  ft.setBeTheHost(true);
  ft.setFileInboxPath(TextOf(d.inbox));
  ft.setWriteRetryPause(std::chrono::milliseconds(0));
  ft.setGAllowDownload(false);
  ft.setGAllowDownload_Super(false);
  ft.OnLog = [](const std::string&) {};
  const PxText user = u"CTRL#0000000000000001";
  ft.SetSubscriber(user, true);
  try {
    ft.DoDataFromUser(nullptr, user, *msg);
  } catch (const std::exception&) {
    // A refused message may raise; it must not crash or write outside the inbox.
  }
  if (!fs::is_empty(d.canary)) std::abort();
  for (const auto& e : fs::directory_iterator(d.root))
    if (e.path() != d.inbox && e.path() != d.canary) std::abort();
  return 0;
}
