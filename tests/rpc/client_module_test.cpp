// The remote-call client against a real gateway on loopback.
#include "rpc/client_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "../gateserver/test_gateway.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using px::testing::ConfigureClient;
using px::testing::TestGateway;

// Used both as the login name and as the HID looked up; FindHID later answers the 16 characters
// after the '#'.
const std::u16string kUser = u"HOST#0A1B2C3D4E5F0011";

// Prepare stages one FindRID call, and Execute sends it and waits at most 10 s, returning its
// result or throwing EPxExecuteError.
std::unique_ptr<TPxValue> FindRID(TPxClientModule& m, const std::u16string& hid) {
  m.Prepare(u"FindRID")->setAsText(u"HID", hid);
  return m.Execute(10s);
}

// Keeps the gateway's traces of one kind, in their original order.
std::vector<gate::RequestTrace> OfKind(const std::vector<gate::RequestTrace>& all, gate::RequestTrace::Kind k) {
  std::vector<gate::RequestTrace> out;
  for (auto& t : all)
    if (t.kind == k) out.push_back(t);
  return out;
}

TEST(ClientModule, NewSessionGoesHelloStartLoginThenTheCall) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  int opened = 0;
  m.OnSessionOpen = [&](TPxHttpConnection*) { ++opened; };
  auto rid = FindRID(m, kUser);
  EXPECT_GE(rid->asInteger(), 100000000);
  EXPECT_EQ(opened, 1);

  // A fresh session takes four HTTP requests: HELLO with session NEW, START, then the Login call
  // and FindRID, each in its own request under the same 32-character session id.
  const auto requests = OfKind(gw.Traces(), gate::RequestTrace::Kind::Request);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].action, "HELLO");
  EXPECT_EQ(requests[0].sessionParam, "NEW");
  EXPECT_EQ(requests[1].action, "START");
  const std::string id = requests[1].sessionParam;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(requests[2].sessionParam, id);
  EXPECT_EQ(requests[3].sessionParam, id);
  const auto calls = OfKind(gw.Traces(), gate::RequestTrace::Kind::Calls);
  // Only the last two requests carry calls, one function each.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].functions, std::vector<PxText>{u"Login"});
  EXPECT_EQ(calls[1].functions, std::vector<PxText>{u"FindRID"});

  // The running session is reused: no new handshake, no new login.
  gw.ClearTraces();
  EXPECT_EQ(FindRID(m, kUser)->asInteger(), rid->asInteger());
  EXPECT_EQ(OfKind(gw.Traces(), gate::RequestTrace::Kind::Request).size(), 1u);
}

// A secure key that does not match the gateway's makes the call fail without a result:
// OnEncryptWrongKey fires once, and RequestAborted receives the call data and a null result.
TEST(ClientModule, WrongSecureKeyRaisesWrongKeyEvent) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  m.setSecureKey("00000000-0000-0000-0000-000000000000");
  std::atomic<int> wrongKey{0}, aborted{0};
  m.OnEncryptWrongKey = [&](TPxHttpConnection*) { ++wrongKey; };
  TPxResult handler;
  handler.RequestAborted = [&](TPxHttpConnection*, TPxValue* data, TPxValue* result) {
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(result, nullptr);
    ++aborted;
  };
  m.Prepare(u"FindRID")->setAsText(u"HID", kUser);
  m.Call(&handler);
  // Call returns before the answer arrives, so the counts are read only after WaitForCompletion
  // reports the request done.
  ASSERT_TRUE(m.WaitForCompletion(10s));
  EXPECT_EQ(wrongKey, 1);
  EXPECT_EQ(aborted, 1);
}

