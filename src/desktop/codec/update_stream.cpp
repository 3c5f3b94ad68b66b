#include "desktop/codec/update_stream.h"

#include <stdexcept>

namespace px {

TPxUpdateDeflater::TPxUpdateDeflater() {
  if (deflateInit(&FZ, Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::bad_alloc();
}

TPxUpdateDeflater::~TPxUpdateDeflater() {
  deflateEnd(&FZ);
}

std::string TPxUpdateDeflater::Pack(const std::string& text, std::int32_t& generation, std::int32_t& number) {
  if (FRestart) {
    FRestart = false;
    deflateReset(&FZ);
    ++FGeneration;
    FNumber = 0;
  }
  std::string out(deflateBound(&FZ, static_cast<uLong>(text.size())) + 16, '\0');
  FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  FZ.avail_in = static_cast<uInt>(text.size());
  std::size_t used = 0;
  for (;;) {
    FZ.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    FZ.avail_out = static_cast<uInt>(out.size() - used);
    deflate(&FZ, Z_SYNC_FLUSH);
    used = out.size() - FZ.avail_out;
    if (FZ.avail_out != 0)
      break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  generation = FGeneration;
  number = FNumber++;
  return out;
}

TPxUpdateInflater::TPxUpdateInflater() {
  if (inflateInit(&FZ) != Z_OK)
    throw std::bad_alloc();
}

TPxUpdateInflater::~TPxUpdateInflater() {
  inflateEnd(&FZ);
}

TPxUpdateInflater::Result TPxUpdateInflater::Unpack(std::int32_t generation,
                                                    std::int32_t number,
                                                    const std::string& data,
                                                    std::string& text) {
  if (number == 0) {
    inflateReset(&FZ);
    FFollowing = true;
    FGeneration = generation;
    FNext = 0;
  }
  if (!FFollowing || generation != FGeneration || number != FNext) {
    FFollowing = false;
    return Result::Gap;
  }
  ++FNext;
  text.clear();
  FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  FZ.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  while (FZ.avail_in > 0) {
    FZ.next_out = reinterpret_cast<Bytef*>(buffer);
    FZ.avail_out = sizeof buffer;
    const int rc = inflate(&FZ, Z_SYNC_FLUSH);
    text.append(buffer, sizeof buffer - FZ.avail_out);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || text.size() > kMaxText || (rc == Z_BUF_ERROR && FZ.avail_out != 0)) {
      FFollowing = false;
      return Result::Gap;
    }
  }
  // What is still held back inside zlib (a flushed update leaves nothing, but be sure).
  for (;;) {
    FZ.next_out = reinterpret_cast<Bytef*>(buffer);
    FZ.avail_out = sizeof buffer;
    const int rc = inflate(&FZ, Z_SYNC_FLUSH);
    text.append(buffer, sizeof buffer - FZ.avail_out);
    if (FZ.avail_out != 0 || rc != Z_OK || text.size() > kMaxText)
      break;
  }
  if (text.size() > kMaxText) {
    FFollowing = false;
    return Result::Gap;
  }
  return Result::Text;
}

}  // namespace px
