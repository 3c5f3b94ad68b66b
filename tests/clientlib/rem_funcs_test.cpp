// Blocking server functions against the real gateway: answers, the library-level short cuts,
// every error text, and a call made on the main thread while the gateway client needs it.
#include "clientlib/rem_funcs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../gateserver/test_gateway.h"
#include "clientlib/client_setup.h"
#include "clientlib/hardware_id.h"

namespace px {
namespace {

using namespace std::chrono_literals;

// Points a client at the test gateway on loopback over TLS, checked against the test CA file. A 50
// ms reconnect delay and a 10 s gateway timeout bound how long a failed connection or a stalled
// answer can hold up a test.
TClientSettings LocalSettings(std::uint16_t port) {
  TClientSettings s;
  s.GateAddr = "127.0.0.1";
  s.GatePort = std::to_string(port);
  s.GateSSL = true;
  s.GateCAFile = testing::TestTls().caFile;
  s.ReconnectDelayMs = 50;
  s.GateTimeoutSec = 10;
  return s;
}

// Counts every occurrence of one function name across all traces the gateway has recorded; the
// bool from the comparison adds 0 or 1. Callers clear the traces first, so the count covers only
// calls made after that.
int CallsNamed(testing::TestGateway& gw, const char16_t* name) {
  int n = 0;
  for (const auto& t : gw.Traces())
    for (const auto& f : t.functions) n += f == name;
  return n;
}

class RemFuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the host client and the control client their own HID. Both deliver events through the
    // one loop, so neither can become active unless that loop runs.
    for (auto [cli, family] : {std::pair{&host_, cfHost}, std::pair{&view_, cfControl}}) {
      ConfigureClient(*cli, family, family == cfHost ? hostHid_ : viewHid_, LocalSettings(gw_.Port()));
      cli->setEventSync(&loop_);
      cli->setAutoSyncEvents(true);
      cli->setActive(true);
    }
    // Runs the loop for up to 20 s until both clients are active, so every test body starts with
    // both connected.
    ASSERT_TRUE(loop_.runUntil([&] { return host_.Active() && view_.Active(); }, 20s));
  }

  testing::TestGateway gw_;
  TPxEventLoop loop_;
  const std::string hostHid_ = ComputeHID("A1B2C3D4E5F60718");
  const std::string viewHid_ = ComputeHID("0F1E2D3C4B5A6978");
  TPxHttpGateClient host_, view_;
};

// The viewer looks up the host, so the lookup goes through the gateway rather than through the
// client's own state.
TEST_F(RemFuncsTest, RidAndHidTranslateBothWays) {
  TRemFuncs funcs(view_);
  const std::int32_t rid = funcs.FindRID(fromUtf8(hostHid_));
  // The RID comes from the gateway, so only its nine-digit range is checked.
  EXPECT_GE(rid, 100000000);
  EXPECT_LE(rid, 999999999);
  EXPECT_EQ(funcs.FindRID(LoginNameFor(cfHost, hostHid_)), rid);  // a login name works too
  EXPECT_EQ(funcs.FindHID(rid), hostHid_);
  // The RID is passed as decimal text; true lets the helper ask the gateway, and the next test
  // shows false answering without a call.
  EXPECT_EQ(FindHIDFor(funcs, std::to_string(rid), true), hostHid_);
  EXPECT_EQ(FindRIDFor(funcs, fromUtf8(hostHid_)), rid);

  // Unknown ones.
  EXPECT_EQ(funcs.FindRID(u"FFFFFFFFFFFFFFFF00ABCDEF01"), 0);
  // Picks a nine-digit RID that differs from the host's, so this unknown lookup cannot hit the
  // host by chance.
  EXPECT_EQ(funcs.FindHID(rid == 123456789 ? 987654321 : 123456789), "");
  // The same guard: if the host was given 123456789, the lookup must return the host's HID.
  EXPECT_EQ(FindHIDFor(funcs, "123456789", true), rid == 123456789 ? hostHid_ : "");
}

