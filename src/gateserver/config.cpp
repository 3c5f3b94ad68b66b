/*
 * Turns command-line arguments and an optional `name = value` file into a GatewayConfig, and
 * prints the matching help text. Two static tables of Option entries hold the general settings and
 * the abuse limits. Each entry pairs a name and a help line with a lambda that parses and checks
 * one value into its field. Find looks a name up in both tables. ParseGatewayOptions first
 * collects every argument, then applies the --config file, then the command-line values in order,
 * and last checks the TLS settings against each other. The first failure stops parsing and comes
 * back as ParsedOptions::error text.
 */
#include "gateserver/config.h"

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>

#include "gateserver/redis_link.h"

namespace px::gate {
namespace {

// One setting: its name without "--", the placeholder shown in help, the help line, and apply,
// which writes the value into the config and returns false when the value is malformed or out of
// range.
struct Option {
  const char* name;
  const char* arg;  // null: a flag (on the command line without a value)
  const char* help;
  std::function<bool(GatewayConfig&, const std::string&)> apply;
};

// Reads decimal, or hex after a "0x"/"0X" prefix, and accepts the value only when the whole text
// is consumed and it lies within [min, max]; out is left as it was on failure. For example
// "0x00C0FFEE" is read in base 16 as 12648430, while "12abc" fails because p stops before the end.
// A bare "0x" is too short for the prefix test, so base 10 reads only the "0" and the leftover 'x'
// rejects it.
template <typename T>
bool ParseNumber(const std::string& text, T& out, T min, T max) {
  T v{};
  int base = 10;
  std::string_view s(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > max) return false;
  out = v;
  return true;
}

// Declared ahead because AddTrustedProxies uses it before its definition below.
std::string Trim(const std::string& s);

// Accepts exactly these lowercase words and digits; anything else, such as "True" or an empty
// value, returns false and leaves out unchanged.
bool ParseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
  return false;
}

// Kept in canonical form so that they compare equal to the addresses of connections.
bool AddTrustedProxies(const std::string& list, std::vector<std::string>& out) {
  // Splits on commas and parses each trimmed piece as an IPv4 or IPv6 address, stored in to_string
  // form, so "0:0:0:0:0:0:0:1" is kept as "::1". An empty piece, as in "a,,b", fails to parse.
  // Addresses before a bad piece stay appended, but the false return ends parsing with an error
  // anyway.
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    boost::system::error_code ec;
    // On the last piece comma is npos, so comma - start is a huge count and substr takes the rest
    // of the string.
    const auto address = boost::asio::ip::make_address(Trim(list.substr(start, comma - start)), ec);
    if (ec) return false;
    out.push_back(address.to_string());
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Built once on first call as a function-local static, so the pointers Find hands out stay valid
// for the whole run. Each lambda assigns before it checks: a false return still leaves the field
// written, and the caller then reports the error.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"address", "ADDR", "address to listen on [127.0.0.1]",
       [](GatewayConfig& c, const std::string& v) { c.address = v; return !v.empty(); }},
      {"port", "N", "port to listen on, 0 picks a free port [65217]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber<std::uint16_t>(v, c.port, 0, 65535); }},
      {"path", "PATH", "request path of the remote calls [/$rdgate]",
       [](GatewayConfig& c, const std::string& v) { c.path = v; return !v.empty() && v[0] == '/'; }},
      {"db", "FILE", "SQLite database file, created on first start [pexaldo-gateway.db]",
       [](GatewayConfig& c, const std::string& v) { c.dbPath = v; return !v.empty(); }},
      {"store", "URL", "PostgreSQL database shared by the nodes of a cluster (postgres://...); none: SQLite at --db",
       [](GatewayConfig& c, const std::string& v) {
         // rfind(..., 0) matches only at position 0, and the scheme is compared case-sensitively.
         c.storeUrl = v;
         return v.rfind("postgres://", 0) == 0 || v.rfind("postgresql://", 0) == 0;
       }},
      {"trusted-proxy", "ADDR",
       "a load balancer in front (repeatable, or a comma list): for its requests the client is "
       "the last X-Forwarded-For entry",
       [](GatewayConfig& c, const std::string& v) { return AddTrustedProxies(v, c.trustedProxies); }},
      {"router", "URL", "redis://host:port[/db]: share logins and the relay with the other nodes using it",
       [](GatewayConfig& c, const std::string& v) { c.routerUrl = v; return ParseRedisUrl(v).has_value(); }},
      {"node-id", "NAME", "name of this node in the log lines of a cluster",
       [](GatewayConfig& c, const std::string& v) {
         // Accepts 1 to 64 printable ASCII characters with no spaces or control characters, so the
         // name fits into a log prefix.
         c.nodeId = v;
         return !v.empty() && v.size() <= 64 &&
                std::all_of(v.begin(), v.end(), [](unsigned char ch) { return ch > ' ' && ch < 0x7f; });
       }},
      {"tls-cert", "FILE", "TLS certificate chain (PEM); with --tls-key every connection is TLS",
       [](GatewayConfig& c, const std::string& v) { c.tlsCert = v; return !v.empty(); }},
      {"tls-key", "FILE", "private key of the TLS certificate (PEM)",
       [](GatewayConfig& c, const std::string& v) { c.tlsKey = v; return !v.empty(); }},
      {"allow-plain", nullptr, "serve plain HTTP on a non-loopback address (no TLS: anyone on the path reads it)",
       [](GatewayConfig& c, const std::string& v) { return ParseBool(v, c.allowPlain); }},
      {"tls-handshake-timeout", "SEC", "time for a client to finish the TLS handshake [10]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.tlsHandshakeTimeoutSec, 1, 3600); }},
      {"secure-key", "TEXT", "shared pre-key of the encryption handshake (DataSecureKey)",
       [](GatewayConfig& c, const std::string& v) { c.secureKey = v; return true; }},
      {"login-key", "HEX32", "shared AES-128 key of the login passwords, 32 hex digits",
       [](GatewayConfig& c, const std::string& v) {
         // When parsing fails, loginKey keeps its previous value.
         auto k = secrets::ParseAesKeyHex(v);
         if (k) c.loginKey = *k;
         return k.has_value();
       }},
      {"check-seed", "N", "seed of the login information check value [0x00C0FFEE]",
       [](GatewayConfig& c, const std::string& v) {
         // Covers the full uint32 range; hex works through ParseNumber's 0x prefix, as in the
         // default shown in the help.
         return ParseNumber<std::uint32_t>(v, c.checkSeed, 0, UINT32_MAX);
       }},
      {"require-encryption", "BOOL", "refuse unencrypted calls [true]",
       [](GatewayConfig& c, const std::string& v) { return ParseBool(v, c.requireEncryption); }},
      {"threads", "N", "worker threads [2]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.threads, 1, 256); }},
      {"max-body", "BYTES", "largest request body accepted [16777216]",
       [](GatewayConfig& c, const std::string& v) {
         // Between 1 KiB and 1 GiB.
         return ParseNumber<std::size_t>(v, c.maxBodyBytes, 1024, std::size_t{1} << 30);
       }},
      {"max-connections", "N", "open connections at most [2000]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxConnections, 1, 1000000);
       }},
      {"max-sessions", "N", "open sessions at most [20000]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxSessions, 1, 10000000);
       }},
      {"max-calls", "N", "calls in one request at most [1000]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxCallsPerRequest, 1, 1000000);
       }},
      {"request-timeout", "SEC", "time to receive one request [60]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.requestTimeoutSec, 1, 86400); }},
      {"write-timeout", "SEC", "time to send one answer [30]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.writeTimeoutSec, 1, 86400); }},
      {"login-deadline", "SEC", "a login ends when its client's connections have been gone this long [5]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.loginDeadlineSec, 1, 86400); }},
      {"session-idle", "SEC", "idle time after which a session closes [900]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.sessionIdleSec, 1, 86400 * 7); }},
      {"long-poll", "SEC", "longest hold of a Get without news [25]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.longPollSec, 1, 3600); }},
      {"queue-items", "N", "items waiting for one user at most; more messages are refused [1000]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxQueueItems, 1, 1000000);
       }},
      {"queue-bytes", "BYTES", "message bytes waiting for one user at most [8388608]",
       [](GatewayConfig& c, const std::string& v) {
         // Lower bound 1 KiB, upper bound 1 << 32, which is 4 GiB.
         return ParseNumber<std::size_t>(v, c.maxQueueBytes, 1024, std::size_t{1} << 32);
       }},
      {"flow-hold-bytes", "BYTES",
       "a Put is answered once each addressee holds at most this many of its sender's bytes [65536]",
       [](GatewayConfig& c, const std::string& v) {
         // 0 is allowed here, unlike queue-bytes: the Put then waits until its addressees hold
         // none of the sender's bytes, or until flow-hold-ms passes.
         return ParseNumber<std::size_t>(v, c.flowHoldBytes, 0, std::size_t{1} << 32);
       }},
      {"flow-hold-ms", "MS", "or after this long at most; 0 answers every Put at once [1000]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.flowHoldMs, 0, 60000); }},
  };
  return options;
}

// Same shape as Options but printed under their own heading in the help. Find treats both tables
// as one set of names and searches Options first.
const std::vector<Option>& LimitOptions() {
  static const std::vector<Option> options = {
      {"first-request-timeout", "SEC", "time for a new connection to send its first request [15]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.firstRequestSec, 1, 3600); }},
      {"max-connections-per-address", "N", "open connections from one address at most [1000]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxConnectionsPerAddress, 1, 1000000);
       }},
      {"max-pending-sessions-per-address", "N", "sessions not logged in yet from one address at most [256]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.maxPendingSessionsPerAddress, 1, 1000000);
       }},
      {"pending-session-timeout", "SEC", "idle time after which a session never logged in closes [30]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.pendingSessionSec, 1, 86400); }},
      {"lookups-per-minute", "N", "\"FindRID\"/\"FindHID\" calls of one login per minute [120]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.lookupsPerMinuteLogin, 1, 1000000); }},
      {"lookups-per-minute-per-address", "N", "the same calls from one address per minute [1200]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.lookupsPerMinuteAddress, 1, 10000000); }},
      {"feedback-per-hour", "N", "\"SendFeedback\" calls of one login per hour [20]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber(v, c.feedbackPerHourLogin, 1, 1000000); }},
      {"feedback-max-bytes", "BYTES", "largest feedback message [65536]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.feedbackMaxBytes, 16, std::size_t{1} << 24);
       }},
      {"feedback-bytes-per-day", "BYTES", "feedback bytes of one login per day [1048576]",
       [](GatewayConfig& c, const std::string& v) {
         return ParseNumber<std::size_t>(v, c.feedbackBytesPerDayLogin, 16, std::size_t{1} << 32);
       }},
      {"relay-memory", "BYTES", "message bytes waiting in all queues together [268435456]",
       [](GatewayConfig& c, const std::string& v) {
         // From 1 MiB (1u << 20) up to 1 TiB (1 << 40).
         return ParseNumber<std::size_t>(v, c.relayMemoryBytes, 1u << 20, std::size_t{1} << 40);
       }},
      {"max-put-rows", "N", "rows of one Put handled; later rows are refused [20000]",
       [](GatewayConfig& c, const std::string& v) { return ParseNumber<std::size_t>(v, c.maxPutRows, 1, 100000000); }},
  };
  return options;
}

// Linear search by exact, case-sensitive name. Returns a pointer into one of the static tables, or
// null when neither has the name.
const Option* Find(const std::string& name) {
  for (const auto* list : {&Options(), &LimitOptions()}) {
    for (const Option& o : *list) {
      if (name == o.name)
        return &o;
    }
  }
  return nullptr;
}

// Strips spaces, tabs, CR and LF at both ends; an all-whitespace string gives an empty one.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Returns an empty string on success, otherwise a message prefixed with path:line. Reading stops
// at the first bad line, and settings from earlier lines stay applied to config.
std::string ApplyFile(const std::string& path, GatewayConfig& config) {
  std::ifstream in(path);
  if (!in) return "cannot read config file " + path;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Everything from the first '#' on is dropped, so a value can never contain '#'.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first '=' splits, so "x = a=b" gives the value "a=b". A flag needs an explicit
    // value here, such as "allow-plain = yes".
    const auto eq = line.find('=');
    const std::string where = path + ":" + std::to_string(number);
    if (eq == std::string::npos) return where + ": expected name = value";
    const std::string name = Trim(line.substr(0, eq));
    const Option* o = Find(name);
    if (!o) return where + ": unknown setting \"" + name + "\"";
    // The value is not echoed: it may be a key.
    if (!o->apply(config, Trim(line.substr(eq + 1)))) return where + ": bad value for " + name;
  }
  return {};
}

// Pads "  --name ARG" to 25 columns so the help texts line up; a longer left part gets a single
// space instead. E.g. "  --port N" is 10 characters and gets 15 spaces.
void PrintOption(std::ostream& out, const Option& o) {
  std::string left = std::string("  --") + o.name + (o.arg ? std::string(" ") + o.arg : std::string());
  if (left.size() < 25)
    left.resize(25, ' ');
  else
    left += ' ';
  out << left << o.help << "\n";
}

}  // namespace

// The loop only collects (option, text) pairs and the --config path, so the file is applied before
// every command-line value wherever --config appears. Repeated options apply in order: the last
// one wins, except trusted-proxy, which appends. --help only sets showHelp; parsing goes on and
// errors are still reported.
ParsedOptions ParseGatewayOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  std::vector<std::pair<const Option*, std::string>> given;
  std::string configFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      result.showHelp = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      result.error = "unexpected argument \"" + a + "\"";
      return result;
    }
    a = a.substr(2);
    std::string value;
    const auto eq = a.find('=');
    // Both "--port=80" and "--port 80" are accepted. An inline value may be empty, as in
    // "--path=", which the path lambda then refuses.
    bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    const bool isConfig = a == "config";
    const Option* o = isConfig ? nullptr : Find(a);
    if (!isConfig && !o) {
      result.error = "unknown option --" + a;
      return result;
    }
    // A flag without "=value" becomes "true", while "--allow-plain=no" still passes its text
    // through ParseBool.
    if (!inlineValue && o && !o->arg) {
      value = "true";
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) {
        result.error = "option --" + a + " needs a value";
        return result;
      }
      // Takes the next argument as the value even when it starts with "--".
      value = args[++i];
    }
    // With several --config options only the last file is read.
    if (isConfig) configFile = value;
    else given.emplace_back(o, value);
  }
  if (!configFile.empty()) {
    result.error = ApplyFile(configFile, result.config);
    if (!result.error.empty()) return result;
  }
  for (auto& [o, v] : given) {
    if (!o->apply(result.config, v)) {
      result.error = std::string("bad value for --") + o->name;
      return result;
    }
  }
  // These checks run on the merged result of file and command line, after each single value has
  // passed its own check.
  if (result.config.tlsCert.empty() != result.config.tlsKey.empty())
    result.error = "--tls-cert and --tls-key go together";
  else if (!result.config.tlsCert.empty() && result.config.allowPlain)
    result.error = "--allow-plain does nothing with TLS: every connection is TLS";
  return result;
}

void PrintGatewayHelp(std::ostream& out) {
  out << "Usage: pexaldo-gateway [options]\n"
         "Relay server of Pexaldo: sessions, encryption, login, server functions and the relay.\n\n"
         "  --help                 this text\n"
         "  --config FILE          read settings from FILE (name = value lines)\n";
  for (const Option& o : Options())
    PrintOption(out, o);
  out << "\nLimits against abuse (each logs once when it bites):\n";
  for (const Option& o : LimitOptions())
    PrintOption(out, o);
  out << "\nWithout --tls-cert the gateway speaks plain HTTP, on a loopback address only unless\n"
         "--allow-plain is given.\n";
  out << "\nOn start it prints \"listening on ADDR:PORT\"; SIGINT or SIGTERM stop it.\n";
}

}  // namespace px::gate
