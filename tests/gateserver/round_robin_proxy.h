// RoundRobinProxy: a plain-HTTP balancer for tests that sends each request to the
// next node in turn, as a balancer without stickiness may. Each client connection
// gets its own connection to each node (opened when first needed, closed with the
// client's), so a node sees the client's connections come and go as behind a real
// balancer. A node that does not accept is skipped; one that fails mid-request
// closes the client's connection (the client re-posts).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace px::testing {

class RoundRobinProxy {
 public:
  explicit RoundRobinProxy(std::vector<std::uint16_t> nodes)
      : nodes_(std::move(nodes)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { Accept(); });
  }
  ~RoundRobinProxy() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : clients_)
      t.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Requests each node answered.
  std::map<std::uint16_t, int> Served() {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void Accept() {
    while (!stopping_) {
      auto client = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stopping_)
        return;
      Track(client->native_handle(), true);
      clients_.emplace_back([this, client] { Serve(*client); });
    }
  }

  void Track(int fd, bool open) {
    std::lock_guard lock(mu_);
    if (open)
      open_.push_back(fd);
    else
      std::erase(open_, fd);
  }

  void Serve(Socket& client) {
    namespace http = boost::beast::http;
    std::map<std::uint16_t, std::unique_ptr<Socket>> upstream;
    boost::beast::flat_buffer in;
    std::map<std::uint16_t, boost::beast::flat_buffer> back;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      http::read(client, in, parser, ec);
      if (ec)
        break;
      auto req = parser.release();
      bool answered = false, lost = false;
      for (std::size_t tries = 0; tries < nodes_.size() && !answered && !lost; ++tries) {
        const std::uint16_t node = nodes_[next_++ % nodes_.size()];
        auto& up = upstream[node];
        if (!up) {
          up = std::make_unique<Socket>(ioc_);
          up->connect({boost::asio::ip::make_address("127.0.0.1"), node}, ec);
          if (ec) {
            up.reset();
            continue;  // not accepting: the next node
          }
          Track(up->native_handle(), true);
        }
        http::write(*up, req, ec);
        http::response_parser<http::string_body> rp;
        rp.body_limit(256u << 20);
        if (!ec)
          http::read(*up, back[node], rp, ec);
        if (ec) {
          Track(up->native_handle(), false);
          up.reset();
          back.erase(node);
          lost = true;  // mid-request: the client re-posts
          break;
        }
        auto res = rp.release();
        {
          std::lock_guard lock(mu_);
          ++served_[node];
        }
        http::write(client, res, ec);
        answered = !ec;
        lost = !!ec;
      }
      if (!answered)
        break;
    }
    for (auto& [node, up] : upstream)
      if (up)
        Track(up->native_handle(), false);
    Track(client.native_handle(), false);
    boost::system::error_code ignored;
    client.shutdown(Socket::shutdown_both, ignored);
  }

  std::vector<std::uint16_t> nodes_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> next_{0};
  std::thread accepting_;
  std::vector<std::thread> clients_;  // touched by the accepting thread, joined after it
  std::mutex mu_;
  std::vector<int> open_;
  std::map<std::uint16_t, int> served_;
};

}  // namespace px::testing
