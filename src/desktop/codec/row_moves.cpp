#include "desktop/codec/row_moves.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "desktop/codec/decode_error.h"
#include "desktop/codec/word_io.h"

namespace px {

using codec_detail::AppendU16;
using codec_detail::LoadWord;

namespace {

// A shift needs this many rows found nowhere else in the old band before its bands are
// looked for: blank rows match everywhere and prove nothing.
constexpr int kMinVotes = 4;
// Shifts tried per band, most voted first: one scrolling window, perhaps a second.
constexpr int kMaxShifts = 3;

// Rows are told apart by a hash of pixels sampled across the changed columns, and a band is
// compared in full before it moves: hashing whole rows cost more than the search saves on a
// screen where nothing scrolled. A few chunks of 16 pixels, a cache line each, so that a row
// costs a few memory reads; two words of each chunk to a lane.
constexpr int kSampleChunks = 6, kChunkPixels = 16;

std::uint64_t RowHash(const std::uint8_t* row, int span) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t lane[4] = {static_cast<std::uint64_t>(span), k1, k2, ~k1};
  auto chunk = [&](const std::uint8_t* p) {
    for (int w = 0; w < 8; ++w) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * w, 8);
      lane[w % 4] = std::rotl((lane[w % 4] ^ v) * k1, 31);
    }
  };
  int x = 0;
  if (span > kSampleChunks * kChunkPixels) {
    for (int c = 0; c < kSampleChunks; ++c)
      chunk(row + static_cast<std::size_t>((span - kChunkPixels) * c / (kSampleChunks - 1)) * 4);
    x = span;
  }
  for (; x + kChunkPixels <= span; x += kChunkPixels)
    chunk(row + static_cast<std::size_t>(x) * 4);
  for (; x < span; ++x)
    lane[0] = std::rotl((lane[0] ^ LoadWord(row + static_cast<std::size_t>(x) * 4)) * k1, 31);
  const std::uint64_t h = (lane[0] ^ std::rotl(lane[1], 17) ^ std::rotl(lane[2], 34) ^ std::rotl(lane[3], 51)) * k2;
  return h ^ (h >> 32);
}

}  // namespace

void ApplyRowMove(const TPxRowMove& m, std::uint8_t* topRow, std::ptrdiff_t stride, int top) {
  if (m.dy == 0)
    return;
  auto row = [&](int y) { return topRow + (y - top) * stride + static_cast<std::ptrdiff_t>(m.x) * 4; };
  const auto bytes = static_cast<std::size_t>(m.w) * 4;
  // Source and target overlap: the row nearest the target side goes first.
  if (m.dy < 0)
    for (int r = 0; r < m.h; ++r)
      std::memcpy(row(m.y + m.dy + r), row(m.y + r), bytes);
  else
    for (int r = m.h - 1; r >= 0; --r)
      std::memcpy(row(m.y + m.dy + r), row(m.y + r), bytes);
}

TPxRowBand ApplyRowMoves(const std::uint8_t* data, std::size_t size, TPxScreenImage& image) {
  if (image.Bytes != 4)
    ThrowDecodeError("moves need a 32-bit picture");
  if (size % 10 != 0)
    ThrowDecodeError("move list is cut off");
  std::vector<TPxRowMove> moves(size / 10);
  TPxRowBand band{image.Height, 0};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const std::uint8_t* p = data + i * 10;
    auto u16 = [&](int k) { return p[2 * k] | (p[2 * k + 1] << 8); };
    TPxRowMove& m = moves[i];
    m = {u16(0), u16(1), u16(2), u16(3), static_cast<std::int16_t>(u16(4))};
    if (m.w == 0 || m.h == 0 || m.x + m.w > image.Width || m.y + m.h > image.Height || m.y + m.dy < 0 ||
        m.y + m.dy + m.h > image.Height)
      ThrowDecodeError("move from or to outside the picture");
    band.top = std::min(band.top, m.y + m.dy);
    band.bottom = std::max(band.bottom, m.y + m.dy + m.h);
  }
  // All checked before the first one runs: a bad list leaves the picture as it was.
  std::uint8_t* topRow = image.Pixels.data() + static_cast<std::size_t>(image.Height - 1) * image.RowSize;
  for (const TPxRowMove& m : moves)
    ApplyRowMove(m, topRow, -static_cast<std::ptrdiff_t>(image.RowSize), 0);
  return band.top < band.bottom ? band : TPxRowBand{};
}

