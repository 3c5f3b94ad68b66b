// TPxPFileTransfer against a real gateway on loopback: a host and a viewer client, each with
// the module, files in a temporary folder, and recorders for what goes over the wire and
// where each send cycle ends.
#include "filetransfer/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "../gateway/gate_peer.h"
#include "../gateway/link_detach.h"
#include "filetransfer/file_listing.h"
#include "filetransfer/file_transfer_ui.h"
#include "scratch_dir.h"

namespace px {
namespace {

namespace fs = std::filesystem;
using namespace px::testing;

// The viewer and the third peer are named by literal client names, while the host's name comes
// from HostName.
const std::u16string kHost = HostName("F0000000000000F1");
const std::u16string kViewer = u"CTRL#F0000000000000F2";
const std::u16string kIntruder = u"CTRL#F0000000000000F3";

// "file file=x at=0 data=3 stop": a message's name and fields (data as its length).
std::string Summary(const TPxFunctionInfo& f) {
  // The message name comes first, then one " name=value" per field in field order, so a first
  // chunk reads "file file=big.bin path=big.bin data=102400 at=0".
  std::string out = toUtf8(f.FunctionName());
  for (int i = 0; i < f.FieldCount(); ++i) {
    const PxText name = f.FieldName(i);
    out += " " + toUtf8(name);
    // Fields of any type not listed here, such as the boolean "stop", fall to default and show as
    // a bare name with no value.
    switch (f.isType(name)) {
      case px_Text:
        out += "=" + toUtf8(f.asText(name));
        break;
      case px_String:
        // Only the "data" string is replaced by its byte count, so a 102400-byte chunk shows as
        // data=102400 and the test compares sizes, not payloads.
        out += "=" + (name == u"data" ? std::to_string(f.asString(name).size()) : f.asString(name));
        break;
      case px_Integer:
      // Both integer kinds are read through asLargeInt, so an offset past 2^31 prints in full.
      case px_LargeInt:
        out += "=" + std::to_string(f.asLargeInt(name));
        break;
      default:
        break;
    }
  }
  return out;
}

// Keeps a summary of every message of the given names that reaches its client.
class WireRecorder : public TPxPModule {
 public:
  explicit WireRecorder(std::set<std::u16string> names) : names_(std::move(names)) {}
  // Detaches from the client before the recorder's members are destroyed.
  ~WireRecorder() override { setClient(nullptr); }
  void DoDataFromUser(TPxHttpConnection*, const PxText&, TPxFunctionInfo& msg) override {
    // Messages whose name is not in names_ pass through unrecorded.
    if (names_.count(msg.FunctionName())) log.Add(Summary(msg));
  }
  EventLog log;

 private:
  std::set<std::u16string> names_;
};

// Marks the end of every send cycle of its client (it is registered after the file module).
class CycleMarker : public TPxPModule {
 public:
  explicit CycleMarker(EventLog& log) : log_(log) {}
  ~CycleMarker() override { setClient(nullptr); }
  // The marker asks for a sender-loop step only while armed, so "|" lines appear only between
  // arming and disarming.
  bool SenderLoopCheck(TPxHttpConnection*) override { return armed; }
  void SenderLoopExecute(TPxHttpConnection*) override { log_.Add("|"); }
  // Atomic because the test flips it while the viewer client's sender loop reads it.
  std::atomic<bool> armed{false};

 private:
  EventLog& log_;
};

// Chunk sizes per send cycle, empty cycles dropped.
std::vector<std::vector<std::string>> Cycles(const std::vector<std::string>& lines) {
  // Starts with one open group. A "|" opens a new group only when the current one has something,
  // so back-to-back markers add no empty cycle. Trace {"|","102400","|","|","45200","|"}: the
  // first marker is skipped, then [[102400]], then a new group, the next marker skipped, then
  // [[102400],[45200]], and a final empty group.
  std::vector<std::vector<std::string>> out(1);
  for (const auto& l : lines) {
    if (l == "|") {
      if (!out.back().empty()) out.emplace_back();
    } else {
      out.back().push_back(l);
    }
  }
  // Drops the empty group left by a trailing marker. With no lines at all, the single starting
  // group is popped and the result is empty.
  if (out.back().empty()) out.pop_back();
  return out;
}

// Members are built in declaration order and destroyed in reverse. The loop exists before the
// peers that take its address, and cycles outlives marker, which holds a reference to it.
struct Session {
  ScratchDir dir;
  TestGateway gw;
  TPxEventLoop loop;
  GatePeer host{gw.Port(), kHost, true, true, &loop};
  GatePeer viewer{gw.Port(), kViewer, false, true, &loop};
  TPxPFileTransfer hostFt, viewFt;
  WireRecorder hostWire{{u"file", u"putfile", u"filecmd"}};
  EventLog cycles, events, hostLog;
  CycleMarker marker{cycles};

