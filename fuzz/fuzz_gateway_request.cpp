// The gateway's handling of one request body: decryption with the control-key
// check, optional inflation, call decoding and dispatch, for plain and encrypted
// sessions and for the HELLO handshake. Any input must end in an HTTP answer;
// the process must neither crash nor leak.
//
// First byte: mode (0 plain calls, 1 encrypted calls, 2 raw ciphertext, 3 HELLO
// body); a logged-in session is used for modes 0 and 1 so the server functions
// themselves are reached.
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "gateserver/functions.h"
#include "gateserver/gate_protocol.h"
#include "gateserver/log.h"
#include "rpc/crypt_client.h"
#include "secrets/login_password.h"

namespace {

using namespace px;
using namespace px::gate;
namespace http = boost::beast::http;

struct World {
  GatewayConfig config;
  std::unique_ptr<Store> store;
  LocalSessionTable sessions{100000, std::chrono::seconds(3600)};
  LocalUserRegistry users;
  FunctionTable functions;
  std::unique_ptr<GateService> service;
  std::unique_ptr<GateProtocol> protocol;

  World() {
    SetLogEnabled(false);
    config.requireEncryption = false;
    config.maxBodyBytes = 1 << 20;
    store = OpenSqliteStore(":memory:");
    AddLoginFunctions(functions);
    AddServerFunctions(functions);
    service = std::make_unique<GateService>(GateService{config, *store, sessions, users});
    protocol = std::make_unique<GateProtocol>(*service, functions);
  }

  HttpResponse Post(const std::string& target, std::string body) {
    HttpRequest req{http::verb::post, target, 11};
    req.body() = std::move(body);
    HttpResponse out;
    bool answered = false;
    auto respond = std::make_shared<Responder>(
        [&](HttpResponse res) {
          out = std::move(res);
          answered = true;
        },
        11);
    protocol->Handle(std::move(req), respond);
    respond.reset();
    if (!answered) std::abort();  // every request must be answered synchronously here
    return out;
  }

  static std::string Id(const HttpResponse& res) {
    std::string c(res[http::field::set_cookie]);
    auto s = c.find("ID=");
    if (s == std::string::npos) std::abort();
    s += 3;
    return c.substr(s, c.find(';', s) - s);
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

std::string LoginCall() {
  const std::u16string user = u"HOST#0011223344556677";
  TPxFunctionInfo f(u"Login");
  f.setAsText(u"user", user);
  f.setAsText(u"pwd", secrets::LoginPassword(user, *secrets::ParseAesKeyHex(secrets::kDefaultLoginKeyHex)));
  f.setAsString(u"id", "FUZZ");
  return f.toCode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  const int mode = data[0] & 3;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string login = LoginCall();

  if (mode == 0) {
    HttpResponse first = w.Post("/$rdgate?ID=NEW", login);
    const std::string id = World::Id(first);
    w.Post("/$rdgate?ID=" + id, input);
    w.sessions.Remove(id);
    return 0;
  }

  TPxCryptClient client(16);
  HttpResponse hello = w.Post("/$rdgate?ID=NEW&ACTION=HELLO", mode == 3 ? input : client.MakeHello(w.config.secureKey));
  if (mode == 3) {
    if (hello.result_int() == 200) w.sessions.Remove(World::Id(hello));
    return 0;
  }
  const std::string id = World::Id(hello);
  if (client.ReadHelloAnswer(hello.body()) != CryptStep::Ok) std::abort();
  HttpResponse start = w.Post("/$rdgate?ID=" + id + "&ACTION=START", client.MakeStart());
  if (client.ReadStartAnswer(start.body()) != CryptStep::Ok) std::abort();

  if (mode == 1) {
    HttpResponse in = w.Post("/$rdgate?ID=" + id, client.EncryptRequest(login, false));
    std::string plain;
    bool z;
    if (client.DecryptResponse(in.body(), plain, z) != CryptStep::Ok) std::abort();
    const bool compressed = !input.empty() && input.back() == '\0';
    HttpResponse res = w.Post("/$rdgate?ID=" + id, client.EncryptRequest(input, compressed));
    // A 200 answer must decrypt and end with this request's key.
    if (res.result_int() == 200 && client.DecryptResponse(res.body(), plain, z) != CryptStep::Ok) std::abort();
  } else {
    w.Post("/$rdgate?ID=" + id, input);
  }
  w.sessions.Remove(id);
  return 0;
}
