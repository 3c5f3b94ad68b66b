// Operational log of the gateway: one line per event on standard error,
// "yyyy-mm-dd hh:nn:ss.zzz; text". Thread-safe. Callers never pass passwords,
// keys or message contents.
#pragma once

#include <string_view>

namespace px::gate {

void LogLine(std::string_view text);
// Tests and the fuzzer turn the log off.
void SetLogEnabled(bool enabled);

}  // namespace px::gate
