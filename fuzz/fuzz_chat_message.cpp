// Chat calls arrive from other users: whatever the call holds, the chat module (as room host
// and as member) and the message text rules must take it or drop it, never fail.
#include <cstdint>
#include <cstdlib>

#include "chat/chat.h"
#include "chat/chat_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<px::TPxFunctionInfo> call;
  try {
    call = px::TPxFunctionInfo::FromCode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // not a call: the gateway client drops it before any module
  }
  if (!call) return 0;
  static px::TPxPChat host, member;
  host.setBeTheHost(true);
  host.OnLog = member.OnLog = [](const std::string&) {};
  member.SetSubscriber(u"HOST#1", true);
  host.DoDataFromUser(nullptr, u"CTRL#2", *call);
  member.DoDataFromUser(nullptr, u"HOST#1", *call);
  if (call->isType(u"s") == px::px_Text) {
    const px::PxText s = call->asText(u"s");
    (void)px::chat::Classify(s);
    if (px::chat::ShownLine(px::chat::CutLine(s, u"...")).size() > px::chat::kLineLimit + 3) std::abort();
  }
  return 0;
}