  Session() {
    // Separate inboxes keep the host's received files apart from the viewer's.
    fs::create_directories(dir.Path() / "inbox");
    fs::create_directories(dir.Path() / "vinbox");
    hostFt.setBeTheHost(true);
    hostFt.setFileInboxPath(dir.Text("inbox"));
    // A 1 ms pause keeps any write retry from stretching the test's run time.
    hostFt.setWriteRetryPause(std::chrono::milliseconds(1));
    // Host log lines go to their own log. Viewer log lines share the events log with a "log "
    // prefix.
    hostFt.OnLog = [this](const std::string& l) { hostLog.Add(l); };
    viewFt.setFileInboxPath(dir.Text("vinbox"));
    viewFt.OnLog = [this](const std::string& l) { events.Add("log " + l); };
    // Builds one callback per event kind. The module pointer picks "host" or "view", giving lines
    // such as "view send-start big.bin 250000" that the tests count by prefix.
    auto progress = [this](const char* what) {
      return [this, what](TPxPFileTransfer* m, const PxText&, const PxText& f, const PxText&, std::int64_t size) {
        events.Add(std::string(m == &hostFt ? "host " : "view ") + what + " " + toUtf8(f) + " " + std::to_string(size));
      };
    };
    for (TPxPFileTransfer* m : {&hostFt, &viewFt}) {
      m->On_FileSendStart = progress("send-start");
      m->On_FileSendStop = progress("send-stop");
      m->On_FileSendCancel = progress("send-cancel");
      m->On_FileRecvStart = progress("recv-start");
      m->On_FileRecvStop = progress("recv-stop");
      m->On_FileRecvCancel = progress("recv-cancel");
    }
    // Each chunk the viewer sends adds its size to the same log the marker writes "|" into, so
    // Cycles can split the sizes per send cycle.
    viewFt.On_FileSend = [this](TPxPFileTransfer*, const PxText&, const PxText&, const PxText&, std::int64_t size) {
      cycles.Add(std::to_string(size));
    };
    // Modules are attached before the clients go active. On the viewer client the marker is
    // attached after viewFt, so it runs second in each cycle.
    hostFt.setClient(&host.cli);
    hostWire.setClient(&host.cli);
    viewFt.setClient(&viewer.cli);
    marker.setClient(&viewer.cli);
    // Both clients must be active before Started can succeed for them.
    host.cli.setActive(true);
    viewer.cli.setActive(true);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(Started(loop, host));
    EXPECT_TRUE(Started(loop, viewer));
  }
  ~Session() {
    // Both clients are stopped before any member is destroyed, so no client runs while the modules
    // are torn down.
    viewer.cli.Stop();
    host.cli.Stop();
  }
  bool Wait(const std::function<bool()>& pred) { return WaitFor(loop, pred); }
  void Connect() {
    // Only the viewer opens. The host side is reached through the group, as the wait below shows.
    viewFt.Open(kHost);
    // The host learns it is the viewer's host from the group notice, which may come last.
    ASSERT_TRUE(Wait(
        [&] { return viewFt.IsSubscriber(kHost) && hostFt.IsSubscriber(kViewer) && hostFt.IsHostOf(kViewer); }));
  }
  // A listing of the host's folder as a barrier: everything the viewer sent before is handled.
  void Barrier() {
    // Atomic because the listing callback may run on the loop's thread while Wait polls.
    std::atomic<bool> got{false};
    viewFt.On_FileList = [&](TPxPFileTransfer*, const PxText&, const PxText&, TPxDataSet*) { got = true; };
    // Lists the scratch folder itself with an empty mask. The answer comes after everything the
    // viewer sent earlier.
    viewFt.GetFileList(kHost, dir.Text(""), u"");
    ASSERT_TRUE(Wait([&] { return got.load(); }));
    // The callback captures the local flag by reference, so it is cleared before the flag goes out
    // of scope.
    viewFt.On_FileList = nullptr;
  }
};

TEST(FileTransfer, LargeFileGoesInBudgetedChunksWithItsTimeAndAttributesLast) {
  Session s;
  s.Connect();
  // 250000 bytes split as 102400 + 102400 + 45200, one chunk per send cycle.
  std::string data(250000, '\0');
  // A 23-letter pattern leaves no zero bytes. Since 23 does not divide 102400, each chunk starts
  // on a different letter.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  s.dir.Write("out/big.bin", data);
  // The source is made read-only so the last check can see that the attributes travel with the
  // file.
  chmod((s.dir.Path() / "out/big.bin").c_str(), 0444);
  // Armed just before the send, so every cycle of this transfer is marked.
  s.marker.armed = true;
  s.viewFt.Send(kHost, s.dir.Text("out/big.bin"), u"");
  ASSERT_TRUE(
      s.Wait([&] { return s.events.Count("host recv-stop big.bin") == 1 && s.hostWire.log.Count("file ") == 3; }));
  s.marker.armed = false;
  EXPECT_EQ(Cycles(s.cycles.Lines()), (std::vector<std::vector<std::string>>{{"102400"}, {"102400"}, {"45200"}}));
  EXPECT_EQ(s.hostWire.log.With("file "),
            (std::vector<std::string>{"file file=big.bin path=big.bin data=102400 at=0",
                                      "file file=big.bin path=big.bin data=102400 at=102400",
                                      "file file=big.bin path=big.bin data=45200 at=204800 fage fattr=33 stop"}));
  // One putfile announces the whole file with its total size, 250000, before the chunks.
  EXPECT_EQ(s.hostWire.log.With("putfile"), std::vector<std::string>{"putfile id=0 path=big.bin to= size=250000"});
  EXPECT_EQ(s.dir.Read("inbox/big.bin"), data);
  EXPECT_EQ(s.events.With("view send"),
            (std::vector<std::string>{"view send-start big.bin 250000", "view send-stop big.bin 0"}));
  struct stat st {};
  ASSERT_EQ(stat((s.dir.Path() / "inbox/big.bin").c_str(), &st), 0);
  // 0222 masks the write bits of owner, group and other. Zero means the received copy is read-only
  // like the source.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST(FileTransfer, SmallFilesShareOneCycleLastRowFirst) {
  Session s;
  s.Connect();
  // Three 1000-byte files plus an empty folder, so the scan holds four rows.
  for (const char* n : {"a", "b", "c"}) s.dir.Write(std::string("out/three/") + n + ".txt", std::string(1000, *n));
  fs::create_directories(s.dir.Path() / "out/three/empty");
  TPxDataSet scan;
  // The expected order is the scan read from its last row to its first, which is the order the
  // files go out.
  ScanSendList(s.dir.Text("out/three"), scan);
  std::vector<std::string> expected;
  for (scan.Last(); !scan.Bof(); scan.Prior()) expected.push_back(toUtf8(scan.asText(u"name")));
  s.marker.armed = true;
  s.viewFt.Send(kHost, s.dir.Text("out/three"), u"");
  ASSERT_TRUE(
      s.Wait([&] { return s.events.Count("host recv-stop three") == 1 && s.hostWire.log.Count("file ") == 4; }));
  s.marker.armed = false;
  // All three 1000-byte chunks land in a single cycle, since 3000 bytes fit within the 102400 seen
  // per cycle above.
  EXPECT_EQ(Cycles(s.cycles.Lines()), (std::vector<std::vector<std::string>>{{"1000", "1000", "1000"}}));
  std::vector<std::string> names;
  // "file file=" is 10 characters, so the text from 10 to the next space is the value of the file
  // field.
  for (const auto& l : s.hostWire.log.With("file ")) names.push_back(l.substr(10, l.find(' ', 10) - 10));
  EXPECT_EQ(names, expected);
  const auto wire = s.hostWire.log.With("file ");
  // Every message but the last lacks " stop". Only the final one ends the folder transfer.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) EXPECT_EQ(wire[i].find(" stop"), std::string::npos) << wire[i];
  EXPECT_NE(wire.back().find(" stop"), std::string::npos);
  for (const char* n : {"a", "b", "c"})
    EXPECT_EQ(s.dir.Read(std::string("inbox/three/") + n + ".txt"), std::string(1000, *n));
  // The empty folder is recreated on the host even though it carries no data.
  EXPECT_TRUE(fs::is_directory(s.dir.Path() / "inbox/three/empty"));
}

TEST(FileTransfer, ALocalNameTheWireCannotCarryDoesNotStopTheRest) {
  Session s;
  s.Connect();
  // A newline in the name is the one the wire cannot carry. ok.txt shows the rest still goes.
  s.dir.Write("out/odd/line\nbreak.txt", "odd");
  s.dir.Write("out/odd/ok.txt", "ok");
  s.viewFt.Send(kHost, s.dir.Text("out/odd"), u"");
  // The file appearing is not enough. The barrier also waits out whatever the host does with the
  // odd name.
  ASSERT_TRUE(s.Wait([&] { return fs::exists(s.dir.Path() / "inbox/odd/ok.txt"); }));
  s.Barrier();
  EXPECT_EQ(s.dir.Read("inbox/odd/ok.txt"), "ok");
  // Exactly one host log line is expected for the refused name. The full log prints on failure.
  EXPECT_EQ(s.hostLog.Count("FILES: \"odd"), 1) << ::testing::PrintToString(s.hostLog.Lines());
  // No send is left running on the viewer after the bad entry.
  EXPECT_EQ(s.viewFt.ActiveSends(), 0);
}

TEST(FileTransfer, DefaultRightsRefuseCommandsAndUploadsThatAreOff) {
  Session s;
  s.dir.Write("host/victim.txt", "keep");
  fs::create_directories(s.dir.Path() / "host/folder");
  s.Connect();
  // Each case pairs a command with a check of whether the host carried it out.
  const struct {
    std::function<void(Session&)> send;
    std::function<bool(Session&)> acted;
  } cases[] = {
      {[](Session& x) { x.viewFt.Cmd_NewFolder(kHost, x.dir.Text("host/made")); },
       [](Session& x) { return fs::exists(x.dir.Path() / "host/made"); }},
      {[](Session& x) { x.viewFt.Cmd_FileDelete(kHost, x.dir.Text("host/victim.txt")); },
       [](Session& x) { return !fs::exists(x.dir.Path() / "host/victim.txt"); }},
      {[](Session& x) { x.viewFt.Cmd_FileRename(kHost, x.dir.Text("host/folder"), x.dir.Text("host/renamed")); },
       [](Session& x) { return fs::exists(x.dir.Path() / "host/renamed"); }},
      {[](Session& x) { x.viewFt.Cmd_FileMove(kHost, x.dir.Text("host/victim.txt"), x.dir.Text("host/moved.txt")); },
       [](Session& x) { return fs::exists(x.dir.Path() / "host/moved.txt"); }},
      {[](Session& x) { x.viewFt.Cmd_Execute(kHost, x.dir.Text("host/victim.txt"), u"--param"); },
       [](Session& x) { return x.hostLog.Count("FILES: run") > 0; }},
  };
  // All five go out back to back. One barrier then covers them all.
  for (const auto& c : cases) c.send(s);
  s.Barrier();
  // Under default rights none of the five may have acted.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(cases[i].acted(s)) << "case " << i;

  // Without access control every command acts (run reaches the handler check).
  s.hostFt.setAccessControl(false);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Case 1 deletes victim.txt, which case 3's move still needs, so it is left out here.
    if (i == 1) continue;  // the move below needs the file
    cases[i].send(s);
  }
  s.Barrier();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i == 1) continue;
    EXPECT_TRUE(cases[i].acted(s)) << "case " << i;
  }

  // An upload the host does not allow gets no answer and leaves nothing.
  s.hostFt.setAccessControl(true);
  // Both the plain and the _Super upload flags are off, so neither kind of viewer may upload.
  s.hostFt.setGAllowUpload(false);
  s.hostFt.setGAllowUpload_Super(false);
  s.dir.Write("out/refused.txt", "no");
  s.viewFt.Send(kHost, s.dir.Text("out/refused.txt"), u"");
  s.Barrier();
  s.Barrier();
  // The send stays prepared but never becomes active, since the host did not answer it.
  EXPECT_EQ(s.viewFt.PreparedSends(kHost), 1);
  EXPECT_EQ(s.viewFt.ActiveSends(), 0);
  // Nothing at all, not even a partial file, reaches the inbox.
  EXPECT_TRUE(fs::is_empty(s.dir.Path() / "inbox"));
}

