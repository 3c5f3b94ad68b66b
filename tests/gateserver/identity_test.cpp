// Who may be whom at the gateway, tried as an attacker would on loopback: device keys bind
// login names, captured requests cannot be replayed, junk cannot break a session, and the
// letter case of a name makes no second identity.
#include <gtest/gtest.h>

#include "../gateway/gate_peer.h"
#include "clientlib/client_setup.h"
#include "rpc/call_framing.h"
#include "rpc/crypt_client.h"
#include "rpc/zlib_codec.h"
#include "secrets/device_key.h"

namespace px {
namespace {

using namespace px::testing;
using secrets::DeviceKey;

// These are the hardware ids inside kVictim and kFriend; the victim's is also reused in lower case
// below.
const std::string kVictimHid = "00AB12CD34EF5678";
const std::string kFriendHid = "00FF00EE00DD00CC";
const std::u16string kVictim = u"HOST#00AB12CD34EF5678";
const std::u16string kFriend = u"CTRL#00FF00EE00DD00CC";
// The key that MakeHello uses to open a hand-driven session.
const std::string kSecure = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";

// A client configured as every Pexaldo program configures its own.
std::unique_ptr<GatePeer> Client(TestGateway& gw,
                                 TPxEventLoop& loop,
                                 TClientFamily family,
                                 const std::string& hid,
                                 std::shared_ptr<const DeviceKey> key) {
  // The peer is built with an empty name, and ConfigureClient then sets its identity from family
  // and hid.
  auto p = std::make_unique<GatePeer>(gw.Port(), u"", family == cfHost, true, &loop);
  TClientSettings s;
  s.GateAddr = "127.0.0.1";
  s.GatePort = std::to_string(gw.Port());
  s.GateTimeoutSec = 10;
  // Reconnect attempts 50 ms apart keep retries fast in tests.
  s.ReconnectDelayMs = 50;
  s.StoreParams = false;
  s.DeviceKey = std::move(key);
  // TLS to the gateway, with its certificate checked against the test CA file.
  s.GateSSL = true;
  s.GateCAFile = TestTls().caFile;
  ConfigureClient(p->cli, family, hid, s);
  return p;
}

bool Start(TPxEventLoop& loop, GatePeer& p) {
  p.cli.setActive(true);
  return Started(loop, p);
}

// Started and refused with the gateway's device-key text; never logged in meanwhile.
bool Refused(TPxEventLoop& loop, GatePeer& p) {
  p.cli.setActive(true);
  // Waits for a fatal line; the result is false if a login line appears, or if the first fatal
  // text differs from the device-key refusal.
  const bool fatal = WaitFor(loop, [&] { return p.log.Count("fatal") > 0; });
  return fatal && p.log.Count("login") == 0 &&
         p.log.With("fatal")[0] == "fatal Access denied: device key check failed.";
}

std::string Msg(const std::u16string& from, int n) {
  return "msg " + toUtf8(from) + " msg " + std::to_string(n);
}

TEST(Identity, ImpersonationWithoutTheKeyIsRefusedAndTheVictimKeepsReceiving) {
  TestGateway gw;
  TPxEventLoop loop;
  auto victim = Client(gw, loop, cfHost, kVictimHid, DeviceKey::Generate());
  // pal sends without a device key, so its name is never bound and it logs in normally.
  auto pal = Client(gw, loop, cfControl, kFriendHid, nullptr);  // never bound: works as before
  ASSERT_TRUE(Start(loop, *victim));
  ASSERT_TRUE(Start(loop, *pal));
  // One message is delivered before any attempt; each attempt then sends one more, and n holds the
  // count the victim should have.
  pal->Send(kVictim, 1);
  ASSERT_TRUE(WaitFor(loop, [&] { return victim->log.Count("msg") == 1; }));

  struct Attempt {
    const char* what;
    std::string hid;
    std::shared_ptr<const DeviceKey> key;
    const char* logged;  // the reason in the gateway's log line
  };
  // The victim's name is claimed three ways. The first and third log the same reason, so a
  // lower-case id reaches the same bound name rather than a new one.
  const Attempt attempts[] = {
      {"right password, no key", kVictimHid, nullptr, "name is bound to a device key, none offered"},
      {"right password, its own key", kVictimHid, DeviceKey::Generate(), "name is bound to another device key"},
      {"the name in lower case, no key", "00ab12cd34ef5678", nullptr, "name is bound to a device key, none offered"},
  };
  int n = 1;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    auto thief = Client(gw, loop, cfHost, a.hid, a.key);
    ::testing::internal::CaptureStderr();
    gate::SetLogEnabled(true);
    const bool refused = Refused(loop, *thief);
    gate::SetLogEnabled(false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused) << thief->log.Lines().back();
    // The log shows the hid as the thief sent it, lower case included.
    EXPECT_NE(log.find("login refused for \"HOST#" + a.hid + "\": " + a.logged), std::string::npos) << log;
    // After every refusal the victim stays active and still receives, while the thief gets
    // nothing.
    EXPECT_TRUE(victim->cli.Active());
    pal->Send(kVictim, ++n);
    EXPECT_TRUE(WaitFor(loop, [&] { return victim->log.Count("msg") == n; }));
    EXPECT_EQ(thief->log.Count("msg"), 0);
  }
  EXPECT_EQ(victim->log.Count("error"), 0);
  EXPECT_EQ(victim->log.Count("fatal"), 0);
}

TEST(Identity, BoundNameComesBackAcrossRestartsAndForgetReleasesIt) {
  TestGateway gw;
  TPxEventLoop loop;
  const auto dir = MakeTempDir();
  const std::string keyFile = (dir / "device.key").string();
  {
    // LoadOrCreate writes a new key to keyFile the first time and reads the same key back later,
    // and the first login binds the name to it.
    auto host = Client(gw, loop, cfHost, kVictimHid, DeviceKey::LoadOrCreate(keyFile));
    ASSERT_TRUE(Start(loop, *host));
  }
  // The binding must survive the restart: below, the same key is accepted and a fresh one refused.
  gw.Restart();
  {
    // The program starts again: the same key from its file.
    auto host = Client(gw, loop, cfHost, kVictimHid, DeviceKey::LoadOrCreate(keyFile));
    ASSERT_TRUE(Start(loop, *host));
    host->cli.setActive(false);
  }
  auto newcomer = Client(gw, loop, cfHost, kVictimHid, DeviceKey::Generate());
  ASSERT_TRUE(Refused(loop, *newcomer));

  // The gateway program, run with --forget against the same database, releases a name's binding.
  const std::string forget = std::string(PEXALDO_GATEWAY_EXE) + " --db " + gw.Config().dbPath + " --forget ";
  // The name is given in lower case and still matches the binding; exit status 0 means it was
  // released.
  EXPECT_EQ(std::system((forget + "host#00ab12cd34ef5678 >/dev/null").c_str()), 0);
  EXPECT_NE(std::system((forget + "HOST#00AB12CD34EF5678 >/dev/null").c_str()), 0);  // nothing left to release
  newcomer = Client(gw, loop, cfHost, kVictimHid, DeviceKey::Generate());
  // With the binding gone, a fresh key may take the name.
  EXPECT_TRUE(Start(loop, *newcomer));
  std::filesystem::remove_all(dir);
}

// One session driven by hand, so its raw request bytes can be captured and sent again.
class HandSession {
 public:
  // The constructor runs HELLO and START itself, so the session is ready for encrypted calls as
  // soon as it is built; a failure shows up as a test expectation, not an exception.
  explicit HandSession(std::uint16_t port) : port_(port) {
    RawReply r = RawPost(port_, "/$rdgate?ID=NEW&ACTION=HELLO", c_.MakeHello(kSecure));
    id_ = CookieId(r.cookie);
    EXPECT_EQ(c_.ReadHelloAnswer(r.body), CryptStep::Ok);
    r = RawPost(port_, "/$rdgate?ID=" + id_ + "&ACTION=START", c_.MakeStart());
    EXPECT_EQ(c_.ReadStartAnswer(r.body), CryptStep::Ok);
  }
  // Encrypts one call as the client would; the bytes are what an onlooker captures.
  std::string Seal(const TPxValue& call, bool reset = false) {
    if (reset)
      c_.Reset();
    // With reset, the client's ciphers start over first, and these bytes must then be posted with
    // reset too, as Call does.
    return c_.EncryptRequest(call.asCode(), false);
  }
  // What an onlooker sees of a post: its status.
  int Post(const std::string& body, bool reset = false) { return Send(body, reset).status; }
  // Posts sealed bytes and reads the answer as the client; the status when it is not 200.
  std::string Answer(const std::string& body, bool reset = false) {
    RawReply r = Send(body, reset);
    if (r.status != 200)
      return std::to_string(r.status);
    std::string plain;
    bool z = false;
    if (c_.DecryptResponse(r.body, plain, z) != CryptStep::Ok)
      return "undecryptable";
    // An answer flagged as compressed is inflated, up to 1 MiB.
    return z ? ZlibInflate(plain, 1 << 20) : plain;
  }
  // Seal and Answer get the same reset flag, so the client and the gateway restart their ciphers
  // together.
  std::string Call(const TPxValue& call, bool reset = false) { return Answer(Seal(call, reset), reset); }

