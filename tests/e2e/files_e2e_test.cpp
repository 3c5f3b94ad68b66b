// File sessions across processes: pexaldo-gateway, pexaldo-host (on a private Xvfb) serving
// files, and pexaldo-files moving whole trees both ways, checked on the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "session_harness.h"
#include "x11_test_env.h"

namespace px::e2e {
namespace {

namespace fs = std::filesystem;
using test::XvfbServer;

// Machine ids for the host and for pexaldo-files. Only kClientId's login name goes on the host's
// --allow list, so a session asked for with kOtherId is refused.
constexpr char kHostId[] = "B1B2C3D4E5F60719";
constexpr char kClientId[] = "1123456789ABCDEF";
constexpr char kOtherId[] = "2123456789ABCDEF";

// Writes the data and closes the file before chmod runs, so a read-only mode such as 0444 cannot
// block the write itself. Missing parent folders are made first.
void Put(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  chmod(p.c_str(), mode);
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under root: relative name -> "d" for folders, else mode bits, 2-second time and
// contents' size and a checksum.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Because the map is keyed by relative name, two snapshots compare equal whatever order the
  // directory walk visits entries in.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    struct stat st {};
    // lstat describes the entry itself and does not follow a link.
    lstat(e.path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d";
      continue;
    }
    const std::string data = Read(e.path());
    std::size_t sum = std::hash<std::string>{}(data);
    // Only the owner-write bit is kept, not the full mode. The low bit of the seconds is cleared
    // so times in the same 2-second step match: 1600000001 and 1600000000 both give 1600000000.
    out[rel] = std::string((st.st_mode & S_IWUSR) ? "rw " : "ro ") + std::to_string(st.st_mtim.tv_sec & ~1L) + " " +
               std::to_string(data.size()) + " " + std::to_string(sum);
  }
  return out;
}

struct FilesSession {
  // Members start in declaration order, so the display exists and the inbox is made before the
  // constructor starts the host.
  XvfbServer x{160, 120};
  SessionHarness s;
  fs::path inbox = s.MakeDir("inbox");
  HostProcess host;

