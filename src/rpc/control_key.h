// Control keys: the short digit strings that end every encrypted message.
//
// Layout: two check digits, the counter as two digits (01..99), then 5 to 9
// random digits. The check digits are (7*s + 13*n + 29) mod 100, where n is the
// number of random digits and s their sum; both ends of the wire share this rule.
//
// Pure functions except MakeControlKey (random); thread-safe; never throw except
// std::bad_alloc and the random generator's failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace px {

inline constexpr std::size_t kControlKeyMinLen = 9;
inline constexpr std::size_t kControlKeyMaxLen = 13;

// The next counter value: 1..99, wrapping from 99 to 1.
int NextControlCounter(int counter);

// Builds a key from the counter (1..99) and the random digits (5..9 of them).
std::string ComposeControlKey(int counter, std::string_view randomDigits);

// A fresh key with the given counter and 5..9 random digits.
std::string MakeControlKey(int counter);

// True when the text has the layout above and correct check digits.
bool ControlKeyValid(std::string_view key);

// A message ends with a control key after a separator byte (CR after plain text,
// 0 after a zlib stream). Finds the trailing run of digits (the key) and the byte
// before it; nullopt when the tail is not shaped like that.
struct TrailingKey {
  std::string_view data;  // everything before the separator
  char separator;         // '\r' or '\0'
  std::string_view key;
};
std::optional<TrailingKey> SplitTrailingKey(std::string_view message);

}  // namespace px