const std::vector<TPxRowMove>& TPxRowMoveFinder::MoveRows(std::uint8_t* beforeTop,
                                                          std::ptrdiff_t beforeStride,
                                                          const TPxPixelRows& after,
                                                          int width,
                                                          int rows,
                                                          int top,
                                                          std::string& out) {
  FMoves.clear();
  if (rows < kMinMoveRows || width <= 0)
    return FMoves;
  auto oldRow = [&](int r) { return beforeTop + r * beforeStride; };
  auto newRow = [&](int r) { return after.top + r * after.stride; };

  // Only the rows that differ, and only the columns they differ in, can hold a move.
  const auto rowBytes = static_cast<std::size_t>(width) * 4;
  int r0 = rows, r1 = 0, x0 = width, x1 = 0;
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* a = oldRow(r);
    const std::uint8_t* b = newRow(r);
    if (std::memcmp(a, b, rowBytes) == 0)
      continue;
    r0 = std::min(r0, r);
    r1 = r + 1;
    // Columns outside the span found so far are looked at word by word only when they differ.
    if (std::memcmp(a, b, static_cast<std::size_t>(x0) * 4) != 0) {
      int first = 0;
      while (LoadWord(a + first * 4) == LoadWord(b + first * 4))
        ++first;
      x0 = first;
    }
    if (std::memcmp(a + static_cast<std::size_t>(x1) * 4, b + static_cast<std::size_t>(x1) * 4,
                    static_cast<std::size_t>(width - x1) * 4) != 0) {
      int last = width - 1;
      while (LoadWord(a + last * 4) == LoadWord(b + last * 4))
        --last;
      x1 = last + 1;
    }
  }
  const int n = r1 - r0;
  if (n < kMinMoveRows)
    return FMoves;

  const std::size_t spanAt = static_cast<std::size_t>(x0) * 4, spanBytes = static_cast<std::size_t>(x1 - x0) * 4;
  FOld.resize(static_cast<std::size_t>(n));
  FNew.resize(static_cast<std::size_t>(n));
  FOldSorted.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    FOld[i] = RowHash(oldRow(r0 + i) + spanAt, x1 - x0);
    FNew[i] = RowHash(newRow(r0 + i) + spanAt, x1 - x0);
    FOldSorted[i] = {FOld[i], i};
  }
  std::sort(FOldSorted.begin(), FOldSorted.end());

  // Each changed row found exactly once among the old rows votes for its shift.
  FVotes.clear();
  for (int i = 0; i < n; ++i) {
    if (FNew[i] == FOld[i])
      continue;
    const auto at = std::lower_bound(FOldSorted.begin(), FOldSorted.end(), std::make_pair(FNew[i], 0));
    if (at == FOldSorted.end() || at->first != FNew[i] || (at + 1 != FOldSorted.end() && (at + 1)->first == FNew[i]))
      continue;
    const int dy = i - at->second;
    const auto vote = std::find_if(FVotes.begin(), FVotes.end(), [&](const auto& v) { return v.first == dy; });
    if (vote == FVotes.end())
      FVotes.emplace_back(dy, 1);
    else
      ++vote->second;
  }
  std::sort(FVotes.begin(), FVotes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  // Bands of each shift, swept in the order they will be applied so that none reads rows an
  // earlier one wrote: upward shifts from the top, downward ones from the bottom. A band of a
  // later shift neither lands on nor reads from rows a move landed on.
  FTaken.assign(static_cast<std::size_t>(n), 0);
  for (std::size_t v = 0; v < FVotes.size() && v < std::size_t{kMaxShifts} && FVotes[v].second >= kMinVotes; ++v) {
    const int dy = FVotes[v].first;
    const int step = dy < 0 ? 1 : -1;
    int start = -1, length = 0;
    bool changed = false;
    auto close = [&] {
      if (length >= kMinMoveRows && changed) {
        const int low = step > 0 ? start : start - length + 1;
        FMoves.push_back({x0, top + r0 + low - dy, x1 - x0, length, dy});
        std::fill_n(FTaken.begin() + low, length, 1);
      }
      length = 0;
      changed = false;
    };
    for (int i = step > 0 ? 0 : n - 1; i >= 0 && i < n; i += step) {
      const int s = i - dy;
      if (s >= 0 && s < n && !FTaken[i] && !FTaken[s] && FNew[i] == FOld[s] &&
          std::memcmp(newRow(r0 + i) + spanAt, oldRow(r0 + s) + spanAt, spanBytes) == 0) {
        if (length++ == 0)
          start = i;
        changed = changed || FNew[i] != FOld[i];
      } else {
        close();
      }
    }
    close();
  }
  for (const TPxRowMove& m : FMoves) {
    ApplyRowMove(m, beforeTop, beforeStride, top);
    for (int v : {m.x, m.y, m.w, m.h, m.dy})
      AppendU16(out, v);
  }
  return FMoves;
}

}  // namespace px
