#include "rpc/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace px {

namespace {

// Deflate output spreads evenly over all 256 byte values; text, pixels and code text do not.
// Deflated pictures measure 7.94-7.98 bits a byte (corrected for the sample's size), random
// bytes 8; a fifth of plain text mixed in brings it well under the bar, and then the data is
// deflated as before.
constexpr std::size_t kEntropyMinBytes = 1024;
constexpr std::size_t kEntropySampleRun = 256, kEntropySampleRuns = 32;
constexpr double kCompressedBitsPerByte = 7.9;
constexpr std::size_t kRepeatSampleBytes = 4096;

}  // namespace

bool LooksCompressed(std::string_view data) {
  if (data.size() < kEntropyMinBytes)
    return false;
  std::array<std::uint32_t, 256> count{};
  std::size_t n = 0;
  auto take = [&](std::string_view run) {
    for (unsigned char c : run)
      ++count[c];
    n += run.size();
  };
  if (data.size() <= kEntropySampleRun * kEntropySampleRuns) {
    take(data);
  } else {
    // Runs spread over the whole data, so a compressed tail behind a plain head counts too.
    const std::size_t step = (data.size() - kEntropySampleRun) / (kEntropySampleRuns - 1);
    for (std::size_t i = 0; i < kEntropySampleRuns; ++i)
      take(data.substr(i * step, kEntropySampleRun));
  }
  double bits = 0;
  int seen = 0;
  for (std::uint32_t c : count) {
    if (c == 0)
      continue;
    ++seen;
    const double p = static_cast<double>(c) / static_cast<double>(n);
    bits -= p * std::log2(p);
  }
  // A sample underestimates the spread by about this much (Miller-Madow).
  bits += (seen - 1) / (2.0 * static_cast<double>(n) * std::log(2.0));
  if (bits < kCompressedBitsPerByte)
    return false;
  // Evenly spread bytes can still repeat (a counting pattern, a test file): a quick deflate of a
  // stretch from the middle tells them from compressed data, which does not shrink.
  const std::size_t run = std::min(data.size(), kRepeatSampleBytes);
  const std::string_view middle = data.substr((data.size() - run) / 2, run);
  return ZlibCompress(middle, 1).size() * 10 >= run * 9;
}

std::string ZlibPack(std::string_view data, int level) {
  return ZlibCompress(data, LooksCompressed(data) ? 0 : level);
}

std::string ZlibCompress(std::string_view data, int level) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw ZlibError("compression failed");
  }
  out.resize(size);
  return out;
}

std::string ZlibInflate(std::string_view stream, std::size_t maxOutput) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    throw ZlibError("inflate: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw ZlibError("inflate: damaged stream");
    }
    const std::size_t got = sizeof chunk - z.avail_out;
    if (out.size() + got > maxOutput) {
      inflateEnd(&z);
      throw ZlibTooLarge("inflate: data too large");
    }
    out.append(chunk, got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      throw ZlibError("inflate: truncated stream");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace px
