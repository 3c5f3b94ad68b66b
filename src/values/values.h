// The value model: include this to use values, records, arrays, data sets and calls.
#pragma once

#include "values/accessors.h"
#include "values/array.h"
#include "values/code_format.h"
#include "values/dataset.h"
#include "values/errors.h"
#include "values/function_info.h"
#include "values/info.h"
#include "values/record.h"
#include "values/simple_values.h"
#include "values/text.h"
#include "values/value.h"

namespace px::detail {

// Reads a scalar through any number of nested value slots. An empty slot gives K::null(). A
// compound node is read as text only for the Text kind, and otherwise raises a container error.
// Once a slot has been passed through, valueStyle becomes true.
template <class K>
typename K::Type readScalar(const TPxValueObject* child, bool valueStyle) {
  if (!child) return K::null();
  if (child->isSimple()) return K::get(static_cast<const TPxSimpleValue&>(*child));
  if (auto* inner = asValueContainer(child)) return readScalar<K>(inner->GetObject(), true);
  if constexpr (K::kind == PxKind::Text) return compoundText(*child);
  failContainerRead(*child, K::kind, valueStyle);
}

// Writes into the single slot through the NoKey accessor.
template <class K>
void writeScalarIntoValue(TPxValue& value, const typename K::Type& v) {
  value.template setAs<K>(NoKey{}, v);
}

}  // namespace px::detail
