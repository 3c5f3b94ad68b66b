// pexaldo-files: a command-line file client. Logs in to a gateway as "CTRL#<HID>", opens a
// file session with the host of a remote ID and lists, sends, fetches, makes, deletes or
// moves files there, in the manner of scp/sftp batch use.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "apps/common/app_common.h"
#include "apps/files/remote_files.h"
#include "clientlib/rem_funcs.h"
#include "filetransfer/file_listing.h"
#include "filetransfer/native_names.h"
#include "filetransfer/size_text.h"
#include "values/date_time.h"

namespace px::apps {
namespace {

namespace fs = std::filesystem;

// Options and arguments of one run. common holds the shared options, rid stays empty until --rid
// is given, and args holds the command's words without any --resume.
struct FilesOptions {
  CommonOptions common;
  std::string rid;
  int accessTimeoutSec = 60;
  std::string command;
  std::vector<std::string> args;
  bool resume = false;
};

// Run treats the first of these words in argv as the end of the options.
const char* const kCommands[] = {"ls", "put", "get", "mkdir", "rm", "mv"};

void PrintUsage(std::ostream& out, const OptionTable& t) {
  out << "Usage: pexaldo-files --rid N [options] COMMAND ARGS...\n"
         "Commands (remote paths in the host's own form):\n"
         "  ls REMOTE_DIR                   list a folder (\"\" lists the drives)\n"
         "  put [--resume] LOCAL... [REMOTE_DIR]\n"
         "                                  send files or folders (\"dir/\": its contents); with two or\n"
         "                                  more arguments the last is the host's folder (\"\" = its inbox);\n"
         "                                  --resume continues files the host holds in part\n"
         "  get REMOTE... [LOCAL_DIR]       fetch files or folders [into the current folder]\n"
         "  mkdir REMOTE_DIR | rm REMOTE | mv REMOTE NEW\n"
         "Exit status 0 only when everything arrived whole (checked against a fresh listing).\n\nOptions:\n";
  t.PrintHelp(out);
}

// Formats a date-time as "YYYY-MM-DD hh:mm:ss", or "-" when the entry has none.
std::string AgeText(const std::optional<TDateTime>& age) {
  if (!age) return "-";
  const PxDateParts p = decodeDateTime(*age);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

// The difference is multiplied by 86400, so a TDateTime counts days. Times less than a second
// apart count as the same, for example 0.4 s apart. An entry missing either time never matches.
bool SameAge(const std::optional<TDateTime>& a, const std::optional<TDateTime>& b) {
  return a && b && std::fabs(*a - *b) * 86400.0 < 1.0;
}

// Carries out one command through RemoteFiles. Every command that changes the host checks its
// result against a fresh listing, so a silent refusal still fails the run.
class FilesClient {
 public:
  FilesClient(FilesOptions& o, RemoteFiles& r) : O(o), R(r) {}
  void Run();

 private:
  void Ls();
  void Put();
  void Get();
  void Mkdir();
  void Rm();
  void Mv();
  // The remote side of every row of a local send list under remoteDir matches it.
  void VerifyPut(const PxText& local, const PxText& remoteDir);
  void VerifyTree(const PxText& remote, const fs::path& local);
  std::optional<RemoteEntry> FindCached(const PxText& path);
  void Progress();

  FilesOptions& O;
  RemoteFiles& R;
  // Listings of the host's folders, keyed by parent folder. They are filled lazily by FindCached
  // and must be cleared after anything that changes the host, or a check would see the old
  // contents.
  std::map<PxText, std::vector<RemoteEntry>> FCache;
  // Progress bars and line erasing are written only when stderr is a terminal, so redirected
  // output gets plain lines.
  bool FTerminal = isatty(STDERR_FILENO) == 1;
};

// O.command always comes from kCommands, because Run picks it from that list, so anything not
// matched above is "mv".
void FilesClient::Run() {
  R.OnProgress = [this] { Progress(); };
  R.OnFileDone = [this](const std::string& line) {
    if (FTerminal) std::cerr << "\r\033[K";
    std::cerr << line << std::endl;
  };
  if (O.command == "ls") return Ls();
  if (O.command == "put") return Put();
  if (O.command == "get") return Get();
  if (O.command == "mkdir") return Mkdir();
  if (O.command == "rm") return Rm();
  return Mv();
}

void FilesClient::Progress() {
  if (!FTerminal) return;
  TPxPFileTransferUI& l = R.Link();
  // A transfer counts as sending while Send_BytesTotal is positive; otherwise the receive counters
  // are shown.
  const bool sending = l.Send_BytesTotal() > 0;
  const std::int64_t done = sending ? l.Send_BytesPrepared() : l.Recv_BytesComplete();
  const std::int64_t total = sending ? l.Send_BytesTotal() : l.Recv_BytesTotal();
  if (total <= 0) return;
  // Clamped to 100, and each 5% fills one of the 20 cells. For example, 3 MB of 8 MB gives 37% and
  // 7 '#' characters.
  const int pct = static_cast<int>(std::min<std::int64_t>(100, done * 100 / total));
  const PxText eta = sending ? l.Send_ETA() : l.Recv_ETA();
  const std::int64_t kbit = sending ? l.Send_KBit() : l.Recv_KBit();
  std::string bar(20, ' ');
  for (int i = 0; i < pct / 5; ++i) bar[i] = '#';
  std::cerr << "\r\033[K[" << bar << "] " << pct << "% " << toUtf8(SizeToText(done)) << " / "
            << toUtf8(SizeToText(total)) << "  " << kbit << " kbit/s  " << (eta.empty() ? "--:--:--" : toUtf8(eta))
            << std::flush;
}

void FilesClient::Ls() {
  if (O.args.size() != 1) throw EUsage("ls wants one REMOTE_DIR (\"\" for the drives)");
  const PxText folder = fromUtf8(O.args[0]);
  const auto rows = R.List(folder);
  for (const RemoteEntry& e : rows) {
    // An empty folder lists the drives, whose attr is printed as a type number instead of the flag
    // letters.
    if (folder.empty()) {
      std::cout << std::left << std::setw(24) << toUtf8(e.name) << std::right << std::setw(12)
                << toUtf8(SizeToText(e.size)) << "  type " << e.attr << "\n";
    } else {
      // Bit 0 of attr prints 'r' and bit 1 prints 'h'. Folders leave the size column blank.
      std::cout << (e.folder ? 'd' : '-') << ((e.attr & 1) ? 'r' : '-') << ((e.attr & 2) ? 'h' : '-') << "  "
                << std::setw(14) << (e.folder ? std::string("") : std::to_string(e.size)) << "  " << AgeText(e.age)
                << "  " << toUtf8(e.name) << "\n";
    }
  }
  std::cout << std::flush;
}

// Lists the parent folder at most once until FCache is cleared, then looks for the name in that
// listing. Each lookup in the same folder reuses that one listing.
std::optional<RemoteEntry> FilesClient::FindCached(const PxText& path) {
  const PxText parent = RemoteFiles::Parent(path), name = RemoteFiles::Name(path);
  auto it = FCache.find(parent);
  if (it == FCache.end()) {
    it = FCache.emplace(parent, R.List(parent)).first;
  }
  for (const RemoteEntry& e : it->second)
    if (e.name == name) return e;
  return std::nullopt;
}

// The host's path of a send-list row (wire form) under remoteDir.
PxText RemotePathOf(const PxText& remoteDir, const PxText& wireName) {
  PxText out = remoteDir;
  const auto parsed = ParseWireName(wireName);
  // A name that cannot be parsed maps to remoteDir itself.
  if (!parsed) return out;
  for (const auto& part : parsed->parts) out = RemoteFiles::Join(out, TextOf(part));
  return out;
}

// With one argument, REMOTE_DIR is empty and the files go to the host's inbox. With two or more
// arguments, the last one is the folder.
void FilesClient::Put() {
  std::vector<std::string> args = O.args;
  if (args.empty()) throw EUsage("put wants LOCAL... [REMOTE_DIR]");
  PxText remoteDir;
  if (args.size() >= 2) {
    remoteDir = fromUtf8(args.back());
    args.pop_back();
  }
  if (O.resume && remoteDir.empty()) throw EUsage("put --resume needs the REMOTE_DIR it continues in");
  std::vector<PxText> locals;
  for (const std::string& a : args) {
    std::error_code ec;
    fs::path p = fs::absolute(a, ec);
    if (ec || !fs::exists(p)) throw EFilesError("no such local file or folder: " + a);
    std::string text = p.string();
    // Keeps a trailing '/' on the absolute path, since "dir/" asks for the folder's contents
    // rather than the folder itself.
    if (a.size() > 1 && a.back() == '/' && text.back() != '/') text += '/';
    locals.push_back(fromUtf8(text));
  }
  for (const PxText& local : locals) {
    TPxResumeOffsets offsets;
    if (O.resume) {
      TPxDataSet scan;
      ScanSendList(local, scan);
      for (scan.First(); !scan.Eof(); scan.Next()) {
        // Rows without a size are skipped, so no resume offset is set for them.
        if (scan.isNull(u"size")) continue;
        const PxText name = scan.asText(u"name");
        // A partial file is resumed only when it is no longer than the local one. For example, 400
        // of 1000 bytes on the host resumes at 400, while 1200 bytes starts over.
        if (auto e = FindCached(RemotePathOf(remoteDir, name)); e && !e->folder && e->size <= scan.asLargeInt(u"size"))
          offsets[name] = e->size;
      }
      // The listings taken for the offsets would be stale once the send changes the host.
      FCache.clear();
    }
    R.Put(local, remoteDir, O.resume ? &offsets : nullptr);
  }
  // Files sent to the inbox cannot be verified, so the run ends here with exit status 0.
  if (remoteDir.empty()) {
    std::cerr << "pexaldo-files: sent to the host's inbox (not checked: its inbox cannot be listed)\n";
    return;
  }
  for (const PxText& local : locals) VerifyPut(local, remoteDir);
}

// Rebuilds the same send list and checks each row against a fresh listing. Folders are marked by a
// trailing backslash in the wire name; they only need to exist as folders. Files must match in
// size and in time to the second.
void FilesClient::VerifyPut(const PxText& local, const PxText& remoteDir) {
  TPxDataSet scan;
  ScanSendList(local, scan);
  FCache.clear();
  for (scan.First(); !scan.Eof(); scan.Next()) {
    const PxText name = scan.asText(u"name");
    const PxText remote = RemotePathOf(remoteDir, name);
    const auto e = FindCached(remote);
    const bool folder = !name.empty() && name.back() == u'\\';
    std::optional<TDateTime> age;
    if (!scan.isNull(u"age")) age = scan.asDateTime(u"age");
    if (!e) throw EFilesError("\"" + toUtf8(remote) + "\" did not arrive (is --upload-anywhere on at the host?)");
    if (folder) {
      if (!e->folder) throw EFilesError("\"" + toUtf8(remote) + "\" arrived as a file");
      continue;
    }
    if (e->size != scan.asLargeInt(u"size"))
      throw EFilesError("\"" + toUtf8(remote) + "\" arrived with " + std::to_string(e->size) + " of " +
                        std::to_string(scan.asLargeInt(u"size")) + " bytes");
    if (!SameAge(e->age, age)) throw EFilesError("\"" + toUtf8(remote) + "\" arrived with another time");
  }
}

// Walks the host's tree from remote and checks that each file has the same size and time as its
// local copy. A local file without a size counts as -1 bytes, so it cannot match.
void FilesClient::VerifyTree(const PxText& remote, const fs::path& local) {
  const auto e = FindCached(remote);
  if (!e) throw EFilesError("\"" + toUtf8(remote) + "\" is gone from the host");
  if (e->folder) {
    if (!fs::is_directory(local)) throw EFilesError("\"" + local.string() + "\" did not arrive");
    // Children come from a direct listing, and each recursive FindCached then lists the child's
    // parent once into the cache.
    for (const RemoteEntry& child : R.List(remote))
      VerifyTree(RemoteFiles::Join(remote, child.name), local / PathOf(child.name));
    return;
  }
  TPxDataSet row;
  ListFiles(TextOf(local.parent_path()), TextOf(local.filename()), row);
  std::optional<RemoteEntry> mine;
  for (row.First(); !row.Eof(); row.Next()) {
    if (row.asText(u"file") != TextOf(local.filename())) continue;
    RemoteEntry m;
    m.size = row.isNull(u"size") ? -1 : row.asLargeInt(u"size");
    if (!row.isNull(u"age")) m.age = row.asDateTime(u"age");
    mine = m;
  }
  if (!mine) throw EFilesError("\"" + local.string() + "\" did not arrive");
  if (mine->size != e->size)
    throw EFilesError("\"" + local.string() + "\" has " + std::to_string(mine->size) + " of " +
                      std::to_string(e->size) + " bytes");
  if (!SameAge(mine->age, e->age)) throw EFilesError("\"" + local.string() + "\" arrived with another time");
}

void FilesClient::Get() {
  std::vector<std::string> args = O.args;
  if (args.empty()) throw EUsage("get wants REMOTE... [LOCAL_DIR]");
  // Without a LOCAL_DIR, files go into the current folder. A given folder is created when it is
  // missing.
  fs::path localDir = fs::current_path();
  if (args.size() >= 2) {
    localDir = fs::absolute(args.back());
    args.pop_back();
  }
  std::error_code ec;
  fs::create_directories(localDir, ec);
  if (!fs::is_directory(localDir)) throw EFilesError("cannot use the folder " + localDir.string());
  for (const std::string& a : args) {
    const PxText remote = fromUtf8(a);
    // Every remote path is checked before it is fetched, so a missing one stops the run before
    // anything later is fetched.
    if (!FindCached(remote)) throw EFilesError("no such file or folder on the host: " + a);
    R.Get(remote, TextOf(localDir));
  }
  // The checks must see the host as it is after the fetches.
  FCache.clear();
  for (const std::string& a : args) {
    const PxText remote = fromUtf8(a);
    VerifyTree(remote, localDir / PathOf(RemoteFiles::Name(remote)));
  }
}

void FilesClient::Mkdir() {
  if (O.args.size() != 1) throw EUsage("mkdir wants one REMOTE_DIR");
  const PxText dir = fromUtf8(O.args[0]);
  // The listed folder passed to Command is the parent of the one being made.
  R.Command([&](TPxPFileTransferUI& l) { l.Cmd_NewFolder(dir); }, RemoteFiles::Parent(dir));
  FCache.clear();
  const auto e = FindCached(dir);
  // Success is judged by the new listing only, since the host may refuse the command without
  // reporting it.
  if (!e || !e->folder) throw EFilesError("the host did not make \"" + O.args[0] + "\" (refused or failed)");
}

void FilesClient::Rm() {
  if (O.args.size() != 1) throw EUsage("rm wants one REMOTE path");
  const PxText path = fromUtf8(O.args[0]);
  if (!FindCached(path)) throw EFilesError("no such file or folder on the host: " + O.args[0]);
  R.Command([&](TPxPFileTransferUI& l) { l.Cmd_FileDelete(path); }, RemoteFiles::Parent(path));
  FCache.clear();
  if (FindCached(path)) throw EFilesError("the host did not delete \"" + O.args[0] + "\" (refused or failed)");
}

void FilesClient::Mv() {
  if (O.args.size() != 2) throw EUsage("mv wants REMOTE NEW");
  const PxText from = fromUtf8(O.args[0]), to = fromUtf8(O.args[1]);
  if (!FindCached(from)) throw EFilesError("no such file or folder on the host: " + O.args[0]);
  R.Command([&](TPxPFileTransferUI& l) { l.Cmd_FileMove(from, to); }, RemoteFiles::Parent(from));
  FCache.clear();
  // Counts as moved only when the old name is gone and the new one exists.
  if (FindCached(from) || !FindCached(to))
    throw EFilesError("the host did not move \"" + O.args[0] + "\" (refused or failed)");
}

// Returns 2 for a bad command line, 1 for any other failure and 0 only when the command succeeded
// and its results were verified.
int Run(int argc, char** argv) {
  FilesOptions o;
  OptionTable table;
  AddCommonOptions(table, o.common);
  table.Value("--rid", "N", "the host's remote ID", [&o](const std::string& v) {
    std::int32_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n <= 0)
      throw EUsage("--rid wants a positive number, got \"" + v + "\"");
    o.rid = v;
  });
  table.Value("--access-timeout", "S", "seconds to wait for the host to let us in [60]", [&o](const std::string& v) {
    int n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 3600)
      throw EUsage("--access-timeout wants seconds 1..3600, got \"" + v + "\"");
    o.accessTimeoutSec = n;
  });
  std::string hid;
  try {
    // Options come before the command; everything after it is the command's.
    int cmd = 1;
    for (; cmd < argc; ++cmd) {
      // The first argument equal to a command word ends the options. For example, in "--rid 5 get
      // a b" the command is at index 3.
      if (std::find(std::begin(kCommands), std::end(kCommands), std::string(argv[cmd])) != std::end(kCommands)) break;
    }
    // Passing cmd as the count makes Parse read only the arguments before the command.
    table.Parse(cmd, argv);
    if (o.common.help) {
      PrintUsage(std::cout, table);
      return 0;
    }
    if (cmd >= argc) throw EUsage("a command is required (ls, put, get, mkdir, rm, mv)");
    o.command = argv[cmd];
    for (int i = cmd + 1; i < argc; ++i) {
      const std::string a = argv[i];
      // --resume is taken anywhere after "put"; for any other command it stays an ordinary
      // argument.
      if (o.command == "put" && a == "--resume")
        o.resume = true;
      else
        o.args.push_back(a);
    }
    // Checked after --help, so help can be printed without a --rid.
    if (o.rid.empty()) throw EUsage("--rid is required");
    hid = ResolveHid(o.common);
  } catch (const EUsage& e) {
    std::cerr << "pexaldo-files: " << e.what() << "\nTry pexaldo-files --help.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "pexaldo-files: " << e.what() << "\n";
    return 1;
  }

