// Cost of one grab of a 1920×1080 screen, unchanged and fully changed, in block copy and
// mirror mode, against a plain shared-memory get-image of the same screen (the floor).
// Each benchmark reports "vs_floor" = its time per grab ÷ the floor's, measured in this run
// (the floor runs first). Goal: an unchanged grab in mirror mode below 0.10.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/capture/screen_capture.h"
#include "platform/desktop_session.h"
#include "platform/screen_source.h"
#include "x11_test_env.h"

namespace {

using namespace px;
// Screen size shared by the Xvfb server, both pixmaps, every copy to the root and every grab
// rectangle.
constexpr int kW = 1920, kH = 1080;

// One X server, test client and desktop session for all benchmarks. Member order matters: server
// is built first because client and session take its display name.
struct Env {
  test::XvfbServer server{kW, kH};
  test::TestXClient client{server.DisplayName()};
  std::shared_ptr<platform::DesktopSession> session = platform::DesktopSession::Create(server.DisplayName());
  // Two server-side pixmaps that ShowNext copies to the root in turn. next is the index of the one
  // it copies next.
  xcb_pixmap_t frames[2] = {0, 0};
  int next = 0;

  Env() {
    // Two screens of different noisy content kept on the server, so a full change is one
    // server-side copy.
    xcb_connection_t* c = client.conn();
    for (int f = 0; f < 2; ++f) {
      frames[f] = xcb_generate_id(c);
      xcb_create_pixmap(c, 24, frames[f], client.root(), kW, kH);
      // Holds one 64-row band. The frame is uploaded band by band, so each put_image carries at
      // most 1920 × 64 × 4 = 491,520 bytes instead of the whole screen.
      std::vector<std::uint32_t> px(static_cast<std::size_t>(kW) * 64);
      // The seed differs per frame, so the noise groups differ between the two pictures.
      std::uint32_t s = 12345u + static_cast<std::uint32_t>(f);
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, frames[f], 0, nullptr);
      for (int y = 0; y < kH; y += 64) {
        for (std::size_t i = 0; i < px.size(); ++i) {
          s = s * 1664525u + 1013904223u;
          // Pixels come in groups of 23: group 0 (i 0..22) gets random noise, groups 1 to 3 (i
          // 23..91) get a stripe of column and row, and then the pattern repeats.
          px[i] = (i / 23) % 4 == 0 ? (s >> 8) & 0xFFFFFF : ((i / 61 + static_cast<std::size_t>(y)) * 0x030507u) & 0xFFFFFF;
        }
        // 1080 = 16 × 64 + 56, so the last band starts at y = 1024 and carries only 56 rows. The
        // byte length is computed from the clipped row count.
        const int rows = std::min(64, kH - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, frames[f], gc, kW, static_cast<std::uint16_t>(rows), 0,
                      static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(kW * rows * 4),
                      reinterpret_cast<const std::uint8_t*>(px.data()));
      }
    }
    // The root starts showing frames[0], and next is left at 1.
    ShowNext();
  }

  // Copies the frame not shown last onto the root with a temporary GC, then flips next. The
  // changed benchmarks call this before every grab.
  void ShowNext() {
    xcb_connection_t* c = client.conn();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, client.root(), 0, nullptr);
    xcb_copy_area(c, frames[next], client.root(), gc, 0, 0, 0, 0, kW, kH);
    xcb_free_gc(c, gc);
    next ^= 1;
    client.Sync();
  }
};

// Function-local static: built on first use and kept for the whole run, so every benchmark grabs
// the same server.
Env& env() {
  static Env e;
  return e;
}

// Set only by BM_Floor_ShmGetImage. While it is zero, Report leaves vs_floor out, for example when
// the floor benchmark is filtered away.
double gFloorNs = 0;

void Report(benchmark::State& st, double totalNs) {
  // Example: 50 ms over 100 iterations gives 0.5 ms per grab; against a 5 ms floor, vs_floor is
  // 0.1.
  const double perGrab = totalNs / static_cast<double>(st.iterations());
  if (gFloorNs > 0) st.counters["vs_floor"] = perGrab / gFloorNs;
}

template <class Fn>
double Timed(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Floor_ShmGetImage(benchmark::State& st) {
  auto source = platform::ScreenSource::Create(env().session);
  platform::TPxScreenPixels px;
  double total = 0;
  for (auto _ : st) {
    const double ns = Timed([&] { benchmark::DoNotOptimize(source->Capture({0, 0, kW, kH}, px)); });
    total += ns;
    // Manual time is given in seconds, hence ns / 1e9. Only the span inside Timed counts.
    st.SetIterationTime(ns / 1e9);
  }
  gFloorNs = total / static_cast<double>(st.iterations());
  st.counters["vs_floor"] = 1.0;
}

// mirror selects the mirror driver, and changed puts a new picture on the root before every timed
// grab.
void Grabs(benchmark::State& st, bool mirror, bool changed) {
  TPxScreenCapture cap(env().session);
  if (mirror) {
    cap.setMirageDriver(true);
    // Skips rather than silently measuring block copy when the driver does not attach.
    if (!cap.MirageDriver()) {
      st.SkipWithError("mirror mode did not attach");
      return;
    }
  }
  cap.GrabScreen();
  // Drain the first full picture (and, in block copy, nothing else remains).
  for (int i = 0; i < 3; ++i) cap.GrabScreen();
  double total = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    // Outside Timed, so the server-side copy is not charged to the grab.
    if (changed) env().ShowNext();
    const double ns = Timed([&] {
      cap.GrabScreen();
      // Summed over all iterations and averaged into bytes_per_grab afterwards.
      bytes += cap.GetScreenDelta().size();
    });
    total += ns;
    st.SetIterationTime(ns / 1e9);
  }
  st.counters["bytes_per_grab"] = static_cast<double>(bytes) / static_cast<double>(st.iterations());
  Report(st, total);
}

void BM_BlockCopy_Unchanged(benchmark::State& st) { Grabs(st, false, false); }
void BM_BlockCopy_FullyChanged(benchmark::State& st) { Grabs(st, false, true); }
void BM_Mirror_Unchanged(benchmark::State& st) { Grabs(st, true, false); }
void BM_Mirror_FullyChanged(benchmark::State& st) { Grabs(st, true, true); }

// Registered first, so it runs before the others and sets gFloorNs, which Report divides by.
// UseManualTime makes the per-iteration times from SetIterationTime the reported ones.
BENCHMARK(BM_Floor_ShmGetImage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockCopy_Unchanged)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockCopy_FullyChanged)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mirror_Unchanged)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mirror_FullyChanged)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
