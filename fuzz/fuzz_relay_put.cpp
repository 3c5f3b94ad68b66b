// The relay's handling of a "Put" batch: any data set (decoded from the input's
// code text) sent by a user with a group, by a stranger or by the group's member
// must be handled without a crash, and every Get afterwards must be answered
// with a record that encodes and decodes again.
//
// First byte: which user sends (0 owner, 1 member, 2 stranger); the rest is the
// code text of the batch.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateserver/log.h"
#include "gateserver/router.h"

namespace {

using namespace px;
using namespace px::gate;

const RelayLogin kUsers[] = {
    {u"HOST#0000000000000001", "A", "RE=1;DisplayName:T=1\"a\";", "", false, nullptr},
    {u"HOST#0000000000000002", "B", "", "", false, nullptr},
    {u"HOST#0000000000000003", "C", "not code", "", false, nullptr},
};

void Check(std::unique_ptr<TPxValue> v) {
  if (!v || v->isType() != px_Record) std::abort();
  const std::string code = v->asCode();
  if (TPxRecord::FromCode(code)->toCode() != code) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  SetLogEnabled(false);
  std::unique_ptr<TPxDataSet> batch;
  try {
    batch = TPxDataSet::FromCode(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  boost::asio::io_context ioc;  // never run: Gets are answered at once or at Stop
  RelayLimits limits;
  limits.maxQueueItems = 8;
  limits.maxQueueBytes = 4096;
  auto router = MakeLocalRouter(ioc, limits);
  for (const auto& u : kUsers) router->Start(u, true, true);
  auto group = std::make_unique<TPxDataSet>();
  group->Append();
  group->setAsText(u"s", u"desk");
  group->setAsText(u"user", kUsers[1].login);
  router->Put(kUsers[0], *group);

  const PutOutcome out = router->Put(kUsers[data[0] % 3], *batch);
  if (out.rows != batch->RowCount() || out.refused.size() > static_cast<std::size_t>(out.rows)) std::abort();
  for (const auto& u : kUsers) router->Get(u, Reply([](std::unique_ptr<TPxValue> v) { Check(std::move(v)); }));
  router->LoginEnded(kUsers[0].login, kUsers[0].loginId);
  router->Stop();
  return 0;
}
