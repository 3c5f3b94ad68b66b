/*
 * Runs HTTP/1.1 requests one at a time on a worker thread over a connection opened on demand and
 * kept while the server allows. Callers fill queue_ under mu_; the worker's Run loop takes the
 * front, lets OnBeginRequest send, skip or requeue it, merges requests queued ahead, then Exchange
 * writes and reads through Net, which drives one Asio step at a time on the worker's own
 * io_context. Open waits out the reconnect delay, resolves, connects and shakes hands. Stop sets
 * flags, cancels the stream, joins the worker and reports the rest as Dropped.
 */
#include "rpc/http_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <utility>

#include "rpc/tls.h"

namespace px {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TPxHttpConnection::Net {
  net::io_context ioc;
  std::unique_ptr<net::ssl::context> tls;  // made on the first TLS connect
  std::optional<TPxNetStream> stream;
  beast::flat_buffer buffer;

  std::atomic<bool> stopping{false};

  // Runs one asynchronous step to completion on this thread.
  beast::error_code Run(const std::function<void(std::function<void(beast::error_code)>)>& start) {
    beast::error_code result = net::error::operation_aborted;
    bool done = false;
    start([&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    // Stop's posted cancel may have run before this step began: a held request
    // would then wait for its whole timeout.
    if (stopping && stream) stream->cancel();
    // restart is needed because run() leaves the context stopped after the previous step; run()
    // then returns once this step's handler and any posted work are done, and a handler that never
    // ran reads as operation_aborted.
    ioc.restart();
    ioc.run();
    return done ? result : beast::error_code(net::error::operation_aborted);
  }
};

namespace {

// Keeps only the first name=value pair, ignoring attributes after ';', trims spaces and tabs, and
// strips one pair of surrounding double quotes: `sid = "ab"; Path=/` yields (sid, ab). A header
// with no '=' adds nothing.
void ParseSetCookie(std::string_view header, TPxHttpFields& out) {
  const auto semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view value = trim(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  out.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(value));
}

}  // namespace

TPxHttpConnection::TPxHttpConnection(Settings settings, Events events)
    : settings_(std::move(settings)), events_(std::move(events)), net_(std::make_unique<Net>()) {
  // The worker starts here, after every other member is built, since Run reads them.
  worker_ = std::thread([this] { Run(); });
}

TPxHttpConnection::~TPxHttpConnection() { Stop(); }

void TPxHttpConnection::Post(std::shared_ptr<TPxHttpRequest> req, bool afterCurrent) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (afterCurrent) {
      // insertPos_ is reset to 0 whenever the worker takes a request, so posts from one event go
      // to the front in posting order: queue [A,B], posting X then Y yields [X,Y,A,B]. The min
      // keeps the index inside the queue.
      const std::size_t pos = std::min(insertPos_, queue_.size());
      queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(req));
      ++insertPos_;
    } else {
      queue_.push_back(std::move(req));
    }
  }
  cv_.notify_all();
}

void TPxHttpConnection::InsertAhead(std::shared_ptr<TPxHttpRequest> req) {
  std::lock_guard lock(mu_);
  ahead_.push_back(std::move(req));
}

void TPxHttpConnection::Repost(std::shared_ptr<TPxHttpRequest> req) {
  ++req->RepostCount;
  Post(std::move(req), true);
}

bool TPxHttpConnection::Remove(const std::shared_ptr<TPxHttpRequest>& req) {
  std::lock_guard lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == req) {
      const auto index = static_cast<std::size_t>(it - queue_.begin());
      queue_.erase(it);
      // Keeps insertPos_ on the same slot when an earlier entry leaves.
      if (index < insertPos_) --insertPos_;
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

void TPxHttpConnection::Clear() {
  std::deque<std::shared_ptr<TPxHttpRequest>> dropped;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and reported without it, so OnFailure may call Post.
    dropped.swap(queue_);
    insertPos_ = 0;
  }
  for (auto& r : dropped) {
    if (events_.OnFailure) events_.OnFailure(r, TPxTransportFailure::Dropped);
  }
  {
    std::lock_guard lock(mu_);
    // The socket belongs to the worker, so the close is left to it at its next request.
    disconnectPending_ = true;
  }
  cv_.notify_all();
}

void TPxHttpConnection::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Interrupts a network step in progress (and, through the flag, one about to start).
  net_->stopping = true;
  net::post(net_->ioc, [this] {
    if (net_->stream) net_->stream->cancel();
  });
  // Joining first means the worker no longer touches queue_ or the stream when the remainder is
  // drained.
  if (worker_.joinable()) worker_.join();
  std::deque<std::shared_ptr<TPxHttpRequest>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  for (auto& r : dropped) {
    if (events_.OnFailure) events_.OnFailure(r, TPxTransportFailure::Dropped);
  }
}

