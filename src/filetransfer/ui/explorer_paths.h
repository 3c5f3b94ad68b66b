// Path texts as the file windows handle them. A listing may come from this
// computer ("/" between parts) or from a remote one whose paths use "\" (a
// Windows peer), so every helper works out the separator from the text it is
// given instead of assuming this system's.
#pragma once

#include "values/types.h"

namespace px::ui {

// "\" when the path reads as a Windows path (it holds "\" or a drive colon and
// no "/"), else "/".
char16_t SeparatorOf(PxTextView path);

// dir + name, with one separator between them.
PxText JoinPath(PxTextView dir, PxTextView name);

// The path with a trailing separator (a drive "C:" becomes "C:\", "" stays "").
PxText WithTrailingSeparator(PxTextView path);

// The folder above dir, with its trailing separator; empty (the drive list) for
// "", a single character, or a drive root ("C:\", "/").
PxText ParentFolder(PxTextView dir);

// The last part of a path (a trailing separator ignored) and the folder part
// before it (with its separator).
PxText LastPart(PxTextView path);
PxText FolderOf(PxTextView path);

}  // namespace px::ui
