/*
 * Parses the command-line options that both programs share, watches for stop signals and logs a
 * gateway client in or out with bounded waits. OptionTable maps each option name to a handler that
 * writes into a CommonOptions. GatewayLogin later reads that CommonOptions by reference, so the
 * options must outlive it. The signal handler only sets a flag. StopRequested, RunLoopStep and
 * GatewayLogin::LogIn poll that flag between short runs of the event loop, which lets a signal end
 * any wait within about 50 ms.
 */
#include "apps/common/app_common.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>

#include "clientlib/hardware_id.h"

namespace px::apps {

namespace {

// Written only by the signal handler and read by StopRequested; once set, it stays set for the
// rest of the run.
volatile std::sig_atomic_t gStop = 0;

extern "C" void OnStopSignal(int) { gStop = 1; }

// Succeeds only when the whole string is a number that fits in T. In base 16 a leading "0x" or
// "0X" is skipped first, so "0x1F" parses to 31. "", "12a" and "0x" all fail.
template <class T>
bool ParseNumber(const std::string& s, T& out, int base = 10) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2;
  const auto [p, ec] = std::from_chars(b, e, out, base);
  // p == e rejects trailing text such as "80x", and b != e rejects an empty string or a bare
  // prefix.
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

// ---------------------------------------------------------------- options

void OptionTable::Value(const std::string& name, const std::string& meta, const std::string& help, Handler h) {
  // Registering a name again replaces its Option, but the name is also appended to FOrder a second
  // time, so PrintHelp would list it twice.
  FOptions[name] = Option{meta, help, true, std::move(h)};
  FOrder.push_back(name);
}

void OptionTable::Flag(const std::string& name, const std::string& help, std::function<void()> h) {
  // The flag handler is wrapped so that Parse can call every option the same way; the value it
  // passes is ignored.
  FOptions[name] = Option{"", help, false, [h = std::move(h)](const std::string&) { h(); }};
  FOrder.push_back(name);
}

// Arguments are handled strictly left to right, so a repeated option calls its handler again and
// the last value wins. argc bounds the scan, which lets a caller pass a smaller count to parse
// only a prefix of argv.
void OptionTable::Parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Only a "--" argument may carry "=VALUE". A "-x=1" is looked up whole and is reported as an
    // unknown option.
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inlineValue = true;
      }
    }
    const auto it = FOptions.find(arg);
    if (it == FOptions.end()) {
      // An argument that starts with "-" is treated as an option, and anything else as a stray
      // positional argument.
      throw EUsage(arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument \"" + arg + "\"");
    }
    const Option& o = it->second;
    if (o.hasValue && !inlineValue) {
      // Without "=", the value is the next argument, even when that argument starts with "-". For
      // example, "--display --tls" sets the display to "--tls".
      if (i + 1 >= argc) throw EUsage(arg + " needs a value (" + o.meta + ")");
      value = argv[++i];
    } else if (!o.hasValue && inlineValue) {
      throw EUsage(arg + " takes no value");
    }
    o.handler(value);
  }
}

// Pads each "  NAME META" head to 26 columns. For example, "  --timeout S" (13 characters) gets 13
// spaces before its help. A head of 26 or more characters puts its help on the next line, indented
// 26 spaces.
void OptionTable::PrintHelp(std::ostream& out) const {
  for (const std::string& name : FOrder) {
    const Option& o = FOptions.at(name);
    std::string head = "  " + name + (o.hasValue ? " " + o.meta : "");
    if (head.size() < 26) head.resize(26, ' ');
    else head += "\n" + std::string(26, ' ');
    out << head << o.help << "\n";
  }
}

