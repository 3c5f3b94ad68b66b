/*
 * Carries out one file command on this computer and turns the outcome into a log line: an empty
 * string on success, else the command name, the quoted path and the reason. Every path passes
 * CheckedLocalPath before use. A file or folder to be deleted, moved or renamed must exist and be
 * allowed for its kind.
 */
#include "filetransfer/file_commands.h"

#include <filesystem>
#include <system_error>

#include "filetransfer/file_listing.h"
#include "filetransfer/native_names.h"
#include "platform/desktop_open.h"
#include "platform/file_facts.h"

namespace px {
namespace fs = std::filesystem;

namespace {

std::string Quoted(const PxText& t) {
  return "\"" + toUtf8(t) + "\"";
}

std::string Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  // An empty result means the move worked; the error text names both native paths.
  return ec ? "cannot move " + from.string() + " to " + to.string() + ": " + ec.message() : std::string();
}

}  // namespace

std::string RunCommand(const TPxFileCommand& cmd) {
  // Indexed by Kind, so this order must stay MakeFolder, Delete, Move, Rename, Run.
  static const char* kNames[] = {"md", "del", "mov", "ren", "run"};
  const std::string what = std::string(kNames[cmd.kind]) + " " + Quoted(cmd.file);
  std::string why;
  const auto path = CheckedLocalPath(cmd.file, &why);
  if (!path) return what + " refused: " + why;
  if (cmd.kind == TPxFileCommand::MakeFolder) {
    std::error_code ec;
    fs::create_directories(*path, ec);
    return ec ? what + " failed: " + ec.message() : std::string();
  }
  if (cmd.kind == TPxFileCommand::Run) {
    if (!cmd.newName.empty()) return what + " refused: the desktop's handler takes no parameters";
    return platform::OpenWithDesktop(*path) ? std::string() : what + " failed: no handler started";
  }
  const auto facts = platform::FileFacts(*path, false);
  if (!facts) return what + " failed: no such file or folder";
  // A link to a folder counts as a file here, so the link itself is removed or moved, never its
  // target.
  const bool folder = facts->isFolder && !facts->isLink;
  if (folder ? !cmd.folders : !cmd.files) return what + " refused: not allowed for " + (folder ? "folders" : "files");
  // A zero-byte read of a regular file serves as a readability check before the file is touched.
  if (!folder && !facts->isLink && !platform::ReadFileRange(*path, 0, 0)) return what + " failed: cannot be read";
  if (cmd.kind == TPxFileCommand::Delete) {
    if (folder) return DeleteFolderTree(cmd.file) ? std::string() : what + " failed: cannot move it to the trash";
    std::error_code ec;
    fs::remove(*path, ec);
    return ec ? what + " failed: " + ec.message() : std::string();
  }
  const auto target = CheckedLocalPath(cmd.newName, &why);
  if (!target) return what + " refused: new name " + Quoted(cmd.newName) + ": " + why;
  // FolderPart compares the texts as given, so renaming folder "/a/b" to "/c/b" is refused, while
  // the same change as a move is not.
  if (cmd.kind == TPxFileCommand::Rename && folder && FolderPart(cmd.file) != FolderPart(cmd.newName))
    return what + " refused: a folder keeps its parent when renamed";
  const std::string failed = Rename(*path, *target);
  return failed.empty() ? std::string() : what + " failed: " + failed;
}

}  // namespace px