TEST(ClientModule, ExpiredSessionIsRepostedOnceInANewSession) {
  // Sessions idle for one second are due; sleeping 1.3 s and then calling ExpireSessions makes the
  // gateway drop the client's session.
  TestGateway gw([](gate::GatewayConfig& c) { c.sessionIdleSec = 1; });
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  std::atomic<int> expired{0};
  m.OnSessionExpired = [&](TPxHttpConnection*) { ++expired; };
  const auto rid = FindRID(m, kUser)->asInteger();
  std::this_thread::sleep_for(1300ms);
  gw.Gw().ExpireSessions();
  // Clearing here leaves only the traces of the second FindRID.
  gw.ClearTraces();

  EXPECT_EQ(FindRID(m, kUser)->asInteger(), rid);
  EXPECT_EQ(expired, 1);
  const auto requests = OfKind(gw.Traces(), gate::RequestTrace::Kind::Request);
  ASSERT_EQ(requests.size(), 5u);  // the refused call, HELLO, START, login, the call again
  EXPECT_EQ(requests[1].action, "HELLO");
  EXPECT_EQ(requests[1].sessionParam, "NEW");
  const auto calls = OfKind(gw.Traces(), gate::RequestTrace::Kind::Calls);
  // The refused request records no calls, so the two Calls traces are the new Login and the
  // repeated FindRID.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].functions, std::vector<PxText>{u"Login"});
}

TEST(ClientModule, AutoRepostThreeEndsInOneAbortPerCall) {
  TestGateway gw;
  TPxClientModule m;
  m.setServer("127.0.0.1", std::to_string(gw.Port()));
  m.setTls(true, testing::TestTls().caFile);
  m.setModuleFileName("/nowhere");  // answered 404 every time
  // Every request gets a 404, so one send plus three reposts gives four errors and four requests.
  // After that comes a single OnResponseAbort, one RequestAborted per call, and no OnReturn.
  m.setAutoRepost(3);
  std::atomic<int> errors{0}, aborts{0}, abortedA{0}, abortedB{0}, returned{0};
  m.OnResponseError = [&](TPxHttpConnection*) { ++errors; };
  m.OnResponseAbort = [&](TPxHttpConnection*) { ++aborts; };
  TPxResult a, b;
  a.RequestAborted = [&](TPxHttpConnection*, TPxValue*, TPxValue*) { ++abortedA; };
  b.RequestAborted = [&](TPxHttpConnection*, TPxValue*, TPxValue*) { ++abortedB; };
  a.OnReturn = b.OnReturn = [&](TPxHttpConnection*, TPxValue*, TPxValue*) { ++returned; };
  // StartCalls opens a batch, so both calls go out together in the one request that Post sends.
  m.StartCalls();
  m.Prepare(u"FindRID")->setAsText(u"HID", u"x");
  m.Call(&a);
  m.Prepare(u"FindHID")->setAsInteger(u"RID", 1);
  m.Call(&b);
  m.Post();
  ASSERT_TRUE(m.WaitForCompletion(10s));
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(abortedA, 1);
  EXPECT_EQ(abortedB, 1);
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(OfKind(gw.Traces(), gate::RequestTrace::Kind::Request).size(), 4u);

  // Execute reports the server's status.
  m.Prepare(u"FindRID")->setAsText(u"HID", u"x");
  try {
    m.Execute(10s);
    ADD_FAILURE();
  } catch (const EPxExecuteError& e) {
    // An HTTP error status gives code 0, with the status in the message; a wait that runs out
    // gives code 1.
    EXPECT_EQ(e.Code(), 0);
    EXPECT_STREQ(e.what(), "Error response #404: Not Found");
  }
}

TEST(ClientModule, CompressedAndPlainBodies) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  m.setCompression(cMax);
  const auto rid = FindRID(m, kUser)->asInteger();  // small: plain

  // A big record both ways: the request is compressed, and so is the answer.
  auto* set = m.Prepare(u"setClientData");
  set->setAsInteger(u"RID", rid);
  auto* data = set->NewRecord(u"ClientData");
  // 5000 non-ASCII characters make the record large enough that the request is compressed at cMax.
  std::u16string note(5000, u'\u0628');
  data->setAsText(u"Note", note);
  EXPECT_EQ(m.Execute(10s)->asInteger(), 0);
  m.Prepare(u"getClientData")->setAsInteger(u"RID", rid);
  auto got = m.Execute(10s);
  ASSERT_NE(got->asRecord(), nullptr);
  EXPECT_EQ(got->asRecord()->asText(u"Note"), note);

  const auto calls = OfKind(gw.Traces(), gate::RequestTrace::Kind::Calls);
  // The four Calls traces are Login, FindRID, setClientData and getClientData; only the large
  // request is compressed.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[1].compressed);  // FindRID
  EXPECT_TRUE(calls[2].compressed);   // setClientData
  EXPECT_FALSE(calls[3].compressed);  // getClientData
}

