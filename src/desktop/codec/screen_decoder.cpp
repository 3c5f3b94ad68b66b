/*
 * Applies one screen update record from the host to the viewer's picture and tracks which rows it
 * may have written. SetScreenData clears that tracking and calls apply. apply takes "res" (a new
 * picture, built by applyResolution) and "pal" first. It then applies at most one pixel form:
 * top-relative line or block parts, the "scr" block list, or "tl" tiles with "mv" moves before
 * them and "jp" after. Every write reports its range through markBytes or markRows, which keep
 * FChangedTop, FChangedBottom and FChangedBands. Any failure marks the whole picture as changed
 * before the exception leaves.
 */
#include "desktop/codec/screen_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "desktop/codec/block_stream.h"
#include "desktop/codec/decode_error.h"
#include "desktop/codec/line_packet.h"
#include "desktop/codec/lossy_tiles.h"
#include "desktop/codec/row_moves.h"
#include "desktop/codec/tile_codec.h"
#include "platform/screen_source.h"
#include "values/values.h"

namespace px {

namespace {

[[noreturn]] void Fail(const std::string& detail) {
  ThrowDecodeError(detail.c_str());
}

// The node itself, looking through value containers.
const TPxValueObject* Unwrap(const TPxValueObject* node) {
  // Containers can nest, so this peels them until a node that is not one.
  while (const TPxValue* v = detail::asValueContainer(node))
    node = v->GetObject();
  return node;
}

const TPxRecord* AsRecord(const TPxValueObject* node) {
  node = Unwrap(node);
  // Anything of another kind comes back null, so apply treats a field of the wrong kind as if it
  // were absent.
  return node && node->GetType() == px_Record ? static_cast<const TPxRecord*>(node) : nullptr;
}

const TPxArray* AsArray(const TPxValueObject* node) {
  node = Unwrap(node);
  return node && node->GetType() == px_Array ? static_cast<const TPxArray*>(node) : nullptr;
}

// Bytes of a string value without copying when it is a byte string; null for other kinds.
class StringBytes {
 public:
  // A px_String is borrowed in place and must outlive this object. Text and wide strings are
  // converted by GetString into copy_, and view_ then points into this object, so keep it where it
  // is constructed.
  explicit StringBytes(const TPxValueObject* node) {
    node = Unwrap(node);
    if (!node)
      return;
    if (node->GetType() == px_String) {
      view_ = &static_cast<const TPxStringValue*>(node)->value();
    } else if (node->GetType() == px_Text || node->GetType() == px_WideString) {
      copy_ = static_cast<const TPxSimpleValue*>(node)->GetString();
      view_ = &copy_;
    }
  }
  bool isString() const { return view_ != nullptr; }
  // Valid only when isString(); callers check that first.
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(view_->data()); }
  std::size_t size() const { return view_->size(); }

 private:
  const PxString* view_ = nullptr;
  PxString copy_;
};

std::int64_t IntegerOf(const TPxValueObject* node, const char* what) {
  node = Unwrap(node);
  if (!node || !node->isSimple())
    Fail(std::string(what) + " is missing");
  // Missing and non-simple values throw here. Turning a simple value into an integer is left to
  // GetLargeInt.
  return static_cast<const TPxSimpleValue*>(node)->GetLargeInt();
}

// Inflates a zlib stream into out, refusing to produce more than limit bytes.
std::size_t Inflate(const StringBytes& in, std::vector<std::uint8_t>& out, std::size_t limit) {
  // zlib counts input in uInt, so a larger block could not be handed over in one piece.
  if (in.size() > UINT_MAX)
    Fail("compressed block too large");
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    Fail("cannot start inflating");
  // Frees the zlib state on every way out, including a Fail throw from the loop.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      // The buffer grows to at most limit + 1 bytes, so filling it proves the stream exceeds
      // limit. For example, with limit 100000 the buffer goes 65536, then 100001; once that is
      // full too, this check fails.
      if (out.size() > limit)
        Fail("compressed block inflates beyond the picture");
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 0x10000), limit + 1));
    }
    // avail_out is a uInt as well; a larger buffer is filled in several rounds.
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END)
      break;
    // With input left, Z_BUF_ERROR only means the output was full, and the next round grows it.
    // With none left, the stream ended early.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      Fail("compressed block is cut off");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      Fail("compressed block is damaged");
  }
  // A stream can end exactly at limit + 1 bytes without passing the check at the top of the loop.
  if (produced > limit)
    Fail("compressed block inflates beyond the picture");
  return produced;
}

}  // namespace

