/*
 * Keeps per-line dirty x ranges of the screen and turns them into compressed line packets on each
 * capture. AddRect merges rectangles into LinesX between FTop and FBottom. CaptureRgnDelta sends
 * those lines in interleaved passes of FScanStep rows, resuming at the saved phase, and marks in
 * LinesM each line the driver reports sent reduced. At the end of the capture, marked lines move
 * into the LinesX2 refinement queue with a timestamp. A later CaptureRgnDelta re-sends queued
 * lines once they are older than a cutoff, leaving out parts that changed again. CaptureRgnNormal
 * sends whole lines and queues full-width refinement, while CaptureRgnOld sends every line and
 * changes no state.
 */
#include "desktop/capture/grid_upd_region.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "desktop/capture/video_driver.h"

namespace px {
namespace {

// Phase orders for scan steps 1..12: each step's phases, spread so that early passes cover
// the area evenly.
constexpr int kPhaseOrder[12][12] = {
    {0},
    {0, 1},
    {0, 1, 2},
    {0, 2, 1, 3},
    {0, 2, 4, 1, 3},
    {0, 3, 5, 1, 4, 2},
    {0, 3, 5, 1, 6, 2, 4},
    {0, 4, 6, 2, 7, 3, 1, 5},
    {0, 4, 6, 2, 8, 1, 5, 3, 7},
    {0, 5, 2, 7, 9, 4, 1, 6, 3, 8},
    {0, 5, 8, 2, 10, 4, 7, 1, 6, 3, 9},
    {0, 6, 9, 3, 11, 5, 8, 2, 7, 1, 10, 4},
};

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int NextScanPhase(int step, int phase) {
  // Steps outside 1..12 and phases not in that step's order give 0, and the last phase wraps
  // round; for step 4 the cycle is 0, 2, 1, 3, 0.
  if (step < 1 || step > 12) return 0;
  const int* order = kPhaseOrder[step - 1];
  for (int i = 0; i < step; ++i)
    if (order[i] == phase) return order[(i + 1) % step];
  return 0;
}

void TGridUpdRegion::Output::add(const char16_t* arrayName, const std::uint8_t* packet, std::size_t n,
                                 std::int32_t at) {
  // The record is created on the first packet, so a capture that emits nothing returns a null
  // record.
  if (!rec) {
    rec = std::make_unique<TPxRecord>();
    rec->NewArray(arrayName);
    rec->NewArray(u"at");
  }
  TPxArray* data = rec->asArray(arrayName);
  TPxArray* ats = rec->asArray(u"at");
  const int i = data->Count();
  // Entry i of the data array and entry i of "at" always describe the same packet.
  data->setAsString(i, std::string(reinterpret_cast<const char*>(packet), n));
  ats->setAsInteger(i, at);
  total += n;
}

TGridUpdRegion::TGridUpdRegion() : FClock(steadyMs) { Flush(); }

void TGridUpdRegion::Flush() {
  // Flush also resets the scan steps to 1 and the delay and byte budget to 0, so those setters
  // must be applied again after it.
  LinesX.fill({});
  LinesX2.fill({});
  LinesM.fill(0);
  LinesTime.fill(0);
  FHaveLines = FHaveLines2 = false;
  FTop = FBottom = FTop2 = FBottom2 = 0;
  FScanStep = FScanStep2 = 1;
  FScanPass = FScanPass2 = 0;
  FScan2Delay = 0;
  FMaxSize = 0;
  FStarted = false;
}

void TGridUpdRegion::StartAdd() {
  FStarted = true;
  // Starts a new batch for the duplicate filter in AddRect.
  FLastRect = {};
}

void TGridUpdRegion::AddRect(const platform::TPxRect& rect) {
  const platform::TPxRect c = rect.intersect(ScrRect);
  if (c.empty()) return;
  const int y1 = c.top - ScrRect.top;
  const int y2 = std::min(c.bottom() - ScrRect.top, kMaxLines);
  // Left edges round down and right edges round up to multiples of 4, clipped to the width; for
  // example left 5, right 10 becomes 4..12.
  const int x1 = (c.left - ScrRect.left) & ~3;
  const int x2 = std::min((c.right() - ScrRect.left + 3) & ~3, ScrRect.width);
  if (y2 <= y1 || x2 <= x1) return;
  const platform::TPxRect rel{x1, y1, x2 - x1, y2 - y1};
  // Once StartAdd has run, a rectangle whose aligned form lies inside the previously added one
  // adds nothing.
  if (FStarted && !FLastRect.empty() && rel.intersect(FLastRect) == rel) return;
  FLastRect = rel;
  // The first rectangle after the lines were cleared restarts the scan at phase 0.
  if (!FHaveLines) {
    FTop = y1;
    FBottom = y2;
    FScanPass = 0;
    FHaveLines = true;
  } else {
    FTop = std::min(FTop, y1);
    FBottom = std::max(FBottom, y2);
  }
  for (int y = y1; y < y2; ++y) {
    Line& l = LinesX[static_cast<std::size_t>(y)];
    if (l.empty()) {
      l.x1 = static_cast<std::uint16_t>(x1);
      l.x2 = static_cast<std::uint16_t>(x2);
    } else {
      l.x1 = std::min<std::uint16_t>(l.x1, static_cast<std::uint16_t>(x1));
      l.x2 = std::max<std::uint16_t>(l.x2, static_cast<std::uint16_t>(x2));
    }
    // State 1 tells the refinement check in CaptureRgnDelta that this line changed since it last
    // looked.
    l.state = 1;
  }
}

// Merging keeps the time of the first queued range, so later merges never postpone a line's
// refinement.
void TGridUpdRegion::queueRefinement(int y, int x1, int x2, std::int64_t now) {
  Line& r = LinesX2[static_cast<std::size_t>(y)];
  if (r.empty()) {
    r.x1 = static_cast<std::uint16_t>(x1);
    r.x2 = static_cast<std::uint16_t>(x2);
    LinesTime[static_cast<std::size_t>(y)] = now;
  } else {
    r.x1 = std::min<std::uint16_t>(r.x1, static_cast<std::uint16_t>(x1));
    r.x2 = std::max<std::uint16_t>(r.x2, static_cast<std::uint16_t>(x2));
  }
  r.state = 1;
}

bool TGridUpdRegion::anyLines() const {
  for (int y = FTop; y < FBottom; ++y)
    if (!LinesX[static_cast<std::size_t>(y)].empty()) return true;
  return false;
}

bool TGridUpdRegion::anyLines2() const {
  for (int y = FTop2; y < FBottom2; ++y)
    if (!LinesX2[static_cast<std::size_t>(y)].empty()) return true;
  return false;
}

std::unique_ptr<TPxRecord> TGridUpdRegion::CaptureRgnDelta(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0) {
  Output out;
  const std::int64_t now = FClock();
  const std::size_t budget = static_cast<std::size_t>(FMaxSize);

  // 1. Refinement entries of lines that changed again since the last check.
  int pending2 = 0;
  if (FHaveLines2)
    for (int y = FTop2; y < FBottom2; ++y) {
      const auto i = static_cast<std::size_t>(y);
      Line& r = LinesX2[i];
      if (r.empty()) continue;
      Line& c = LinesX[i];
      // A queued line that changed again is handled by overlap. Disjoint ranges are refined whole.
      // A partly covered line becomes state 2 with the changed range as its hole; for example
      // queued 0..64 with a change at 16..32 refines 0..16 and 32..64. A queued range lying wholly
      // inside the change is dropped, since the line is sent anyway.
      if (c.state == 1) {
        c.state = 0;
        if (!c.empty()) {
          if (c.x2 <= r.x1 || c.x1 >= r.x2) {
            r.state = 1;
          } else if (r.x1 < c.x1 || r.x2 > c.x2) {
            r.state = 2;
            HoleX1[i] = c.x1;
            HoleX2[i] = c.x2;
          } else {
            r = {};
            continue;
          }
        }
      }
      // pending2 counts queued entries that are still waiting.
      ++pending2;
    }

  // 2. Changed lines, one interleaved pass after another while the budget allows.
  int n = 0;
  if (FHaveLines)
    for (int y = FTop; y < FBottom; ++y) n += LinesX[static_cast<std::size_t>(y)].empty() ? 0 : 1;
  const bool changedPending = n > 0;
  bool sentReduced = false;
  if (n > 0) {
    int phase = FScanPass;
    // Whole phases repeat while lines remain and the bytes sent stay within budget; for step 4 the
    // passes start at rows FTop+0, +2, +1 and +3.
    while (n > 0 && out.total <= budget) {
      for (int y = FTop + phase; y < FBottom && n > 0; y += FScanStep) {
        const auto i = static_cast<std::size_t>(y);
        Line& c = LinesX[i];
        // A line already sent reduced in this capture is passed over; n was already decremented
        // for it.
        if (c.empty() || LinesM[i]) continue;
        bool first = true;
        std::int32_t at = 0;
        // first goes in true and stays true when the driver sent the line reduced. Such a line is
        // marked and kept for refinement; otherwise its range is cleared.
        const std::size_t len = vd.DeltaCompressLine(y, c.x1, c.x2, first, DstStride, ImgLine0, at);
        if (len) out.add(u"di", vd.Packet(), len, at);
        if (first) {
          LinesM[i] = 1;
          sentReduced = sentReduced || len > 0;
        } else {
          c = {};
        }
        --n;
      }
      phase = NextScanPhase(FScanStep, phase);
    }
    // The next capture resumes at the phase after the last one visited.
    FScanPass = phase;
  }

  // 3. Refinement of lines sent reduced, once they are old enough.
  bool refineSkipped = !FHaveLines2;
  if (FHaveLines2 && pending2 > 0) {
    // The delay doubles when this capture sent reduced lines or had changed lines; for example
    // delay 100 at time 1000 with changed lines gives cutoff 800.
    const std::int64_t cutoff = now - (sentReduced || changedPending ? 2 : 1) * static_cast<std::int64_t>(FScan2Delay);
    // Refinement is skipped when the queue started at or after the cutoff, or when a non-zero
    // budget is already spent. A skipped round leaves FHaveLines2 as it was.
    if (LinesTimeStart >= cutoff || (budget > 0 && out.total > budget)) {
      refineSkipped = true;
    } else {
      // With a zero budget the count restarts, so refinement still runs at least one phase.
      if (budget == 0) out.total = 0;
      int eligible = 0;
      for (int y = FTop2; y < FBottom2; ++y) {
        const auto i = static_cast<std::size_t>(y);
        eligible += !LinesX2[i].empty() && LinesTime[i] < cutoff ? 1 : 0;
      }
      int phase = FScanPass2;
      bool stop = false;
      while (eligible > 0 && !stop) {
        for (int y = FTop2 + phase; y < FBottom2; y += FScanStep2) {
          const auto i = static_cast<std::size_t>(y);
          Line& r = LinesX2[i];
          if (r.empty() || LinesTime[i] >= cutoff) continue;
          auto pack = [&](int x1, int x2) {
            if (x2 <= x1) return;
            // first goes in false, so the line is re-sent in full colour.
            bool first = false;
            std::int32_t at = 0;
            const std::size_t len = vd.DeltaCompressLine(y, x1, x2, first, DstStride, ImgLine0, at);
            if (len) out.add(u"di", vd.Packet(), len, at);
          };
          if (r.state == 2) {
            // For state 2 only the parts left and right of the hole are sent; pack skips a part
            // that is empty.
            pack(r.x1, std::min<int>(r.x2, HoleX1[i]));
            pack(std::max<int>(r.x1, HoleX2[i]), r.x2);
          } else {
            pack(r.x1, r.x2);
          }
          r = {};
          --eligible;
          // A non-zero budget is checked after each line, while a zero budget stops only after a
          // whole phase (the check below).
          if (budget > 0 && out.total > budget) {
            stop = true;
            break;
          }
        }
        if (stop) break;
        phase = NextScanPhase(FScanStep2, phase);
        if (out.total > budget) break;
      }
      FScanPass2 = phase;
    }
  }

  // 4. What remains, and lines sent reduced join the refinement queue.
  if (!refineSkipped) FHaveLines2 = anyLines2();
  int mTop = INT_MAX, mBottom = -1;
  if (FHaveLines)
    for (int y = FTop; y < FBottom; ++y) {
      const auto i = static_cast<std::size_t>(y);
      if (!LinesM[i]) continue;
      // Lines sent reduced join the queue with their range and leave LinesX empty.
      queueRefinement(y, LinesX[i].x1, LinesX[i].x2, now);
      LinesX[i] = {};
      LinesM[i] = 0;
      mTop = std::min(mTop, y);
      mBottom = std::max(mBottom, y);
    }
  if (mBottom >= 0) {
    // When the queue was empty, its start time, phase and bounds begin afresh from this capture.
    if (!FHaveLines2) {
      LinesTimeStart = now;
      FScanPass2 = 0;
      FTop2 = mTop;
      FBottom2 = mBottom + 1;
    } else {
      FTop2 = std::min(FTop2, mTop);
      FBottom2 = std::max(FBottom2, mBottom + 1);
    }
    FHaveLines2 = true;
  }
  FHaveLines = FHaveLines && anyLines();
  return std::move(out.rec);
}

std::unique_ptr<TPxRecord> TGridUpdRegion::CaptureRgnNormal(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0) {
  Output out;
  const std::int64_t now = FClock();
  int mTop = INT_MAX, mBottom = -1;
  if (FHaveLines)
    for (int y = FTop; y < FBottom; ++y) {
      const auto i = static_cast<std::size_t>(y);
      if (LinesX[i].empty()) continue;
      bool first = true;
      std::int32_t at = 0;
      const std::size_t len = vd.NormalCompressLine(y, first, DstStride, ImgLine0, at);
      if (len) out.add(u"pu", vd.Packet(), len, at);
      if (first) {
        // Any line sent reduced is queued for refinement across the full width, whatever range was
        // dirty.
        queueRefinement(y, 0, ScrRect.width, now);
        mTop = std::min(mTop, y);
        mBottom = std::max(mBottom, y);
      }
      LinesX[i] = {};
      LinesM[i] = 0;
    }
  FHaveLines = false;
  // When nothing was sent reduced, the whole refinement queue is discarded.
  if (mBottom < 0) {
    LinesX2.fill({});
    FHaveLines2 = false;
  } else if (!FHaveLines2) {
    LinesTimeStart = now;
    FScanPass2 = 0;
    FTop2 = mTop;
    FBottom2 = mBottom + 1;
    FHaveLines2 = true;
  } else {
    FTop2 = std::min(FTop2, mTop);
    FBottom2 = std::max(FBottom2, mBottom + 1);
  }
  return std::move(out.rec);
}

std::unique_ptr<TPxRecord> TGridUpdRegion::CaptureRgnOld(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0) {
  Output out;
  // Every line from 0 to the screen height, capped at kMaxLines, is sent regardless of dirty
  // state.
  const int lines = std::min(ScrRect.height, kMaxLines);
  for (int y = 0; y < lines; ++y) {
    std::int32_t at = 0;
    const std::size_t len = vd.OldCompressLine(y, DstStride, ImgLine0, at);
    if (len) out.add(u"pu", vd.Packet(), len, at);
  }
  return std::move(out.rec);
}

}  // namespace px