  explicit FilesSession(std::vector<std::string> extra = {}) {
    // Only the client's login is allowed. Without --upload-anywhere, uploads land in this inbox.
    std::vector<std::string> args{"--allow", SessionHarness::LoginName(kClientId), "--inbox", inbox.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    host = s.StartHost(x.DisplayName(), kHostId, args);
  }
  // Starts the client without waiting for it. The caller owns the child, so it can signal the
  // child mid-transfer.
  std::unique_ptr<ChildProcess> Files(std::vector<std::string> args, const char* id = kClientId) {
    std::vector<std::string> argv{PEXALDO_FILES_EXE,        "--gateway", s.GatewayAddress(),
                                  "--machine-id",           id,          "--rid",
                                  std::to_string(host.rid), "--timeout", "20",
                                  "--access-timeout",       "10"};
    // Options before the command: what follows it are its own arguments.
    for (auto& a : SessionHarness::TlsArgs()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("files", argv);
  }
  // Returns the exit code, or -1 if the client has not exited within 180 s.
  int Run(std::vector<std::string> args, std::string* transcript = nullptr, const char* id = kClientId) {
    auto p = Files(std::move(args), id);
    const auto code = p->WaitExit(180s);
    if (transcript) *transcript = p->Transcript();
    return code ? *code : -1;
  }
};

TEST(FilesE2E, TreeGoesUpAndComesBackWhole) {
  FilesSession f({"--upload-anywhere"});
  const fs::path src = f.s.MakeDir("src");
  const fs::path tree = src / "tree";
  // 5 << 20 = 5242880 bytes, the size the later ls output is searched for.
  std::string big(5 << 20, '\0');
  // Each byte depends on its index, so a lost, duplicated or reordered chunk changes the contents.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Put(tree / "big.bin", big);
  Put(tree / "empty.txt", "");
  Put(tree / "with space" / "a b.txt", "spaced");
  // Non-ASCII folder and file names and contents must survive the round trip.
  Put(tree / "\u067E\u0648\u0634\u0647" / "\u0641\u0627\u06CC\u0644.txt", "\u0633\u0644\u0627\u0645");
  // A backslash inside a name must stay a literal character, not become a separator.
  Put(tree / "back\\slash.txt", "backslash");
  // Read-only, so the snapshot records "ro " and every copy must keep it.
  Put(tree / "readonly.txt", "read only", 0444);
  fs::create_directories(tree / "empty folder");
  Put(tree / "deep" / "er" / "zero.bin", "");
  // Times from the past, so "kept" cannot mean "just written".
  for (auto& e : fs::recursive_directory_iterator(tree)) {
    // Access time is left as it is. Modification time becomes 1600000000 plus 7 per path
    // character, so a 40-character path gets 1600000280 and entries mostly differ.
    struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000 + static_cast<long>(e.path().string().size()) * 7, 0}};
    utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  const fs::path remote = f.s.MakeDir("remote");
  std::string out;
  ASSERT_EQ(f.Run({"put", tree.string(), remote.string()}, &out), 0) << out << f.host.process->Transcript();
  // put places the tree as a subfolder of the destination, hence remote / "tree".
  EXPECT_EQ(Snapshot(remote / "tree"), Snapshot(tree));

  const fs::path back = f.s.MakeDir("back");
  ASSERT_EQ(f.Run({"get", (remote / "tree").string(), back.string()}, &out), 0) << out;
  EXPECT_EQ(Snapshot(back / "tree"), Snapshot(tree));
  // The snapshot compares only a hash, so the bytes of the largest file are compared directly.
  EXPECT_EQ(Read(back / "tree" / "big.bin"), big);

  ASSERT_EQ(f.Run({"ls", (remote / "tree").string()}, &out), 0) << out;
  EXPECT_NE(out.find("back\\slash.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("5242880"), std::string::npos) << out;
  // An empty path still has to list successfully.
  ASSERT_EQ(f.Run({"ls", ""}, &out), 0) << out;
}

TEST(FilesE2E, RefusalsAndMissingFilesFailClearly) {
  FilesSession f;
  const fs::path area = f.s.MakeDir("area");
  Put(area / "keep.txt", "keep");
  // Each case gives the command, text the output must contain, and the machine id to run as.
  const struct {
    std::vector<std::string> args;
    const char* message;
    const char* id;
  } cases[] = {
      {{"mkdir", (area / "new").string()}, "did not make", kClientId},
      {{"rm", (area / "keep.txt").string()}, "did not delete", kClientId},
      {{"mv", (area / "keep.txt").string(), (area / "moved.txt").string()}, "did not move", kClientId},
      {{"get", (area / "missing.txt").string(), area.string()}, "no such file", kClientId},
      // Without --upload-anywhere the file lands in the inbox, not where it was asked to go.
      {{"put", (area / "keep.txt").string(), (area / "sub").string()}, "did not arrive", kClientId},
      {{"ls", area.string()}, "did not open a file session", kOtherId},
      {{"put", (area / "nothing-here").string(), ""}, "no such local file", kClientId},
  };
  for (const auto& c : cases) {
    std::string out;
    // Every refusal ends with exit code 1. An unknown command ends with 2, as checked below.
    EXPECT_EQ(f.Run(c.args, &out, c.id), 1) << c.args[0] << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // None of the refused commands touched the area, and the redirected put still left its copy in
  // the inbox.
  EXPECT_EQ(Read(area / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(area / "new"));
  EXPECT_FALSE(fs::exists(area / "moved.txt"));
  EXPECT_EQ(Read(f.inbox / "keep.txt"), "keep");
  std::string usage;
  EXPECT_EQ(f.Run({"frobnicate"}, &usage), 2) << usage;
}

TEST(FilesE2E, CommandsActWhenTheHostAllowsThem) {
  // Host options that enable the three commands shown refused by default in the test above.
  FilesSession f({"--allow-mkdir", "--allow-delete", "--allow-move"});
  const fs::path area = f.s.MakeDir("area");
  Put(area / "f.txt", "f");
  std::string out;
  EXPECT_EQ(f.Run({"mkdir", (area / "made").string()}, &out), 0) << out;
  EXPECT_TRUE(fs::is_directory(area / "made"));
  EXPECT_EQ(f.Run({"mv", (area / "f.txt").string(), (area / "made" / "g.txt").string()}, &out), 0) << out;
  EXPECT_EQ(Read(area / "made" / "g.txt"), "f");
  EXPECT_EQ(f.Run({"rm", (area / "made" / "g.txt").string()}, &out), 0) << out;
  EXPECT_FALSE(fs::exists(area / "made" / "g.txt"));
}

TEST(FilesE2E, ResumeContinuesAnUploadCutShort) {
  FilesSession f({"--upload-anywhere"});
  const fs::path src = f.s.MakeDir("src");
  // 24 MiB, large enough that the upload is still running when it is cut at 2 MiB.
  std::string data(24 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 40503u) >> 7);
  Put(src / "large.bin", data);
  const fs::path remote = f.s.MakeDir("remote");
  auto first = f.Files({"put", (src / "large.bin").string(), remote.string()});
  const fs::path target = remote / "large.bin";
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  auto sizeNow = [&] {
    const auto n = fs::file_size(target, ec);
    return ec ? 0 : n;
  };
  while (std::chrono::steady_clock::now() < until && sizeNow() < (2u << 20)) std::this_thread::sleep_for(20ms);
  // SIGKILL gives the client no chance to finish or clean up, so a partial file is left behind.
  first->Signal(SIGKILL);
  first->WaitExit(30s);
  const auto partial = fs::file_size(target, ec);
  ASSERT_FALSE(ec);
  // If the whole file had already arrived, the test could show nothing about resuming.
  ASSERT_LT(partial, data.size()) << "the upload finished before it could be cut";

  std::string out;
  ASSERT_EQ(f.Run({"put", "--resume", (src / "large.bin").string(), remote.string()}, &out, kClientId), 0)
      << out << f.host.process->Transcript();
  EXPECT_EQ(Read(target), data);
  EXPECT_EQ(f.host.process->Transcript().find("DATA @"), std::string::npos);
}

TEST(FilesE2E, ALostGatewayEndsTheClientWithAnError) {
  FilesSession f({"--upload-anywhere"});
  const fs::path src = f.s.MakeDir("src");
  Put(src / "large.bin", std::string(24 << 20, 'g'));
  const fs::path remote = f.s.MakeDir("remote");
  auto client = f.Files({"put", (src / "large.bin").string(), remote.string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  // Waits until the host has created the target, so the upload is under way when the gateway dies.
  while (std::chrono::steady_clock::now() < until && !fs::exists(remote / "large.bin", ec))
    std::this_thread::sleep_for(20ms);
  f.s.Gateway().Signal(SIGKILL);
  const auto code = client->WaitExit(120s);
  ASSERT_TRUE(code.has_value()) << client->Transcript();
  EXPECT_EQ(*code, 1) << client->Transcript();
  EXPECT_NE(client->Transcript().find("pexaldo-files: lost the gateway"), std::string::npos) << client->Transcript();
}

TEST(FilesE2E, AFullDiskKeepsWhatWasWrittenAndTheClientSaysSo) {
  FilesSession f({"--upload-anywhere"});
  const fs::path small = f.s.MakeDir("small");
  // Mounting needs privileges. Without them the test is skipped rather than failed. The tmpfs
  // holds 1 MiB.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  // Detaches the tmpfs whenever the test leaves scope, including after a failed ASSERT.
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path src = f.s.MakeDir("src");
  Put(src / "fits.txt", "fits");
  // 3 MiB cannot fit on the 1 MiB tmpfs.
  Put(src / "huge.bin", std::string(3 << 20, 'h'));
  std::string out;
  ASSERT_EQ(f.Run({"put", (src / "fits.txt").string(), small.string()}, &out), 0) << out;
  // The failing upload exits with 1 and names the file. The file written earlier must stay intact.
  EXPECT_EQ(f.Run({"put", (src / "huge.bin").string(), small.string()}, &out), 1) << out;
  EXPECT_NE(out.find("huge.bin"), std::string::npos) << out;
  EXPECT_EQ(Read(small / "fits.txt"), "fits");
}

}  // namespace
}  // namespace px::e2e