TPxScreenDecoder::TPxScreenDecoder(Limits limits) : FLimits(limits) {}
TPxScreenDecoder::~TPxScreenDecoder() = default;

bool TPxScreenDecoder::SetScreenData(const TPxRecord* Data) {
  // Cleared on every call, so the changed rows describe only this update, even a null or failing
  // one.
  FChangedTop = FChangedBottom = 0;
  FChangedBands.clear();
  if (!Data)
    return false;
  try {
    return apply(*Data);
  } catch (const EPxError& e) {
    // Parts applied before the throw are not tracked, so every row counts as changed. After a
    // failed "res", FScreenHeight is still the previous picture's height.
    markRows(0, FScreenHeight);
    // A field of the wrong kind (text where a number belongs, ...).
    Fail(e.what());
  } catch (...) {
    markRows(0, FScreenHeight);  // what was applied before the failure is not tracked
    throw;
  }
}

void TPxScreenDecoder::markRows(int top, int bottom) {
  // Empty or inverted ranges change nothing, so callers may pass what a decoder returned without
  // checking it.
  if (top >= bottom)
    return;
  const bool had = FChangedTop < FChangedBottom;
  FChangedTop = had ? std::min(FChangedTop, top) : top;
  FChangedBottom = had ? std::max(FChangedBottom, bottom) : bottom;
  // Tiles come row by row: most marks extend the last band, which keeps the bands in order.
  if (!FChangedBands.empty() && top >= FChangedBands.back().top && top <= FChangedBands.back().bottom + kBandGapRows) {
    // For example, with the last band at 100..120, a mark of 130..140 starts within 120 +
    // kBandGapRows = 136, so the band becomes 100..140.
    FChangedBands.back().bottom = std::max(FChangedBands.back().bottom, bottom);
    return;
  }
  // Marks that do not join the last band are appended and passed to MergeRowSpans with the same
  // gap.
  FChangedBands.push_back({top, bottom});
  platform::MergeRowSpans(FChangedBands, kBandGapRows);
}

void TPxScreenDecoder::markBytes(std::size_t begin, std::size_t end) {
  // A zero row size means no picture yet.
  if (begin >= end || FBPPWidth == 0)
    return;
  // Our rows are bottom-up: byte offsets grow towards the top of the picture.
  const auto low = static_cast<int>(begin / FBPPWidth);
  // Rounds up so that a partly written row counts. For example, with RowSize 4000 and height 1080,
  // bytes 8000..12001 give low 2 and high 4, so picture rows 1076..1077 are marked.
  const auto high = static_cast<int>((end + FBPPWidth - 1) / FBPPWidth);
  markRows(FScreenHeight - high, FScreenHeight - low);
}

