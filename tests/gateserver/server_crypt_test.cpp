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
    EXPECT_TRUE(server.OpenRequest(client.EncryptRequest(request, compressed), data, z, key));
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

TEST(ServerCrypt, ResetResynchronisesAfterALostAnswer) {
  Pair p;
  p.Handshake();
  std::string data, key;
  bool z;
  // The server read a request but its answer never arrived.
  ASSERT_TRUE(p.server.OpenRequest(p.client.EncryptRequest("FC=Put;RE=0;", false), data, z, key));
  p.client.Reset();
  p.server.Reset();
  EXPECT_EQ(p.client.ControlCounter, 0);
  EXPECT_EQ(p.Round("FC=Put;RE=0;", "B=T;"), "B=T;");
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
    EXPECT_FALSE(p.server.OpenRequest(body, data, z, key));
  }
}

}  // namespace
}  // namespace px::gate
