// The Itanium C++ ABI (GCC and Clang on Linux) throws through __cxa_throw. The program's own
// definition takes precedence over the runtime's for every library in the process, and passes
// each throw on to the next definition in the search order (a sanitizer's, then the runtime's).
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <boost/stacktrace/stacktrace.hpp>

#include "platform/throw_hook.h"

namespace px::platform {
namespace {

std::atomic<ThrowObserver> gObserver{nullptr};
thread_local bool tObserving = false;

const std::exception* AsStandardException(const std::type_info* type, void* object) {
  // The same test a catch (const std::exception&) clause makes, with the pointer adjusted for it.
  void* adjusted = object;
  if (type && typeid(std::exception).__do_catch(type, &adjusted, 1))
    return static_cast<std::exception*>(adjusted);
  return nullptr;
}

[[gnu::noinline]] void Notify(void* object, std::type_info* type) {
  ThrowObserver observer = gObserver.load(std::memory_order_acquire);
  if (!observer || tObserving)
    return;
  tObserving = true;
  try {
    // Skips this function and __cxa_throw so that the throwing function comes first.
    const boost::stacktrace::stacktrace stack(2, 128);
    observer(ThrownException{type, AsStandardException(type, object), &stack.as_vector()});
  } catch (...) {
  }
  tObserving = false;
}

}  // namespace

void SetThrowObserver(ThrowObserver observer) {
  gObserver.store(observer, std::memory_order_release);
}

}  // namespace px::platform

extern "C" {

using CxaThrow = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next)
    std::abort();  // cannot happen with a C++ runtime loaded
  px::platform::Notify(object, static_cast<std::type_info*>(type));
  next(object, type, destructor);
  __builtin_unreachable();
}
}
