// Client set-up: the login name, password and login record a configured client carries, and
// that the real gateway accepts them for both families.
#include "clientlib/client_setup.h"

#include <gtest/gtest.h>

#include "../gateserver/test_gateway.h"
#include "secrets/login_info_check.h"

namespace px {
namespace {

using namespace std::chrono_literals;

// Shared HID; login names are the family prefix followed by this text.
const std::string kHid = "A1B2C3D4E5F60718002B1B3E33";

TEST(ClientSetup, LoginNamePasswordAndRecord) {
  // Both families are checked with the same settings, and only the family-dependent results
  // differ.
  for (TClientFamily family : {cfHost, cfControl}) {
    TPxHttpGateClient cli;
    TClientSettings s;
    s.GateAddr = "10.1.2.3";
    s.GatePort = "8080";
    std::vector<std::string> logged;
    // The callback collects every log line so the test can require exactly one.
    ConfigureClient(cli, family, kHid, s, [&](const std::string& l) { logged.push_back(l); });

    const PxText name = fromUtf8(std::string(family == cfHost ? "HOST#" : "CTRL#") + kHid);
    EXPECT_EQ(cli.LoginUserName(), name);
    EXPECT_EQ(cli.LoginPassword(), testing::PasswordFor(name));
    EXPECT_EQ(cli.GateAddr(), "10.1.2.3");
    EXPECT_EQ(cli.GatePort(), "8080");
    // Only the address and port were set, so forced data encryption comes from ConfigureClient
    // itself.
    EXPECT_TRUE(cli.DataForceEncrypt());
    // Storing parameters on the gateway is on for the host family only.
    EXPECT_EQ(cli.GwStoreParams(), family == cfHost);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "ClientConn::Addr=10.1.2.3, Port=8080, HID=\"" + toUtf8(name) + "\"");

    const TPxRecord& info = *cli.LoginUserInfo();
    // The record's field names must appear in exactly this order, and no field may be extra.
    const std::vector<PxText> order = {u"ClientFamily", u"Alias", u"RID", u"DisplayName", u"DisplayText",
                                       u"DisplayDescr", u"Organization", u"OSTypeCode", u"WindowsVersion",
                                       u"ComputerName", u"IsAdminLoggedOn", u"AllowIncoming",
                                       u"IsDiscoverable", u"CheckSum"};
    ASSERT_EQ(info.FieldCount(), static_cast<int>(order.size()));
    for (int i = 0; i < info.FieldCount(); ++i) EXPECT_EQ(info.FieldName(i), order[static_cast<std::size_t>(i)]);
    EXPECT_EQ(info.asString(u"ClientFamily"), family == cfHost ? "HOST" : "CTRL");
    EXPECT_EQ(info.asText(u"Alias"), u"0");
    // The CheckSum field must agree with the other fields as the secrets check computes it.
    EXPECT_TRUE(secrets::LoginInfoCheckSumValid(info));
  }
}

// A numeric Alias already in the record survives reconfiguring; a non-numeric one is reset to "0".
TEST(ClientSetup, ReconfiguringKeepsTheAliasNumber) {
  TPxHttpGateClient cli;
  ConfigureClient(cli, cfControl, kHid, {});
  cli.LoginUserInfo()->setAsText(u"Alias", u"7");
  ConfigureClient(cli, cfControl, kHid, {});
  EXPECT_EQ(cli.LoginUserInfo()->asText(u"Alias"), u"7");
  cli.LoginUserInfo()->setAsText(u"Alias", u"not a number");
  ConfigureClient(cli, cfControl, kHid, {});
  EXPECT_EQ(cli.LoginUserInfo()->asText(u"Alias"), u"0");
}

TEST(ClientSetup, BadKeysAreRefused) {
  TPxHttpGateClient cli;
  // Refused login keys: empty, 31 hex digits, and 32 characters whose last is not hex.
  for (const char* bad : {"", "8C1F4A7E2B9D3C6051E8A2F47B0D9C1", "8C1F4A7E2B9D3C6051E8A2F47B0D9C1G"}) {
    TClientSettings s;
    s.LoginKeyHex = bad;
    EXPECT_THROW(ConfigureClient(cli, cfHost, kHid, s), std::invalid_argument) << bad;
  }
  TClientSettings s;
  // An empty data key is refused as well.
  s.DataSecureKey.clear();
  EXPECT_THROW(ConfigureClient(cli, cfHost, kHid, s), std::invalid_argument);
  TClientSettings caWithoutTls;  // a CA file that would check nothing
  caWithoutTls.GateCAFile = "/etc/ca.pem";
  EXPECT_THROW(ConfigureClient(cli, cfHost, kHid, caWithoutTls), std::invalid_argument);
}

// Both families log in to the real gateway; a client whose check seed differs is refused.
TEST(ClientSetup, TheGatewayAcceptsTheConfiguredClients) {
  // One event loop drives all three clients against a real test gateway.
  testing::TestGateway gw;
  TPxEventLoop loop;
  // Each client uses TLS checked by the test CA and a 50 ms reconnect delay, so retries stay quick
  // within the wait.
  auto start = [&](TPxHttpGateClient& cli, TClientFamily f, const std::string& hid, std::uint32_t seed,
                   std::string& error) {
    TClientSettings s;
    s.GateAddr = "127.0.0.1";
    s.GatePort = std::to_string(gw.Port());
    s.GateSSL = true;
    s.GateCAFile = testing::TestTls().caFile;
    s.ReconnectDelayMs = 50;
    s.CheckSeed = seed;
    ConfigureClient(cli, f, hid, s);
    cli.setEventSync(&loop);
    cli.setAutoSyncEvents(true);
    // Both error callbacks write into the caller's string, which must outlive the loop; the
    // strings declared below do.
    cli.OnError = cli.OnFatalError = [&error](TAbsGateClient*, const PxText& m) { error = toUtf8(m); };
    cli.setActive(true);
  };
  TPxHttpGateClient host, view, bad;
  std::string hostErr, viewErr, badErr;
  start(host, cfHost, kHid, secrets::kDefaultCheckSeed, hostErr);
  start(view, cfControl, kHid, secrets::kDefaultCheckSeed, viewErr);
  // This client uses a different HID and seed 12345 in place of the default check seed.
  start(bad, cfControl, "FFFF000011112222003A4B5C6D", 12345, badErr);
  // The wait ends once both good clients are active and the bad one has reported an error, or
  // after 20 s; on failure, all three messages are printed.
  ASSERT_TRUE(loop.runUntil([&] { return host.Active() && view.Active() && !badErr.empty(); }, 20s))
      << hostErr << " | " << viewErr << " | " << badErr;
  EXPECT_EQ(hostErr, "");
  EXPECT_FALSE(bad.Active());
}

}  // namespace
}  // namespace px
