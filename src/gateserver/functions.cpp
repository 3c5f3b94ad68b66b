/*
 * Reply wraps a call's answer callback so it runs at most once. operator() moves the function out
 * and clears it before calling, so later calls and the destructor do nothing. A Reply destroyed
 * unanswered sends an exception instead.
 */
#include "gateserver/functions.h"

namespace px::gate {

std::unique_ptr<TPxValue> MakeException(const std::string& message) {
  return std::make_unique<TPxValue>(std::make_unique<TPxExceptionValue>(0, fromUtf8(message)));
}

Reply::Reply(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}

Reply::~Reply() {
  if (fn_ && *fn_)
    (*fn_)(MakeException("Internal error: no result."));
}

void Reply::operator()(std::unique_ptr<TPxValue> result) {
  if (!fn_ || !*fn_)
    return;
  Fn fn = std::move(*fn_);
  *fn_ = nullptr;
  fn(std::move(result));
}

void Reply::Exception(const std::string& message) {
  (*this)(MakeException(message));
}

void Reply::Integer(std::int32_t v) {
  auto value = std::make_unique<TPxValue>();
  value->setAsInteger(v);
  (*this)(std::move(value));
}

// Assigning replaces any function already added under an equal name.
void FunctionTable::Add(const PxText& name, GateFunction fn, bool needsLogin, bool carriesClaim) {
  table_[name] = FunctionSpec{std::move(fn), needsLogin, carriesClaim};
}

const FunctionSpec* FunctionTable::Find(const PxText& name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

}  // namespace px::gate