void AddCommonOptions(OptionTable& t, CommonOptions& o) {
  // The last ':' splits the value, so a bare IPv6 address must be written in brackets:
  // "[::1]:8080" gives host "::1" and port "8080". The port is stored as its parsed number, so
  // "0080" is kept as "80". Port 0 and ports above 65535 are refused.
  t.Value("--gateway", "HOST:PORT", "the gateway [127.0.0.1:65217]", [&o](const std::string& v) {
    std::string host, port;
    if (!v.empty() && v[0] == '[') {  // [v6 address]:port
      const auto close = v.find("]:");
      if (close == std::string::npos) throw EUsage("--gateway wants HOST:PORT, got \"" + v + "\"");
      host = v.substr(1, close - 1);
      port = v.substr(close + 2);
    } else {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) throw EUsage("--gateway wants HOST:PORT, got \"" + v + "\"");
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    unsigned n = 0;
    if (host.empty() || !ParseNumber(port, n) || n == 0 || n > 65535) {
      throw EUsage("--gateway wants HOST:PORT with a port 1..65535, got \"" + v + "\"");
    }
    o.gatewayHost = host;
    o.gatewayPort = std::to_string(n);
  });
  t.Flag("--tls", "speak https to the gateway, its certificate checked against the system's trusted CAs",
         [&o] { o.settings.GateSSL = true; });
  // Setting GateSSL here means --ca-file alone is enough, whatever order --tls and --ca-file come
  // in.
  t.Value("--ca-file", "FILE", "with --tls: the CA certificate (PEM) the gateway's must chain to; implies --tls",
          [&o](const std::string& v) {
            if (v.empty()) throw EUsage("--ca-file needs a file");
            o.settings.GateCAFile = v;
            o.settings.GateSSL = true;
          });
  t.Value("--machine-id", "TEXT", "machine identity the HID is derived from [DMI serials, else /etc/machine-id]",
          [&o](const std::string& v) {
            o.machineId = v;
            o.machineIdGiven = true;
          });
  t.Value("--display", "NAME", "X display [$DISPLAY]", [&o](const std::string& v) {
    if (v.empty()) throw EUsage("--display needs a display name");
    o.display = v;
  });
  t.Value("--secure-key", "TEXT", "shared pre-key of the encryption handshake [the gateway's default]",
          [&o](const std::string& v) {
            if (v.empty()) throw EUsage("--secure-key must not be empty");
            o.settings.DataSecureKey = v;
          });
  t.Value("--login-key", "HEX32", "shared AES key of the login password [the gateway's default]",
          [&o](const std::string& v) {
            if (!secrets::ParseAesKeyHex(v)) throw EUsage("--login-key wants 32 hexadecimal digits");
            o.settings.LoginKeyHex = v;
          });
  // A "0x" prefix selects base 16, and ParseNumber then skips that prefix. For example, "0x10"
  // gives 16 and "10" gives 10. Values that do not fit in 32 bits fail.
  t.Value("--check-seed", "N", "seed of the login check value, decimal or 0x hex [the gateway's default]",
          [&o](const std::string& v) {
            std::uint32_t seed = 0;
            const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
            if (!ParseNumber(v, seed, hex ? 16 : 10)) throw EUsage("--check-seed wants a 32-bit number, got \"" + v + "\"");
            o.settings.CheckSeed = seed;
          });
  // The default path is computed once, when the table is built, for the help text only. The
  // constructor of GatewayLogin applies the default again when keyFile is empty.
  t.Value("--key-file", "FILE", "this installation's device key, created on first use [" + DefaultDeviceKeyPath() + "]",
          [&o](const std::string& v) {
            if (v.empty()) throw EUsage("--key-file needs a file name");
            o.keyFile = v;
          });
  t.Value("--timeout", "S", "seconds to wait for the gateway [20]", [&o](const std::string& v) {
    int s = 0;
    if (!ParseNumber(v, s) || s < 1 || s > 3600) throw EUsage("--timeout wants seconds 1..3600, got \"" + v + "\"");
    o.timeoutSec = s;
  });
  t.Flag("--help", "this text", [&o] { o.help = true; });
}

// A --machine-id without hexadecimal digits is a usage error (exit 2). A machine identity that
// cannot be read is a runtime error instead, since the user can work around it with --machine-id.
std::string ResolveHid(const CommonOptions& o) {
  if (o.machineIdGiven) {
    if (HidDigits(o.machineId).empty()) throw EUsage("--machine-id holds no hexadecimal digit");
    return ComputeHID(o.machineId);
  }
  const std::string identity = MachineIdentity();
  if (HidDigits(identity).empty()) {
    throw std::runtime_error("this machine has no readable identity (DMI serials, /etc/machine-id); use --machine-id");
  }
  return ComputeHID(identity);
}

