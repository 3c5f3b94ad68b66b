// Screen codec speed on a 1920x1080 32-bit desktop frame, against the memory primitives the
// goals are stated in: PackDelta of an unchanged frame vs memcmp (goal: within 2x),
// UnpackStream vs memcpy (goal: within 3x). The *_Size benchmarks report the packed size
// relative to the raw frame as the counter "ratio". The Wire_* pairs code the same change
// as block streams and as tiles, each deflated at the batch compression's level, and
// report the bytes ("bytes") that would go to a viewer; Wire_MovesTiles_* code it as moves of
// rows first, then tiles, as the host does for viewers that take moves.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "desktop/codec/block_stream.h"
#include "desktop/codec/row_moves.h"
#include "desktop/codec/tile_codec.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

struct Frame {
  std::vector<std::uint32_t> px = std::vector<std::uint32_t>(std::size_t{kWidth} * kHeight);
  std::uint32_t& at(int x, int y) { return px[std::size_t(y) * kWidth + std::size_t(x)]; }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(px.data()); }
  void rect(int x0, int y0, int w, int h, std::uint32_t c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) at(x, y) = c;
  }
};

std::uint32_t Next(std::uint32_t& s) { return s = s * 1664525u + 1013904223u; }

// Text-like rows: glyph cells with a few dark, anti-aliased strokes on a light background.
void Text(Frame& f, int x0, int y0, int w, int h, std::uint32_t seed) {
  for (int line = y0; line + 16 <= y0 + h; line += 20)
    for (int cx = x0; cx + 8 <= x0 + w; cx += 8) {
      if (Next(seed) % 7 == 0) continue;  // spaces
      const std::uint32_t glyph = Next(seed);
      for (int gy = 3; gy < 14; ++gy)
        for (int gx = 1; gx < 7; ++gx)
          if ((glyph >> ((gy * 3 + gx) % 31)) & 1) {
            const std::uint32_t shade = (gx + gy) % 3 == 0 ? 0x00808080 : 0x00202020;
            f.at(cx + gx, line + gy) = shade;
          }
    }
}

// Photo-like region: smooth gradients with sensor noise, no two neighbours alike.
void Photo(Frame& f, int x0, int y0, int w, int h, std::uint32_t seed) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const std::uint32_t n = Next(seed) % 9;
      const std::uint32_t r = (x * 255 / (x0 + w) + n) & 0xFF, g = (y * 255 / (y0 + h) + n) & 0xFF,
                          b = ((x + y) / 8 + n) & 0xFF;
      f.at(x, y) = r << 16 | g << 8 | b;
    }
}

Frame Desktop() {
  Frame f;
  f.rect(0, 0, kWidth, kHeight, 0x003A6EA5);         // wallpaper colour
  f.rect(0, kHeight - 40, kWidth, 40, 0x00202020);   // task bar
  f.rect(100, 80, 900, 700, 0x00F0F0F0);             // editor window
  f.rect(100, 80, 900, 30, 0x00D0D8E0);              // its title bar
  Text(f, 110, 120, 880, 650, 7);
  f.rect(1050, 150, 760, 560, 0x00FFFFFF);           // viewer window
  Photo(f, 1070, 190, 720, 500, 11);
  Text(f, 1060, 720, 700, 300, 13);
  return f;
}

// 10% of the pixels changed: the editor scrolled its text and the photo was replaced in part.
Frame Changed(const Frame& base) {
  Frame f = base;
  f.rect(110, 120, 880, 230, 0x00F0F0F0);
  Text(f, 110, 120, 880, 230, 99);   // 202,400 pixels
  Photo(f, 1070, 190, 720, 1, 5);
  Photo(f, 1070, 400, 360, 3, 17);
  return f;
}

const Frame& Base() {
  static const Frame f = Desktop();
  return f;
}

void BM_Memcmp_Unchanged(benchmark::State& st) {
  const Frame copy = Base();
  for (auto _ : st) benchmark::DoNotOptimize(std::memcmp(Base().bytes(), copy.bytes(), kFrameBytes));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
}

void BM_PackDelta_Unchanged(benchmark::State& st) {
  const Frame copy = Base();
  std::vector<std::uint8_t> out(px::MaxBlockStreamSize(kFrameBytes));
  for (auto _ : st) benchmark::DoNotOptimize(px::PackDelta(Base().bytes(), copy.bytes(), out.data(), kFrameBytes));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
}

