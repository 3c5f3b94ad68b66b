// Login, logout and the server functions through the real client.
#include <gtest/gtest.h>

#include <atomic>

#include "test_gateway.h"

namespace px::gate {
namespace {

using namespace std::chrono_literals;
using px::testing::ConfigureClient;
using px::testing::TestGateway;

const std::u16string kHost = u"HOST#00AA11BB22CC33DD44";
const std::u16string kOther = u"HOST#99FF88EE77";

std::unique_ptr<TPxValue> Exec(TPxClientModule& m, const char16_t* fn,
                              const std::function<void(TPxFunctionInfo&)>& fill = nullptr) {
  TPxFunctionInfo* f = m.Prepare(fn);
  if (fill) fill(*f);
  return m.Execute(10s);
}

std::int32_t FindRID(TPxClientModule& m, const std::u16string& hid) {
  return Exec(m, u"FindRID", [&](TPxFunctionInfo& f) { f.setAsText(u"HID", hid); })->asInteger();
}

TEST(ServerFunctions, FindRidIsKeptAcrossARestart) {
  TestGateway gw;
  std::int32_t rid = 0;
  {
    TPxClientModule m;
    ConfigureClient(m, gw.Port(), kHost);
    rid = FindRID(m, kHost);
    EXPECT_GE(rid, 100000000);
    EXPECT_EQ(FindRID(m, u"00AA11BB22CC33DD44"), rid);  // a bare HID works too
    EXPECT_EQ(FindRID(m, u"CTRL#00AA11BB22CC33DD44"), rid);
    EXPECT_EQ(FindRID(m, u"NEVERSEEN01"), 0);
  }
  gw.Restart();
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), u"CTRL#5566778899");
  EXPECT_EQ(FindRID(m, kHost), rid);
  auto hid = Exec(m, u"FindHID", [&](TPxFunctionInfo& f) { f.setAsInteger(u"RID", rid); });
  EXPECT_EQ(hid->isType(), px_String);
  EXPECT_EQ(hid->asString(), "00AA11BB22CC33DD44");
  EXPECT_EQ(Exec(m, u"FindHID", [](TPxFunctionInfo& f) { f.setAsInteger(u"RID", 123); })->asString(), "");
}

TEST(ServerFunctions, ClientDataAndStatus) {
  TestGateway gw;
  TPxClientModule host, other;
  ConfigureClient(host, gw.Port(), kHost);
  ConfigureClient(other, gw.Port(), kOther);
  const std::int32_t rid = FindRID(host, kHost);
  const std::int32_t otherRid = FindRID(other, kOther);

  auto rid1 = [&](std::int32_t r) { return [r](TPxFunctionInfo& f) { f.setAsInteger(u"RID", r); }; };
  EXPECT_EQ(Exec(other, u"getClientStatus", rid1(rid))->asInteger(), 1);
  EXPECT_EQ(Exec(other, u"getClientStatus", rid1(5))->asInteger(), -1);
  auto info = Exec(other, u"getClientLoginInfo", rid1(rid));
  ASSERT_NE(info->asRecord(), nullptr);
  EXPECT_EQ(info->asRecord()->asText(u"DisplayName"), u"test-box");
  EXPECT_EQ(Exec(other, u"getClientLoginInfo", rid1(5))->asException(), u"Unknown RID.");

  auto setData = [&](TPxClientModule& m, std::int32_t r) {
    return Exec(m, u"setClientData", [&](TPxFunctionInfo& f) {
             f.setAsInteger(u"RID", r);
             f.NewRecord(u"ClientData")->setAsText(u"Note", u"hello");
           })->asInteger();
  };
  EXPECT_EQ(setData(host, rid), 0);
  EXPECT_EQ(setData(other, rid), -2);    // not the caller's own RID
  EXPECT_EQ(setData(host, 5), -1);       // unknown
  EXPECT_EQ(Exec(host, u"getClientData", rid1(rid))->asRecord()->asText(u"Note"), u"hello");
  EXPECT_EQ(Exec(host, u"getClientData", rid1(otherRid))->asException(), u"Access denied.");
  EXPECT_EQ(Exec(host, u"setClientLoginInfo", [&](TPxFunctionInfo& f) {
              f.setAsInteger(u"RID", rid);
              f.NewRecord(u"ClientLoginInfo")->setAsText(u"DisplayName", u"renamed");
            })->asInteger(),
            0);
  EXPECT_EQ(Exec(other, u"getClientLoginInfo", rid1(rid))->asRecord()->asText(u"DisplayName"), u"renamed");

  auto fb = Exec(host, u"SendFeedback", [&](TPxFunctionInfo& f) {
    f.setAsInteger(u"RID", rid);
    f.setAsWideString(u"Message", u"\u0633\u0644\u0627\u0645");
    f.setAsInteger(u"FeedbackType", 1);
    f.setAsString(u"RelatedTo", "desk");
  });
  EXPECT_GT(fb->asInteger(), 0);
}

TEST(ServerFunctions, LogoutClosesTheSessionAndLogsOut) {
  TestGateway gw;
  TPxClientModule host, other;
  ConfigureClient(host, gw.Port(), kHost);
  ConfigureClient(other, gw.Port(), kOther);
  const std::int32_t rid = FindRID(host, kHost);
  std::atomic<int> closed{0};
  host.OnSessionClose = [&](TPxHttpConnection*) { ++closed; };

  auto out = Exec(host, u"Logout", [&](TPxFunctionInfo& f) {
    f.setAsText(u"user", kHost);
    f.setAsText(u"pwd", px::testing::PasswordFor(kHost));
  });
  EXPECT_TRUE(out->asBoolean());
  ASSERT_TRUE(host.WaitForCompletion(5s));  // the session closes after the results are handed out
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(Exec(other, u"getClientStatus", [&](TPxFunctionInfo& f) { f.setAsInteger(u"RID", rid); })->asInteger(),
            0);
  // The next call opens a new session and logs in again.
  EXPECT_EQ(FindRID(host, kHost), rid);
}

TEST(ServerFunctions, DamagedLoginInformationIsRefused) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kHost);
  m.OnLogin = [](TPxHttpConnection*, TPxValue* data) {
    px::testing::FillLogin(data, kHost, px::testing::PasswordFor(kHost));
    data->asFunction()->asRecord(u"info")->setAsText(u"DisplayName", u"changed after the check");
  };
  std::string refusal;
  m.OnLoginResult = [&](TPxHttpConnection*, TPxValue*, TPxValue* r) { refusal = toUtf8(r->asException()); };
  EXPECT_THROW(FindRID(m, kHost), EPxExecuteError);
  EXPECT_EQ(refusal, "Access denied: login information check failed.");
}

}  // namespace
}  // namespace px::gate
