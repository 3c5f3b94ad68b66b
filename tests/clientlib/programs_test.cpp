// The two programs' command lines: help, refused options (status 2, before any network
// use), the login name, and an unreachable gateway (status 1 after the bounded wait).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "../gateserver/test_gateway.h"
#include "clientlib/hardware_id.h"

namespace px {
namespace {

// status stays -1 when the shell cannot be started or the program did not exit normally.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads the whole file; a missing file gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the program through the shell in the temporary directory, with stdout read through a
  // pipe, stderr sent to a file, and stdin from /dev/null so no run can wait for input. args is
  // spliced in unquoted, so the shell splits it into words.
  Outcome Run(const std::string& exe, const std::string& args) {
    const auto err = dir_ / "stderr";
    const std::string cmd = "cd '" + dir_.string() + "' && '" + exe + "' " + args + " 2>'" + err.string() + "' </dev/null";
    Outcome o;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
    // pclose returns the wait status; only a normal exit is decoded to an exit code.
    const int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // stderr is read after pclose, once the program has finished writing it.
    o.err = ReadFile(err);
    return o;
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  const std::string host_ = PEXALDO_HOST_EXE, view_ = PEXALDO_VIEW_EXE;
  std::filesystem::path dir_;
};

TEST_F(ProgramsTest, Help) {
  for (const std::string& exe : {host_, view_}) {
    const Outcome o = Run(exe, "--help");
    EXPECT_EQ(o.status, 0) << exe;
    EXPECT_NE(o.out.find("Usage: pexaldo-"), std::string::npos);
    EXPECT_NE(o.out.find("--gateway HOST:PORT"), std::string::npos);
  }
}

TEST_F(ProgramsTest, BadCommandLinesExitWithTwo) {
  Write("bad.txt", "move 1 2\nclick 1\n");
  struct Case {
    bool host;
    const char* args;
    const char* message;
  } cases[] = {
      {true, "--bogus", "unknown option --bogus"},
      {true, "--machine-id xyz --display :9", "--machine-id holds no hexadecimal digit"},
      {true, "--gateway localhost", "--gateway wants HOST:PORT"},
      {true, "--gateway 127.0.0.1:70000", "port 1..65535"},
      {true, "--login-key 1234", "--login-key wants 32 hexadecimal digits"},
      {true, "--timeout", "--timeout needs a value"},
      {true, "--mirror=1", "--mirror takes no value"},
      {false, "--machine-id AB", "--rid is required"},
      {false, "--rid abc", "--rid wants a positive number"},
      {false, "--rid 123456789 --frames 0", "--frames wants a number"},
      {false, "--rid 123456789 --probe 1", "--probe wants X,Y"},
      {false, "--rid 123456789 --stats s --probe 1,-2", "--probe wants X,Y"},
      {false, "--rid 123456789 --probe 1,2", "--probe needs --stats"},
      {false, "--rid 123456789 --script missing.txt", "cannot read the script"},
      {false, "--rid 123456789 --script bad.txt", "script line 2: \"click\" takes 2 to 3 arguments, got 1"},
      {false, "--rid 123456789 stray", "unexpected argument \"stray\""},
  };
  for (const Case& c : cases) {
    // Every run starts with --machine-id AB; the case passing "--machine-id xyz" shows that the
    // later value is the one checked.
    const Outcome o = Run(c.host ? host_ : view_, std::string("--machine-id AB ") + c.args);
    EXPECT_EQ(o.status, 2) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    // Refusals write nothing to stdout; the message goes to stderr with status 2.
    EXPECT_EQ(o.out, "") << c.args;
  }
}

TEST_F(ProgramsTest, LoginName) {
  const Outcome o = Run(view_, "--login-name --machine-id A1B2C3D4E5F60718");
  EXPECT_EQ(o.status, 0);
  // The name printed is the control prefix followed by ComputeHID of the given identity, plus a
  // newline.
  EXPECT_EQ(o.out, "CTRL#" + ComputeHID("A1B2C3D4E5F60718") + "\n");
  // The same machine always gets the same name.
  EXPECT_EQ(Run(view_, "--login-name --machine-id A1B2C3D4E5F60718").out, o.out);
}

TEST_F(ProgramsTest, UnreachableOrRefusingGatewayExitsWithOne) {
  // The gateway is created only to obtain a port and is destroyed at the end of the block, so the
  // runs below connect to a port it no longer serves.
  std::uint16_t port;
  {
    testing::TestGateway gone;
    port = gone.Port();
  }
  // --timeout 1 bounds the wait, so these runs end with status 1 quickly.
  const std::string at = " --gateway 127.0.0.1:" + std::to_string(port) + " --timeout 1 --machine-id AB";
  Outcome o = Run(host_, "--display :99" + at);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("cannot log in to the gateway at 127.0.0.1:" + std::to_string(port)), std::string::npos) << o.err;
  o = Run(view_, "--rid 123456789 --save pics" + at);
  EXPECT_EQ(o.status, 1) << o.err;

  testing::TestGateway gw;
  // Given a login key other than the one the next run uses by default, the gateway answers with
  // Access denied.
  o = Run(view_, "--rid 123456789 --save pics --login-key 00000000000000000000000000000000 --machine-id AB"
                 " --gateway 127.0.0.1:" + std::to_string(gw.Port()) + " --ca-file " + testing::TestTls().caFile);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Access denied"), std::string::npos) << o.err;
  // With the default key the login gets further, and the failure names the unknown RID.
  o = Run(view_, "--rid 123456789 --save pics --machine-id AB --gateway 127.0.0.1:" + std::to_string(gw.Port()) +
                 " --ca-file " + testing::TestTls().caFile);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("unknown RID 123456789"), std::string::npos) << o.err;
}

// A gateway certificate the CA file does not vouch for ends the login at once with the reason.
TEST_F(ProgramsTest, RefusedGatewayCertificateExitsWithOne) {
  testing::TestGateway gw;
  // The long --timeout means a status of 1 here comes from the certificate refusal, not from the
  // wait running out.
  const Outcome o = Run(view_, "--rid 123456789 --save pics --machine-id AB --timeout 120 --gateway 127.0.0.1:" +
                                   std::to_string(gw.Port()) + " --ca-file " + testing::TestTls().otherCaFile);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("certificate was refused: unable to get local issuer certificate"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace px
