// pexaldo-gateway: the relay server program.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "gateserver/gateway.h"
#include "gateserver/log.h"
#include "platform/posix/allocator_tuning.h"

int main(int argc, char** argv) {
  using namespace px::gate;
  px::platform::tuneAllocatorForLargeMessages();  // screen frames pass through in one piece
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = ParseGatewayOptions(args);
  if (parsed.showHelp) {
    PrintGatewayHelp(std::cout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "pexaldo-gateway: " << parsed.error << "\n(--help lists the options)\n";
    return 2;
  }

  // The signals are taken by sigwait below, never by a worker thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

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