TEST(FileTransfer, ReceivedNamesNeverReachOutsideTheInbox) {
  Session s;
  s.dir.Write("outside/canary.txt", "canary");
  s.dir.Write("outside/target.txt", "target");
  // Two links inside the inbox point outside it: one to the folder and one to a file there.
  fs::create_symlink(s.dir.Path() / "outside", s.dir.Path() / "inbox/link");
  fs::create_symlink(s.dir.Path() / "outside/target.txt", s.dir.Path() / "inbox/flink");
  // Upload-anywhere is on, yet every "to" case below must still be refused.
  s.hostFt.setGUploadAnywhere(true);
  GatePeer intruder{s.gw.Port(), kIntruder, false, true, &s.loop};
  intruder.cli.setActive(true);
  ASSERT_TRUE(Started(s.loop, intruder));
  // The third peer sends "files" on its own, and the wait confirms the host took it as a
  // subscriber before any file arrives.
  intruder.cli.SendToUser(nullptr, kHost, std::make_unique<TPxFunctionInfo>(u"files"));
  ASSERT_TRUE(s.Wait([&] { return s.hostFt.IsSubscriber(kIntruder); }));

  const PxText outside = s.dir.Text("outside");
  const struct {
    // Absolute and drive paths, parent steps, an empty name, embedded NUL and control characters,
    // a 300-character name, paths through the links, and bad "to" folders.
    PxText file, to;
  } cases[] = {
      {s.dir.Text("outside/abs.txt"), u""},
      {u"\\outside\\abs2.txt", u""},
      {u"C:\\Windows\\x.txt", u""},
      {u"D:rel.txt", u""},
      {u"..\\outside\\up.txt", u""},
      {u"ok\\..\\..\\outside\\up2.txt", u""},
      {u"../outside/up3.txt", u""},
      {u"", u""},
      {PxText(u"nul\0.txt", 8), u""},
      {u"ctl\x01.txt", u""},
      {u"esc\x1b[2K\rname.txt", u""},
      {PxText(300, u'n'), u""},
      {u"link\\through-link.txt", u""},
      {u"flink", u""},
      {u"x.txt", u"relative\\folder"},
      {u"x.txt", s.dir.Text("inbox") + u"/../outside"},
      {u"x.txt", outside + u"\nmore"},
  };
  // Each case is a complete one-chunk file, at=0 with stop, so only the name check can stop it.
  for (const auto& c : cases) {
    auto m = std::make_unique<TPxFunctionInfo>(u"file");
    m->setAsText(u"file", c.file);
    m->setAsText(u"path", u"evil");
    if (!c.to.empty()) m->setAsText(u"to", c.to);
    m->setAsString(u"data", "EVIL");
    m->setAsLargeInt(u"at", 0);
    m->setAsBoolean(u"stop", true);
    intruder.cli.SendToUser(nullptr, kHost, std::move(m));
  }
  // The well-formed file goes last. Waiting for it serves as the sign that the cases before it
  // were handled.
  auto good = std::make_unique<TPxFunctionInfo>(u"file");
  good->setAsText(u"file", u"sub\\good.txt");
  good->setAsText(u"path", u"good");
  good->setAsString(u"data", "good");
  intruder.cli.SendToUser(nullptr, kHost, std::move(good));
  ASSERT_TRUE(s.Wait([&] { return fs::exists(s.dir.Path() / "inbox/sub/good.txt"); }));

  // One log line per refused case, 17 in all.
  EXPECT_EQ(s.hostLog.Count("FILES: "), static_cast<int>(std::size(cases)))
      << ::testing::PrintToString(s.hostLog.Lines());
  for (const std::string& line : s.hostLog.Lines())  // a peer's name cannot drive the terminal
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }), 0)
        << line;
  EXPECT_EQ(s.dir.Read("outside/canary.txt"), "canary");
  EXPECT_EQ(s.dir.Read("outside/target.txt"), "target");
  std::set<std::string> outsideNow, inboxNow;
  for (auto& e : fs::directory_iterator(s.dir.Path() / "outside")) outsideNow.insert(e.path().filename().string());
  for (auto& e : fs::recursive_directory_iterator(s.dir.Path() / "inbox"))
    inboxNow.insert(e.path().lexically_relative(s.dir.Path() / "inbox").string());
  EXPECT_EQ(outsideNow, (std::set<std::string>{"canary.txt", "target.txt"}));
  // Only the two links, the sub folder and the good file may be in the inbox, and nothing may have
  // been written through a link.
  EXPECT_EQ(inboxNow, (std::set<std::string>{"flink", "link", "sub", "sub/good.txt"}));
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(s.dir.Path())) top.insert(e.path().filename().string());
  // Nothing is created beside the three folders at the top of the scratch dir.
  EXPECT_EQ(top, (std::set<std::string>{"inbox", "outside", "vinbox"}));
  intruder.cli.Stop();
}

