// Gateway: the whole server in one object — store, sessions, users, functions,
// protocol and the HTTP listener with its worker threads.
//
// Start() binds and returns the bound endpoint (port 0 picks a free one); Stop()
// closes the listener and every connection, ends the workers and is idempotent.
// Construction opens the store and throws StoreError when that fails.
// Start/Stop/Wait may be called from any thread (Stop not from a worker).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gateserver/config.h"
#include "gateserver/functions.h"
#include "gateserver/gate_protocol.h"
#include "gateserver/http_server.h"
#include "gateserver/rate_limits.h"
#include "gateserver/router.h"

namespace px::gate {

class RedisLink;

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  boost::asio::ip::tcp::endpoint Start();
  void Stop();

  const GatewayConfig& Config() const { return config_; }
  SessionTable& Sessions() { return *sessions_; }
  // Diagnostics hook; set before Start.
  void SetTrace(std::function<void(const RequestTrace&)> trace) { service_.trace = std::move(trace); }
  UserRegistry& Users() { return *users_; }
  Router& Relay() { return *router_; }
  // Runs one expiry pass now (also done periodically).
  void ExpireSessions();

 private:
  void ScheduleSweep();
  // Ends the logins whose clients are gone (liveness), checked several times a second.
  void ScheduleLivenessCheck();
  void EndUnreachableLogins();
  void ApplyLimits();

  GatewayConfig config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RedisLink> redis_;  // sessions and logins shared by a cluster; null: in this process
  std::unique_ptr<UserRegistry> users_;
  std::unique_ptr<SessionTable> sessions_;
  FunctionTable functions_;
  GateService service_;
  std::unique_ptr<CallLimits> callLimits_;
  GateProtocol protocol_;

  // One io_context per worker thread, so that a connection's steps never wake another thread;
  // the first also runs the listener and the timers.
  boost::asio::io_context ioc_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> moreContexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
  std::unique_ptr<HttpServer> server_;
  boost::asio::steady_timer sweep_;
  boost::asio::steady_timer liveness_;
  std::unique_ptr<Router> router_;  // after ioc_: its timer lives there
  std::vector<std::thread> threads_;
  // Set while the shared sessions and logins cannot be reached: one line when that starts, one when it ends.
  std::atomic<bool> sharedStateDown_{false};
  void SharedStateCheck(const std::function<void()>& check);
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace px::gate
