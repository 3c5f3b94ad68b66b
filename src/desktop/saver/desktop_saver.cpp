/*
 * Writes a remote screen's picture as a JPEG in a folder created on demand, replacing the previous
 * picture through a temporary file and a rename. The destructor removes the last picture written.
 */
#include "desktop/saver/desktop_saver.h"

#include <unistd.h>

#include <cerrno>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <system_error>

#include "platform/process_info.h"
#include "values/text.h"

namespace px {

namespace fs = std::filesystem;

namespace {

fs::path DefaultFolder() {
  const std::string exe = platform::ExecutablePath();
  // Throws when the executable's path is unknown, since the default folder is derived from it.
  if (exe.empty()) throw EPxSaverError("Cannot find the program's folder for saved pictures");
  return fs::path(exe).parent_path() / "SAVE";
}

fs::path Created(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error_code overload does not throw, and an existing path that is not a directory is
  // refused too.
  if (ec || !fs::is_directory(folder))
    throw EPxSaverError("Cannot create the picture folder " + folder.string() + ": " +
                        (ec ? ec.message() : std::string("not a folder")));
  return folder;
}

QString QtPath(const fs::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

TrdDesktopSaver::~TrdDesktopSaver() {
  std::error_code ec;
  if (!FImageFile.empty()) fs::remove(FImageFile, ec);
}

void TrdDesktopSaver::setToFolder(const fs::path& folder) {
  // Created throws before the assignment, so FToFolder keeps its old value on failure.
  FToFolder = Created(folder.empty() ? DefaultFolder() : folder);
}

std::string TrdDesktopSaver::ImageName(PxTextView userName) {
  std::string name = toUtf8(userName);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Works on UTF-8 bytes; bytes of multibyte characters are 0x80 or above and are kept. For
    // example, "a/b:c" becomes "a_b_c.jpg".
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return name + ".jpg";
}

void TrdDesktopSaver::SaveScreen(PxTextView userName, int width, int height, const DrawFn& draw) {
  if (width <= 0 || height <= 0) return;
  if (FToFolder.empty()) setToFolder({});
  FBmpImage.Resize(width, height);
  draw(FBmpImage, width, height);

  const fs::path target = FToFolder / ImageName(userName);
  fs::path temp = target;
  // For example, "bob.jpg" gets the temporary "bob.new" in the same folder.
  temp.replace_extension(".new");
  // Wraps the drawn pixels without copying them; the stride is four bytes per pixel, computed in
  // qsizetype.
  const QImage picture(reinterpret_cast<const uchar*>(FBmpImage.Pixels().data()), width, height,
                       static_cast<qsizetype>(width) * 4, QImage::Format_RGB32);

  QFile file(QtPath(temp));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw EPxSaverError("Cannot write the picture " + temp.string() + ": " + file.errorString().toStdString());
  // Removes the partial file before throwing, so no ".new" file is left behind.
  auto fail = [&](const std::string& why) {
    file.close();
    std::error_code ec;
    fs::remove(temp, ec);
    throw EPxSaverError("Cannot write the picture " + temp.string() + ": " + why);
  };
  QImageWriter writer(&file, "jpeg");
  writer.setQuality(FQuality);
  if (!writer.write(picture)) fail(writer.errorString().toStdString());
  // On disk before the rename, so a crash cannot leave an empty picture under the final name.
  if (!file.flush()) fail(file.errorString().toStdString());
  if (::fsync(file.handle()) != 0) fail(std::generic_category().message(errno));
  file.close();

  std::error_code ec;
  fs::rename(temp, target, ec);  // replaces the old picture in one step
  if (ec) {
    const std::string why = ec.message();
    fs::remove(temp, ec);
    throw EPxSaverError("Cannot replace the picture " + target.string() + ": " + why);
  }
  // Set only after a successful rename, so the destructor only deletes a picture that was fully
  // written.
  FImageFile = target;
}

}  // namespace px
