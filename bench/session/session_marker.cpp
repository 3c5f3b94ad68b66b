// Workload helper of the session benchmark (built by run_session_bench.sh, not by CMake).
//
//   session_marker --display :N --background 0xRRGGBB
//       paints the root window one colour and exits.
//   session_marker --display :N --at X,Y --size S --interval-ms MS --seconds S [--move WINDOW]
//       shows a small square at X,Y and gives it the next colour of a fixed cycle every MS
//       milliseconds for S seconds; after each change has reached the screen (a round trip
//       to the server) it prints "<CLOCK_MONOTONIC µs> <0xRRGGBB>". With --move it also moves
//       that window (an X window id) along a loop 50 times a second.
//   session_marker --display :N --watch X,Y --seconds S
//       reads the screen pixel at X,Y every half millisecond for S seconds (what a person
//       looking at a viewer window on that display sees) and prints "<CLOCK_MONOTONIC µs>
//       <0xRRGGBB>" whenever it changes, the first reading included. It also counts the
//       bursts of drawing on that screen (damage reports, one per half millisecond at most)
//       and prints "updates <CLOCK_MONOTONIC µs>" for each: any viewer's updates, counted alike.
//   session_marker --display :N --slideshow --interval-ms MS
//       covers the screen with a new photo-like picture (smooth colours with grain) every MS.
//   session_marker --display :N --video X,Y,W,H --interval-ms MS
//       a W x H window at X,Y whose photo-like content moves every MS (a playing video).
//   Both run until killed.
//
// Colours use only the channel values 0x00, 0x40, 0x80, 0xC0, which every colour limit of
// the host keeps apart, so the viewer's probe can tell them from one another.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kCycle[] = {0xC00000, 0x00C000, 0x0000C0, 0xC0C000, 0xC000C0, 0x00C0C0, 0xC0C0C0, 0x404040,
                                    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0x808080, 0x000000};

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RoundTrip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

std::uint32_t Hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// A photo stand-in: a few smooth colour waves (sky, shading) plus per-pixel grain, so it
// neither compresses like flat UI nor repeats between pictures. `seed` picks the picture,
// `shift` slides it (video frames).
void PaintPhoto(std::vector<std::uint32_t>& px, int w, int h, std::uint32_t seed, double shift) {
  double phase[6];
  for (int i = 0; i < 6; ++i) phase[i] = (Hash(seed * 6 + i) % 6283) / 1000.0;
  std::vector<double> colX(static_cast<std::size_t>(w) * 3), rowY(static_cast<std::size_t>(h) * 3);
  for (int x = 0; x < w; ++x)
    for (int k = 0; k < 3; ++k) colX[x * 3 + k] = std::sin((x + shift * (k + 1)) * (0.004 + 0.003 * k) + phase[k]);
  for (int y = 0; y < h; ++y)
    for (int k = 0; k < 3; ++k) rowY[y * 3 + k] = std::cos((y + shift) * (0.005 + 0.002 * k) + phase[k + 3]);
  std::uint32_t noise = Hash(seed + static_cast<std::uint32_t>(shift));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t pixel = 0;
      noise = noise * 1664525u + 1013904223u;
      for (int k = 0; k < 3; ++k) {
        const double v = 128 + 60 * colX[x * 3 + k] + 50 * rowY[y * 3 + k] + static_cast<int>((noise >> (8 * k + 8)) % 17) - 8;
        pixel |= static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0)) << (8 * k);
      }
      px[static_cast<std::size_t>(y) * w + x] = pixel;
    }
}

// Puts a 32-bit picture into a window in bands small enough for one request.
void PutPicture(xcb_connection_t* c, xcb_window_t win, xcb_gcontext_t gc, const std::vector<std::uint32_t>& px, int w,
                int h) {
  const int band = std::max(1, 60000 / w);
  for (int y = 0; y < h; y += band) {
    const int rows = std::min(band, h - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(rows),
                  0, static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(rows * w * 4),
                  reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y) * w));
  }
  RoundTrip(c);
}