TEST(FileTransfer, ChunksThatDoNotFitAreLoggedAndDropped) {
  Session s;
  s.Connect();
  // Each case sends one chunk at an offset and gives the expected end of the log line, or none,
  // and the file content afterwards.
  const struct {
    std::int64_t at;
    const char* data;
    const char* log;  // expected line end, or nullptr
    const char* after;
  } cases[] = {
      {0, "abc", nullptr, "abc"},
      {1, "x", " - DOUBLE DATA @1 /3 (1)", "abc"},
      {10, "y", " - MISSING DATA @10 /3 (1)", "abc"},
      {3, "def", nullptr, "abcdef"},
      {6, std::string("\0\0", 2).c_str(), " - ZERO DATA @6 (2)", "abcdef\0\0"},
  };
  // The log names the target as a quoted full path.
  const std::string target = "\"" + (s.dir.Path() / "inbox/d.bin").string() + "\"";
  for (const auto& c : cases) {
    // The log is cleared before each case, so each case is compared alone.
    s.hostLog.Clear();
    auto m = std::make_unique<TPxFunctionInfo>(u"file");
    m->setAsText(u"file", u"d.bin");
    m->setAsText(u"path", u"d.bin");
    // std::string(c.data) would stop at the first NUL, so the at=6 case is built with an explicit
    // length of 2.
    m->setAsString(u"data", c.at == 6 ? std::string(2, '\0') : std::string(c.data));
    m->setAsLargeInt(u"at", c.at);
    // Sent raw through the viewer's client, with no stop field.
    s.viewer.cli.SendToUser(nullptr, kHost, std::move(m));
    s.Barrier();
    // Trace: at=0 writes "abc". At=1 overlaps the 3 bytes already there and is dropped. At=10
    // leaves a gap and is dropped. At=3 appends "def". The two zero bytes at 6 are logged but
    // kept, giving 8 bytes.
    const std::string after = c.at == 6 ? std::string("abcdef\0\0", 8) : std::string(c.after);
    EXPECT_EQ(s.dir.Read("inbox/d.bin"), after) << c.at;
    const std::vector<std::string> lines =
        c.log ? std::vector<std::string>{"FILES: " + target + c.log} : std::vector<std::string>{};
    EXPECT_EQ(s.hostLog.Lines(), lines) << c.at;
  }
}

