#include "gateserver/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gateserver/log.h"
#include "gateserver/rate_limits.h"
#include "rpc/tls.h"

namespace px::gate {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Responder::Responder(SendFn send, unsigned version, PeerPresence peer, std::string remoteAddress)
    : send_(std::move(send)), version_(version), peer_(std::move(peer)), remoteAddress_(std::move(remoteAddress)) {}

Responder::~Responder() {
  if (!done_.exchange(true)) send_(MakeTextResponse(500, version_, "Internal Server Error"));
}

void Responder::Send(HttpResponse res) {
  if (done_.exchange(true)) return;
  send_(std::move(res));
}

HttpResponse MakeTextResponse(unsigned status, unsigned version, std::string text) {
  HttpResponse res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  return res;
}

class Connection;

// A program the process starts (a helper, a test's balancer) must not inherit the sockets:
// an inherited listener keeps the port bound after the server is gone.
static void CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(net::io_context& io, HttpLimits l, HttpHandler h, std::vector<net::io_context*> connectionContexts)
      : contexts(std::move(connectionContexts)),
        acceptor(net::make_strand(io)),
        limits(l),
        handler(std::move(h)),
        acceptPause(acceptor.get_executor()) {
    if (contexts.empty())
      contexts.push_back(&io);
  }

  void Accept();
  void Forget(Connection* c);
  bool IsTrustedProxy(const std::string& address) const;
  std::string ClientAddress(const std::string& peer, const HttpRequest& req) const;

  // Admission against floods (see the header).
  bool Admit(const std::string& address);
  void Leave(const std::string& address);
  bool MakeRoom();
  void KeepDescriptorsInReserve();
  void OnAcceptError(const boost::system::error_code& ec);
  // No connection step has a shorter deadline (nor one under a second).
  std::chrono::seconds ShortestTimeout() const {
    return std::max(std::chrono::seconds(1), std::min({limits.requestTimeout, limits.writeTimeout,
                                                       limits.firstRequestTimeout, tlsSettings.handshakeTimeout}));
  }

  std::vector<net::io_context*> contexts;
  std::size_t nextContext = 0;  // on the acceptor's strand
  // An accepted socket moved to the next connection context, on a strand of its own. The
  // listener's context keeps no socket of another, so the contexts may end one after the other.
  // Nothing when that fails (the descriptor is closed).
  std::optional<tcp::socket> HandOver(tcp::socket& accepted, beast::error_code& ec) {
    const auto protocol = accepted.local_endpoint(ec).protocol();
    const auto fd = ec ? -1 : accepted.release(ec);
    if (ec)
      return std::nullopt;
    tcp::socket moved(net::make_strand(*contexts[nextContext++ % contexts.size()]));
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    return moved;
  }
  tcp::acceptor acceptor;
  HttpLimits limits;
  HttpHandler handler;
  HttpTls tlsSettings;
  std::unique_ptr<net::ssl::context> tls;  // null: plain HTTP
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;

