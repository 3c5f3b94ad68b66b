/*
 * Keeps one zlib deflate stream across screen updates on the sending side and one inflate stream
 * on the receiving side, so an update can refer back to bytes of earlier ones. Pack and Skip
 * number each update within a generation, and a pending Restart resets the deflater and opens the
 * next generation. Unpack accepts an update only if it is number 0 of a generation or the next
 * number of the generation it follows. Otherwise it reports Gap until another number 0 arrives.
 */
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

void TPxUpdateDeflater::run(const char* data, std::size_t size, int flush, std::string& out, std::size_t& used) {
  FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  FZ.avail_in = static_cast<uInt>(size);
  for (;;) {
    if (out.size() - used < 64)
      out.resize(out.size() * 2 + 64);
    // Growing out may move its buffer, so next_out is set afresh on each pass.
    FZ.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    FZ.avail_out = static_cast<uInt>(out.size() - used);
    deflate(&FZ, flush);
    used = out.size() - FZ.avail_out;
    // The run is done once all input is taken and deflate left output room unused, which after a
    // flush means the flushed output is complete.
    if (FZ.avail_out != 0 && FZ.avail_in == 0)
      break;
  }
}

void TPxUpdateDeflater::params(int level, int strategy, std::string& out, std::size_t& used) {
  // No input is offered, so deflateParams only has to flush what came before.
  FZ.avail_in = 0;
  for (;;) {
    if (out.size() - used < 1024)
      out.resize(out.size() * 2 + 1024);
    FZ.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    FZ.avail_out = static_cast<uInt>(out.size() - used);
    const int rc = deflateParams(&FZ, level, strategy);
    used = out.size() - FZ.avail_out;
    // Z_BUF_ERROR means there was too little output room to finish that flush, so the call is
    // retried with a larger buffer.
    if (rc != Z_BUF_ERROR)
      break;
  }
}

void TPxUpdateDeflater::startPending() {
  if (!FRestart)
    return;
  FRestart = false;
  // Resetting drops the history, which is why numbering restarts at 0. FRestart starts true, so
  // the first update opens generation 1.
  deflateReset(&FZ);
  ++FGeneration;
  FNumber = 0;
}

void TPxUpdateDeflater::Skip() {
  startPending();
  // The number is spent without output, so receivers see the next update out of order.
  ++FNumber;
}

std::string TPxUpdateDeflater::Pack(const std::string& text,
                                    std::int32_t& generation,
                                    std::int32_t& number,
                                    std::size_t storedFrom,
                                    std::size_t storedSize,
                                    bool noisy) {
  startPending();
  // A stored section that does not fit the text is ignored, and the whole text is deflated.
  if (storedFrom > text.size() || storedSize > text.size() - storedFrom)
    storedFrom = storedSize = 0;
  // Room for deflate's worst case up front; run still grows out if it needs more.
  std::string out(deflateBound(&FZ, static_cast<uLong>(text.size())) + 16, '\0');
  std::size_t used = 0;
  const int strategy = noisy ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  if (strategy != FStrategy) {
    params(Z_DEFAULT_COMPRESSION, strategy, out, used);
    FStrategy = strategy;
  }
  if (storedSize == 0) {
    run(text.data(), text.size(), Z_SYNC_FLUSH, out, used);
  } else {
    // Example: 1000 bytes with storedFrom 200 and storedSize 500 deflate bytes 0..199, store bytes
    // 200..699, then deflate bytes 700..999 with the flush.
    run(text.data(), storedFrom, Z_NO_FLUSH, out, used);
    params(Z_NO_COMPRESSION, strategy, out, used);
    run(text.data() + storedFrom, storedSize, Z_NO_FLUSH, out, used);
    params(Z_DEFAULT_COMPRESSION, strategy, out, used);
    const std::size_t tail = storedFrom + storedSize;
    // Only this last run flushes. That ends the update on a byte boundary, so it decodes given the
    // updates before it.
    run(text.data() + tail, text.size() - tail, Z_SYNC_FLUSH, out, used);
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
  // Number 0 of any generation resets the inflater and starts following it, even after a Gap.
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
  // Advanced before inflating; if inflating fails, following stops anyway.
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
    // The stream counts as broken on any result other than Z_OK or Z_BUF_ERROR (end of stream
    // included), on text past kMaxText, or on Z_BUF_ERROR with output room left, where no progress
    // is possible.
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
    // The loop repeats only while the buffer came back completely full.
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
