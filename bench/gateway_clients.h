// Shared by the gateway benchmarks: a pair of real gateway clients, A sending messages to B,
// whose module notes when each arrives; and a light asynchronous client for holding many
// idle logins (HELLO, START, encrypted Login, Control, then a held Get, again and again).
// Both speak TLS when given a CA file.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/gate_client.h"
#include "gateway/pmodule.h"
#include "rpc/call_framing.h"
#include "rpc/crypt_client.h"
#include "rpc/tls.h"
#include "secrets/login_password.h"

namespace px::bench {

using namespace std::chrono_literals;

inline constexpr char kSecureKey[] = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";

inline std::u16string Password(const std::u16string& user) {
  return px::secrets::LoginPassword(user, *px::secrets::ParseAesKeyHex(px::secrets::kDefaultLoginKeyHex));
}

// Notes the arrival time of each message.
class Sink : public px::TPxPModule {
 public:
  ~Sink() override { setClient(nullptr); }
  void DoDataFromUser(px::TPxHttpConnection*, const px::PxText&, px::TPxFunctionInfo&) override {
    std::lock_guard lock(mu);
    ++received;
    last = std::chrono::steady_clock::now();
    cv.notify_all();
  }
  long Received() {
    std::lock_guard lock(mu);
    return received;
  }
  bool WaitFor(long count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return received >= count; });
  }
  std::mutex mu;
  std::condition_variable cv;
  long received = 0;
  std::chrono::steady_clock::time_point last;
};

struct Pair {
  std::unique_ptr<px::TPxHttpGateClient> a, b;
  Sink sink;
  std::uint64_t seed = 1;
  const std::u16string userA = u"HOST#BE0C11AB22CD01", userB = u"HOST#BE0C11AB22CD02";

