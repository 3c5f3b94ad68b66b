// A batch another user sent, decoded with the budgets the gateway client applies: it either
// decodes within them or fails with one of the expected errors, and never costs more.
// The first byte picks the peer's or the stranger's limits and whether the rest is taken as
// the zlib stream itself or as the code text inside one.
#include <cstdint>
#include <cstdlib>

#include "gateway/peer_budget.h"
#include "rpc/zlib_codec.h"

namespace {

std::size_t CountNodes(const px::TPxValueObject* node) {
  if (!node) return 1;
  std::size_t n = 1;
  if (const auto* arr = dynamic_cast<const px::TPxArray*>(node)) {
    for (int i = 0; i < arr->Count(); ++i) n += CountNodes(arr->GetObject(i));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const px::TPxPeerBudgetSettings settings;
  // Small enough that the fuzzer reaches them.
  const px::TPxBatchLimits limits =
      (data[0] & 1) ? px::TPxBatchLimits{64u << 10, {2000, 12}} : settings.stranger;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string packed = (data[0] & 2) ? std::string(rest) : px::ZlibCompress(rest, 1);
  try {
    std::size_t inflated = 0;
    px::PxNode node = px::DecodeBatchWithin(packed, limits, &inflated);
    if (inflated > limits.maxBytes) std::abort();
    if (CountNodes(node.get()) > limits.decode.maxNodes + 1) std::abort();
  } catch (const px::ZlibError&) {
  } catch (const px::EPxInfo&) {
  }
  return 0;
}
