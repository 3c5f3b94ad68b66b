// Cursor updates and their BMP images come from remote hosts: any bytes must either apply
// or fail with one of the decoding errors, and a failed update must change nothing.
#include <cstdint>
#include <cstdlib>

#include "desktop/codec/decode_error.h"
#include "desktop/playback/bitmap.h"
#include "desktop/playback/screen_playback.h"
#include "values/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)px::LoadBmp(text);
  } catch (const px::EPxDecodeError&) {
  }
  px::TPxScreenPlayback playback;
  const int x = playback.CursorX(), y = playback.CursorY();
  const bool visible = playback.CursorVisible();
  try {
    playback.PaintCursor(text);
  } catch (const px::EPxError&) {
    if (playback.CursorX() != x || playback.CursorY() != y || playback.CursorVisible() != visible) std::abort();
  } catch (const px::EPxDecodeError&) {
    if (playback.CursorX() != x || playback.CursorY() != y || playback.CursorVisible() != visible) std::abort();
  }
  return 0;
}