bool TPxHttpConnection::Idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && !busy_;
}

bool TPxHttpConnection::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // False on timeout, and also when Stop ends the wait while work remains.
  return cv_.wait_for(lock, timeout, [this] { return stop_ || (queue_.empty() && !busy_); }) && queue_.empty() &&
         !busy_;
}

void TPxHttpConnection::Disconnect() {
  if (net_->stream) {
    // Shutdown errors are ignored; the stream is reset so the next Exchange opens afresh.
    beast::error_code ignored;
    net_->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    net_->stream->close();
    net_->stream.reset();
  }
  // Leftover bytes from the old connection must not feed the next parse.
  net_->buffer.clear();
  // exchange makes OnDisconnected fire once per connection, not on every call.
  if (connected_.exchange(false) && events_.OnDisconnected) events_.OnDisconnected();
}

void TPxHttpConnection::Run() {
  for (;;) {
    std::shared_ptr<TPxHttpRequest> req;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      req = std::move(queue_.front());
      queue_.pop_front();
      insertPos_ = 0;
      busy_ = true;
    }

    const TPxBeginAction action = events_.OnBeginRequest ? events_.OnBeginRequest(req) : TPxBeginAction::Send;
    bool disconnect = false;
    {
      std::lock_guard lock(mu_);
      // Again puts the request back first, then the ahead_ entries are pushed to the front from
      // the back, so they go out before it in their own order: ahead_ [P,Q] gives [P,Q,req,...].
      if (action == TPxBeginAction::Again) queue_.push_front(req);
      while (!ahead_.empty()) {
        queue_.push_front(std::move(ahead_.back()));
        ahead_.pop_back();
      }
      insertPos_ = 0;
      // Clear's pending close runs here, between requests, on the thread that owns the stream.
      disconnect = std::exchange(disconnectPending_, false);
    }
    if (disconnect) Disconnect();
    // Skip drops the request without sending; Again has requeued it.
    if (action != TPxBeginAction::Send) continue;

    TPxHttpResponse res;
    TPxTransportFailure failure{};
    if (Exchange(*req, res, failure)) {
      // A server that does not keep the connection makes the next request reconnect.
      if (!res.KeepAlive) Disconnect();
      if (events_.OnResponse) events_.OnResponse(req, res);
    } else {
      std::unique_lock lock(mu_);
      if (stop_) {
        queue_.push_front(req);  // handed to OnFailure(Dropped) by Stop
        break;
      }
      lock.unlock();
      if (events_.OnFailure) events_.OnFailure(req, failure);
    }
  }
  Disconnect();
}