// --slideshow and --video: a picture window repainted every interval until killed.
int ShowPictures(xcb_connection_t* c, xcb_screen_t* screen, int x, int y, int w, int h, int intervalMs, bool video) {
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {0, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 1;; ++n) {
    PaintPhoto(px, w, h, video ? 1 : n, video ? n * 3.0 : 0.0);
    PutPicture(c, win, gc, px, w, h);
    if (xcb_connection_has_error(c)) return 1;
    next += std::chrono::milliseconds(intervalMs);
    std::this_thread::sleep_until(next);
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: session_marker --display D (--background 0xRRGGBB | --at X,Y --size S --interval-ms MS "
               "--seconds S [--move WINDOW] | --watch X,Y --seconds S | --slideshow --interval-ms MS |\n"
               "    --video X,Y,W,H --interval-ms MS)\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  long background = -1, moveWindow = 0;
  int x = 0, y = 0, size = 32, intervalMs = 200;
  double seconds = 10;
  bool watch = false, slideshow = false, video = false;
  int videoW = 0, videoH = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--slideshow") {
      slideshow = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--display") display = v;
    else if (a == "--background") background = std::strtol(v, nullptr, 0);
    else if (a == "--at" && std::sscanf(v, "%d,%d", &x, &y) == 2) {}
    else if (a == "--size") size = std::atoi(v);
    else if (a == "--interval-ms") intervalMs = std::atoi(v);
    else if (a == "--seconds") seconds = std::atof(v);
    else if (a == "--move") moveWindow = std::strtol(v, nullptr, 0);
    else if (a == "--watch" && std::sscanf(v, "%d,%d", &x, &y) == 2) watch = true;
    else if (a == "--video" && std::sscanf(v, "%d,%d,%d,%d", &x, &y, &videoW, &videoH) == 4 && videoW > 0 && videoH > 0)
      video = true;
    else Usage();
  }
  if (size <= 0 || intervalMs <= 0) Usage();
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "session_marker: cannot open display %s\n", display.c_str());
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  if (background >= 0) {
    const std::uint32_t pixel = static_cast<std::uint32_t>(background);
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    RoundTrip(c);
    xcb_disconnect(c);
    return 0;
  }

  if (slideshow) return ShowPictures(c, screen, 0, 0, screen->width_in_pixels, screen->height_in_pixels, intervalMs, false);
  if (video) return ShowPictures(c, screen, x, y, videoW, videoH, intervalMs, true);

  if (watch) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    xcb_damage_damage_t damage = 0;
    if (ext && ext->present) {
      std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      damage = xcb_generate_id(c);
      xcb_damage_create(c, damage, screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      xcb_flush(c);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    long long last = -1;
    while (std::chrono::steady_clock::now() < end) {
      xcb_get_image_reply_t* r =
          xcb_get_image_reply(c,
                              xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                                            static_cast<std::int16_t>(y), 1, 1, ~0u),
                              nullptr);
      const long long at = NowUs();
      if (r && xcb_get_image_data_length(r) >= 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, xcb_get_image_data(r), 4);
        pixel &= 0xFFFFFF;
        if (pixel != last) {
          std::printf("%lld 0x%06X\n", at, pixel);
          std::fflush(stdout);
          last = pixel;
        }
      }
      std::free(r);
      bool drawn = false;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        drawn |= ext && (e->response_type & 0x7F) == ext->first_event + XCB_DAMAGE_NOTIFY;
        std::free(e);
      }
      if (drawn) {
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
        xcb_flush(c);
        std::printf("updates %lld\n", at);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::fflush(stdout);
    xcb_disconnect(c);
    return 0;
  }

  const xcb_window_t marker = xcb_generate_id(c);
  const std::uint32_t values[] = {kCycle[0], 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, marker, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, marker);
  RoundTrip(c);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  const auto interval = std::chrono::milliseconds(intervalMs);
  const auto moveStep = std::chrono::milliseconds(20);
  auto nextChange = start + interval, nextMove = start;
  std::printf("begin %lld\n", NowUs());
  for (unsigned n = 1;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (moveWindow && now >= nextMove) {
      const double t = std::chrono::duration<double>(now - start).count();
      const std::uint32_t pos[] = {static_cast<std::uint32_t>(400 + 300 * std::cos(t * 1.3)),
                                   static_cast<std::uint32_t>(300 + 200 * std::sin(t * 2.1))};
      xcb_configure_window(c, static_cast<xcb_window_t>(moveWindow), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
      xcb_flush(c);
      nextMove += moveStep;
    }
    if (now >= nextChange) {
      const std::uint32_t colour = kCycle[n++ % std::size(kCycle)];
      xcb_change_window_attributes(c, marker, XCB_CW_BACK_PIXEL, &colour);
      xcb_clear_area(c, 0, marker, 0, 0, 0, 0);
      RoundTrip(c);
      std::printf("%lld 0x%06X\n", NowUs(), colour);
      nextChange += interval;
    }
    std::this_thread::sleep_until(moveWindow ? std::min(nextChange, nextMove) : nextChange);
  }
  std::printf("end %lld\n", NowUs());
  xcb_destroy_window(c, marker);
  RoundTrip(c);
  xcb_disconnect(c);
  return 0;
}
