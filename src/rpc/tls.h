// TLS for the HTTP transport: the contexts of both ends and one stream type that is TLS or
// plain TCP, chosen when it is made, so the HTTP code above it is the same for both.
//
// Client contexts always verify the peer: the chain against the system trust store or a CA
// file, and the host name (or IP address) the client connected to. There is no way to turn
// verification off.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace px {

// Throws std::runtime_error with a readable reason when a file cannot be used.
std::unique_ptr<boost::asio::ssl::context> MakeTlsClientContext(const std::string& caFile);
std::unique_ptr<boost::asio::ssl::context> MakeTlsServerContext(const std::string& certFile,
                                                                const std::string& keyFile);

// A Beast AsyncStream over TCP, with or without TLS. Not thread-safe (one strand or thread).
class TPxNetStream {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using executor_type = Tcp::executor_type;

  // arg builds the TCP stream (an executor or a connected socket); plain when tls is null.
  // The context must outlive the stream.
  template <class Arg>
  TPxNetStream(Arg&& arg, boost::asio::ssl::context* tls) {
    if (tls)
      tls_.emplace(std::forward<Arg>(arg), *tls);
    else
      plain_.emplace(std::forward<Arg>(arg));
  }

  bool IsTls() const { return tls_.has_value(); }
  Tls& TlsLayer() { return *tls_; }
  Tcp& TcpLayer() { return tls_ ? tls_->next_layer() : *plain_; }
  // Goes on as plain TCP (a peer that spoke plain HTTP to a TLS port gets a plain answer).
  void DropTls() {
    if (!tls_)
      return;
    plain_.emplace(std::move(tls_->next_layer()));
    tls_.reset();
  }

  // Client side: the name sent in SNI and checked against the certificate (a DNS name or an
  // IP address). False when OpenSSL refuses the name.
  bool SetPeerName(const std::string& host);
  // Why a TLS handshake failed, certificate problems named as OpenSSL names them.
  std::string HandshakeError(const boost::beast::error_code& ec);

  executor_type get_executor() { return TcpLayer().get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return TcpLayer().socket(); }
  template <class Duration>
  void expires_after(Duration d) {
    TcpLayer().expires_after(d);
  }
  void expires_never() { TcpLayer().expires_never(); }
  void cancel() { TcpLayer().cancel(); }
  void close() { TcpLayer().close(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_)
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_)
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    else
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  std::optional<Tcp> plain_;
  std::optional<Tls> tls_;
};

}  // namespace px
