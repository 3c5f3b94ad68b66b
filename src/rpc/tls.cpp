/*
 * Builds OpenSSL client and server contexts with a TLS 1.2 floor, and implements the stream's
 * peer-name setup and its handshake-error wording. Client contexts verify the peer against the
 * system store or a given CA file. Server contexts load a certificate chain and a PEM key that
 * must match it.
 */
#include "rpc/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <stdexcept>

namespace px {

namespace ssl = boost::asio::ssl;

namespace {

// Reads the most recent queued error and empties the queue, so later messages do not pick up stale
// entries. System errors give the errno text; others give the short reason, or the full formatted
// error when there is no reason string.
std::string OpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown error";
  if (ERR_SYSTEM_ERROR(e))
    return std::strerror(ERR_GET_REASON(e));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : buf;
}

// TLS 1.2 is the oldest version still considered safe.
void SetMinimumVersion(ssl::context& ctx) {
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
}

}  // namespace

std::unique_ptr<ssl::context> MakeTlsClientContext(const std::string& caFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SetMinimumVersion(*ctx);
  ctx->set_verify_mode(ssl::verify_peer);
  // An empty CA file name means the system's default trust locations.
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx->native_handle()) != 1)
      throw std::runtime_error("cannot load the system's trusted certificates: " + OpenSslReason());
  } else if (SSL_CTX_load_verify_locations(ctx->native_handle(), caFile.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot read the CA file " + caFile + ": " + OpenSslReason());
  }
  return ctx;
}

std::unique_ptr<ssl::context> MakeTlsServerContext(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SetMinimumVersion(*ctx);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1)
    throw std::runtime_error("cannot read the TLS certificate " + certFile + ": " + OpenSslReason());
  // A key mismatch is let through here so that the check below reports it with both file names.
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 &&
      ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
    throw std::runtime_error("cannot read the TLS key " + keyFile + ": " + OpenSslReason());
  // Clears the mismatch error left queued above.
  ERR_clear_error();
  if (SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error("the TLS key " + keyFile + " does not belong to the certificate " + certFile);
  return ctx;
}

bool TPxNetStream::SetPeerName(const std::string& host) {
  SSL* native = tls_->native_handle();
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // An IP literal is checked against the certificate's IP addresses; names get SNI and a host-name
  // check.
  if (!ec)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) == 1;
  // SNI is for names only.
  return SSL_set_tlsext_host_name(native, host.c_str()) == 1 && SSL_set1_host(native, host.c_str()) == 1;
}

std::string TPxNetStream::HandshakeError(const boost::beast::error_code& ec) {
  // A refused certificate is checked first, since the handshake then fails with a less telling
  // error code.
  if (tls_) {
    const long verify = SSL_get_verify_result(tls_->native_handle());
    if (verify != X509_V_OK)
      return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
  }
  if (ec.category() == boost::asio::error::get_ssl_category() &&
      (ERR_GET_REASON(ec.value()) == SSL_R_WRONG_VERSION_NUMBER ||
       ERR_GET_REASON(ec.value()) == SSL_R_PACKET_LENGTH_TOO_LONG))
    return "the server does not speak TLS (" + ec.message() + ")";
  if (ec == ssl::error::stream_truncated || ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
    return "the server closed the connection during the TLS handshake (does it speak TLS?)";
  return "TLS handshake failed: " + ec.message();
}

}  // namespace px
