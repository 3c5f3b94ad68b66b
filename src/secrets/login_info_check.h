// The check value ("CheckSum") of a login information record.
//
// Computed over the JSON text of the record with every field except "CheckSum",
// in their order. The client stores it in the record; the gateway recomputes it.
// Thread-safe for distinct records; never throws except std::bad_alloc.
#pragma once

#include <cstdint>

#include "secrets/check_value.h"
#include "values/values.h"

namespace px::secrets {

inline constexpr char16_t kCheckSumField[] = u"CheckSum";

std::int32_t LoginInfoCheckValue(const TPxRecord& info, std::uint32_t seed = kDefaultCheckSeed);

// Stores the check value in "CheckSum" (replacing an older one).
void SetLoginInfoCheckSum(TPxRecord& info, std::uint32_t seed = kDefaultCheckSeed);

// True when "CheckSum" is present and matches.
bool LoginInfoCheckSumValid(const TPxRecord& info, std::uint32_t seed = kDefaultCheckSeed);

}  // namespace px::secrets