  // Guarded by mu:
  std::unordered_map<std::string, std::size_t> perAddress;
  // On the acceptor's strand:
  net::steady_timer acceptPause;
  std::uint64_t acceptFailures = 0;
  LimitLog perAddressLog{"connections per address reached, new ones refused"};
  LimitLog tableFullLog{"connection table full, oldest connections without a request closed"};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, std::shared_ptr<HttpServer::State> server, std::string address)
      : address_(std::move(address)),
        stream_(std::move(socket), server->tls.get()),
        server_(std::move(server)),
        deadlineTimer_(stream_.get_executor()) {}

  ~Connection() {
    server_->Leave(address_);
    server_->open.fetch_sub(1);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->stream_.IsTls()) self->Handshake();
      else self->ReadNext();
    });
  }

  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  // Answers come from any thread; on the connection's own thread, its strand free (a call
  // answered at once, a Put waking a held Get of that thread), the answer is written there
  // and then instead of being queued for a later turn.
  void Answer(HttpResponse res) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->Write(std::move(res), !self->keepAlive_);
    });
  }

  std::list<std::weak_ptr<Connection>>::iterator registration;
  bool registered = false;  // guarded by the server's mutex
  bool evicted = false;     // guarded by the server's mutex
  std::atomic<bool> servedOne{false};
  const std::string address_;

 private:
  std::string Peer() {
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    return ec ? std::string("a closed connection") : ep.address().to_string();
  }

  void Handshake() {
    SetDeadline(server_->tlsSettings.handshakeTimeout);
    beast::async_detect_ssl(stream_.TcpLayer(), buffer_,
                            [self = shared_from_this()](beast::error_code ec, bool tls) { self->OnDetect(ec, tls); });
  }

  void OnDetect(beast::error_code ec, bool tls) {
    if (closed_) return;  // the server is stopping
    ec = Why(ec);
    if (ec) {
      LogLine("error: TLS handshake with " + Peer() + " failed: " + ec.message());
      return Shutdown();
    }
    if (!tls) {
      stream_.DropTls();
      return RefusePlain();
    }
    stream_.TlsLayer().async_handshake(
        net::ssl::stream_base::server, buffer_.data(),
        [self = shared_from_this()](beast::error_code e, std::size_t used) { self->OnHandshake(e, used); });
  }

  void OnHandshake(beast::error_code ec, std::size_t used) {
    if (closed_) return;
    ec = Why(ec);
    if (ec) {
      LogLine("error: TLS handshake with " + Peer() + " failed: " + ec.message());
      return Shutdown();
    }
    buffer_.consume(used);
    ReadNext();
  }

  // The request is read to its end first, so closing afterwards does not reset the answer away.
  void RefusePlain() {
    LogLine("error: plain HTTP from " + Peer() + " on the TLS port, refused");
    parser_.emplace();
    parser_->body_limit(server_->limits.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    SetDeadline(server_->limits.requestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->Why(ec))
        return self->Shutdown();
      HttpResponse res = MakeTextResponse(400, 11, "This gateway speaks TLS only: use https.");
      res.reason("Plain HTTP sent to a TLS port, use https");
      self->Write(std::move(res), true);
    });
  }

  void ReadNext() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(server_->limits.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    // A connection that never completed a request gets the shorter deadline, so
    // byte-by-byte senders give their slot back quickly.
    SetDeadline(servedOne ? server_->limits.requestTimeout : server_->limits.firstRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    ec = Why(ec);
    if (ec == http::error::body_limit) {
      LogLine("error: request body over the limit, connection closed");
      return Write(MakeTextResponse(413, 11, "Request body too large"), true);
    }
    if (ec == http::error::header_limit) {
      LogLine("error: request header over the limit, connection closed");
      return Write(MakeTextResponse(431, 11, "Request header too large"), true);
    }
    if (ec) {
      // Our own keep-alive deadline proves nothing about the peer, and the closed connection
      // can no longer tell us when it goes: the login must not count on it.
      if (ec != net::error::operation_aborted && (ec != beast::error::timeout || servedOne)) PeerGone();
      // Peer gone, deadline passed, or not HTTP: a parse error still gets an answer.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        LogLine("error: malformed HTTP request, connection closed");
        return Write(MakeTextResponse(400, 11, "Bad Request"), true);
      }
      return Shutdown();
    }
    ClearDeadline();
    servedOne = true;
    inRequest_ = true;
    HttpRequest req = parser_->release();
    const std::string client = server_->ClientAddress(address_, req);
    keepAlive_ = req.keep_alive();
    const unsigned version = req.version();
    auto responder = std::make_shared<Responder>(
        [self = shared_from_this()](HttpResponse res) { self->Answer(std::move(res)); }, version, peer_, client);
    try {
      server_->handler(std::move(req), std::move(responder));
    } catch (const std::exception&) {
      // The responder (now destroyed or kept by the handler) answers 500.
    }
    if (inRequest_)  // not answered at once
      WatchPeer();
  }

  // A held request (a long poll) reads nothing: watch the socket so a peer that goes away
  // meanwhile is noticed now, not when its answer is written.
  void WatchPeer() {
    if (watching_ || closed_) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->closed_) return;
      char c;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->PeerGone();
        self->Shutdown();
        return;
      }
      // Nothing there: what woke this watch (armed for an earlier request) was the request now
      // in progress, read since; that one found this watch pending and armed none.
      if (n < 0 && self->inRequest_) self->WatchPeer();
      // Data: the peer's next request, read after this answer.
    });
  }

  void PeerGone() { peer_->store(false); }

  void Write(HttpResponse res, bool close) {
    if (closed_) return;
    if (server_->stopped) close = true;
    res.keep_alive(!close);
    res.prepare_payload();
    auto msg = std::make_shared<HttpResponse>(std::move(res));
    inRequest_ = false;
    SetDeadline(server_->limits.writeTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, close](beast::error_code ec, std::size_t) {
      ec = self->Why(ec);
      if (ec && ec != beast::error::timeout && ec != net::error::operation_aborted)
        self->PeerGone();
      if (ec || close)
        return self->Shutdown();
      self->ReadNext();
    });
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    deadlineTimer_.cancel();
    server_->Forget(this);
  }

  // Deadlines: one timer per connection, armed rarely. Arming and cancelling a timer for
  // every read and write would cost each message system calls and wake-ups of other threads;
  // instead a step only moves the deadline, and the timer, never armed further ahead than
  // the shortest step's timeout, is re-armed when it fires early.
  using Clock = std::chrono::steady_clock;

  void SetDeadline(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (!timerArmed_)
      ArmDeadline();
  }

  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmDeadline() {
    timerArmed_ = true;
    deadlineTimer_.expires_at(std::min(deadline_, Clock::now() + server_->ShortestTimeout()));
    deadlineTimer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->OnDeadlineTimer(ec); });
  }

  void OnDeadlineTimer(beast::error_code ec) {
    timerArmed_ = false;
    if (ec || closed_ || deadline_ == Clock::time_point::max())
      return;
    if (Clock::now() < deadline_)
      return ArmDeadline();
    // As a stream's own timeout does: the operation under way fails, and is told why.
    timedOut_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // An operation's error, with the deadline named when the deadline ended it.
  beast::error_code Why(beast::error_code ec) const {
    return ec && timedOut_ ? beast::error_code(beast::error::timeout) : ec;
  }

  TPxNetStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::State> server_;
  bool keepAlive_ = true;
  bool closed_ = false;
  bool watching_ = false;
  bool inRequest_ = false;  // read, not answered yet
  net::steady_timer deadlineTimer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  bool timerArmed_ = false;
  bool timedOut_ = false;
  std::shared_ptr<std::atomic<bool>> peer_ = std::make_shared<std::atomic<bool>>(true);
};

