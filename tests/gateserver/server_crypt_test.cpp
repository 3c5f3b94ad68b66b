// The client's handshake state against the gateway's half, byte for byte.
#include "gateserver/session_crypt.h"

#include <gtest/gtest.h>

#include "rpc/control_key.h"
#include "rpc/crypt_client.h"

namespace px::gate {
namespace {

const std::string kSecure = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";

struct Pair {
  TPxCryptClient client{16};
  ServerCrypt server{16};

  void Handshake() {
    std::string answer;
    ASSERT_TRUE(server.Hello(client.MakeHello(kSecure), kSecure, answer));
    ASSERT_EQ(client.ReadHelloAnswer(answer), CryptStep::Ok);
    ASSERT_TRUE(server.Start(client.MakeStart(), answer));
    ASSERT_EQ(client.ReadStartAnswer(answer), CryptStep::Ok);
    ASSERT_TRUE(client.AllReady);
  }

  // One request/answer round; returns what the client read back.
  std::string Round(const std::string& request, const std::string& reply, bool compressed = false) {
    std::string data, key;
    bool z = false;
    EXPECT_TRUE(server.OpenRequest(client.EncryptRequest(request, compressed), false, data, z, key));
    // A compressed body brings its own 0 byte, which separates it from the key.
    EXPECT_EQ(data, compressed ? request.substr(0, request.size() - 1) : request);
    EXPECT_EQ(z, compressed);
    EXPECT_EQ(key, client.ControlKey);
    std::string plain;
    EXPECT_EQ(client.DecryptResponse(server.SealAnswer(reply, false, key), plain, z), CryptStep::Ok);
    EXPECT_FALSE(z);
    return plain;
  }
};

TEST(ServerCrypt, HandshakeAndTrafficBothWays) {
  Pair p;
  p.Handshake();
  EXPECT_EQ(p.client.ControlKey.substr(2, 2), "02");  // HELLO took 01
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.Round("FC=Get;RE=1;x:I=" + std::to_string(i) + ";", "RE=0;"), "RE=0;");
  }
  EXPECT_EQ(p.Round(std::string("zlib\x01\r\0", 7), "I=1;", true), "I=1;");
}

// Only a request right after another of the same keys shows that its client read the answer
// before; the first after START or after a RESET may retry one whose answer was lost.
TEST(ServerCrypt, ResetResynchronisesAfterALostAnswer) {
  Pair p;
  p.Handshake();
  std::string data, key;
  bool z;
  // The server read a request but its answer never arrived.
  ASSERT_TRUE(p.server.OpenRequest(p.client.EncryptRequest("FC=Put;RE=0;", false), false, data, z, key));
  EXPECT_FALSE(p.server.Followed());
  p.client.Reset();
  EXPECT_EQ(p.client.ControlCounter, 0);
  ASSERT_TRUE(p.server.OpenRequest(p.client.EncryptRequest("FC=Put;RE=0;", false), true, data, z, key));
  EXPECT_FALSE(p.server.Followed());
  std::string plain;
  EXPECT_EQ(p.client.DecryptResponse(p.server.SealAnswer("B=T;", false, key), plain, z), CryptStep::Ok);
  EXPECT_EQ(plain, "B=T;");
  EXPECT_EQ(p.Round("FC=Get;RE=0;", "B=T;"), "B=T;");
  EXPECT_TRUE(p.server.Followed());

  ServerCrypt moved(16);  // as on another node
  ASSERT_TRUE(moved.Load(p.server.Save()));
  p.server = std::move(moved);
  EXPECT_EQ(p.Round("FC=Get;RE=0;", "B=T;"), "B=T;");
  EXPECT_TRUE(p.server.Followed());
  p.Handshake();  // a client that lost its keys starts over on the same session
  EXPECT_EQ(p.Round("FC=Get;RE=0;", "B=T;"), "B=T;");
  EXPECT_FALSE(p.server.Followed());
}

