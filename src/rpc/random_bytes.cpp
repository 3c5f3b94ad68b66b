/*
 * Turns OpenSSL random bytes into strings and into uniform numbers below a bound.
 */
#include "rpc/random_bytes.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace px {

std::string RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A zero count skips the generator and returns an empty string.
  if (count != 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return out;
}

std::uint32_t RandomBelow(std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the distribution uniform.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  // For bound 10 the limit is 4294967290, a multiple of 10, so draws from there up are thrown away
  // and redrawn.
  for (;;) {
    std::string b = RandomBytes(4);
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    if (v < limit) return v % bound;
  }
}

}  // namespace px
