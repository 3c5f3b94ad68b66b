#include "gateserver/gateway.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "gateserver/log.h"
#include "gateserver/redis_link.h"

namespace px::gate {

namespace net = boost::asio;

Gateway::Gateway(GatewayConfig config)
    : config_(std::move(config)),
      store_(OpenStore(config_.storeUrl, config_.dbPath)),
      sessions_(config_.maxSessions, std::chrono::seconds(config_.sessionIdleSec)),
      service_{config_, *store_, sessions_, users_},
      protocol_(service_, functions_),
      sweep_(ioc_),
      liveness_(ioc_) {
  ApplyLimits();
  AddLoginFunctions(functions_);
  AddServerFunctions(functions_);
  AddRelayFunctions(functions_);
  if (!config_.routerUrl.empty()) {
    // A node that cannot reach the shared state must not start serving.
    RedisLink link(config_.routerUrl);
    link.Ping();
  }
  RelayLimits relay;
  relay.maxQueueItems = config_.maxQueueItems;
  relay.maxQueueBytes = config_.maxQueueBytes;
  relay.longPoll = std::chrono::seconds(config_.longPollSec);
  relay.memoryBudget = config_.relayMemoryBytes;
  relay.maxPutRows = config_.maxPutRows;
  router_ = MakeLocalRouter(ioc_, relay);
  service_.router = router_.get();
  users_.OnLoginEnded = [this](const PxText& login, const std::string& loginId) {
    router_->LoginEnded(login, loginId);
  };
  HttpLimits limits;
  limits.maxBodyBytes = config_.maxBodyBytes;
  limits.maxConnections = config_.maxConnections;
  limits.requestTimeout = std::chrono::seconds(config_.requestTimeoutSec);
  limits.writeTimeout = std::chrono::seconds(config_.writeTimeoutSec);
  limits.firstRequestTimeout = std::chrono::seconds(config_.firstRequestSec);
  limits.maxConnectionsPerAddress = config_.maxConnectionsPerAddress;
  limits.trustedProxies = config_.trustedProxies;
  server_ = std::make_unique<HttpServer>(ioc_, limits, [this](HttpRequest&& req, std::shared_ptr<Responder> respond) {
    protocol_.Handle(std::move(req), std::move(respond));
  });
  server_->SetTls(
      {config_.tlsCert, config_.tlsKey, config_.allowPlain, std::chrono::seconds(config_.tlsHandshakeTimeoutSec)});
}

Gateway::~Gateway() { Stop(); }

void Gateway::ApplyLimits() {
  UseReturnableLargeBlocks();
  sessions_.SetPendingLimits(config_.maxPendingSessionsPerAddress, std::chrono::seconds(config_.pendingSessionSec));
  callLimits_ = std::make_unique<CallLimits>(config_);
  service_.limits = callLimits_.get();
}

net::ip::tcp::endpoint Gateway::Start() {
  auto endpoint = server_->Listen(config_.address, config_.port);
  started_ = true;
  ScheduleSweep();
  ScheduleLivenessCheck();
  for (int i = 0; i < config_.threads; ++i) {
    threads_.emplace_back([this] {
      SetThreadLogNodeName(config_.nodeId);
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the server down.
          LogLine(std::string("error: worker caught: ") + e.what());
        }
      }
    });
  }
  return endpoint;
}

void Gateway::ScheduleSweep() {
  const int period = std::max(1, std::min({30, config_.sessionIdleSec / 4, config_.pendingSessionSec / 2}));
  sweep_.expires_after(std::chrono::seconds(period));
  sweep_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    ExpireSessions();
    ScheduleSweep();
  });
}

void Gateway::ScheduleLivenessCheck() {
  liveness_.expires_after(std::chrono::milliseconds(250));
  liveness_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    EndUnreachableLogins();
    ScheduleLivenessCheck();
  });
}

void Gateway::EndUnreachableLogins() {
  const auto deadline = std::chrono::seconds(config_.loginDeadlineSec);
  for (auto& user : sessions_.Unreachable(GateSession::Clock::now(), deadline)) {
    LogLine("login \"" + toUtf8(user->login) + "\" ended: its client has been gone for " +
            std::to_string(config_.loginDeadlineSec) + " s");
    // Told to the others as any logout is.
    users_.LogOut(user);
  }
}

void Gateway::ExpireSessions() {
  for (auto& s : sessions_.Expire(GateSession::Clock::now())) {
    std::shared_ptr<GateUser> user;
    std::string loginId;
    {
      std::lock_guard lock(s->mu);
      user = std::move(s->user);
      loginId = s->loginId;
    }
    if (user) {
      users_.SessionGone(user, loginId);
      LogLine("session " + s->id + " of \"" + toUtf8(user->login) + "\" expired");
    }
  }
}

void Gateway::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Held Gets refer to the service objects: answer them while those still exist.
  router_->Stop();
  if (server_) server_->Stop();
  net::post(ioc_, [this] {
    sweep_.cancel();
    liveness_.cancel();
  });
  if (!started_) return;
  // Let the connections finish closing, then end the workers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (server_->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ioc_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace px::gate