bool TPxScreenDecoder::apply(const TPxRecord& data) {
  bool applied = false;
  // "res" comes first, so "pal" and the pixel parts of the same record land on the new picture.
  if (const TPxRecord* res = AsRecord(data.GetObject(u"res"))) {
    applyResolution(*res);
    markRows(0, FScreenHeight);
    applied = true;
  }
  const StringBytes pal(data.GetObject(u"pal"));
  // An empty "pal", or one sent before any picture exists, is ignored.
  if (pal.isString() && FImage && pal.size() > 0) {
    FImage->Palette.assign(reinterpret_cast<const char*>(pal.data()), pal.size());
    markRows(0, FScreenHeight);
    applied = true;
  }
  if (!FImage)
    return applied;

  // The pixel forms are alternatives: the first one present is applied and the rest of the record
  // is ignored.
  if (const TPxArray* di = AsArray(data.GetObject(u"di")))
    return applyTopRelative(data, *di, Coding::Line) || applied;
  if (const TPxArray* pu = AsArray(data.GetObject(u"pu")))
    return applyTopRelative(data, *pu, Coding::Line) || applied;
  if (const TPxArray* diff = AsArray(data.GetObject(u"diff")))
    return applyTopRelative(data, *diff, Coding::Block) || applied;
  if (const TPxArray* put = AsArray(data.GetObject(u"put")))
    return applyTopRelative(data, *put, Coding::Block) || applied;
  if (const TPxArray* scr = AsArray(data.GetObject(u"scr")))
    return applyBlocks(*scr) || applied;
  const StringBytes tiles(data.GetObject(u"tl"));
  if (tiles.isString()) {
    // Moves first: the tiles were coded against the picture they leave.
    const StringBytes moves(data.GetObject(u"mv"));
    if (moves.isString()) {
      // ApplyRowMoves checks the whole list and the 32-bit format before it moves anything.
      const TPxRowBand moved = ApplyRowMoves(moves.data(), moves.size(), *FImage);
      markRows(moved.top, moved.bottom);
      // Empty strings are present but count as nothing applied.
      applied = moves.size() > 0 || applied;
    }
    std::vector<TPxRowBand> rows;
    ApplyTiles(tiles.data(), tiles.size(), *FImage, &rows);
    for (const TPxRowBand& r : rows)
      markRows(r.top, r.bottom);
    applied = tiles.size() > 0 || applied;
    // The lossy form comes only with tiles, from a host that agreed to send it.
    const StringBytes lossy(data.GetObject(u"jp"));
    if (lossy.isString()) {
      const TPxRowBand jpBand = ApplyLossyTiles(lossy.data(), lossy.size(), *FImage);
      markRows(jpBand.top, jpBand.bottom);
      applied = lossy.size() > 0 || applied;
    }
  }
  return applied;
}

void TPxScreenDecoder::applyResolution(const TPxRecord& res) {
  const std::int64_t width = IntegerOf(res.GetObject(u"Width"), "\"Width\"");
  // "Width", "Height" and "Bytes" are required; "Bits" is only recorded and defaults to 0.
  const std::int64_t height = IntegerOf(res.GetObject(u"Height"), "\"Height\"");
  const std::int64_t code = IntegerOf(res.GetObject(u"Bytes"), "\"Bytes\"");
  const TPxValueObject* bitsNode = Unwrap(res.GetObject(u"Bits"));
  const std::int64_t bits =
      bitsNode && bitsNode->isSimple() ? static_cast<const TPxSimpleValue*>(bitsNode)->GetLargeInt() : 0;
  // The last test rejects a 64-bit code that does not survive the narrowing to int.
  if (width < 1 || width > FLimits.maxWidth || height < 1 || height > FLimits.maxHeight ||
      !IsValidBytesCode(static_cast<int>(code)) || code != static_cast<int>(code))
    Fail("picture geometry " + std::to_string(width) + " x " + std::to_string(height) + ", code " +
         std::to_string(code) + " is out of range");
  const std::size_t rowSize = RowSize(static_cast<std::size_t>(width), static_cast<int>(code));
  const std::size_t blockSize = rowSize * static_cast<std::size_t>(height);
  // A zero row size means the code and width give no usable rows.
  if (rowSize == 0 || blockSize > FLimits.maxBytes)
    Fail("picture of " + std::to_string(blockSize) + " bytes is out of range");

  // The new picture is built completely before it replaces FImage, so any Fail above keeps the old
  // one. Once it is replaced, pointers from Image() are stale.
  auto image = std::make_unique<TPxScreenImage>();
  image->Width = static_cast<int>(width);
  image->Height = static_cast<int>(height);
  image->Bits = static_cast<int>(bits);
  image->Bytes = static_cast<int>(code);
  image->RowSize = rowSize;
  image->Pixels.assign(blockSize, 0);
  TempBuff.assign(kWorkBufferSize, 0);
  FImage = std::move(image);
  FScreenWidth = FImage->Width;
  FScreenHeight = FImage->Height;
  FScreenBPP = FImage->Bits;
  FBytesPerPixel = FImage->Bytes;
  FBPPWidth = rowSize;
  FBlockSize = blockSize;
}

