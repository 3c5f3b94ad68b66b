/*
 * Chooses between reduced and full colours, then between delta and full packets, for one line
 * segment. On a first pass with a mask, PackChangedLine compares the full-colour delta with a
 * delta of reduced copies of both stored and new pixels. SendReduced and SendFull then pick the
 * smaller packet and update the stored copy. The two scratch stream pairs swap roles: SendFull
 * packs into pair 2 while Df stays in pair 1, and SendReduced packs into pair 1 while Dr stays in
 * pair 2.
 */
#include "desktop/codec/line_packer.h"

#include <cstring>
#include <stdexcept>

#include "desktop/codec/color_reduce.h"

namespace px {

namespace {

// Checked before any work buffer of kLineWorkSize bytes is written.
void CheckLength(std::size_t length) {
  if (length > kMaxLineLength) throw std::length_error("line segment longer than 65535 bytes");
}

// The smaller packing wins; the full one on a tie.
bool DeltaWins(TPxLineStreams delta, TPxLineStreams full) { return delta.size() < full.size(); }

// Sends the reduced form (Dr already in control2/data2): Dr or the full packing of the reduced
// new pixels, whichever is smaller. The stored copy gets Dr applied, so positions unchanged
// under reduction keep their full colours, or takes the reduced pixels.
std::size_t SendReduced(std::uint8_t* stored, std::size_t length, TPxLineStreams dr,
                        TPxLinePackWork& w, std::uint8_t* packet) {
  const TPxLineStreams nr = PackLineFull(w.reducedNew.data(), length, w.control1.data(), w.data1.data());
  if (DeltaWins(dr, nr)) {
    const std::size_t size = WriteLinePacket(lpDelta, w.control2.data(), w.data2.data(), dr, packet);
    // Applying Dr instead of copying keeps stored's full colours wherever the reduced pixels did
    // not change.
    UnpackLine(packet, size, stored, 0, length, nullptr, 0);
    return size;
  }
  // A full packet replaces the whole segment, so stored takes the reduced pixels.
  if (length) std::memcpy(stored, w.reducedNew.data(), length);
  return WriteLinePacket(lpFull, w.control1.data(), w.data1.data(), nr, packet);
}

// Sends full colours, Df already in control1/data1.
std::size_t SendFull(std::uint8_t* stored, const std::uint8_t* newPixels, std::size_t length,
                     TPxLineStreams df, TPxLinePackWork& w, std::uint8_t* packet) {
  const TPxLineStreams nf = PackLineFull(newPixels, length, w.control2.data(), w.data2.data());
  // Both packets yield newPixels, so stored is updated whichever one wins.
  if (length && stored != newPixels) std::memcpy(stored, newPixels, length);
  if (DeltaWins(df, nf)) return WriteLinePacket(lpDelta, w.control1.data(), w.data1.data(), df, packet);
  return WriteLinePacket(lpFull, w.control2.data(), w.data2.data(), nf, packet);
}

}  // namespace

TPxLinePackWork::TPxLinePackWork()
    : control1(kLineWorkSize), data1(kLineWorkSize), control2(kLineWorkSize), data2(kLineWorkSize),
      reducedOld(kLineWorkSize), reducedNew(kLineWorkSize) {}

std::size_t PackChangedLine(std::uint8_t* stored, const std::uint8_t* newPixels,
                            std::size_t length, int percent, bool& firstPass, TPxLineMasks masks,
                            TPxLinePackWork& w, std::uint8_t* packet) {
  CheckLength(length);
  if (firstPass && masks.given()) {
    TPxLineStreams df;
    // With percent at or below 0, df is not computed and any reduced change goes out reduced.
    if (percent > 0) {
      df = PackLineDelta(stored, newPixels, length, w.control1.data(), w.data1.data());
      if (df.dataLength == 0) {
        // The line is unchanged even in full colours, so refinement is done.
        firstPass = false;
        return 0;
      }
    }
    ReducedCopy(stored, length, masks.maskMask, masks.smoothMask, w.reducedOld.data());
    ReducedCopy(newPixels, length, masks.maskMask, masks.smoothMask, w.reducedNew.data());
    const TPxLineStreams dr = PackLineDelta(w.reducedOld.data(), w.reducedNew.data(), length,
                                            w.control2.data(), w.data2.data());
    // Here only masked-away bits differ. Nothing is sent now, and full colours follow on a later
    // pass.
    if (dr.dataLength == 0) return 0;  // the line stays due for refinement
    // Reduced when it saves more than percent of the full delta (exact, no rounding).
    if (percent <= 0 || static_cast<long long>(dr.size()) * 100 <
                            static_cast<long long>(100 - percent) * static_cast<long long>(df.size()))
      return SendReduced(stored, length, dr, w, packet);
    // Full colours go out, so the line needs no further refinement.
    firstPass = false;
    return SendFull(stored, newPixels, length, df, w, packet);
  }
  firstPass = false;
  // Without a first pass or masks, this is a plain delta; no change returns 0.
  const TPxLineStreams df = PackLineDelta(stored, newPixels, length, w.control1.data(), w.data1.data());
  if (df.dataLength == 0) return 0;
  return SendFull(stored, newPixels, length, df, w, packet);
}

std::size_t PackWholeLine(std::uint8_t* stored, const std::uint8_t* newPixels, std::size_t length,
                          bool storeSent, int percent, bool& firstPass, TPxLineMasks masks,
                          TPxLinePackWork& w, std::uint8_t* packet) {
  CheckLength(length);
  // An empty line gives no packet.
  if (length == 0) return 0;
  const std::uint8_t* sent = newPixels;
  std::size_t size;
  if (firstPass && masks.given()) {
    ReducedCopy(newPixels, length, masks.maskMask, masks.smoothMask, w.reducedNew.data());
    const TPxLineStreams nr = PackLineFull(w.reducedNew.data(), length, w.control2.data(), w.data2.data());
    bool reduced = true;
    if (percent > 0) {
      const TPxLineStreams nf = PackLineFull(newPixels, length, w.control1.data(), w.data1.data());
      // Integer division, as the threshold is defined.
      const long long threshold = static_cast<long long>(100 - percent) * static_cast<long long>(nf.size()) / 100;
      if (static_cast<long long>(nr.size()) >= threshold) {
        firstPass = false;
        reduced = false;
        // Full colours from pair 1; the line's refinement ends.
        size = WriteLinePacket(lpFull, w.control1.data(), w.data1.data(), nf, packet);
      }
    }
    if (reduced) {
      // firstPass stays set, so the line can be refined later.
      sent = w.reducedNew.data();
      size = WriteLinePacket(lpFull, w.control2.data(), w.data2.data(), nr, packet);
    }
  } else {
    firstPass = false;
    const TPxLineStreams nf = PackLineFull(newPixels, length, w.control1.data(), w.data1.data());
    size = WriteLinePacket(lpFull, w.control1.data(), w.data1.data(), nf, packet);
  }
  // With storeSent false, stored is left alone and may be null.
  if (storeSent && stored != sent) std::memcpy(stored, sent, length);
  return size;
}

}  // namespace px
