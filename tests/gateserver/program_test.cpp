// The pexaldo-gateway program: --help, the listening line, a clean stop on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_gateway.h"

namespace {

// Runs the command through the shell and returns everything it writes to standard output, read in
// chunks of at most 511 characters; callers add 2>&1 when standard error matters too. If popen
// fails, the result is an empty string, so the test's find() checks fail instead of crashing.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(GatewayProgram, HelpListsTheOptions) {
  const std::string help = RunCapture(std::string(PEXALDO_GATEWAY_EXE) + " --help");
  for (const char* opt : {"--address", "--port", "--db", "--config", "--secure-key", "--login-key", "--max-body"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
  // A port that is not a number must be rejected with a message containing "bad value"; 2>&1 lets
  // the message be found whichever stream carries it.
  EXPECT_NE(RunCapture(std::string(PEXALDO_GATEWAY_EXE) + " --port nope 2>&1").find("bad value"), std::string::npos);
}

// Start-up refusals: a clear line on standard error and status 1, before anything listens.
TEST(GatewayProgram, RefusesUnsafeOrBrokenTls) {
  // The third case pairs the CA certificate with the test key file, so the key does not match that
  // certificate.
  const auto& tls = px::testing::TestTls();
  const struct {
    std::string args, error;
  } cases[] = {
      {" --address 0.0.0.0", "refusing plain HTTP on 0.0.0.0"},
      {" --tls-cert " + tls.dir + "/missing.pem --tls-key " + tls.keyFile, "cannot read the TLS certificate"},
      {" --tls-cert " + tls.caFile + " --tls-key " + tls.keyFile, "does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    const auto dir = px::testing::MakeTempDir();
    // Each case gets a fresh temporary directory, so no run finds a database left by an earlier
    // one.
    const std::string cmd = std::string(PEXALDO_GATEWAY_EXE) + " --port 0 --db " + (dir / "gw.db").string() + c.args;
    // The echo runs in the same shell right after the gateway, so $? is the gateway's exit status
    // and lands in the captured text.
    const std::string out = RunCapture(cmd + " 2>&1; echo status=$?");
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
    std::filesystem::remove_all(dir);
  }
}

TEST(GatewayProgram, ListensServesAndStopsOnSignals) {
  const auto dir = px::testing::MakeTempDir();
  // Both runs use the same database path, so the second one opens the file the first one left
  // behind.
  for (int sig : {SIGTERM, SIGINT}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string db = (dir / "gw.db").string();
    pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output goes into the pipe, so the parent can read the listening line;
      // standard error stays inherited.
      dup2(out[1], 1);
      close(out[0]);
      execl(PEXALDO_GATEWAY_EXE, PEXALDO_GATEWAY_EXE, "--port", "0", "--db", db.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves the forked copy without running exit handlers or
      // flushing the test framework's buffers.
      _exit(127);
    }
    // The parent must close its write end; otherwise fgets would never see end of file if the
    // child died without writing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    const std::string text(line);
    ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
    const int port = std::stoi(text.substr(text.rfind(':') + 1));
    EXPECT_GT(port, 0);
    EXPECT_EQ(px::testing::RawPost(static_cast<std::uint16_t>(port), "/health", "",
                                   boost::beast::http::verb::get, false).status,
              200);
    // A clean stop means the child exits normally with status 0 rather than being killed by the
    // signal.
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "gw.db"));
  std::filesystem::remove_all(dir);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A database file that cannot be trusted stops the gateway with a clear message before
// anything is written: no crash, no fresh database in its place.
TEST(GatewayProgram, RefusesADamagedDatabase) {
  const auto dir = px::testing::MakeTempDir();
  const auto garbage = dir / "garbage.db";
  {
    std::ofstream out(garbage, std::ios::binary);
    // Writes 8192 deterministic bytes in the range 0..250 (i=0 gives 7, i=1 gives 138), so every
    // run sees the same non-database file.
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 131 + 7) % 251));
  }
  const auto damaged = dir / "damaged.db";
  {
    // The inner scope destroys the store, so its file is closed before bytes are overwritten
    // below.
    auto store = px::gate::OpenSqliteStore(damaged.string());
    for (int i = 0; i < 3000; ++i) store->RidForHid("HID" + std::to_string(i), true);
  }
  {
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(3 * 4096);  // a table page's header and cell pointers
    for (int i = 0; i < 200; ++i) f.put(static_cast<char>(0xA5));
  }
  for (const auto& db : {garbage, damaged}) {
    const std::string before = ReadAll(db);
    // timeout bounds the run in case the gateway does start listening; it would then exit with
    // 124, not 1.
    const std::string out = RunCapture("timeout 30 " + std::string(PEXALDO_GATEWAY_EXE) + " --port 0 --db " +
                                       db.string() + " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=1"), std::string::npos) << db << "\n" << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
    EXPECT_NE(out.find(db.string() + " is damaged or not a database"), std::string::npos) << out;
    // Byte-for-byte equality shows the gateway neither repaired nor replaced the file.
    EXPECT_EQ(ReadAll(db), before) << db;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