std::size_t TPxScreenDecoder::checkedOffset(std::int64_t offset) const {
  // An offset equal to FBlockSize is allowed; the decoder is then given zero bytes of room.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > FBlockSize)
    Fail("offset " + std::to_string(offset) + " is outside the picture");
  return static_cast<std::size_t>(offset);
}

void TPxScreenDecoder::unpackBlocks(const std::uint8_t* stream, std::size_t size, std::size_t offset) {
  // The count UnpackStream returns is taken as the bytes written from offset and marked.
  markBytes(offset, offset + UnpackStream(stream, size, FImage->Pixels.data(), offset, FBlockSize - offset));
}

bool TPxScreenDecoder::applyTopRelative(const TPxRecord& data, const TPxArray& parts, Coding coding) {
  const TPxArray* at = AsArray(data.GetObject(u"at"));
  // "at" is required only when there are parts, and it needs one entry per part; extra entries are
  // ignored.
  if (parts.Count() > 0 && (!at || at->Count() < parts.Count()))
    Fail("\"at\" has fewer offsets than parts");
  // Offsets in "at" count from the start of the top row. Because memory is bottom-up, negative
  // ones reach lower rows. For example, with RowSize 4000 and height 1080, top is 4316000, and at
  // = -4000 addresses the second row from the top.
  const auto top = static_cast<std::int64_t>((FBlockSize - FBPPWidth));  // start of the top row
  for (int i = 0; i < parts.Count(); ++i) {
    const StringBytes part(parts.GetObject(i));
    if (!part.isString())
      Fail("part " + std::to_string(i) + " is not a string");
    const std::size_t offset = checkedOffset(top + IntegerOf(at->GetObject(i), "\"at\""));
    if (coding == Coding::Line)
      markBytes(offset, offset + UnpackLine(part.data(), part.size(), FImage->Pixels.data(), offset,
                                            FBlockSize - offset, TempBuff.data(), TempBuff.size()));
    else
      unpackBlocks(part.data(), part.size(), offset);
  }
  // Any part counts as applied, even an empty one.
  return parts.Count() > 0;
}

bool TPxScreenDecoder::applyBlocks(const TPxArray& blocks) {
  for (int i = 0; i < blocks.Count(); ++i) {
    const TPxRecord* block = AsRecord(blocks.GetObject(i));
    // Entries that are not records, or have neither "img" nor "zip", are skipped without error.
    if (!block)
      continue;
    const StringBytes img(block->GetObject(u"img"));
    // "img" wins; "zip" is not read when "img" is present.
    const StringBytes zip(img.isString() ? nullptr : block->GetObject(u"zip"));
    if (!img.isString() && !zip.isString())
      continue;
    const std::size_t offset = checkedOffset(IntegerOf(block->GetObject(u"at"), "\"at\""));
    if (img.isString()) {
      unpackBlocks(img.data(), img.size(), offset);
    } else {
      // No stream that fits the rest of the picture is longer than the packer's worst case.
      const std::size_t size = Inflate(zip, FInflated, MaxBlockStreamSize(FBlockSize - offset));
      unpackBlocks(FInflated.data(), size, offset);
    }
  }
  return blocks.Count() > 0;
}

}  // namespace px
