/*
 * Feeds the screen updates found in code text to one screen decoder and saves its picture as a PNG
 * file. renderScreen reads nodes one after another, asRecord turns each into a record, updatesOf
 * pulls out the updates it carries, and each update reaches the decoder in input order. The
 * decoder keeps the picture between updates, so that order matters. runScreen and inspectScreen
 * only parse arguments and read the input.
 */
#include "tools/inspect_screen.h"

#include <QImage>

#include <iostream>

#include "desktop/codec/decode_error.h"
#include "desktop/codec/screen_decoder.h"
#include "tools/read_input.h"
#include "values/values.h"

namespace pexaldo::tools {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Unwraps value containers until a record or function node remains; anything else gives null.
const px::TPxRecord* asRecord(const px::TPxValueObject* node) {
  while (const px::TPxValue* v = px::detail::asValueContainer(node)) node = v->GetObject();
  if (!node || (node->GetType() != px::px_Record && node->GetType() != px::px_Function)) return nullptr;
  return static_cast<const px::TPxRecord*>(node);
}

// The screen updates a node carries: a "desk" message's "init" or "next" (code text in a
// string), else the node itself.
std::vector<std::unique_ptr<px::TPxRecord>> updatesOf(const px::TPxRecord& node, bool& isSelf) {
  std::vector<std::unique_ptr<px::TPxRecord>> updates;
  // A node with neither field is treated as an update itself; a node with either field is not,
  // even when its strings are empty and add nothing.
  isSelf = true;
  for (const char16_t* name : {u"init", u"next"}) {
    if (node.isNull(name)) continue;
    isSelf = false;
    const px::PxString code = node.asString(name);
    if (!code.empty()) updates.push_back(px::TPxRecord::FromCode(code));
  }
  return updates;
}

bool writePng(const px::TPxScreenImage& image, const std::string& path, std::ostream& err) {
  QImage png(image.Width, image.Height, QImage::Format_RGB32);
  if (png.isNull()) {
    err << "pexaldo-inspect: no memory for a " << image.Width << " x " << image.Height << " picture\n";
    return false;
  }
  // QImage rows may be padded; RGB32 rows of 4-byte pixels are not, so one pass fills it.
  px::ConvertToRgb32(image, reinterpret_cast<std::uint32_t*>(png.bits()));
  if (!png.save(QString::fromStdString(path), "PNG")) {
    err << "pexaldo-inspect: cannot write " << path << '\n';
    return false;
  }
  return true;
}

}  // namespace

int renderScreen(std::string_view text, const std::string& pngPath, std::ostream& err) {
  px::TPxScreenDecoder decoder;
  std::size_t pos = 0;
  int updates = 0;
  bool failed = false;
  try {
    for (;;) {
      while (pos < text.size() && isBlank(text[pos])) ++pos;
      if (pos >= text.size()) break;
      const auto node = px::TPxValue::FromCode(text, pos, px::kMaxCodeDepth);
      const px::TPxRecord* record = asRecord(node.get());
      // Nodes that are not records are skipped and not counted.
      if (!record) continue;
      bool isSelf = false;
      auto carried = updatesOf(*record, isSelf);
      if (isSelf) {
        ++updates;
        decoder.SetScreenData(record);
      }
      for (const auto& update : carried) {
        ++updates;
        decoder.SetScreenData(update.get());
      }
    }
  } catch (const std::runtime_error& e) {  // EPxInfo from the text, EPxDecodeError from the picture
    err << "pexaldo-inspect: update " << updates << ": " << e.what() << '\n';
    failed = true;
  }
  const px::TPxScreenImage* image = decoder.Image();
  // The decoder has no picture until some update has given its geometry; after a reported failure
  // no second message is added.
  if (!image) {
    if (!failed) err << "pexaldo-inspect: no screen geometry (\"res\") in the input\n";
    return 1;
  }
  if (!writePng(*image, pngPath, err)) return 1;
  // The partial picture has already been written, and the earlier failure still sets status 1.
  return failed ? 1 : 0;
}

int runScreen(const std::vector<std::string>& args, std::ostream& err) {
  std::string file = "-";
  std::string png;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing --png with no value falls through to the option check and is rejected as unknown.
    if (args[i] == "--png" && i + 1 < args.size()) {
      png = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      err << "pexaldo-inspect: unknown option " << args[i] << '\n';
      return 2;
    } else {
      file = args[i];
    }
  }
  if (png.empty()) {
    err << "usage: pexaldo-inspect screen [FILE|-] --png OUT.png\n";
    return 2;
  }
  const auto text = readInput(file, err);
  if (!text) return 1;
  return renderScreen(*text, png, err);
}

int inspectScreen(int argc, char** argv) {
  // Drops argv[0], the command name, when it is present.
  return runScreen(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cerr);
}

}  // namespace pexaldo::tools
