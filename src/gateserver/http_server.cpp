#include "gateserver/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/resource.h>

#include <cerrno>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gateserver/log.h"
#include "gateserver/rate_limits.h"

namespace px::gate {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Responder::Responder(SendFn send, unsigned version, std::string remoteAddress)
    : send_(std::move(send)), version_(version), remoteAddress_(std::move(remoteAddress)) {}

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

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(net::io_context& io, HttpLimits l, HttpHandler h)
      : ioc(io),
        acceptor(net::make_strand(io)),
        limits(l),
        handler(std::move(h)),
        acceptPause(acceptor.get_executor()) {}

  void Accept();
  void Forget(Connection* c);

  // Admission against floods (see the header).
  bool Admit(const std::string& address);
  void Leave(const std::string& address);
  bool MakeRoom();
  void KeepDescriptorsInReserve();
  void OnAcceptError(const boost::system::error_code& ec);

  net::io_context& ioc;
  tcp::acceptor acceptor;
  HttpLimits limits;
  HttpHandler handler;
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
      : address_(std::move(address)), stream_(std::move(socket)), server_(std::move(server)) {}

  ~Connection() {
    server_->Leave(address_);
    server_->open.fetch_sub(1);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
  }

  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  std::list<std::weak_ptr<Connection>>::iterator registration;
  bool registered = false;  // guarded by the server's mutex
  bool evicted = false;     // guarded by the server's mutex
  std::atomic<bool> servedOne{false};
  const std::string address_;

 private:
  void ReadNext() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(server_->limits.maxBodyBytes);
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    // A connection that never completed a request gets the shorter deadline, so
    // byte-by-byte senders give their slot back quickly.
    stream_.expires_after(servedOne ? server_->limits.requestTimeout : server_->limits.firstRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      LogLine("error: request body over the limit, connection closed");
      return Write(MakeTextResponse(413, 11, "Request body too large"), true);
    }
    if (ec == http::error::header_limit) {
      LogLine("error: request header over the limit, connection closed");
      return Write(MakeTextResponse(431, 11, "Request header too large"), true);
    }
    if (ec) {
      // Peer gone, deadline passed, or not HTTP: a parse error still gets an answer.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        LogLine("error: malformed HTTP request, connection closed");
        return Write(MakeTextResponse(400, 11, "Bad Request"), true);
      }
      return Shutdown();
    }
    stream_.expires_never();
    servedOne = true;
    HttpRequest req = parser_->release();
    keepAlive_ = req.keep_alive();
    const unsigned version = req.version();
    auto self = shared_from_this();
    auto responder = std::make_shared<Responder>(
        [self](HttpResponse res) {
          net::post(self->stream_.get_executor(),
                    [self, res = std::move(res)]() mutable { self->Write(std::move(res), !self->keepAlive_); });
        },
        version, address_);
    try {
      server_->handler(std::move(req), std::move(responder));
    } catch (const std::exception&) {
      // The responder (now destroyed or kept by the handler) answers 500.
    }
  }

  void Write(HttpResponse res, bool close) {
    if (closed_) return;
    if (server_->stopped) close = true;
    res.keep_alive(!close);
    res.prepare_payload();
    auto msg = std::make_shared<HttpResponse>(std::move(res));
    stream_.expires_after(server_->limits.writeTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, close](beast::error_code ec, std::size_t) {
      if (ec || close) return self->Shutdown();
      self->ReadNext();
    });
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_->Forget(this);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::State> server_;
  bool keepAlive_ = true;
  bool closed_ = false;
};

void HttpServer::State::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped)
      return;
    if (ec)
      return self->OnAcceptError(ec);
    if (self->acceptFailures > 0) {
      LogLine("accepting connections again after " + std::to_string(self->acceptFailures) + " failed accepts");
      self->acceptFailures = 0;
    }
    beast::error_code aec;
    const std::string address = socket.remote_endpoint(aec).address().to_string();
    if (aec || !self->Admit(address)) {
      beast::error_code ignored;
      socket.close(ignored);  // refused at once; the others keep being served
    } else {
      auto conn = std::make_shared<Connection>(std::move(socket), self, address);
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
    if (n >= limits.maxConnectionsPerAddress) {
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

HttpServer::HttpServer(net::io_context& ioc, HttpLimits limits, HttpHandler handler)
    : state_(std::make_shared<State>(ioc, limits, std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

tcp::endpoint HttpServer::Listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(net::ip::make_address(address), port);
  state_->acceptor.open(ep.protocol());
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
