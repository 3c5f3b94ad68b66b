// Clipboard text: the clipboard as the code-format text of a data set with one row per
// format — "form" (text: the format's registered name) or "fmt" (integer: its number), and
// "data" (string: the raw bytes). This is what "cbrd" messages carry between peers.
//
// Texts arriving from the network are untrusted: one that does not decode as a data set, or
// rows without usable fields, raise px::EPxInfo (decoding) or are skipped (rows); the local
// clipboard is left as it was when the text does not decode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "values/values.h"

namespace px {

// Formats -> clipboard text (an empty list gives the text of an empty data set).
std::string ClipboardFormatsToText(const std::vector<platform::TPxClipboardFormat>& formats);
// Clipboard text -> formats, in row order. An empty text gives no formats.
std::vector<platform::TPxClipboardFormat> ClipboardTextToFormats(std::string_view text);

// Reads the local clipboard as clipboard text. Throws platform::EPxPlatformError when the
// clipboard cannot be read.
std::string ReadClipboardText(platform::Clipboard& clipboard);
// Empties the local clipboard and puts the formats of text on it.
void WriteClipboardText(platform::Clipboard& clipboard, std::string_view text);

// File names copied to the clipboard: "FileNameW" formats (UTF-16), else "FileName"
// (8-bit), else the local paths of a "text/uri-list". Empty when there are none.
std::vector<PxText> CopiedFileNames(const std::vector<platform::TPxClipboardFormat>& formats);
std::vector<PxText> ReadCopiedFileNames(platform::Clipboard& clipboard);

}  // namespace px
