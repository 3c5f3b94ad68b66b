// What pexaldo-host and pexaldo-view share: the command-line options common to both, the
// stop signals, and logging a gateway client in with a bounded wait.
//
// Everything here runs on the program's main thread, which owns the TPxEventLoop the gateway
// client delivers its events to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "clientlib/client_setup.h"
#include "gateway/gate_client.h"
#include "rpc/event_sync.h"

namespace px::apps {

// A bad command line (exit status 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--name VALUE", "--name=VALUE" and flags; every option may repeat (the handler decides).
class OptionTable {
 public:
  using Handler = std::function<void(const std::string& value)>;
  void Value(const std::string& name, const std::string& meta, const std::string& help, Handler h);
  void Flag(const std::string& name, const std::string& help, std::function<void()> h);
  // Throws EUsage for unknown options, a missing value or a handler's complaint.
  void Parse(int argc, char** argv) const;
  void PrintHelp(std::ostream& out) const;

 private:
  struct Option {
    std::string meta, help;
    bool hasValue = false;
    Handler handler;
  };
  std::map<std::string, Option> FOptions;
  std::vector<std::string> FOrder;
};

struct CommonOptions {
  std::string gatewayHost = "127.0.0.1";
  std::string gatewayPort = "65217";
  std::string machineId;          // empty: the machine's own identity
  bool machineIdGiven = false;
  std::string display;            // empty: $DISPLAY
  std::string keyFile;            // device key; empty: DefaultDeviceKeyPath()
  TClientSettings settings;       // keys; address and port are filled from the above
  int timeoutSec = 20;
  bool help = false;
};

void AddCommonOptions(OptionTable& table, CommonOptions& o);

// The HID of the given or the machine's identity. Throws EUsage for a --machine-id without
// hexadecimal digits, std::runtime_error when the machine has no usable identity.
std::string ResolveHid(const CommonOptions& o);

// --display, else $DISPLAY (empty when neither).
std::string DisplayName(const CommonOptions& o);

// SIGINT / SIGTERM set a flag the main loop polls; SIGPIPE is ignored.
void InstallStopSignals();
bool StopRequested();

// Configures cli for the family (settings, main-thread events through loop) and records its
// errors. Nothing is sent until LogIn.
class GatewayLogin {
 public:
  GatewayLogin(TPxHttpGateClient& cli, TPxEventLoop& loop, TClientFamily family, const std::string& hid,
               const CommonOptions& o);

  // Activates the client and runs the loop until it is logged in (true), the gateway refuses
  // the login, a stop signal arrives or the time-out passes (false, Error() says why). Also
  // false at once when the device key could not be read or created.
  bool LogIn();
  // When the client has dropped out (after a gateway error): tries again every 5 seconds.
  void KeepAlive();
  // Logs out, if logged in, with the loop running meanwhile.
  void LogOut();

  const std::string& Error() const { return FError; }
  std::string Where() const;

 private:
  TPxHttpGateClient& FCli;
  TPxEventLoop& FLoop;
  const CommonOptions& FOptions;
  std::string FError;
  std::string FKeyError;  // the device key could not be had: no login at all
  bool FRefused = false;
  std::chrono::steady_clock::time_point FLastTry;
};

// Runs the loop for at most step, returning within 50 ms of a stop being requested.
void RunLoopStep(TPxEventLoop& loop, std::chrono::milliseconds step = std::chrono::milliseconds(50));

}  // namespace px::apps
