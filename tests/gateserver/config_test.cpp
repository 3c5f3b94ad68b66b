/*
 * Checks how gateway options are parsed: settings come first from a file named by --config and
 * then from the command line. A later value replaces an earlier one, except trusted proxies, which
 * collect from both sources. Malformed values, unknown options, stray words, missing files and
 * option combinations that do not fit together must each set a non-empty error. Help, hex and
 * plain numbers and a flag without a value are checked directly, and the help text must mention
 * each listed option.
 */
#include "gateserver/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_gateway.h"

namespace px::gate {
namespace {

TEST(GatewayConfig, FileThenCommandLine) {
  const auto dir = px::testing::MakeTempDir();
  const std::string file = (dir / "gw.conf").string();
  // The file mixes whole-line and trailing # comments, with and without spaces around '=', so the
  // parser must strip all of these; the proxy list is comma-separated with a space after the
  // comma.
  std::ofstream(file) << "# comment\nport = 1234\naddress=0.0.0.0\nsession-idle = 60  # trailing\n"
                         "login-key = 000102030405060708090a0b0c0d0e0f\n"
                         "store = postgres://gw@db.example/pexaldo\ntrusted-proxy = 10.0.0.1, ::ffff:10.0.0.2\n";
  // --port 0 comes after the file's 1234 and wins; both the "--opt value" and "--opt=value" forms
  // appear.
  auto p = ParseGatewayOptions(
      {"--config", file, "--port", "0", "--db=/tmp/x.db", "--trusted-proxy", "10.0.0.3", "--trusted-proxy=0:0::1"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.config.port, 0);
  EXPECT_EQ(p.config.address, "0.0.0.0");
  EXPECT_EQ(p.config.sessionIdleSec, 60);
  EXPECT_EQ(p.config.dbPath, "/tmp/x.db");
  EXPECT_EQ(p.config.loginKey[15], 0x0f);
  // Neither source sets path, so this is its default.
  EXPECT_EQ(p.config.path, "/$rdgate");
  EXPECT_EQ(p.config.storeUrl, "postgres://gw@db.example/pexaldo");
  // File proxies come first, then each --trusted-proxy in order; 0:0::1 comes back as ::1, so
  // addresses are stored in a normalized form.
  EXPECT_EQ(p.config.trustedProxies, (std::vector<std::string>{"10.0.0.1", "::ffff:10.0.0.2", "10.0.0.3", "::1"}));
  std::filesystem::remove_all(dir);
}

TEST(GatewayConfig, BadInputIsReported) {
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--port"}, {"--nope", "1"}, {"stray"}, {"--login-key", "12"},
      {"--config", "/nonexistent/file"}, {"--threads", "0"}, {"--check-seed", "zz"},
      {"--queue-items", "0"}, {"--queue-bytes", "10"},
      {"--tls-cert", "a.pem"}, {"--tls-key", "a.key"}, {"--tls-cert", "a.pem", "--tls-key", "a.key", "--allow-plain"},
      {"--allow-plain=maybe"}, {"--store", "mysql://x/y"}, {"--store", "/tmp/x.db"},
      {"--trusted-proxy", "haproxy.local"}, {"--trusted-proxy", "10.0.0.1,"},
  };
  // Each vector must fail by itself, and args[0] names the failing case; a lone TLS certificate or
  // key, or both together with --allow-plain, count as errors.
  for (const auto& args : bad) EXPECT_NE(ParseGatewayOptions(args).error, "") << args[0];
  EXPECT_TRUE(ParseGatewayOptions({"--help"}).showHelp);
  // The seed accepts a 0x hex prefix.
  EXPECT_EQ(ParseGatewayOptions({"--check-seed", "0x00C0FFEE"}).config.checkSeed, 0x00C0FFEEu);
  EXPECT_EQ(ParseGatewayOptions({"--queue-items", "50"}).config.maxQueueItems, 50u);
  // A flag takes no value from the next argument.
  const auto plain = ParseGatewayOptions({"--allow-plain", "--port", "0"});
  EXPECT_EQ(plain.error, "");
  EXPECT_TRUE(plain.config.allowPlain);
  EXPECT_EQ(plain.config.port, 0);

  std::ostringstream help;
  PrintGatewayHelp(help);
  for (const char* opt :
       {"--address", "--port", "--db", "--store", "--trusted-proxy", "--config", "--secure-key", "--login-key"}) {
    EXPECT_NE(help.str().find(opt), std::string::npos) << opt;
  }
}

}  // namespace
}  // namespace px::gate