  InstallStopSignals();
  TPxEventLoop loop;
  TPxHttpGateClient cli;
  GatewayLogin login(cli, loop, cfControl, hid, o.common);
  // LogIn already reports refusal, a time-out and a stop signal through Error().
  if (!login.LogIn()) {
    std::cerr << "pexaldo-files: cannot log in to the gateway at " << login.Where() << ": " << login.Error() << "\n";
    return 1;
  }
  int status = 0;
  {
    TRemFuncs funcs(cli, std::chrono::seconds(o.common.timeoutSec));
    std::string hostHid;
    try {
      // An exception from the lookup and an empty result are reported as different failures.
      hostHid = FindHIDFor(funcs, o.rid, true);
    } catch (const std::exception& e) {
      std::cerr << "pexaldo-files: cannot look up RID " << o.rid << ": " << e.what() << "\n";
      login.LogOut();
      return 1;
    }
    if (hostHid.empty()) {
      std::cerr << "pexaldo-files: unknown RID " << o.rid << "\n";
      login.LogOut();
      return 1;
    }
    RemoteFiles remote(cli, loop, LoginNameFor(cfHost, hostHid), std::chrono::seconds(o.common.timeoutSec));
    remote.Module().OnLog = [](const std::string& line) { std::cerr << line << "\n"; };
    // A status error records a gateway error on remote, and receiving or open status clears it
    // again.
    auto connection = [&remote](TAbsGateClient*, TPxPHttpConnStatus s) {
      if (s == pxcError)
        remote.GatewayError("no connection to it");
      else if (s == pxcReceiving || s == pxcOpen)
        remote.GatewayError("");
    };
    cli.OnStatusGet = connection;
    cli.OnStatusPut = connection;
    try {
      remote.Open(std::chrono::seconds(o.accessTimeoutSec));
      FilesClient client(o, remote);
      client.Run();
    } catch (const EUsage& e) {
      std::cerr << "pexaldo-files: " << e.what() << "\nTry pexaldo-files --help.\n";
      status = 2;
    } catch (const std::exception& e) {
      if (isatty(STDERR_FILENO) == 1) std::cerr << "\r\033[K";
      std::cerr << "pexaldo-files: " << e.what() << "\n";
      status = 1;
    }
    remote.Close();
    // The module goes only after the client has stopped calling it.
    login.LogOut();
    // Both handlers capture remote by reference and remote ends with this block, so they are
    // removed before it does.
    cli.OnStatusGet = nullptr;
    cli.OnStatusPut = nullptr;
  }
  return status;
}

}  // namespace
}  // namespace px::apps

int main(int argc, char** argv) {
  return px::apps::Run(argc, argv);
}