void HttpServer::State::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped)
      return;
    if (ec)
      return self->OnAcceptError(ec);
    if (self->acceptFailures > 0) {
      LogLine("accepting connections again after " + std::to_string(self->acceptFailures) + " failed accepts");
      self->acceptFailures = 0;
    }
    CloseOnExec(socket.native_handle());
    beast::error_code aec;
    const std::string address = socket.remote_endpoint(aec).address().to_string();
    if (aec || !self->Admit(address)) {
      beast::error_code ignored;
      socket.close(ignored);  // refused at once; the others keep being served
    } else if (auto served = self->HandOver(socket, aec); !served) {
      LogLine("error: cannot serve a new connection: " + aec.message());
      self->Leave(address);
      self->open.fetch_sub(1);
    } else {
      // Answers are written in pieces: without this a large one waits for the peer's
      // delayed acknowledgement (about 40 ms) before its last piece goes out.
      served->set_option(tcp::no_delay(true), aec);
      auto conn = std::make_shared<Connection>(std::move(*served), self, address);
      {
        std::lock_guard lock(self->mu);
        self->connections.push_front(conn);
        conn->registration = self->connections.begin();
        conn->registered = true;
      }
      conn->Start();
    }
    if (!self->acceptor.is_open()) return;
    self->Accept();
  });
}

void HttpServer::State::OnAcceptError(const boost::system::error_code& ec) {
  if (!acceptor.is_open())
    return;
  const bool outOfDescriptors = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                                ec == net::error::no_memory || ec.value() == ENFILE;
  if (!outOfDescriptors)
    return Accept();
  // Retrying at once would spin: the pending connection stays in the backlog.
  if (acceptFailures++ == 0) {
    LogLine("error: cannot accept connections (" + ec.message() + "), pausing accepts until descriptors are free");
  }
  acceptPause.expires_after(limits.acceptBackoff);
  acceptPause.async_wait([self = shared_from_this()](beast::error_code wec) {
    if (wec || self->stopped)
      return;
    self->Accept();
  });
}

void HttpServer::State::KeepDescriptorsInReserve() {
  // Connections stop short of the descriptor limit: the table-full rule then
  // applies (the oldest newcomer makes room) instead of failing accepts, and
  // the store and the log keep descriptors to work with.
  constexpr rlim_t kReserve = 32;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return;
  const rlim_t room = r.rlim_cur > 2 * kReserve ? r.rlim_cur - kReserve : r.rlim_cur / 2;
  if (limits.maxConnections <= room) return;
  limits.maxConnections = static_cast<std::size_t>(room);
  LogLine("open connections limited to " + std::to_string(room) + " by the descriptor limit " +
          std::to_string(r.rlim_cur));
}

