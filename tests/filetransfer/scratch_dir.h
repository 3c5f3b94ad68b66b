// A temporary folder for file tests, removed with everything in it (read-only files too).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "filetransfer/native_names.h"

namespace px::testing {

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-ft-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Owner rights are added to every entry first, so read-only files and folders can be removed.
    // The error_code overloads keep the destructor from throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  // The path of rel as module text ("" = the folder itself).
  PxText Text(const std::string& rel) const { return TextOf(rel.empty() ? path_ : path_ / rel); }
  void Write(const std::string& rel, const std::string& data) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // Missing parent folders are created. The temporary stream writes and closes at once.
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const { return ReadPath(path_ / rel); }
  static std::string ReadPath(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

}  // namespace px::testing