TEST(ClientModule, SeveralCallsInOneRequestKeepTheirOrder) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  const auto rid = FindRID(m, kUser)->asInteger();
  gw.ClearTraces();

  std::vector<std::string> seen;
  std::mutex mu;
  TPxResult h;
  h.OnReturn = [&](TPxHttpConnection*, TPxValue* data, TPxValue* result) {
    std::lock_guard lock(mu);
    // asCode gives the result in its wire form, which the checks below compare verbatim.
    seen.push_back(toUtf8(data->asFunction()->FunctionName()) + "=" + result->asCode());
  };
  m.StartCalls();
  m.Prepare(u"FindRID")->setAsText(u"HID", kUser);
  m.Call(&h);
  m.StartCalls();  // nesting: only the outer Post sends
  m.Prepare(u"FindHID")->setAsInteger(u"RID", rid);
  m.Call(&h);
  m.Post();
  // Still inside the outer batch, so this unknown function joins the same request.
  m.Prepare(u"NoSuchFunction");
  m.Call(&h);
  m.Post();
  ASSERT_TRUE(m.WaitForCompletion(10s));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "FindRID=I=" + std::to_string(rid) + ";");
  EXPECT_EQ(seen[1], "FindHID=S=16\"0A1B2C3D4E5F0011\";");
  // The unknown function comes back in its place as an exception result, not as a failed request.
  EXPECT_EQ(seen[2], "NoSuchFunction=E=34\"Unknown function \"NoSuchFunction\".\";");
  const auto calls = OfKind(gw.Traces(), gate::RequestTrace::Kind::Calls);
  ASSERT_EQ(calls.size(), 1u);
  // All three calls went out in one request.
  EXPECT_EQ(calls[0].functions.size(), 3u);
}

TEST(ClientModule, RefusedPasswordTakesTheExceptionPath) {
  TestGateway gw;
  TPxClientModule m;
  // The gateway refuses the password given here, so automatic login hands an exception to
  // OnLoginResult, and the staged FindRID ends in EPxExecuteError.
  ConfigureClient(m, gw.Port(), kUser, u"00112233");
  std::string loginError;
  m.OnLoginResult = [&](TPxHttpConnection*, TPxValue*, TPxValue* result) {
    loginError = result->isType() == px_Exception ? toUtf8(result->asException()) : "accepted";
  };
  EXPECT_THROW(FindRID(m, kUser), EPxExecuteError);
  EXPECT_EQ(loginError, "Access denied: invalid user name or password.");
  // The refusal text is the login's own, not the LOGGED OUT answer that other calls get.
  EXPECT_NE(loginError, "LOGGED OUT");

  // Called directly, the refusal is the call's result; other calls say "LOGGED OUT".
  m.setAutoLogin(false);
  // FillLogin writes a Login call into Data by hand; with auto-login off, Execute returns the
  // refusal as the call's exception result instead of throwing.
  px::testing::FillLogin(&m.Data(), kUser, u"00112233");
  auto result = m.Execute(10s);
  ASSERT_EQ(result->isType(), px_Exception);
  EXPECT_EQ(result->asException(), u"Access denied: invalid user name or password.");
  auto other = FindRID(m, kUser);
  // Without a login that succeeded, the next call's result is a LOGGED OUT exception value.
  EXPECT_EQ(other->asException(), u"LOGGED OUT");
}

