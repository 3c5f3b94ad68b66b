// The two deployments the cluster benchmark compares, each a set of real processes on loopback
// that clients reach over TLS on one port:
//   Single: one pexaldo-gateway with SQLite, TLS in the gateway;
//   Cluster: PostgreSQL, Redis, three pexaldo-gateway nodes (plain HTTP) and HAProxy (TLS)
//            balancing every request round-robin, as the cluster tests and scripts/cluster run it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../gateway_process.h"
#include "gateserver/test_cluster.h"
#include "support/test_tls.h"

namespace px::bench {

// Both run with the same node settings: every client comes from this machine, so the
// per-address limits are lifted, and the queues take a burst of large messages.
inline std::vector<std::string> NodeArgs(const std::string& exe) {
  return {exe,
          "--address",
          "127.0.0.1",
          "--port",
          "0",
          "--max-connections",
          "5000",
          "--max-connections-per-address",
          "5000",
          "--max-pending-sessions-per-address",
          "5000",
          "--queue-items",
          "100000",
          "--queue-bytes",
          std::to_string(64u << 20)};
}

struct Process {
  std::string name;
  pid_t pid;
};

class Deployment {
 public:
  virtual ~Deployment() = default;
  virtual std::string Name() const = 0;
  // Where clients connect (TLS, verified against the test CA).
  virtual std::uint16_t Port() const = 0;
  // The processes whose memory a login costs.
  virtual std::vector<Process> Counted() const = 0;
  // Further processes shown on their own (the balancer).
  virtual std::vector<Process> Shown() const { return {}; }
  // The shared Redis, when there is one.
  virtual std::string RedisUrl() const { return {}; }
};

class SingleGateway : public Deployment {
 public:
  SingleGateway(const std::string& exe, const std::filesystem::path& dir)
      : gw_(Args(exe, dir), (dir / "single.log").string()) {}
  std::string Name() const override { return "single"; }
  std::uint16_t Port() const override { return gw_.Port(); }
  std::vector<Process> Counted() const override { return {{"gateway", gw_.Pid()}}; }

 private:
  static std::vector<std::string> Args(const std::string& exe, const std::filesystem::path& dir) {
    auto args = NodeArgs(exe);
    args.insert(args.end(), {"--db", (dir / "single.db").string(), "--tls-cert", testing::TestTls().certFile,
                             "--tls-key", testing::TestTls().keyFile});
    return args;
  }

  GatewayProcess gw_;
};

class GatewayCluster : public Deployment {
 public:
  // `name` also prefixes its files in `dir`.
  GatewayCluster(const std::string& exe, const std::filesystem::path& dir, std::string name = "cluster")
      : name_(std::move(name)) {
    std::array<std::uint16_t, testing::TestBalancer::kNodes> ports{};
    for (int i = 0; i < testing::TestBalancer::kNodes; ++i) {
      const std::string name = "node" + std::to_string(i + 1);
      auto args = NodeArgs(exe);
      args.insert(args.end(), {"--store", postgres_.Url(), "--router", redis_.Url(), "--node-id", name,
                               "--trusted-proxy", "127.0.0.1"});
      nodes_.push_back(std::make_unique<GatewayProcess>(args, (dir / (name_ + "-" + name + ".log")).string()));
      ports[i] = nodes_.back()->Port();
    }
    std::filesystem::create_directories(dir / name_);
    balancer_ = std::make_unique<testing::TestBalancer>(ports, testing::TestTls().certFile, testing::TestTls().keyFile,
                                                        dir / name_);
  }
  ~GatewayCluster() override {
    balancer_.reset();
    nodes_.clear();
  }
  std::string Name() const override { return name_; }
  std::uint16_t Port() const override { return balancer_->Port(); }
  std::vector<Process> Counted() const override {
    std::vector<Process> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      out.push_back({"node" + std::to_string(i + 1), nodes_[i]->Pid()});
    out.push_back({"redis", redis_.Pid()});
    return out;
  }
  std::vector<Process> Shown() const override { return {{"haproxy", balancer_->Pid()}}; }
  std::string RedisUrl() const override { return redis_.Url(); }

 private:
  std::string name_;
  testing::TestPostgres postgres_;
  testing::TestRedis redis_;
  std::vector<std::unique_ptr<GatewayProcess>> nodes_;
  std::unique_ptr<testing::TestBalancer> balancer_;
};

}  // namespace px::bench