void BM_Memcmp_Changed10(benchmark::State& st) {
  const Frame changed = Changed(Base());
  // memcmp stops at the first difference; compare row by row so it sees every byte.
  for (auto _ : st) {
    int sum = 0;
    for (int y = 0; y < kHeight; ++y)
      sum += std::memcmp(Base().bytes() + std::size_t(y) * kWidth * 4, changed.bytes() + std::size_t(y) * kWidth * 4, kWidth * 4) != 0;
    benchmark::DoNotOptimize(sum);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
}

void BM_PackDelta_Changed10(benchmark::State& st) {
  const Frame changed = Changed(Base());
  std::vector<std::uint8_t> out(px::MaxBlockStreamSize(kFrameBytes));
  std::size_t size = 0;
  for (auto _ : st) benchmark::DoNotOptimize(size = px::PackDelta(Base().bytes(), changed.bytes(), out.data(), kFrameBytes));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
  st.counters["ratio"] = double(size) / double(kFrameBytes);
}

void BM_Memcpy_Frame(benchmark::State& st) {
  std::vector<std::uint8_t> dst(kFrameBytes);
  for (auto _ : st) {
    std::memcpy(dst.data(), Base().bytes(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
}

void BM_PackFull(benchmark::State& st) {
  std::vector<std::uint8_t> out(px::MaxBlockStreamSize(kFrameBytes));
  std::size_t size = 0;
  for (auto _ : st) benchmark::DoNotOptimize(size = px::PackFull(Base().bytes(), kFrameBytes, out.data()));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
  st.counters["ratio"] = double(size) / double(kFrameBytes);
}

void BM_UnpackStream_Full(benchmark::State& st) {
  std::vector<std::uint8_t> stream(px::MaxBlockStreamSize(kFrameBytes));
  stream.resize(px::PackFull(Base().bytes(), kFrameBytes, stream.data()));
  std::vector<std::uint8_t> dst(kFrameBytes);
  for (auto _ : st) {
    px::UnpackStream(stream.data(), stream.size(), dst.data(), 0, dst.size());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(dst.data(), Base().bytes(), kFrameBytes) != 0) st.SkipWithError("unpacked frame differs");
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kFrameBytes));
}

void BM_PackFullZlib1_Size(benchmark::State& st) {
  std::vector<std::uint8_t> stream(px::MaxBlockStreamSize(kFrameBytes));
  stream.resize(px::PackFull(Base().bytes(), kFrameBytes, stream.data()));
  std::vector<std::uint8_t> packed(compressBound(uLong(stream.size())));
  uLongf size = 0;
  for (auto _ : st) {
    size = uLongf(packed.size());
    compress2(packed.data(), &size, stream.data(), uLong(stream.size()), 1);
  }
  st.counters["ratio"] = double(size) / double(kFrameBytes);
}

// The frame bottom row first, as the encoder keeps its blocks.
std::vector<std::uint8_t> BottomUp(const Frame& f) {
  std::vector<std::uint8_t> out(kFrameBytes);
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(out.data() + std::size_t(kHeight - 1 - y) * kWidth * 4, f.bytes() + std::size_t(y) * kWidth * 4,
                kWidth * 4);
  return out;
}

std::size_t DeflatedSize(const void* data, std::size_t size) {
  std::vector<std::uint8_t> packed(compressBound(uLong(size)));
  uLongf n = uLongf(packed.size());
  compress2(packed.data(), &n, static_cast<const Bytef*>(data), uLong(size), Z_DEFAULT_COMPRESSION);
  return n;
}

// A desktop full of terminal text: two colours, the common case when scrolling or typing.
Frame Terminal(std::uint32_t seed) {
  Frame f;
  f.rect(0, 0, kWidth, kHeight, 0x00FFFFFF);
  for (int line = 0; line + 13 <= kHeight; line += 13)
    for (int cx = 0; cx + 6 <= kWidth; cx += 6) {
      if (Next(seed) % 5 == 0)
        continue;
      const std::uint32_t glyph = Next(seed);
      for (int gy = 2; gy < 11; ++gy)
        for (int gx = 0; gx < 5; ++gx)
          if ((glyph >> ((gy * 5 + gx) % 31)) & 1)
            f.at(cx + gx, line + gy) = 0;
    }
  return f;
}

void WireBlocks(benchmark::State& st, const Frame& before, const Frame& after) {
  const std::vector<std::uint8_t> a = BottomUp(before), b = BottomUp(after);
  std::vector<std::uint8_t> out(px::MaxBlockStreamSize(kFrameBytes));
  std::size_t bytes = 0;
  for (auto _ : st)
    bytes = DeflatedSize(out.data(), px::PackDelta(a.data(), b.data(), out.data(), kFrameBytes));
  st.counters["bytes"] = double(bytes);
}

void WireTiles(benchmark::State& st, const Frame& before, const Frame& after) {
  const std::vector<std::uint8_t> a = BottomUp(before), b = BottomUp(after);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : st) {
    out.clear();
    px::EncodeChangedTiles(a.data(), b.data(), kWidth, kHeight, 0, out);
    bytes = DeflatedSize(out.data(), out.size());
  }
  st.counters["bytes"] = double(bytes);
}

// The host's copy is changed by the moves: each run starts from a fresh one, copied untimed.
void WireMovesTiles(benchmark::State& st, const Frame& before, const Frame& after) {
  const std::vector<std::uint8_t> a = BottomUp(before), b = BottomUp(after);
  const auto rowSize = std::ptrdiff_t{kWidth} * 4;
  std::vector<std::uint8_t> old;
  px::TPxRowMoveFinder finder;
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    old = a;
    st.ResumeTiming();
    out.clear();
    std::uint8_t* oldTop = old.data() + (kHeight - 1) * rowSize;
    const px::TPxPixelRows now{b.data() + (kHeight - 1) * rowSize, -rowSize};
    finder.MoveRows(oldTop, -rowSize, now, kWidth, kHeight, 0, out);
    px::EncodeChangedTilesAndSync(oldTop, -rowSize, now, kWidth, kHeight, 0, out);
    bytes = DeflatedSize(out.data(), out.size());
  }
  st.counters["bytes"] = double(bytes);
}