TEST(ClientModule, HandlerDestroyedBeforeItsAnswerIsNotCalled) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  std::atomic<int> called{0};
  const std::size_t before = TPxResult::RegisteredCount();
  {
    auto gone = std::make_unique<TPxResult>();
    gone->OnReturn = [&](TPxHttpConnection*, TPxValue*, TPxValue*) { ++called; };
    m.Prepare(u"FindRID")->setAsText(u"HID", kUser);
    m.Call(gone.get());
  }
  // Destroying the handler takes it out of the registry, so when the answer arrives no handler is
  // found and OnReturn never runs.
  EXPECT_EQ(TPxResult::RegisteredCount(), before);
  ASSERT_TRUE(m.WaitForCompletion(10s));
  EXPECT_EQ(called, 0);
}

TEST(ClientModule, ReconnectsUntilTheGatewayAppears) {
  // A port that is free now; the gateway comes up on it a little later.
  std::uint16_t port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Binding port 0 makes the OS pick a free port; the probe closes at the end of this block,
    // which leaves the port for the gateway.
    port = probe.local_endpoint().port();
  }
  TPxClientModule m;
  ConfigureClient(m, port, kUser);
  // With -1 the client keeps reposting after refused connections until the gateway, started 300 ms
  // later, answers.
  m.setAutoRepost(-1);
  std::atomic<int> lost{0};
  std::unique_ptr<TestGateway> gw;
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    gw = std::make_unique<TestGateway>([port](gate::GatewayConfig& c) { c.port = port; });
  });
  auto rid = FindRID(m, kUser);
  later.join();
  EXPECT_GE(rid->asInteger(), 100000000);
  (void)lost;
}

TEST(ClientModule, SettingsAndMisuse) {
  TPxClientModule m;
  // A negative key size is refused. Forcing encryption sets a key size of 16, and turning
  // automatic sessions off clears both the key size and the force flag.
  EXPECT_THROW(m.setEncryptionKey(-1), EPxInfo);
  m.setForceEncryption(true);
  EXPECT_EQ(m.EncryptionKey(), 16);
  EXPECT_TRUE(m.AutoSessions());
  m.setAutoSessions(false);
  EXPECT_EQ(m.EncryptionKey(), 0);
  EXPECT_FALSE(m.ForceEncryption());
  m.setModuleFileName("//a/b");
  // A doubled leading slash is reduced to one.
  EXPECT_EQ(m.ModuleFileName(), "/a/b");

  try {
    m.Call();
    ADD_FAILURE();
  } catch (const EPxInfo& e) {
    EXPECT_STREQ(e.what(), "No Data defined. Use the \"Data\" property before \"Call\".");
  }
  // Outside a batch, Param, Post and CancelCalls have nothing to act on and throw.
  EXPECT_THROW(m.Param(), EPxInfo);
  EXPECT_THROW(m.Post(), EPxInfo);
  EXPECT_THROW(m.CancelCalls(), EPxInfo);
  m.StartCalls();
  m.Prepare(u"x");
  m.Call();
  m.CancelCalls();  // nothing is sent
  m.setAutoLogin(true);
  m.Prepare(u"x");
  EXPECT_THROW(m.Call(), EPxInfo);  // no OnLogin
}