  // caFile empty: plain HTTP. Throws when the two are not logged in within 20 s.
  explicit Pair(std::uint16_t port, const std::string& caFile = {}) {
    a = Make(port, userA, false, caFile);
    b = Make(port, userB, true, caFile);
    sink.setClient(b.get());
    a->setActive(true);
    b->setActive(true);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((!a->Active() || !b->Active()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    if (!a->Active() || !b->Active())
      throw std::runtime_error("the benchmark's clients did not log in");
    // A is made a member of B's group, as a viewer is of its host's: B then takes A's
    // batches as a peer's, not as a stranger's few small ones a second.
    b->AddUserToMyGroup(nullptr, userA, u"bench");
    while (!b->PeerBudgets().IsPeer(userA) && std::chrono::steady_clock::now() < until + 10s)
      std::this_thread::sleep_for(5ms);
    if (!b->PeerBudgets().IsPeer(userA))
      throw std::runtime_error("the benchmark's clients were not put in one group");
  }
  ~Pair() { sink.setClient(nullptr); }

  static std::unique_ptr<px::TPxHttpGateClient> Make(std::uint16_t port,
                                                     const std::u16string& user,
                                                     bool visible,
                                                     const std::string& caFile) {
    auto c = std::make_unique<px::TPxHttpGateClient>();
    c->setGateAddr("127.0.0.1");
    c->setGatePort(std::to_string(port));
    if (!caFile.empty()) {
      c->setGate_SSL(true);
      c->setGate_CAFile(caFile);
    }
    c->setDataEncrypt(16);
    c->setDataForceEncrypt(true);
    c->setDataSecureKey(px::fromUtf8(kSecureKey));
    c->setLoginUserName(user);
    c->setLoginPassword(Password(user));
    c->setUserVisible(visible);
    c->setUserNotify(true);
    return c;
  }

  // `bytes` of text that does not compress away, different in every message.
  void Send(std::size_t bytes = 100) {
    std::string text(bytes, ' ');
    for (char& c : text) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(33 + (seed >> 33) % 94);
    }
    auto m = std::make_unique<px::TPxFunctionInfo>(u"chat");
    m->setAsString(u"text", text);
    a->SendToUser(nullptr, userB, std::move(m));
  }
};

// One idle client: handshake, login, "Control", then a Get held by the gateway, posted again
// whenever it is answered. Counts itself in `ready` once its first Get is out, in `failed`
// when any step fails (it then stops). Runs on the io_context's one thread.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  // tls null: plain HTTP.
  LoadClient(boost::asio::io_context& ioc,
             boost::asio::ssl::context* tls,
             std::uint16_t port,
             int n,
             std::atomic<int>& ready,
             std::atomic<int>& failed)
      : stream_(ioc, tls), port_(port), ready_(ready), failed_(failed), crypt_(16) {
    char hid[32];
    std::snprintf(hid, sizeof hid, "HOST#LOAD%011d", n);
    user_ = px::fromUtf8(hid);
  }
  // Both on the io_context's thread.
  void Close() {
    boost::beast::error_code ec;
    stream_.socket().close(ec);
  }
  void Start() {
    auto self = shared_from_this();
    stream_.TcpLayer().async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_),
                                     [self](boost::beast::error_code ec) {
                                       if (ec)
                                         return self->Fail();
                                       if (!self->stream_.IsTls())
                                         return self->Step();
                                       self->stream_.SetPeerName("127.0.0.1");
                                       self->stream_.TlsLayer().async_handshake(boost::asio::ssl::stream_base::client,
                                                                                [self](boost::beast::error_code e) {
                                                                                  if (e)
                                                                                    return self->Fail();
                                                                                  self->Step();
                                                                                });
                                     });
  }

 private:
  void Fail() {
    if (!failedOnce_)
      ++failed_;
    failedOnce_ = true;
  }
  void Send(const std::string& query, std::string body) {
    namespace http = boost::beast::http;
    req_ = {http::verb::post, "/$rdgate?" + query, 11};
    req_.set(http::field::host, "127.0.0.1");
    req_.body() = std::move(body);
    req_.prepare_payload();
    auto self = shared_from_this();
    http::async_write(stream_, req_, [self](boost::beast::error_code ec, std::size_t) {
      if (ec)
        return self->Fail();
      self->res_ = {};
      http::async_read(self->stream_, self->buf_, self->res_, [self](boost::beast::error_code e, std::size_t) {
        if (e)
          return self->Fail();
        self->Answer();
      });
    });
  }
  std::string Call(const char16_t* fn, const std::function<void(px::TPxFunctionInfo&)>& fill) {
    px::TPxValue v;
    fill(*v.NewFunction(fn));
    std::string text;
    px::AppendCallCode(v, text);
    return crypt_.EncryptRequest(text, false);
  }
  void Step() {
    switch (step_) {
      case 0:
        return Send("ID=NEW&ACTION=HELLO", crypt_.MakeHello(kSecureKey));
      case 1:
        return Send("ID=" + id_ + "&ACTION=START", crypt_.MakeStart());
      case 2:
        return Send("ID=" + id_, Call(u"Login", [&](px::TPxFunctionInfo& f) {
                      f.setAsText(u"user", user_);
                      f.setAsText(u"pwd", Password(user_));
                      f.setAsString(u"id", "LOAD");
                    }));
      case 3:
        return Send("ID=" + id_, Call(u"Control", [](px::TPxFunctionInfo& f) { f.setAsBoolean(u"on", true); }));
      default:
        if (step_ == 4)
          ++ready_;
        return Send("ID=" + id_, Call(u"Get", [](px::TPxFunctionInfo& f) { f.setAsInteger(u"x", 1); }));
    }
  }
  void Answer() {
    namespace http = boost::beast::http;
    if (res_.result_int() != 200)
      return Fail();
    px::CryptStep read = px::CryptStep::Ok;
    if (step_ == 0) {
      std::string cookie(res_[http::field::set_cookie]);
      id_ = cookie.substr(3, cookie.find(';') - 3);
      read = crypt_.ReadHelloAnswer(res_.body());
    } else if (step_ == 1) {
      read = crypt_.ReadStartAnswer(res_.body());
    } else {
      std::string plain;
      bool compressed;
      read = crypt_.DecryptResponse(res_.body(), plain, compressed);
    }
    if (read != px::CryptStep::Ok)
      return Fail();
    if (step_ < 5)
      ++step_;
    Step();
  }

  px::TPxNetStream stream_;
  std::uint16_t port_;
  std::atomic<int>& ready_;
  std::atomic<int>& failed_;
  bool failedOnce_ = false;
  px::TPxCryptClient crypt_;
  std::u16string user_;
  std::string id_;
  int step_ = 0;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  boost::beast::http::response<boost::beast::http::string_body> res_;
  boost::beast::flat_buffer buf_;
};

}  // namespace px::bench
