// HttpServer: the gateway's asynchronous HTTP/1.1 listener (Boost.Beast).
//
// Each connection runs on its own strand and reads one request at a time; the
// next request is read only after the answer to the current one was written, so a
// held long poll simply keeps its connection waiting. Every operation has a
// deadline: receiving a request (including the keep-alive wait), and writing an
// answer. Oversized bodies get 413, malformed requests 400, and the connection is
// closed after either; slow or half-open peers are dropped when a deadline passes.
//
// With TLS every connection is TLS: the handshake has its own deadline, a failed one is a
// log line, and a peer that speaks plain HTTP to the TLS port gets a plain 400 saying so.
//
// Admission (against floods): a new connection must send its first complete
// request within a shorter deadline; one address holds a bounded number of
// connections; when the table is full, the oldest connection that has not yet
// completed a request makes room; when descriptors run out, accepting pauses
// briefly instead of spinning. Each of these logs once per episode.
//
// Threads: the handler is called on the connection's strand; the Responder may be
// called from any thread, exactly once. A Responder dropped without an answer sends
// 500 so a connection never hangs on a lost request. Connections may be spread over
// several io_contexts, one per thread: a connection's steps then wake no other thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace px::gate {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// True while the peer of a connection is there; false once it closed or reset the
// connection (also while a request is held), and once we closed it after its keep-alive
// wait ran out (a closed connection can no longer show the peer is gone). Other closings of
// ours (deadlines on a request or an answer, stop) do not count: the peer may still be alive.
using PeerPresence = std::shared_ptr<const std::atomic<bool>>;

class Responder {
 public:
  using SendFn = std::function<void(HttpResponse)>;
  Responder(SendFn send, unsigned version, PeerPresence peer = nullptr, std::string remoteAddress = {});
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Sends the answer; later calls are ignored.
  void Send(HttpResponse res);
  unsigned Version() const { return version_; }
  // The connection's peer (null for answers made without a connection).
  const PeerPresence& Peer() const { return peer_; }
  // The client's IP address as text (behind a trusted proxy, the one it forwarded); empty when
  // unknown.
  const std::string& RemoteAddress() const { return remoteAddress_; }

 private:
  std::atomic<bool> done_{false};
  SendFn send_;
  unsigned version_;
  PeerPresence peer_;
  std::string remoteAddress_;
};

using HttpHandler = std::function<void(HttpRequest&& req, std::shared_ptr<Responder> respond)>;

struct HttpLimits {
  std::size_t maxBodyBytes = 16u << 20;
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxConnections = 2000;
  std::chrono::seconds requestTimeout{60};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds firstRequestTimeout{15};
  std::size_t maxConnectionsPerAddress = 1000;
  std::chrono::milliseconds acceptBackoff{100};  // after running out of descriptors
  // Load balancers in front: for their requests the client is the last X-Forwarded-For entry
  // (anyone else's header is ignored), and they are exempt from the per-address connection
  // limit, which would otherwise count every client behind them as one.
  std::vector<std::string> trustedProxies;  // IP addresses in canonical text form
};

// The listener's TLS. Without a certificate it speaks plain HTTP, which Listen allows on a
// loopback address only unless allowPlain is set: elsewhere anyone on the path reads it.
struct HttpTls {
  std::string certFile, keyFile;  // PEM; empty: plain HTTP
  bool allowPlain = false;
  std::chrono::seconds handshakeTimeout{10};
};

// Builds a small plain-text answer.
HttpResponse MakeTextResponse(unsigned status, unsigned version, std::string text);

class HttpServer {
 public:
  // The listener runs on `ioc`; connections take turns on `connectionContexts` (none: `ioc`).
  HttpServer(boost::asio::io_context& ioc,
             HttpLimits limits,
             HttpHandler handler,
             std::vector<boost::asio::io_context*> connectionContexts = {});
  ~HttpServer();

  // Before Listen. Throws std::runtime_error when a file cannot be used.
  void SetTls(const HttpTls& tls);

  // Binds and starts accepting. Throws boost::system::system_error on failure, and
  // std::runtime_error for plain HTTP on a non-loopback address that is not allowed.
  boost::asio::ip::tcp::endpoint Listen(const std::string& address, std::uint16_t port);

  // Stops accepting and closes every open connection. Thread-safe, idempotent.
  void Stop();

  std::size_t OpenConnections() const;

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace px::gate
