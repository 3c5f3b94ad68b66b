// TrdDesktopSaver: writes each received picture of one remote screen to
// <ToFolder>/<user name>.jpg, so other programs can pick up the latest picture.
//
// The link that receives the screen (one per remote user, no viewer control) calls
// SaveScreen from its data event with a function that draws the screen onto the saver's
// bitmap; unchanged parts keep what the previous picture left there.
//
// A reader of the ".jpg" file never sees a partly written picture: the JPEG goes to
// "<user name>.new" first, is flushed to disk and then renamed over the old picture in one
// step. When writing fails the previous picture stays and SaveScreen throws EPxSaverError.
// Not thread-safe; the link calls it under its own serialisation.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "desktop/playback/memory_surface.h"
#include "values/types.h"

namespace px {

class EPxSaverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TrdDesktopSaver {
 public:
  using DrawFn = std::function<void(DrawingSurface& surface, int width, int height)>;

  TrdDesktopSaver() = default;
  // Deletes the last picture written.
  ~TrdDesktopSaver();
  TrdDesktopSaver(const TrdDesktopSaver&) = delete;
  TrdDesktopSaver& operator=(const TrdDesktopSaver&) = delete;

  const std::filesystem::path& ToFolder() const { return FToFolder; }
  // Empty means the folder "SAVE" beside the program file. The folder is created with its
  // missing parents; EPxSaverError when that fails (the folder setting is then unchanged).
  void setToFolder(const std::filesystem::path& folder);
  int Quality() const { return FQuality; }
  void setQuality(int v) { FQuality = v < 0 ? 0 : v > 100 ? 100 : v; }
  // The picture written last, empty before the first.
  const std::filesystem::path& ImageFile() const { return FImageFile; }
  const MemorySurface& Bitmap() const { return FBmpImage; }

  // Draws one picture of width × height with draw and writes it as the user's JPEG. Uses the
  // default folder when none was set. Nothing happens for an empty size.
  void SaveScreen(PxTextView userName, int width, int height, const DrawFn& draw);

  // "<user name>.jpg" with every character that cannot stand in a file name replaced by "_".
  static std::string ImageName(PxTextView userName);

 private:
  std::filesystem::path FToFolder;
  MemorySurface FBmpImage;
  std::filesystem::path FImageFile;
  int FQuality = 80;
};

}  // namespace px
