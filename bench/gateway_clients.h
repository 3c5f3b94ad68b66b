// Shared by the gateway benchmarks: a pair of gateway clients, A sending 100-byte messages to
// B, whose module notes when each arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/gate_client.h"
#include "gateway/pmodule.h"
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

  Pair(std::uint16_t port) {
    a = Make(port, userA, false);
    b = Make(port, userB, true);
    sink.setClient(b.get());
    a->setActive(true);
    b->setActive(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((!a->Active() || !b->Active()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // start calls answered, Get loops running
  }
  ~Pair() { sink.setClient(nullptr); }

  std::unique_ptr<px::TPxHttpGateClient> Make(std::uint16_t port, const std::u16string& user, bool visible) {
    auto c = std::make_unique<px::TPxHttpGateClient>();
    c->setGateAddr("127.0.0.1");
    c->setGatePort(std::to_string(port));
    c->setDataEncrypt(16);
    c->setDataForceEncrypt(true);
    c->setDataSecureKey(px::fromUtf8(kSecureKey));
    c->setLoginUserName(user);
    c->setLoginPassword(Password(user));
    c->setUserVisible(visible);
    c->setUserNotify(true);
    return c;
  }

  // 100 bytes that do not compress away, different in every message.
  void Send() {
    std::string text(100, ' ');
    for (char& c : text) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(33 + (seed >> 33) % 94);
    }
    auto m = std::make_unique<px::TPxFunctionInfo>(u"chat");
    m->setAsString(u"text", text);
    a->SendToUser(nullptr, userB, std::move(m));
  }
};

}  // namespace px::bench