TEST(ClientModule, UnusedSettingsRefuseAnyValueButTheirWorkingOne) {
  TPxClientModule m;
  // Each setter gets a value other than its working one and must throw EPxInfo with a message that
  // starts with the setting's name; the content type also carries a CR LF and a second header
  // line.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"DataFormat", [&] { m.setDataFormat(fmt_JSON); }},
      {"DataReqMode", [&] { m.setDataReqMode(req_queryParams); }},
      {"ObjectLinks", [&] { m.setObjectLinks(ol_AutoBoth); }},
      {"AutoSessionsPing", [&] { m.setAutoSessionsPing(30); }},
      {"DataCustomQuery", [&] { m.setDataCustomQuery("a=b"); }},
      {"DataContentType", [&] { m.setDataContentType("text/plain\r\nX-Injected: 1"); }},
  };
  for (const auto& [name, set] : refused) {
    try {
      set();
      ADD_FAILURE() << name << " accepted";
    } catch (const EPxInfo& e) {
      // rfind from position 0 can only match at the start, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(name, 0), 0u) << e.what();
    }
  }
  // Refused values leave each setting at its working default.
  EXPECT_EQ(m.DataFormat(), fmt_PX);
  EXPECT_EQ(m.DataReqMode(), req_contentBodyALL);
  EXPECT_EQ(m.ObjectLinks(), ol_None);
  EXPECT_EQ(m.AutoSessionsPing(), 0);
  EXPECT_TRUE(m.DataCustomQuery().empty());
  EXPECT_TRUE(m.DataContentType().empty());
  // The working values stay settable.
  m.setDataFormat(fmt_PX);
  m.setDataReqMode(req_contentBodyALL);
  m.setObjectLinks(ol_None);
  m.setAutoSessionsPing(0);
  m.setDataCustomQuery("");
}

TEST(ClientModule, DataContentTypeIsTheContentTypeOfCalls) {
  boost::asio::io_context ioc;
  // A bare one-shot listener records the request head, so the header is seen exactly as the client
  // sent it.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string head;
  std::thread server([&] {
    boost::asio::ip::tcp::socket s(ioc);
    acceptor.accept(s);
    char buf[1024];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && !ec) head.append(buf, s.read_some(boost::asio::buffer(buf), ec));
  });
  TPxClientModule m;
  m.setServer("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
  // Nothing is ever answered; the two-second timeout ends the client's wait.
  m.setTimeout(2s);
  m.setDataContentType("application/x-pexaldo");
  m.Prepare(u"x");
  m.Call();
  server.join();
  // The header line must match exactly, including its CRLF ending.
  EXPECT_NE(head.find("Content-Type: application/x-pexaldo\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace px

namespace px {
namespace {

TEST(ClientModule, DeferredResultsArriveLaterInOrder) {
  TestGateway gw;
  TPxClientModule m;
  ConfigureClient(m, gw.Port(), kUser);
  std::mutex mu;
  std::vector<std::string> order;
  std::thread::id worker;
  TPxResult h;
  // A non-null sender marks the first delivery; throwing EPostInteractive postpones it, and the
  // repeat delivery comes with a null sender.
  h.OnReturn = [&](TPxHttpConnection* sender, TPxValue* data, TPxValue*) {
    std::lock_guard lock(mu);
    if (sender) {
      worker = std::this_thread::get_id();
      throw EPostInteractive();  // first delivery, on the connection's thread: later, please
    }
    order.push_back(toUtf8(data->asFunction()->FunctionName()));
  };
  m.StartCalls();
  m.Prepare(u"FindRID")->setAsText(u"HID", kUser);
  m.Call(&h);
  m.Prepare(u"FindHID")->setAsInteger(u"RID", 1);
  m.Call(&h);
  m.Post();
  // Release delivers the postponed results: once it returns, both functions are recorded, in call
  // order.
  m.Release();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"FindRID", "FindHID"}));
}

TEST(ClientModule, ExecuteTimesOutWithCodeOne) {
  // A listener that accepts and never answers.
  boost::asio::io_context ioc;
  // The listener never calls accept, yet the kernel still completes the TCP connection, so the
  // client connects and waits for an answer that never comes.
  boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TPxClientModule m;
  m.setServer("127.0.0.1", std::to_string(mute.local_endpoint().port()));
  m.Prepare(u"FindRID");
  try {
    m.Execute(300ms);
    ADD_FAILURE();
  } catch (const EPxExecuteError& e) {
    // A wait that runs out gives code 1 and a connection-problems message, unlike the code 0 of an
    // HTTP error status.
    EXPECT_EQ(e.Code(), 1);
    EXPECT_STREQ(e.what(), "Error: Connection problems, response timed out.");
  }
}

}  // namespace
}  // namespace px
