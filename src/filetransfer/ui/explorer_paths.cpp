#include "filetransfer/ui/explorer_paths.h"

namespace px::ui {
namespace {

bool IsSeparator(char16_t c) {
  return c == u'/' || c == u'\\';
}

PxTextView WithoutTrailingSeparator(PxTextView path) {
  while (path.size() > 1 && IsSeparator(path.back()))
    path.remove_suffix(1);
  return path;
}

}  // namespace

char16_t SeparatorOf(PxTextView path) {
  if (path.find(u'/') != PxTextView::npos)
    return u'/';
  if (path.find(u'\\') != PxTextView::npos || path.find(u':') != PxTextView::npos)
    return u'\\';
  return u'/';
}

PxText JoinPath(PxTextView dir, PxTextView name) {
  if (dir.empty())
    return PxText(name);
  PxText out(dir);
  if (!IsSeparator(out.back()))
    out += SeparatorOf(dir);
  out += name;
  return out;
}

PxText WithTrailingSeparator(PxTextView path) {
  PxText out(path);
  if (!out.empty() && !IsSeparator(out.back()))
    out += SeparatorOf(path);
  return out;
}

PxText ParentFolder(PxTextView dir) {
  if (dir.size() <= 1)
    return {};
  const PxTextView bare = WithoutTrailingSeparator(dir);
  if (bare.size() <= 1 || bare.back() == u':')
    return {};
  const std::size_t cut = bare.find_last_of(u"/\\");
  if (cut == PxTextView::npos)
    return {};
  return PxText(bare.substr(0, cut + 1));
}

PxText LastPart(PxTextView path) {
  const PxTextView bare = WithoutTrailingSeparator(path);
  const std::size_t cut = bare.find_last_of(u"/\\");
  return PxText(cut == PxTextView::npos ? bare : bare.substr(cut + 1));
}

PxText FolderOf(PxTextView path) {
  const PxTextView bare = WithoutTrailingSeparator(path);
  const std::size_t cut = bare.find_last_of(u"/\\");
  return cut == PxTextView::npos ? PxText() : PxText(bare.substr(0, cut + 1));
}

}  // namespace px::ui