TEST(FileTransfer, EitherSideCancelsARunningTransfer) {
  Session s;
  // 8192-byte chunks on both sides make a 4 MiB transfer take many cycles, so the cancel lands
  // mid-transfer.
  s.hostFt.setMaxSendChunkSize(8192);
  s.viewFt.setMaxSendChunkSize(8192);
  s.dir.Write("host/big.bin", std::string(4 << 20, 'h'));
  s.dir.Write("out/up.bin", std::string(4 << 20, 'u'));
  s.Connect();

  // The receiver asks the sender to stop: the sender cancels and reports its total.
  s.viewFt.Fetch(kHost, s.dir.Text("host/big.bin"), u"");
  // The receive must have started and the file must exist before the cancel, so it interrupts a
  // running transfer.
  ASSERT_TRUE(s.Wait([&] { return s.events.Count("view recv-start big.bin") == 1; }));
  ASSERT_TRUE(s.Wait([&] { return fs::exists(s.dir.Path() / "vinbox/big.bin"); }));
  // The fetch is cancelled by its remote name.
  s.viewFt.Cancel_Fetch(kHost, u"big.bin", u"");
  ASSERT_TRUE(s.Wait([&] { return s.events.Count("view recv-cancel big.bin") == 1; }));
  // Both sides report the full 4194304-byte size in their cancel events.
  EXPECT_EQ(s.events.With("host send-cancel"), std::vector<std::string>{"host send-cancel big.bin 4194304"});
  EXPECT_EQ(s.events.With("view recv-cancel"), std::vector<std::string>{"view recv-cancel big.bin 4194304"});
  EXPECT_EQ(s.hostFt.ActiveSends(), 0);

  // The sender stops on its own.
  s.viewFt.Send(kHost, s.dir.Text("out/up.bin"), u"");
  ASSERT_TRUE(s.Wait([&] { return fs::exists(s.dir.Path() / "inbox/up.bin"); }));
  // The send is cancelled by the local path it was started with.
  s.viewFt.Cancel_Send(kHost, s.dir.Text("out/up.bin"), u"");
  ASSERT_TRUE(s.Wait([&] { return s.events.Count("host recv-cancel up.bin") == 1; }));
  EXPECT_EQ(s.events.With("view send-cancel"), std::vector<std::string>{"view send-cancel up.bin 4194304"});
  EXPECT_EQ(s.events.Count("host recv-stop"), 0);
  // The partial file stays in the inbox, shorter than the source.
  EXPECT_LT(fs::file_size(s.dir.Path() / "inbox/up.bin"), 4u << 20);
}

