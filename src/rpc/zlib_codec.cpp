#include "rpc/zlib_codec.h"

#include <zlib.h>

namespace px {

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
  if (inflateInit(&z) != Z_OK) throw ZlibError("inflate: cannot start");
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
