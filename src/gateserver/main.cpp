// pexaldo-gateway: the relay server program.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "gateserver/gateway.h"
#include "gateserver/log.h"
#include "platform/posix/allocator_tuning.h"

namespace {

// The operator releases a name so that the next device key logging in with it is bound.
int ForgetDeviceKey(const std::string& storeUrl, const std::string& dbPath, const std::string& name) {
  // A store URL or ":memory:" skips this check; otherwise a missing database file is reported here
  // instead of being passed to OpenStore.
  if (storeUrl.empty() && dbPath != ":memory:" && !std::filesystem::exists(dbPath)) {
    std::cerr << "pexaldo-gateway: no database at " << dbPath << "\n";
    return 1;
  }
  try {
    // Exit status is 0 only when a binding was removed; a name with no binding gives 1, as does
    // any store error.
    const bool released = px::gate::OpenStore(storeUrl, dbPath)->ForgetDeviceKey(name);
    std::cout << (released ? "released the device key of \"" : "no device key is bound to \"") << name << "\"\n";
    if (released) px::gate::LogLine("device key of \"" + name + "\" released by the operator");
    return released ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-gateway: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace px::gate;
  px::platform::tuneAllocatorForLargeMessages();  // screen frames pass through in one piece
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> forget;
  // Both "--forget NAME" and "--forget=NAME" are removed before ParseGatewayOptions sees the rest;
  // a trailing "--forget" with nothing after it stays in args for the parser to judge.
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--forget" && it + 1 != args.end()) {
      forget = *(it + 1);
      it = args.erase(it, it + 2);
    } else if (it->rfind("--forget=", 0) == 0) {
      // 9 is the length of "--forget=", so "--forget=alice" yields "alice", and "--forget=" yields
      // an empty name, which is refused below.
      forget = it->substr(9);
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  ParsedOptions parsed = ParseGatewayOptions(args);
  if (parsed.showHelp) {
    PrintGatewayHelp(std::cout);
    std::cout << "\n  --forget NAME          release the device key bound to the login name NAME (in --db or --store) "
                 "and exit\n";
    return 0;
  }
  // Usage errors exit with 2, runtime failures with 1.
  if (!parsed.error.empty() || (forget && forget->empty())) {
    std::cerr << "pexaldo-gateway: " << (parsed.error.empty() ? "--forget needs a login name" : parsed.error)
              << "\n(--help lists the options)\n";
    return 2;
  }
  if (forget)
    return ForgetDeviceKey(parsed.config.storeUrl, parsed.config.dbPath, *forget);

  // The signals are taken by sigwait below, never by a worker thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before Gateway starts any thread, so every thread it creates inherits the mask and the
  // two signals stay pending until sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a peer that has closed its socket then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Set before the gateway starts so that its first lines already carry the node name.
  SetLogNodeName(parsed.config.nodeId);
  try {
    Gateway gateway(parsed.config);
    const auto endpoint = gateway.Start();
    std::cout << "listening on " << endpoint.address().to_string() << ":" << endpoint.port() << std::endl;
    LogLine("gateway started on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
            (parsed.config.tlsCert.empty() ? " (plain HTTP)" : " (TLS)"));
    int sig = 0;
    sigwait(&stopSignals, &sig);
    LogLine(sig == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
    gateway.Stop();
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-gateway: " << e.what() << "\n";
    return 1;
  }
  LogLine("gateway stopped");
  return 0;
}
