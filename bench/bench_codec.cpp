// Screen codec speed on a 1920x1080 32-bit desktop frame, against the memory primitives the
// goals are stated in: PackDelta of an unchanged frame vs memcmp (goal: within 2x),
// UnpackStream vs memcpy (goal: within 3x). The *_Size benchmarks report the packed size
// relative to the raw frame as the counter "ratio".
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "desktop/codec/block_stream.h"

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

BENCHMARK(BM_Memcmp_Unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackDelta_Unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp_Changed10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackDelta_Changed10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy_Frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackStream_Full)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackFullZlib1_Size)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