bool HttpServer::State::Admit(const std::string& address) {
  {
    std::lock_guard lock(mu);
    std::size_t& n = perAddress[address];
    if (n >= limits.maxConnectionsPerAddress && !IsTrustedProxy(address)) {
      perAddressLog.Hit(address);
      return false;
    }
    ++n;
  }
  if (open.load() >= limits.maxConnections && !MakeRoom()) {
    Leave(address);
    return false;
  }
  open.fetch_add(1);
  return true;
}

bool HttpServer::State::IsTrustedProxy(const std::string& address) const {
  return std::find(limits.trustedProxies.begin(), limits.trustedProxies.end(), address) != limits.trustedProxies.end();
}

// The proxy appends the address it saw to the last header; entries before it are the
// client's own claims and prove nothing.
std::string HttpServer::State::ClientAddress(const std::string& peer, const HttpRequest& req) const {
  if (!IsTrustedProxy(peer))
    return peer;
  std::string_view last;
  const auto [first, end] = req.equal_range("X-Forwarded-For");
  for (auto it = first; it != end; ++it)
    last = it->value();
  if (const auto comma = last.rfind(','); comma != std::string_view::npos)
    last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
    last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t'))
    last.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = net::ip::make_address(last, ec);
  return ec ? peer : address.to_string();
}

void HttpServer::State::Leave(const std::string& address) {
  std::lock_guard lock(mu);
  auto it = perAddress.find(address);
  if (it != perAddress.end() && --it->second == 0)
    perAddress.erase(it);
}

bool HttpServer::State::MakeRoom() {
  // The newest connections are at the front: the oldest idle newcomer is the
  // likeliest flood member, and a served client (a held long poll) is never chosen.
  std::shared_ptr<Connection> victim;
  std::vector<std::shared_ptr<Connection>> seen;  // released after the lock: their end takes it
  {
    std::lock_guard lock(mu);
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      auto c = it->lock();
      if (c && !c->evicted && !c->servedOne) {
        c->evicted = true;
        victim = std::move(c);
        break;
      }
      seen.push_back(std::move(c));
    }
  }
  tableFullLog.Hit(victim ? std::string() : "none to close, new ones refused");
  if (!victim)
    return false;
  victim->Close();
  return true;
}

void HttpServer::State::Forget(Connection* c) {
  std::lock_guard lock(mu);
  if (c->registered) {
    connections.erase(c->registration);
    c->registered = false;
  }
}

HttpServer::HttpServer(net::io_context& ioc,
                       HttpLimits limits,
                       HttpHandler handler,
                       std::vector<net::io_context*> connectionContexts)
    : state_(std::make_shared<State>(ioc, limits, std::move(handler), std::move(connectionContexts))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::SetTls(const HttpTls& tls) {
  state_->tlsSettings = tls;
  state_->tls = tls.certFile.empty() && tls.keyFile.empty() ? nullptr : MakeTlsServerContext(tls.certFile, tls.keyFile);
}

tcp::endpoint HttpServer::Listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(net::ip::make_address(address), port);
  if (!state_->tls && !state_->tlsSettings.allowPlain && !ep.address().is_loopback())
    throw std::runtime_error("refusing plain HTTP on " + address +
                             ", which is not a loopback address: give --tls-cert and --tls-key, or --allow-plain");
  state_->acceptor.open(ep.protocol());
  CloseOnExec(state_->acceptor.native_handle());
  state_->acceptor.set_option(net::socket_base::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen(net::socket_base::max_listen_connections);
  tcp::endpoint bound = state_->acceptor.local_endpoint();
  state_->KeepDescriptorsInReserve();
  net::dispatch(state_->acceptor.get_executor(), [s = state_] { s->Accept(); });
  return bound;
}

void HttpServer::Stop() {
  if (state_->stopped.exchange(true)) return;
  net::post(state_->acceptor.get_executor(), [s = state_] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    s->acceptPause.cancel();
  });
  std::list<std::weak_ptr<Connection>> all;
  {
    std::lock_guard lock(state_->mu);
    all = state_->connections;
  }
  for (auto& w : all) {
    if (auto c = w.lock()) c->Close();
  }
}

std::size_t HttpServer::OpenConnections() const { return state_->open.load(); }

}  // namespace px::gate
