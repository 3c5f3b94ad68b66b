// The colour-aware line packers of the mirror capture. Each takes the host's stored copy of
// what the viewers hold, the new pixels and the refinement state of the line, decides between
// reduced and full colours and between delta and full packets, writes one whole line packet
// and updates the stored copy to what the viewers will hold after applying it.
//
// Inputs are trusted (our own capture). Segments are at most kMaxLineLength bytes (longer
// ones throw std::length_error). The packet buffer holds at least kLineWorkSize bytes.
// A mask is "given" when maskMask or smoothMask is not 0; the capture passes at most one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/codec/line_packet.h"

namespace px {

// Work buffers reused across calls; allocated once, kLineWorkSize bytes each.
struct TPxLinePackWork {
  TPxLinePackWork();
  std::vector<std::uint8_t> control1, data1, control2, data2, reducedOld, reducedNew;
};

struct TPxLineMasks {
  std::uint32_t maskMask = 0;    // for MaskColors
  std::uint32_t smoothMask = 0;  // for SmoothColors
  bool given() const { return maskMask != 0 || smoothMask != 0; }
};

// A changed segment. stored: the host's copy (updated); newPixels: already masked with the
// permanent mask; percent: how much smaller the reduced delta must be than the full one to
// be preferred; firstPass: set while the line may go out reduced, cleared once full colours
// were sent. Returns the packet length, 0 when nothing needs sending.
std::size_t PackChangedLine(std::uint8_t* stored, const std::uint8_t* newPixels,
                            std::size_t length, int percent, bool& firstPass, TPxLineMasks masks,
                            TPxLinePackWork& work, std::uint8_t* packet);

// A whole line, always a type-0 packet. With storeSent the pixels sent (reduced or full) are
// copied into stored (which may be null otherwise). Returns the packet length; 0 only for an
// empty line.
std::size_t PackWholeLine(std::uint8_t* stored, const std::uint8_t* newPixels, std::size_t length,
                          bool storeSent, int percent, bool& firstPass, TPxLineMasks masks,
                          TPxLinePackWork& work, std::uint8_t* packet);

}  // namespace px
