#include "rpc/call_framing.h"

#include "rpc/zlib_codec.h"

namespace px {

void AppendCallCode(TPxValue& call, std::string& out) {
  if (auto* fn = dynamic_cast<TPxFunctionInfo*>(call.GetObject()))
    fn->setreqVer(1);
  call.to_Code(out);
}

bool CompressBody(std::string& text, TPxCompression level) {
  // Relayed batches of compressed rows do not shrink: a quick look spares deflating them.
  if (level == cNone || text.size() < kCompressMinBytes || LooksCompressed(text))
    return false;
  const int zlevel = level == cFast ? 1 : level == cMax ? 9 : -1;
  std::string z = ZlibCompress(text, zlevel);
  if (z.size() + 2 > text.size())
    return false;
  z.push_back('\0');
  text = std::move(z);
  return true;
}

std::vector<std::unique_ptr<TPxValue>> ReadResults(std::string_view text, std::size_t expected) {
  std::vector<std::unique_ptr<TPxValue>> results;
  if (text.empty()) {
    if (expected > 0)
      throw EPxInfo("Response missing Result(s).");
    return results;
  }
  std::size_t pos = 0;
  while (pos < text.size() && results.size() < expected) {
    results.push_back(TPxValue::FromCode(text, pos, kMaxCodeDepth));
  }
  if (pos < text.size()) {
    std::unique_ptr<TPxValue> extra;
    try {
      extra = TPxValue::FromCode(text, pos, kMaxCodeDepth);
    } catch (const EPxInfo&) {
      return results;  // trailing bytes that are no value: ignored
    }
    if (extra && !extra->isNull())
      throw EPxInfo("More Results received than Calls sent.");
  }
  return results;
}

std::vector<std::unique_ptr<TPxValue>> ReadCalls(std::string_view text, std::size_t maxCalls) {
  std::vector<std::unique_ptr<TPxValue>> calls;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (calls.size() >= maxCalls)
      throw EPxInfo("Too many calls in one request.");
    calls.push_back(TPxValue::FromCode(text, pos, kMaxCodeDepth));
  }
  return calls;
}

}  // namespace px
