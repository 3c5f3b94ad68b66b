// TPxHttpConnection: one keep-alive HTTP/1.1 client connection with its own
// worker thread and request queue.
//
// Requests are sent one after the other. For each, the worker asks the writer
// (OnBeginRequest) to fill it in at send time; the writer may put other requests
// ahead of it (InsertAhead) and ask for the current one to be retried after them.
// Responses and failures come back through OnResponse / OnFailure; the writer
// decides whether to Repost. The connection connects on demand, and after a failed
// connect or a lost connection waits ReconnectDelay before the next attempt.
// Every network step runs under the inactivity Timeout, restarted at each event
// (connected, data written, data received). With Tls the connection speaks https and
// verifies the server (chain and host name); a refused server is a TlsFailed failure whose
// reason LastTlsError() keeps until a later handshake succeeds.
//
// Threads: Post/Stop/Clear/WaitIdle may be called from any thread; all events
// run on the worker thread with no lock held, and may call Post(.., true),
// InsertAhead and Repost. Session() belongs to the worker thread (and to events).
// Destruction stops the worker; queued requests are handed to OnDropped.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/http_types.h"

namespace px {

enum class TPxBeginAction { Send, Skip, Again };
enum class TPxTransportFailure { ConnectFailed, TlsFailed, Lost, TimedOut, Dropped };

class TPxHttpConnection {
 public:
  struct Events {
    std::function<TPxBeginAction(const std::shared_ptr<TPxHttpRequest>&)> OnBeginRequest;
    std::function<void(const std::shared_ptr<TPxHttpRequest>&, TPxHttpResponse&)> OnResponse;
    std::function<void(const std::shared_ptr<TPxHttpRequest>&, TPxTransportFailure)> OnFailure;
    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;
  };

  struct Settings {
    std::string Host = "localhost";
    std::string Port = "65217";
    std::string HostHeader;                                  // empty: Host:Port
    std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds ReconnectDelay{2000};
    std::size_t MaxResponseBytes = 256u << 20;
    bool Tls = false;
    std::string CAFile;  // empty: the system trust store
  };

  TPxHttpConnection(Settings settings, Events events);
  ~TPxHttpConnection();
  TPxHttpConnection(const TPxHttpConnection&) = delete;
  TPxHttpConnection& operator=(const TPxHttpConnection&) = delete;

  // Queues at the end, or right after the current request (in posting order)
  // when called from inside an event.
  void Post(std::shared_ptr<TPxHttpRequest> req, bool afterCurrent = false);
  // Only from OnBeginRequest: sends `req` before the current one.
  void InsertAhead(std::shared_ptr<TPxHttpRequest> req);
  // Queues a request again right after the current one; counts the re-post.
  void Repost(std::shared_ptr<TPxHttpRequest> req);

  // Takes a queued request out of the queue; false when it is not queued.
  bool Remove(const std::shared_ptr<TPxHttpRequest>& req);
  // Drops every queued request (each to OnFailure with Dropped) and closes the socket.
  void Clear();
  // Ends the worker; queued requests are dropped as by Clear. Idempotent.
  void Stop();
  // True when the queue is empty and nothing is in flight.
  bool Idle() const;
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  TPxHttpSession& Session() { return session_; }
  const Settings& GetSettings() const { return settings_; }
  bool Connected() const { return connected_.load(); }
  std::string LastTlsError() const;
  bool OnWorkerThread() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Net;
  void Run();
  bool Exchange(TPxHttpRequest& req, TPxHttpResponse& res, TPxTransportFailure& failure);
  bool Open(TPxTransportFailure& failure);
  void SetTlsError(std::string text);
  void Disconnect();

  Settings settings_;
  Events events_;
  TPxHttpSession session_;
  std::unique_ptr<Net> net_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::shared_ptr<TPxHttpRequest>> queue_;
  std::size_t insertPos_ = 0;           // where the next afterCurrent post goes
  std::deque<std::shared_ptr<TPxHttpRequest>> ahead_;
  bool busy_ = false;
  bool stop_ = false;
  bool disconnectPending_ = false;
  std::atomic<bool> connected_{false};
  std::chrono::steady_clock::time_point nextConnect_{};
  std::string tlsError_;  // guarded by mu_
  std::thread worker_;
};

}  // namespace px