// Whatever an onlooker re-sends or makes up is refused, and the client's next
// request still goes through: nothing of the session's state moved.
TEST(ServerCrypt, ReplaysAndJunkAreRefusedWithoutDesynchronising) {
  Pair p;
  p.Handshake();
  std::string data, key;
  bool z;
  const std::string first = p.client.EncryptRequest("FC=Put;RE=0;", false);
  ASSERT_TRUE(p.server.OpenRequest(first, false, data, z, key));
  p.server.SealAnswer("B=T;", false, key);
  p.client.Reset();
  const std::string reset = p.client.EncryptRequest("FC=Get;RE=0;", false);
  ASSERT_TRUE(p.server.OpenRequest(reset, true, data, z, key));
  std::string plain;
  ASSERT_EQ(p.client.DecryptResponse(p.server.SealAnswer("B=T;", false, key), plain, z), CryptStep::Ok);
  const std::string later = p.client.EncryptRequest("FC=Get;RE=1;", false);
  ASSERT_TRUE(p.server.OpenRequest(later, false, data, z, key));
  ASSERT_EQ(p.client.DecryptResponse(p.server.SealAnswer("B=T;", false, key), plain, z), CryptStep::Ok);

  struct Case {
    const char* what;
    std::string body;
    bool reset;
  };
  const Case cases[] = {
      {"first request again", first, false},
      {"first request again, as a RESET", first, true},  // its counter is not 01
      {"the RESET again", reset, true},
      {"the RESET again, plain", reset, false},
      {"a later request again, as a RESET", later, true},
      {"junk", std::string(200, 'Z'), false},
      {"junk as a RESET", std::string(200, 'Z'), true},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(p.server.OpenRequest(c.body, c.reset, data, z, key)) << c.what;
  EXPECT_EQ(p.Round("FC=Get;RE=2;", "B=T;"), "B=T;");

  // A replayed handshake is refused the same way and changes nothing.
  std::string answer;
  EXPECT_FALSE(p.server.Start(std::string(40, 'x'), answer));
  EXPECT_EQ(p.Round("FC=Get;RE=3;", "B=T;"), "B=T;");
}

TEST(ServerCrypt, RepeatedHelloIsRefused) {
  TPxCryptClient client(16);
  ServerCrypt server(16);
  std::string answer;
  const std::string hello = client.MakeHello(kSecure);
  ASSERT_TRUE(server.Hello(hello, kSecure, answer));
  EXPECT_FALSE(server.Hello(hello, kSecure, answer));
  // A new handshake with fresh material is still welcome.
  std::string fresh;
  ASSERT_TRUE(server.Hello(TPxCryptClient(16).MakeHello(kSecure), kSecure, fresh));
}

TEST(ServerCrypt, FailuresAreDetected) {
  {
    // A different pre-key: the server cannot find a valid control key.
    TPxCryptClient client(16);
    ServerCrypt server(16);
    std::string answer;
    EXPECT_FALSE(server.Hello(client.MakeHello("another key"), kSecure, answer));
  }
  {
    // START before HELLO, garbage START.
    ServerCrypt server(16);
    std::string answer;
    EXPECT_FALSE(server.Start("garbage", answer));
    TPxCryptClient client(16);
    ASSERT_TRUE(server.Hello(client.MakeHello(kSecure), kSecure, answer));
    EXPECT_FALSE(server.Start(std::string(40, 'x'), answer));
  }
  {
    // An answer that does not end in the request's key is a wrong key for the client.
    Pair p;
    std::string answer;
    ASSERT_TRUE(p.server.Hello(p.client.MakeHello(kSecure), kSecure, answer));
    answer.back() ^= 1;
    EXPECT_EQ(p.client.ReadHelloAnswer(answer), CryptStep::WrongKey);
    TPxCryptClient fresh(16);
    fresh.MakeHello(kSecure);
    EXPECT_EQ(fresh.ReadHelloAnswer("123"), CryptStep::WrongKey);
    EXPECT_EQ(fresh.ReadHelloAnswer(""), CryptStep::Empty);
  }
  {
    // A tampered traffic body fails the server's check.
    Pair p;
    p.Handshake();
    std::string body = p.client.EncryptRequest("FC=Get;RE=0;", false);
    body[3] ^= 0x40;
    std::string data, key;
    bool z;
    EXPECT_FALSE(p.server.OpenRequest(body, false, data, z, key));
  }
}

// A session moves between gateway nodes as its saved bytes: the copy must go on
// exactly where the original stopped, replay memory included.
TEST(ServerCrypt, SavedMidStreamGoesOnAsTheOriginal) {
  Pair p;
  p.Handshake();
  std::string data, key;
  bool z;
  const std::string first = p.client.EncryptRequest("FC=Put;RE=0;", false);
  ASSERT_TRUE(p.server.OpenRequest(first, false, data, z, key));
  p.server.SealAnswer("B=T;", false, key);
  p.client.Reset();
  const std::string reset = p.client.EncryptRequest("FC=Get;RE=0;", false);
  ASSERT_TRUE(p.server.OpenRequest(reset, true, data, z, key));
  std::string plain;
  ASSERT_EQ(p.client.DecryptResponse(p.server.SealAnswer("B=T;", false, key), plain, z), CryptStep::Ok);
  EXPECT_EQ(p.Round("FC=Get;RE=1;", "B=T;"), "B=T;");

  ServerCrypt moved(16);
  ASSERT_TRUE(moved.Load(p.server.Save()));
  EXPECT_EQ(moved.Save(), p.server.Save());
  std::swap(moved, p.server);
  // Replays the original would have refused stay refused on the copy.
  EXPECT_FALSE(p.server.OpenRequest(first, false, data, z, key));
  EXPECT_FALSE(p.server.OpenRequest(reset, true, data, z, key));
  for (int i = 0; i < 120; ++i) {  // past a wrap of the counter
    EXPECT_EQ(p.Round("FC=Get;RE=" + std::to_string(i) + ";", "RE=0;"), "RE=0;");
    ServerCrypt again(16);
    ASSERT_TRUE(again.Load(p.server.Save()));
    p.server = std::move(again);
  }
  // A HELLO seen before the move is still known.
  TPxCryptClient other(16);
  const std::string hello = other.MakeHello(kSecure);
  std::string answer;
  ASSERT_TRUE(p.server.Hello(hello, kSecure, answer));
  ServerCrypt afterHello(16);
  ASSERT_TRUE(afterHello.Load(p.server.Save()));
  EXPECT_FALSE(afterHello.Hello(hello, kSecure, answer));
}

TEST(ServerCrypt, DamagedSavedStateIsRefused) {
  Pair p;
  p.Handshake();
  const std::string saved = p.server.Save();
  ServerCrypt target(16);
  const std::string before = target.Save();
  std::string wrongVersion = saved;
  wrongVersion[0] = 9;
  for (const std::string& bad : {std::string(), saved.substr(0, saved.size() - 1), saved + "x", wrongVersion,
                                 std::string(1, '\x01') + std::string(8, '\xFF')}) {
    EXPECT_FALSE(target.Load(bad)) << bad.size();
    EXPECT_EQ(target.Save(), before);
  }
  TPxCrypt cipher;
  EXPECT_FALSE(cipher.Import("short"));
  TPxCrypt keyed("ab");
  std::string state = keyed.Export();
  state[8] = 3;  // a key position past the two key bytes
  EXPECT_FALSE(cipher.Import(state));
}

}  // namespace
}  // namespace px::gate