TEST_F(RemFuncsTest, ShortInputsAndOfflineSkipTheGateway) {
  TRemFuncs funcs(view_);
  const std::int32_t rid = funcs.FindRID(fromUtf8(hostHid_));
  // Clears the traces so the counts below see only the calls made by these short cuts.
  gw_.ClearTraces();
  EXPECT_EQ(FindHIDFor(funcs, "1234", true), "");
  EXPECT_EQ(FindHIDFor(funcs, std::to_string(rid), false), "");
  // A nine-digit string is not a HID, so the result is 0 and no call is sent.
  EXPECT_EQ(FindRIDFor(funcs, u"123456789"), 0);
  EXPECT_EQ(CallsNamed(gw_, u"FindHID") + CallsNamed(gw_, u"FindRID"), 0);
  // Five digits are enough to be sent, and exactly one FindHID reaches the gateway.
  EXPECT_EQ(FindHIDFor(funcs, "12345", true), "");  // asked, unknown
  EXPECT_EQ(CallsNamed(gw_, u"FindHID"), 1);
  // Trailing letters, no digits, eleven digits (beyond int32) and a leading blank all throw rather
  // than return "".
  for (const char* bad : {"12345x", "abcdef", "99999999999", " 12345"}) {
    EXPECT_THROW(FindHIDFor(funcs, bad, true), std::invalid_argument) << bad;
  }
}

// Returns the message of an EPxExecuteError, or "no error" if fn returns normally. Any other
// exception propagates and fails the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EPxExecuteError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(RemFuncsTest, AnswerErrors) {
  TRemFuncs funcs(view_);
  // FindRID answers with a number, as the first test shows, so asking for a string result gives
  // the type error, prefixed with the function name.
  EXPECT_EQ(ErrorOf([&] { funcs.CallFunction(u"FindRID", [](TPxFunctionInfo& f) { f.setAsText(u"HID", u"x"); },
                                             px_String); }),
            "FindRID: Server response had incorrect data type.");
  // An unknown function gives a message without the "name: " prefix that the other errors carry.
  EXPECT_EQ(ErrorOf([&] { funcs.CallFunction(u"NoSuchThing", nullptr, px_Integer); }),
            "Unknown function \"NoSuchThing\".");
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // Port 0 lets the system pick a free loopback port. The acceptor takes one connection and keeps
  // its socket open without ever replying.
  SilentServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept([this](boost::system::error_code, boost::asio::ip::tcp::socket s) { held_ = std::move(s); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even when no connection was accepted, so the join cannot hang.
  ~SilentServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Holds the accepted socket; destroying it would close the connection, and the client would see
  // a disconnect instead of silence.
  std::optional<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// The client is never made active and the wait is only 300 ms, so the call ends on the wait limit
// with the function name in the message.
TEST(RemFuncsWait, NoAnswerEndsTheWait) {
  SilentServer silent;
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  ConfigureClient(cli, cfControl, ComputeHID("1234"), LocalSettings(silent.Port()));
  cli.setEventSync(&loop);
  TRemFuncs funcs(cli, 300ms);
  EXPECT_EQ(ErrorOf([&] { funcs.FindHID(123456789); }), "FindHID: Error waiting for a response.");
}

// The 20 s wait is far longer than the test should take, so this error must come from the refused
// connection, not from the wait running out.
TEST(RemFuncsWait, RefusedConnectionAbortsTheCall) {
  std::uint16_t port;
  {
    testing::TestGateway gone;  // a port nobody listens on any more
    port = gone.Port();
  }
  TPxHttpGateClient cli;
  ConfigureClient(cli, cfControl, ComputeHID("1234"), LocalSettings(port));
  TRemFuncs funcs(cli, 20s);
  EXPECT_EQ(ErrorOf([&] { funcs.FindRID(u"A1B2C3D4E5F6071800AAAAAAAA"); }), "FindRID: Server not listening.");
}

// Called on the main thread: the put connection's status events need that thread before the
// call can go out, so the wait must keep its loop running.
TEST(RemFuncsWait, MainThreadCallKeepsTheLoopRunning) {
  testing::TestGateway gw;
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  ConfigureClient(cli, cfHost, ComputeHID("C0FFEE"), LocalSettings(gw.Port()));
  cli.setEventSync(&loop);
  cli.setAutoSyncEvents(true);
  int statusOnMain = 0;
  // onMainThread() gives a bool, so this counts only the status events delivered on the loop's
  // thread.
  cli.OnStatusPut = [&](TAbsGateClient*, TPxPHttpConnStatus) { statusOnMain += loop.onMainThread(); };
  cli.setActive(true);
  TRemFuncs funcs(cli, 20s);
  // The host looks up its own HID; a nonzero RID means the call went out while the caller waited.
  EXPECT_GT(funcs.FindRID(fromUtf8(ComputeHID("C0FFEE"))), 0);
  EXPECT_GT(statusOnMain, 0);
}

}  // namespace
}  // namespace px
