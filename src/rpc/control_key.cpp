/*
 * Builds, checks and splits the digit control keys laid out in the header. MakeControlKey draws a
 * length and random digits from RandomBytes and passes them to ComposeControlKey, which prepends
 * the check number and the counter. ControlKeyValid recomputes the check over the same tail, and
 * SplitTrailingKey finds a key and its separator at the end of a message.
 */
#include "rpc/control_key.h"

#include "rpc/random_bytes.h"

namespace px {
namespace {

// Expects digits only. For "12345": s = 15, n = 5, and (105 + 65 + 29) % 100 = 99.
int CheckNumber(std::string_view randomDigits) {
  int sum = 0;
  for (char c : randomDigits) sum += c - '0';
  const int n = static_cast<int>(randomDigits.size());
  return (7 * sum + 13 * n + 29) % 100;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// A negative counter or one at 99 or above gives 1, so the result never reaches 0 or 100.
int NextControlCounter(int counter) { return counter >= 99 || counter < 0 ? 1 : counter + 1; }

std::string ComposeControlKey(int counter, std::string_view randomDigits) {
  std::string key;
  key.reserve(4 + randomDigits.size());
  AppendTwo(key, CheckNumber(randomDigits));
  // % 100 keeps the counter to two digits.
  AppendTwo(key, counter % 100);
  key.append(randomDigits);
  return key;
}

std::string MakeControlKey(int counter) {
  // One draw from the generator per key, not one per digit: every request makes a key.
  std::string pool;
  std::size_t used = 0;
  auto below = [&](unsigned bound) {
    for (;;) {
      if (used == pool.size()) {
        pool = RandomBytes(16);
        used = 0;
      }
      const unsigned b = static_cast<unsigned char>(pool[used++]);
      // With bound 10, bytes 250 to 255 are drawn again, so each of 0..9 covers exactly 25 byte
      // values.
      if (b < 256 - 256 % bound) return b % bound;  // rejection keeps it uniform
    }
  };
  // below(5) is 0..4, so a key has 5 to 9 random digits.
  const std::size_t count = 5 + below(5);
  std::string digits;
  for (std::size_t i = 0; i < count; ++i) digits.push_back(static_cast<char>('0' + below(10)));
  return ComposeControlKey(counter, digits);
}

bool ControlKeyValid(std::string_view key) {
  if (key.size() < kControlKeyMinLen || key.size() > kControlKeyMaxLen || !AllDigits(key)) return false;
  const int check = (key[0] - '0') * 10 + (key[1] - '0');
  const int counter = (key[2] - '0') * 10 + (key[3] - '0');
  // Counter 00 is rejected even when the check digits match.
  return counter >= 1 && check == CheckNumber(key.substr(4));
}

std::optional<TrailingKey> SplitTrailingKey(std::string_view message) {
  std::size_t digits = 0;
  // The scan stops one digit past kControlKeyMaxLen, so an over-long run is seen and rejected. A
  // message made only of digits has no separator and is rejected too.
  while (digits < message.size() && digits <= kControlKeyMaxLen) {
    char c = message[message.size() - 1 - digits];
    if (c < '0' || c > '9') break;
    ++digits;
  }
  if (digits < kControlKeyMinLen || digits > kControlKeyMaxLen || digits == message.size()) return std::nullopt;
  const std::size_t sepPos = message.size() - digits - 1;
  const char sep = message[sepPos];
  if (sep != '\r' && sep != '\0') return std::nullopt;
  return TrailingKey{message.substr(0, sepPos), sep, message.substr(sepPos + 1)};
}

}  // namespace px