// A question left open holds up no one else: the asker is parked, asked once, and let in only
// on its own answer.
TEST(FileTransfer, AnOpenQuestionParksItsAskerAndServesTheOthers) {
  Session s;
  // Answers are kept per user and given later by the test.
  std::map<std::string, std::vector<TPxAccessAnswer>> asked;  // main thread
  s.hostFt.OnQueryAccessLater = [&](TPxPModule*, const PxText& user, TPxAccessAnswer answer) {
    // The regular viewer is answered yes at once, so Connect is not held up.
    if (user == kViewer) return answer(true);
    asked[toUtf8(user)].push_back(std::move(answer));
  };
  GatePeer other{s.gw.Port(), kIntruder, false, true, &s.loop};
  TPxPFileTransfer otherFt;
  otherFt.setClient(&other.cli);
  other.cli.setActive(true);
  ASSERT_TRUE(Started(s.loop, other));
  otherFt.Open(kHost);
  ASSERT_TRUE(s.Wait([&] { return asked.count(toUtf8(kIntruder)) > 0; }));
  // A second Open while the question is open must not ask again. The size check below counts on
  // this.
  otherFt.Open(kHost);  // asking again while the question is open asks nothing more

  // The viewer joins while the other question is still unanswered.
  s.Connect();
  s.Barrier();
  EXPECT_FALSE(s.hostFt.IsSubscriber(kIntruder));
  ASSERT_EQ(asked[toUtf8(kIntruder)].size(), 1u);

  // A no keeps the peer out.
  asked[toUtf8(kIntruder)][0](false);
  s.Barrier();
  EXPECT_FALSE(s.hostFt.IsSubscriber(kIntruder));
  otherFt.Open(kHost);  // a refused viewer may ask again, and a yes lets it in
  ASSERT_TRUE(s.Wait([&] { return asked[toUtf8(kIntruder)].size() == 2; }));
  // The second answer, a yes, lets it in on both sides.
  asked[toUtf8(kIntruder)][1](true);
  ASSERT_TRUE(s.Wait([&] { return s.hostFt.IsSubscriber(kIntruder) && otherFt.IsSubscriber(kHost); }));
  // The module is detached before its client stops.
  otherFt.setClient(nullptr);
  other.cli.Stop();
}