 private:
  RawReply Send(const std::string& body, bool reset) {
    // ACTION=RESET is added to the query only for reset posts.
    return RawPost(port_, "/$rdgate?ID=" + id_ + (reset ? "&ACTION=RESET" : ""), body);
  }

  std::uint16_t port_;
  TPxCryptClient c_{16};
  std::string id_;
};

// Builds a Put with x set to n and one row for `to`, whose d holds a compressed msg call carrying
// n; the receiver logs it as Msg(sender, n).
std::unique_ptr<TPxValue> PutTo(const std::u16string& to, int n) {
  auto v = std::make_unique<TPxValue>();
  auto* f = v->NewFunction(u"Put");
  f->setAsInteger(u"x", n);
  TPxDataSet* p = f->NewDataSet(u"p");
  p->Append();
  p->setAsText(u"to", to);
  TPxFunctionInfo msg(u"msg");
  msg.setAsInteger(u"n", n);
  p->setAsString(u"d", ZlibCompress(msg.toCode(), -1));
  return v;
}

TEST(Identity, CapturedRequestsAreNotProcessedTwiceAndJunkDoesNotBreakTheSession) {
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer reader(gw.Port(), kFriend, false, true, &loop);
  ASSERT_TRUE(Start(loop, reader));
  const std::u16string sender = u"HOST#0000000000000ABC";
  HandSession s(gw.Port());
  TPxValue login;
  // The hand session logs in as sender with that name's password; a successful answer starts with
  // RE=1;RID:I=.
  FillLogin(&login, sender, PasswordFor(sender));
  ASSERT_EQ(s.Call(login).rfind("RE=1;RID:I=", 0), 0u);

  const std::string put1 = s.Seal(*PutTo(kFriend, 1));
  // rows:I=1 means the single row was accepted and routed.
  ASSERT_EQ(s.Answer(put1), "RE=1;rows:I=1;");
  ASSERT_TRUE(WaitFor(loop, [&] { return reader.log.Count("msg") == 1; }));
  // A re-post after a lost answer: RESET, both ciphers start over.
  const std::string put2 = s.Seal(*PutTo(kFriend, 2), true);
  ASSERT_EQ(s.Answer(put2, true), "RE=1;rows:I=1;");

  struct Replay {
    const char* what;
    const std::string& body;
    bool reset;
  };
  const std::string junk(300, '\x17');
  // Exact captured bytes, the same bytes posted as a RESET, and 300 junk bytes either way must all
  // get 409 and must not be delivered.
  const Replay replays[] = {
      {"first Put as it was", put1, false},
      {"first Put as a RESET", put1, true},
      {"the RESET Put as it was", put2, false},
      {"the RESET Put again", put2, true},
      {"junk", junk, false},
      {"junk as a RESET", junk, true},
  };
  for (const Replay& r : replays)
    EXPECT_EQ(s.Post(r.body, r.reset), 409) << r.what;

  // The session goes on where it was: the next request is read and delivered.
  EXPECT_EQ(s.Call(*PutTo(kFriend, 3)), "RE=1;rows:I=1;");
  ASSERT_TRUE(WaitFor(loop, [&] { return reader.log.Count("msg") == 3; }));
  loop.runFor(std::chrono::milliseconds(300));  // a late duplicate would show now
  // Exactly three messages arrive, each once and in the order sent.
  EXPECT_EQ(reader.log.With("msg"), (std::vector<std::string>{Msg(sender, 1), Msg(sender, 2), Msg(sender, 3)}));
}

TEST(Identity, CaseVariantsOfANameShareOneRidAndOneParameterSet) {
  TestGateway gw;
  const std::u16string upper = u"HOST#00AB12CD34EF5678", lower = u"host#00ab12cd34ef5678";
  TPxClientModule a, b;
  // Two clients log in under the upper-case and lower-case forms of one name.
  ConfigureClient(a, gw.Port(), upper);
  ConfigureClient(b, gw.Port(), lower);
  auto call = [](TPxClientModule& m, const char16_t* fn, const std::function<void(TPxFunctionInfo&)>& fill) {
    TPxFunctionInfo* f = m.Prepare(fn);
    if (fill)
      fill(*f);
    return m.Execute(std::chrono::seconds(10));
  };
  // Each client sets a different parameter; if the two forms are one identity, both values end up
  // in one set.
  ASSERT_EQ(call(a, u"User.Set", [](TPxFunctionInfo& f) { f.setAsInteger(u"Quality", 7); })->isType(), px_Boolean);
  ASSERT_EQ(call(b, u"User.Set", [](TPxFunctionInfo& f) { f.setAsInteger(u"Speed", 3); })->isType(), px_Boolean);
  const auto rid = [&](TPxClientModule& m, const std::u16string& hid) {
    return call(m, u"FindRID", [&](TPxFunctionInfo& f) { f.setAsText(u"HID", hid); })->asInteger();
  };
  const std::int32_t first = rid(a, upper);
  EXPECT_GT(first, 0);
  // FindRID with the lower-case name, the bare mixed-case id and a mixed-case prefix all resolve
  // to the first RID.
  for (const std::u16string& variant :
       {lower, std::u16string(u"00ab12CD34ef5678"), std::u16string(u"Host#00AB12cd34EF5678")})
    EXPECT_EQ(rid(b, variant), first) << toUtf8(variant);
  EXPECT_EQ(call(a, u"User.Get", nullptr)->asCode(), call(b, u"User.Get", nullptr)->asCode());
  // The shared set holds both values, listed with Quality before Speed.
  EXPECT_EQ(call(b, u"User.Get", nullptr)->asCode(), "RE=2;Quality:I=7;Speed:I=3;");
}

}  // namespace
}  // namespace px