const Frame& Black() {
  static const Frame f;
  return f;
}
// Whole pictures (against a black one), the 10% change, and terminal text scrolled by a line.
void BM_Wire_Blocks_Picture(benchmark::State& st) {
  WireBlocks(st, Black(), Base());
}
void BM_Wire_Tiles_Picture(benchmark::State& st) {
  WireTiles(st, Black(), Base());
}
void BM_Wire_Blocks_Changed10(benchmark::State& st) {
  WireBlocks(st, Base(), Changed(Base()));
}
void BM_Wire_Tiles_Changed10(benchmark::State& st) {
  WireTiles(st, Base(), Changed(Base()));
}
void BM_Wire_MovesTiles_Changed10(benchmark::State& st) {
  WireMovesTiles(st, Base(), Changed(Base()));
}
const Frame& TermA() {
  static const Frame f = Terminal(3);
  return f;
}
Frame Scrolled(const Frame& f) {
  Frame s;
  std::memcpy(s.px.data(), f.px.data() + std::size_t(13) * kWidth, (std::size_t(kHeight) - 13) * kWidth * 4);
  s.rect(0, kHeight - 13, kWidth, 13, 0x00FFFFFF);
  return s;
}
void BM_Wire_Blocks_Scroll(benchmark::State& st) {
  WireBlocks(st, TermA(), Scrolled(TermA()));
}
void BM_Wire_Tiles_Scroll(benchmark::State& st) {
  WireTiles(st, TermA(), Scrolled(TermA()));
}
void BM_Wire_MovesTiles_Scroll(benchmark::State& st) {
  WireMovesTiles(st, TermA(), Scrolled(TermA()));
}
Frame PhotoFrame(std::uint32_t seed) {
  Frame f;
  Photo(f, 0, 0, kWidth, kHeight, seed);
  return f;
}
void BM_Wire_Blocks_Photo(benchmark::State& st) {
  WireBlocks(st, Black(), PhotoFrame(5));
}
void BM_Wire_Tiles_Photo(benchmark::State& st) {
  WireTiles(st, Black(), PhotoFrame(5));
}

BENCHMARK(BM_Memcmp_Unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackDelta_Unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp_Changed10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackDelta_Changed10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy_Frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackStream_Full)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackFullZlib1_Size)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Blocks_Picture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Tiles_Picture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Blocks_Changed10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Tiles_Changed10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_MovesTiles_Changed10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Blocks_Scroll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Tiles_Scroll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_MovesTiles_Scroll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Blocks_Photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wire_Tiles_Photo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
