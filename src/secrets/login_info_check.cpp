/*
 * Computes a record's check value by copying every field except the check field, in order, into a
 * new record and passing its JSON text, widened to UTF-16, to CheckValueField with the seed;
 * setting and checking both recompute it this way.
 */
#include "secrets/login_info_check.h"

namespace px::secrets {

std::int32_t LoginInfoCheckValue(const TPxRecord& info, std::uint32_t seed) {
  TPxRecord copy;
  for (int i = 0; i < info.FieldCount(); ++i) {
    const PxText name = info.FieldName(i);
    // Leaving the check field out means storing or replacing it never changes the text it covers.
    if (equalsFolded(name, kCheckSumField)) continue;
    copy.SetObjectCopy(name, info.FieldValue(i));
  }
  // The JSON writer emits ASCII only, so widening byte by byte gives its UTF-16 text.
  const std::string json = copy.toJSON();
  const std::u16string text(json.begin(), json.end());
  return CheckValueField(text, seed);
}

void SetLoginInfoCheckSum(TPxRecord& info, std::uint32_t seed) {
  info.setAsInteger(kCheckSumField, LoginInfoCheckValue(info, seed));
}

bool LoginInfoCheckSumValid(const TPxRecord& info, std::uint32_t seed) {
  const TPxValueObject* stored = info.GetObject(kCheckSumField);
  // A check field of any other type, even one holding numeric text, counts as invalid.
  if (!stored || stored->GetType() != px_Integer) return false;
  return info.asInteger(kCheckSumField) == LoginInfoCheckValue(info, seed);
}

}  // namespace px::secrets