std::string DisplayName(const CommonOptions& o) {
  if (!o.display.empty()) return o.display;
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// ---------------------------------------------------------------- signals

void InstallStopSignals() {
  // sigaction is used rather than std::signal so that the flags can be set explicitly.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a socket the peer has closed fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStop != 0; }

// Each runFor is capped at the smaller of 50 ms and the time left, rounded up. For example, a step
// of 120 ms runs the loop for 50, 50 and then 20 ms, and checks for a stop before each run.
void RunLoopStep(TPxEventLoop& loop, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + step;
  // Each wake costs the idle program CPU: a stop is looked for every 50 ms, no more often.
  while (!StopRequested() && std::chrono::steady_clock::now() < until)
    loop.runFor(std::min(std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                         std::chrono::milliseconds(50)));
}

// ---------------------------------------------------------------- login

GatewayLogin::GatewayLogin(TPxHttpGateClient& cli, TPxEventLoop& loop, TClientFamily family,
                           const std::string& hid, const CommonOptions& o)
    : FCli(cli), FLoop(loop), FOptions(o) {
  // A copy is taken, so the address and port from --gateway go to the client without changing
  // o.settings. GateTimeoutSec is the client's own limit; LogIn enforces the shorter --timeout by
  // itself.
  TClientSettings s = o.settings;
  s.GateAddr = o.gatewayHost;
  s.GatePort = o.gatewayPort;
  s.GateTimeoutSec = 300;
  try {
    // A key file that cannot be loaded or created does not stop the construction. The error is
    // stored, and LogIn and KeepAlive then refuse to connect.
    s.DeviceKey = secrets::DeviceKey::LoadOrCreate(o.keyFile.empty() ? DefaultDeviceKeyPath() : o.keyFile);
  } catch (const secrets::DeviceKeyError& e) {
    // Logging in without the key would only be refused once the name is bound.
    FKeyError = e.what();
  }
  ConfigureClient(cli, family, hid, s);
  cli.setUserVisible(family == cfHost);
  cli.setUserNotify(true);
  cli.setRetryFirstLogin(3);
  cli.setRetryOtherCalls(10);
  cli.setEventSync(&loop);
  cli.setAutoSyncEvents(true);
  // OnError only records the message, so a retry may still succeed. OnFatalError also sets
  // FRefused, which ends LogIn's wait at once.
  cli.OnError = [this](TAbsGateClient*, const PxText& m) { FError = toUtf8(m); };
  cli.OnFatalError = [this](TAbsGateClient*, const PxText& m) {
    FError = toUtf8(m);
    FRefused = true;
  };
}

std::string GatewayLogin::Where() const { return FOptions.gatewayHost + ":" + FOptions.gatewayPort; }

// Polls every 20 ms in a fixed order: a refusal, then a TLS error, then a stop signal, then the
// time-out. On time-out, a message already left by OnError is kept in preference to the generic
// one.
bool GatewayLogin::LogIn() {
  if (!FKeyError.empty()) {
    FError = FKeyError;
    return false;
  }
  FError.clear();
  FRefused = false;
  // FLastTry is shared with KeepAlive, so KeepAlive waits at least 5 s after this attempt before
  // trying again.
  FLastTry = std::chrono::steady_clock::now();
  FCli.setActive(true);
  const auto until = FLastTry + std::chrono::seconds(FOptions.timeoutSec);
  while (!FCli.Active()) {
    if (FRefused) return false;
    // A refused certificate does not fix itself by trying again.
    if (const std::string tls = FCli.GetClient().Connection().LastTlsError(); !tls.empty()) {
      FError = tls;
      return false;
    }
    if (StopRequested()) {
      FError = "stopped";
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (FError.empty()) FError = "no answer within " + std::to_string(FOptions.timeoutSec) + " s (is it running?)";
      return false;
    }
    FLoop.runFor(std::chrono::milliseconds(20));
  }
  return true;
}

void GatewayLogin::KeepAlive() {
  // Does nothing while the client is active, or when the device key is missing, since a retry
  // could not log in either way.
  if (FCli.Active() || !FKeyError.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastTry < std::chrono::seconds(5)) return;
  FLastTry = now;
  FCli.setActive(true);
}

// Does nothing when the client is not active, so the exit paths in main may call it without
// checking first.
void GatewayLogin::LogOut() {
  // Bounded: the client waits at most seconds for the connections and keeps this loop running.
  if (FCli.Active()) FCli.setActive(false);
}

}  // namespace px::apps
