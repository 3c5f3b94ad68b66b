/*
 * Builds the whole server and runs it on worker threads. Whether `routerUrl` is set decides, at
 * one point each, whether logins, sessions and the relay router stay in this process or are shared
 * through Redis. Every HTTP request goes from the `HttpServer` to `GateProtocol::Handle`. `Start`
 * binds and then runs one thread per io_context; `ioc_` also carries the listener and two
 * self-rearming timers, whose checks go through `SharedStateCheck`. `Stop` ends the router, the
 * server and the timers, then waits briefly for connections before stopping and joining the
 * threads.
 */
#include "gateserver/gateway.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "gateserver/log.h"
#include "gateserver/redis_link.h"
#include "gateserver/redis_sessions.h"

namespace px::gate {

namespace net = boost::asio;

namespace {

std::unique_ptr<SessionTable> MakeSessionTable(const GatewayConfig& c, RedisLink* redis, UserRegistry& users) {
  const std::chrono::seconds idle(c.sessionIdleSec);
  if (!redis) return std::make_unique<LocalSessionTable>(c.maxSessions, idle);
  // The `static_cast` relies on the constructor creating a `RedisUserRegistry` whenever `redis_`
  // is set.
  return std::make_unique<RedisSessionTable>(*redis, static_cast<RedisUserRegistry&>(users), c.maxSessions, idle,
                                             c.keySize);
}

}  // namespace

// Members initialize in declaration order, not list order. That order is what makes `redis_` exist
// before `users_` and `sessions_` read it, and `ioc_` exist before the timers bind to it.
Gateway::Gateway(GatewayConfig config)
    : config_(std::move(config)),
      store_(OpenStore(config_.storeUrl, config_.dbPath)),
      redis_(config_.routerUrl.empty() ? nullptr : std::make_unique<RedisLink>(config_.routerUrl)),
      users_(redis_ ? std::unique_ptr<UserRegistry>(std::make_unique<RedisUserRegistry>(*redis_))
                    : std::make_unique<LocalUserRegistry>()),
      sessions_(MakeSessionTable(config_, redis_.get(), *users_)),
      service_{config_, *store_, *sessions_, *users_},
      protocol_(service_, functions_),
      sweep_(ioc_),
      liveness_(ioc_) {
  ApplyLimits();
  AddLoginFunctions(functions_);
  AddServerFunctions(functions_);
  AddRelayFunctions(functions_);
  RelayLimits relay;
  relay.maxQueueItems = config_.maxQueueItems;
  relay.maxQueueBytes = config_.maxQueueBytes;
  relay.longPoll = std::chrono::seconds(config_.longPollSec);
  relay.memoryBudget = config_.relayMemoryBytes;
  relay.maxPutRows = config_.maxPutRows;
  relay.flowHoldBytes = config_.flowHoldBytes;
  relay.flowHoldMax = std::chrono::milliseconds(config_.flowHoldMs);
  // This uses the same `routerUrl` test as `redis_`, so the relay is shared exactly when sessions
  // and logins are.
  router_ = config_.routerUrl.empty() ? MakeLocalRouter(ioc_, relay)
                                      : MakeRedisRouter(ioc_, relay, config_.routerUrl, config_.nodeId);
  service_.router = router_.get();
  // The callback captures `this` and uses `router_`, which is assigned just above.
  users_->OnLoginEnded = [this](const PxText& login, const std::string& loginId) {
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
  std::vector<net::io_context*> contexts{&ioc_};
  // With `threads` at 3, there are `ioc_` plus two more contexts, each with one thread. With
  // `threads` at 1 or less, only `ioc_` is used. The work guards keep the extra contexts' `run()`
  // from returning while they have no connections.
  for (int i = 1; i < config_.threads; ++i) {
    moreContexts_.push_back(std::make_unique<net::io_context>(1));
    contexts.push_back(moreContexts_.back().get());
    keepRunning_.push_back(net::make_work_guard(*moreContexts_.back()));
  }
  server_ = std::make_unique<HttpServer>(
      ioc_, limits,
      [this](HttpRequest&& req, std::shared_ptr<Responder> respond) {
        protocol_.Handle(std::move(req), std::move(respond));
      },
      std::move(contexts));
  server_->SetTls(
      {config_.tlsCert, config_.tlsKey, config_.allowPlain, std::chrono::seconds(config_.tlsHandshakeTimeoutSec)});
}

Gateway::~Gateway() { Stop(); }

void Gateway::ApplyLimits() {
  UseReturnableLargeBlocks();
  sessions_->SetPendingLimits(config_.maxPendingSessionsPerAddress, std::chrono::seconds(config_.pendingSessionSec));
  callLimits_ = std::make_unique<CallLimits>(config_);
  service_.limits = callLimits_.get();
}

net::ip::tcp::endpoint Gateway::Start() {
  auto endpoint = server_->Listen(config_.address, config_.port);
  started_ = true;
  ScheduleSweep();
  ScheduleLivenessCheck();
  // Thread i runs context i. The loop re-enters `run()` after a handler throws, and the thread
  // ends only when `run()` returns, which happens after `Stop`.
  for (int i = 0; i < config_.threads; ++i) {
    net::io_context& context = i == 0 ? ioc_ : *moreContexts_[i - 1];
    threads_.emplace_back([this, &context] {
      SetThreadLogNodeName(config_.nodeId);
      for (;;) {
        try {
          context.run();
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
  // The period is at most 30 s and at least 1 s. For example, an idle limit of 60 and a pending
  // limit of 10 give min(30, 15, 5) = 5 s, and an idle limit of 2 gives 0, raised to 1.
  const int period = std::max(1, std::min({30, config_.sessionIdleSec / 4, config_.pendingSessionSec / 2}));
  sweep_.expires_after(std::chrono::seconds(period));
  sweep_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait (from `Stop`) ends the cycle without re-arming.
    if (ec) return;
    SharedStateCheck([this] { ExpireSessions(); });
    ScheduleSweep();
  });
}

void Gateway::ScheduleLivenessCheck() {
  liveness_.expires_after(std::chrono::milliseconds(250));
  liveness_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    SharedStateCheck([this] { EndUnreachableLogins(); });
    ScheduleLivenessCheck();
  });
}

// `exchange` returns the previous value, so only a change between reachable and unreachable is
// logged, not every failed pass.
void Gateway::SharedStateCheck(const std::function<void()>& check) {
  try {
    check();
    if (sharedStateDown_.exchange(false)) LogLine("shared sessions and logins reachable again");
  } catch (const std::exception& e) {
    if (!sharedStateDown_.exchange(true)) LogLine(std::string("error: shared sessions and logins unreachable: ") + e.what());
  }
}

void Gateway::EndUnreachableLogins() {
  const auto deadline = std::chrono::seconds(config_.loginDeadlineSec);
  for (auto& user : sessions_->Unreachable(GateSession::Clock::now(), deadline)) {
    LogLine("login \"" + toUtf8(user->login) + "\" ended: its client has been gone for " +
            std::to_string(config_.loginDeadlineSec) + " s");
    // Told to the others as any logout is.
    users_->LogOut(user);
  }
}

void Gateway::ExpireSessions() {
  for (auto& s : sessions_->Expire(GateSession::Clock::now())) {
    std::shared_ptr<GateUser> user;
    std::string loginId;
    {
      // The user is taken out under the session's lock, so `SessionGone` and the log line run
      // without holding it. Sessions that never logged in are just dropped.
      std::lock_guard lock(s->mu);
      user = std::move(s->user);
      loginId = s->loginId;
    }
    if (user) {
      users_->SessionGone(user, loginId);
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
  // The timers live on `ioc_`, so they are cancelled on its thread.
  net::post(ioc_, [this] {
    sweep_.cancel();
    liveness_.cancel();
  });
  // Without `Start` there are no threads to join.
  if (!started_) return;
  // Let the connections finish closing, then end the workers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // This polls every 5 ms and gives up after 2 s, even with connections still open.
  while (server_->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping every context makes each worker's `run()` return, so the joins below finish.
  ioc_.stop();
  for (auto& context : moreContexts_)
    context->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace px::gate