TEST(FileTransfer, SendsBeforeJoiningWaitAndCallsAndListingsReachTheLink) {
  Session s;
  s.dir.Write("out/early.txt", "early");
  // The test keeps the link alive through owned. link is the raw pointer the checks use.
  TPxPFileTransferUI* link = nullptr;
  std::unique_ptr<TPxPFileTransferUI> owned;
  std::vector<std::string> listed;
  std::string call;
  // Called when the viewer's module opens a link for a user. The test builds it, names the user
  // and binds it to the module.
  s.viewFt.OnNewUI = [&](TPxPFileTransfer* m, const PxText& user) {
    owned = std::make_unique<TPxPFileTransferUI>();
    link = owned.get();
    link->setUserName(user);
    link->setModule(m);
    // Collects the "file" column of each row the link receives.
    link->OnFileList = [&](TPxPFileTransferUI* ui) {
      for (ui->FolderData()->First(); !ui->FolderData()->Eof(); ui->FolderData()->Next())
        listed.push_back(toUtf8(ui->FolderData()->asText(u"file")));
    };
  };
  s.hostFt.On_CallReceived = [&](TPxPFileTransfer*, const PxText&, TPxFunctionInfo* d) {
    // A null message records "none". Otherwise the name and its x field are recorded.
    call = d ? toUtf8(d->FunctionName()) + " " + toUtf8(d->asText(u"x")) : "none";
  };
  // Not joined yet: the send waits for the group, then goes.
  s.viewFt.Send(kHost, s.dir.Text("out/early.txt"), u"");
  ASSERT_TRUE(s.Wait([&] { return s.events.Count("host recv-stop early.txt") == 1; }));
  EXPECT_EQ(s.dir.Read("inbox/early.txt"), "early");
  ASSERT_NE(link, nullptr);
  // The link that arrived with the early send is active.
  EXPECT_TRUE(link->Active());

  auto data = std::make_unique<TPxFunctionInfo>(u"hello");
  // A non-ASCII value checks that the text comes through unchanged.
  data->setAsText(u"x", u"\u0633\u0644\u0627\u0645");
  link->Call(std::move(data));
  // The "*.txt" mask leaves only early.txt of the out folder.
  link->GetFileList(s.dir.Text("out"), u"*.txt");
  ASSERT_TRUE(s.Wait([&] { return !listed.empty() && !call.empty(); }));
  EXPECT_EQ(listed, std::vector<std::string>{"early.txt"});
  EXPECT_EQ(call, "hello \u0633\u0644\u0627\u0645");

  // Closing from the link leaves the group on both sides.
  ASSERT_TRUE(s.Wait([&] { return link->Locked() == 0; }));
  EXPECT_TRUE(link->CloseAndClear());
  ASSERT_TRUE(s.Wait([&] { return !s.hostFt.IsSubscriber(kViewer) && !s.viewFt.IsSubscriber(kHost); }));
}

// A window's link let go, by its owner or its own error handler, while a notification runs in it.
TEST(FileTransfer, ALinkLetGoDuringANotificationIsNeverTouchedAgain) {
  // Each of the three ways to let the link go is run in turn.
  for (LinkDetacher who :
       {LinkDetacher::MainThreadMeanwhile, LinkDetacher::HandlerOnMainThread, LinkDetacher::HandlerOnWorker})
    DetachWhileANotificationRuns<TPxPFileTransfer, TPxPFileTransferUI>(who);
}

}  // namespace
}  // namespace px
