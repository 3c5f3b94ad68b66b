// Gateway settings: defaults, command-line options and the optional config file.
//
// The config file holds `name = value` lines with the long option names (without
// "--"); '#' starts a comment. Options on the command line win over the file.
// Keys are settings so that every deployment can choose its own; the defaults
// are the ones every client ships with.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "secrets/login_password.h"

namespace px::gate {

struct GatewayConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 65217;                 // 0 = any free port
  std::string path = "/$rdgate";
  std::string dbPath = "pexaldo-gateway.db";
  std::string storeUrl;  // postgres://... for a store shared by several nodes; empty: SQLite at dbPath
  std::string routerUrl;  // empty: the in-process router; redis://host:port[/db]: shared by a cluster
  std::string nodeId;     // names this node in the log lines ("[NAME] ")
  std::string tlsCert, tlsKey;  // PEM files; none: plain HTTP
  bool allowPlain = false;      // plain HTTP on a non-loopback address
  int tlsHandshakeTimeoutSec = 10;
  std::vector<std::string> trustedProxies;  // load balancers whose X-Forwarded-For is believed

  std::string secureKey = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";  // DataSecureKey
  secrets::AesKey128 loginKey = *secrets::ParseAesKeyHex(secrets::kDefaultLoginKeyHex);
  std::uint32_t checkSeed = 0x00C0FFEE;
  bool requireEncryption = true;
  int keySize = 16;                           // bytes of the server's key material

  int threads = 2;
  std::size_t maxBodyBytes = 16u << 20;       // request bodies (after inflation, too)
  std::size_t maxConnections = 2000;
  std::size_t maxSessions = 20000;
  std::size_t maxCallsPerRequest = 1000;
  int requestTimeoutSec = 60;            // receiving one request (incl. keep-alive wait)
  int writeTimeoutSec = 30;              // sending one answer
  int sessionIdleSec = 900;              // a session unused this long is closed
  int loginDeadlineSec = 5;              // a login whose peers are all gone ends after this
  int longPollSec = 25;                  // a Get without news is answered after this
  std::size_t maxQueueItems = 1000;      // items waiting for one user's Get
  std::size_t maxQueueBytes = 8u << 20;  // message bytes waiting for one user's Get
  // Flow control: a Put is answered when its addressees hold at most this many of the sender's
  // bytes not yet taken, or after flowHoldMs (0: at once).
  std::size_t flowHoldBytes = 64 * 1024;
  int flowHoldMs = 1000;

  // Limits against abuse. Each bites with one log line per episode; the defaults
  // are far above what a normal deployment does.
  int firstRequestSec = 15;  // a new connection's first complete request
  std::size_t maxConnectionsPerAddress = 1000;
  std::size_t maxPendingSessionsPerAddress = 256;  // sessions not logged in yet
  int pendingSessionSec = 30;                     // such a session unused this long is closed
  int lookupsPerMinuteLogin = 120;                // "FindRID" and "FindHID" together
  int lookupsPerMinuteAddress = 1200;
  int feedbackPerHourLogin = 20;
  std::size_t feedbackMaxBytes = 64 * 1024;  // one message
  std::size_t feedbackBytesPerDayLogin = 1u << 20;
  std::size_t relayMemoryBytes = 256u << 20;  // every message waiting in any queue
  std::size_t maxPutRows = 20000;             // rows of one "Put"; the rest are refused
};

struct ParsedOptions {
  GatewayConfig config;
  bool showHelp = false;
  std::string error;                          // non-empty: bad option or file
};

ParsedOptions ParseGatewayOptions(const std::vector<std::string>& args);

void PrintGatewayHelp(std::ostream& out);

}  // namespace px::gate
