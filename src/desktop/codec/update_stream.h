// One deflate stream across the screen updates of a group of viewers ("desk" with "nz", "g"
// and "n", for viewers that asked for tiles).
//
// The gateway compresses each batch on its own, so what an update shares with the ones
// before it (text that scrolled up a line, a window that moved) is sent again. A stream kept
// across updates refers back to it instead. Every member must have seen the whole stream:
// the host restarts it, with a new generation number, whenever a viewer joins, and numbers
// the updates of a generation from 0. A viewer that misses one cannot follow any more and
// asks for a whole picture, which makes the host start a new generation.
//
// Neither class is thread-safe; the host module and the control module guard them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace px {

class TPxUpdateDeflater {
 public:
  TPxUpdateDeflater();
  ~TPxUpdateDeflater();
  TPxUpdateDeflater(const TPxUpdateDeflater&) = delete;
  TPxUpdateDeflater& operator=(const TPxUpdateDeflater&) = delete;

  // The next update starts a new generation.
  void Restart() { FRestart = true; }
  // Numbers an update that is never sent: every member finds the gap and asks for a whole
  // picture, which starts a new generation.
  void Skip();
  // Compresses one update (flushed, so it decodes on its own given those before it); the
  // generation and number it goes with come back in generation and number.
  // The `storedSize` bytes from `storedFrom` (compressed already: JPEG) go into the stream
  // as they are, which costs a copy instead of a deflate that would not shrink them. A
  // `noisy` update (mostly photo pixels after a predictor) is only Huffman coded: repeats
  // are not to be found in it, and looking for them cost four times the time for a few
  // per cent more bytes.
  std::string Pack(const std::string& text,
                   std::int32_t& generation,
                   std::int32_t& number,
                   std::size_t storedFrom = 0,
                   std::size_t storedSize = 0,
                   bool noisy = false);

 private:
  // Starts the new generation when one is due.
  void startPending();
  // Deflates `size` bytes at `data` into out from `used` on, growing out as needed.
  void run(const char* data, std::size_t size, int flush, std::string& out, std::size_t& used);

  // Switches level and strategy, finishing what came before (deflateParams).
  void params(int level, int strategy, std::string& out, std::size_t& used);

  z_stream FZ{};
  bool FRestart = true;
  int FStrategy = Z_DEFAULT_STRATEGY;
  std::int32_t FGeneration = 0, FNumber = 0;
};

class TPxUpdateInflater {
 public:
  // Largest update text accepted: a hostile host cannot make us inflate without end.
  static constexpr std::size_t kMaxText = std::size_t{1} << 28;

  TPxUpdateInflater();
  ~TPxUpdateInflater();
  TPxUpdateInflater(const TPxUpdateInflater&) = delete;
  TPxUpdateInflater& operator=(const TPxUpdateInflater&) = delete;

  enum class Result { Text, Gap };
  // The update text, or Gap when this update cannot be followed (an update missed, a
  // damaged stream): everything up to the next generation's first update is a Gap too.
  Result Unpack(std::int32_t generation, std::int32_t number, const std::string& data, std::string& text);
  // Where the stream stands, for telling why an update was a Gap.
  bool Following() const { return FFollowing; }
  std::int32_t Generation() const { return FGeneration; }
  std::int32_t Next() const { return FNext; }

 private:
  z_stream FZ{};
  bool FFollowing = false;
  std::int32_t FGeneration = 0, FNext = 0;
};

}  // namespace px