bool TPxHttpConnection::Exchange(TPxHttpRequest& req, TPxHttpResponse& res, TPxTransportFailure& failure) {
  Net& n = *net_;
  auto timedOut = [](beast::error_code ec) { return ec == beast::error::timeout; };

  if (!n.stream && !Open(failure)) return false;

  http::request<http::string_body> msg;
  msg.method_string(req.Method.empty() ? "POST" : req.Method);
  msg.target(req.Target());
  msg.version(11);
  msg.set(http::field::host,
          settings_.HostHeader.empty() ? settings_.Host + ":" + settings_.Port : settings_.HostHeader);
  // set replaces a field of the same name, so a Host in req.Headers overrides the one above.
  for (const auto& [name, value] : req.Headers) msg.set(name, value);
  if (!req.Cookies.empty()) {
    std::string cookie;
    for (const auto& [name, value] : req.Cookies) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + value;
    }
    msg.set(http::field::cookie, cookie);
  }
  msg.body() = req.Body;
  msg.keep_alive(true);
  msg.prepare_payload();

  // Any network error drops the connection and delays the next connect by ReconnectDelay; only
  // beast's timeout counts as TimedOut, everything else, including Stop's cancel or an over-limit
  // body, as Lost.
  auto lost = [&](beast::error_code ec) {
    Disconnect();
    nextConnect_ = std::chrono::steady_clock::now() + settings_.ReconnectDelay;
    failure = timedOut(ec) ? TPxTransportFailure::TimedOut : TPxTransportFailure::Lost;
    return false;
  };

  // The timer restarts before each step, so Timeout limits inactivity, not the whole exchange.
  n.stream->expires_after(settings_.Timeout);
  beast::error_code ec = n.Run([&](auto done) {
    http::async_write(*n.stream, msg, [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (ec) return lost(ec);

  http::response_parser<http::string_body> parser;
  parser.body_limit(settings_.MaxResponseBytes);
  n.stream->expires_after(settings_.Timeout);
  ec = n.Run([&](auto done) {
    http::async_read_header(*n.stream, n.buffer, parser, [done](beast::error_code e, std::size_t) { done(e); });
  });
  // The header read may already complete the message; otherwise body chunks are read, each under a
  // fresh Timeout, until the parser is done.
  while (!ec && !parser.is_done()) {
    n.stream->expires_after(settings_.Timeout);
    ec = n.Run([&](auto done) {
      http::async_read_some(*n.stream, n.buffer, parser, [done](beast::error_code e, std::size_t) { done(e); });
    });
  }
  if (ec) return lost(ec);
  // No timer while the kept connection sits idle between requests.
  n.stream->expires_never();

  auto& m = parser.get();
  res.Status = static_cast<int>(m.result_int());
  res.StatusText = std::string(m.reason());
  res.KeepAlive = m.keep_alive();
  // Only Set-Cookie headers are kept from the response's fields.
  for (const auto& f : m) {
    if (f.name() == http::field::set_cookie) ParseSetCookie(f.value(), res.Cookies);
  }
  res.Body = std::move(m.body());
  return true;
}

std::string TPxHttpConnection::LastTlsError() const {
  std::lock_guard lock(mu_);
  return tlsError_;
}

void TPxHttpConnection::SetTlsError(std::string text) {
  std::lock_guard lock(mu_);
  tlsError_ = std::move(text);
}

bool TPxHttpConnection::Open(TPxTransportFailure& failure) {
  Net& n = *net_;
  // Wait out the reconnect delay after a failure (interruptible by Stop).
  {
    std::unique_lock lock(mu_);
    // nextConnect_ starts at the clock's epoch, so the first connect does not wait; Stop wakes the
    // wait through cv_.
    cv_.wait_until(lock, nextConnect_, [this] { return stop_; });
    if (stop_) return false;
  }
  auto fail = [&](TPxTransportFailure f) {
    // Dropping the stream makes the next Exchange call Open again.
    n.stream.reset();
    nextConnect_ = std::chrono::steady_clock::now() + settings_.ReconnectDelay;
    failure = f;
    return false;
  };
  // The TLS context is built once, on the first TLS connect, and reused; a failure is kept for
  // LastTlsError.
  if (settings_.Tls && !n.tls) {
    try {
      n.tls = MakeTlsClientContext(settings_.CAFile);
    } catch (const std::exception& e) {
      SetTlsError(e.what());
      return fail(TPxTransportFailure::TlsFailed);
    }
  }
  // The context is passed only when Tls is on.
  n.stream.emplace(n.ioc, settings_.Tls ? n.tls.get() : nullptr);
  if (settings_.Tls && !n.stream->SetPeerName(settings_.Host)) {
    SetTlsError("cannot check the server's certificate against the name \"" + settings_.Host + "\"");
    return fail(TPxTransportFailure::TlsFailed);
  }
  tcp::resolver resolver(n.ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = n.Run([&](auto done) {
    resolver.async_resolve(settings_.Host, settings_.Port,
                           [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
                             endpoints = std::move(r);
                             done(e);
                           });
  });
  if (!ec) {
    n.stream->expires_after(settings_.Timeout);
    ec = n.Run([&](auto done) {
      n.stream->TcpLayer().async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
  }
  if (ec) return fail(ec == beast::error::timeout ? TPxTransportFailure::TimedOut : TPxTransportFailure::ConnectFailed);
  // Small requests go out at once instead of waiting for more data.
  n.stream->socket().set_option(tcp::no_delay(true));
  if (n.stream->IsTls()) {
    n.stream->expires_after(settings_.Timeout);
    ec = n.Run([&](auto done) {
      n.stream->TlsLayer().async_handshake(net::ssl::stream_base::client, [done](beast::error_code e) { done(e); });
    });
    // A timeout or Stop's cancel is a transport failure, not a refusal, so tlsError_ keeps its
    // earlier text.
    if (ec == beast::error::timeout || ec == net::error::operation_aborted)
      return fail(ec == beast::error::timeout ? TPxTransportFailure::TimedOut : TPxTransportFailure::Lost);
    if (ec) {
      SetTlsError(settings_.Host + ":" + settings_.Port + ": " + n.stream->HandshakeError(ec));
      return fail(TPxTransportFailure::TlsFailed);
    }
    SetTlsError({});
  }
  connected_ = true;
  if (events_.OnConnected) events_.OnConnected();
  return true;
}

}  // namespace px
