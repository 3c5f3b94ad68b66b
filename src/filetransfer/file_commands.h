// The file commands a remote user may run on this computer ("md", "del", "mov", "ren", "run"),
// after the module has checked the rights. Paths must be absolute and free of control
// characters. Nothing is reported to the requester; the result is a log line.
#pragma once

#include <string>

#include "values/types.h"

namespace px {

struct TPxFileCommand {
  enum Kind { MakeFolder, Delete, Move, Rename, Run } kind = MakeFolder;
  PxText file;                        // the folder to make, or the file or folder acted on
  PxText newName;                     // the new path ("mov", "ren"), or the parameters of "run"
  bool files = true, folders = true;  // which branches are allowed
};

// Runs the command; returns an empty text when it did what was asked, else why not.
// Deleting a folder moves it to the trash; "run" opens the file with the desktop's handler
// and refuses parameters (the handler takes none).
std::string RunCommand(const TPxFileCommand& cmd);

}  // namespace px
