// TGridUpdRegion: per-line dirty ranges of the mirror capture. Changed lines are sent in
// interleaved passes (first in reduced colours when asked), reduced lines are queued and
// re-sent in full colour once they are old enough, both bounded by a byte budget.
//
// Line numbers and x values are relative to ScrRect; x values count pixels and are aligned
// to 4 pixels. At most kMaxLines lines. Used under the capture's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/geometry.h"
#include "values/values.h"

namespace px {

class TVideoDriver;

class TUpdateRegionBase {
 public:
  virtual ~TUpdateRegionBase() = default;
  virtual void AddRect(const platform::TPxRect& rect) = 0;
  virtual void StartAdd() = 0;
};

// The phase visited after phase, for a scan step of 1 to 12.
int NextScanPhase(int step, int phase);

class TGridUpdRegion final : public TUpdateRegionBase {
 public:
  static constexpr int kMaxLines = 8192;
  using Clock = std::function<std::int64_t()>;  // milliseconds

  TGridUpdRegion();
  void setClock(Clock clock) { FClock = std::move(clock); }

  void SetScrRect(const platform::TPxRect& r) { ScrRect = r; }
  void StartAdd() override;
  void AddRect(const platform::TPxRect& rect) override;
  void Flush();

  void setScanStep(int v) { FScanStep = v < 1 ? 1 : v > 12 ? 12 : v; }
  void setScanStep2(int v) { FScanStep2 = v < 1 ? 1 : v > 12 ? 12 : v; }
  void setScan2Delay(int ms) { FScan2Delay = ms; }
  void setMaxSize(int bytes) { FMaxSize = bytes < 0 ? 0 : bytes; }

  std::unique_ptr<TPxRecord> CaptureRgnDelta(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0);
  std::unique_ptr<TPxRecord> CaptureRgnNormal(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0);
  std::unique_ptr<TPxRecord> CaptureRgnOld(TVideoDriver& vd, int DstStride, std::uint8_t* ImgLine0);

  bool HaveLines() const { return FHaveLines; }
  bool HaveLines2() const { return FHaveLines2; }
  int ScanPass() const { return FScanPass; }
  int ScanPass2() const { return FScanPass2; }

 private:
  struct Line {
    std::uint16_t x1 = 0, x2 = 0;
    std::uint8_t state = 0;
    bool empty() const { return x2 <= x1; }
  };
  struct Output {
    std::unique_ptr<TPxRecord> rec;
    std::size_t total = 0;
    void add(const char16_t* arrayName, const std::uint8_t* packet, std::size_t n, std::int32_t at);
  };
  void queueRefinement(int y, int x1, int x2, std::int64_t now);
  bool anyLines() const;
  bool anyLines2() const;

  platform::TPxRect ScrRect;
  std::array<Line, kMaxLines> LinesX{}, LinesX2{};
  std::array<std::uint16_t, kMaxLines> HoleX1{}, HoleX2{};  // changed range cut out of a state-2 line
  std::array<std::uint8_t, kMaxLines> LinesM{};
  std::array<std::int64_t, kMaxLines> LinesTime{};
  std::int64_t LinesTimeStart = 0;
  bool FHaveLines = false, FHaveLines2 = false;
  int FTop = 0, FBottom = 0, FTop2 = 0, FBottom2 = 0;
  int FScanStep = 1, FScanPass = 0, FScanStep2 = 1, FScanPass2 = 0;
  int FScan2Delay = 0, FMaxSize = 0;
  bool FStarted = false;
  platform::TPxRect FLastRect;
  Clock FClock;
};

}  // namespace px
