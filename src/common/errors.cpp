/*
 * Names an error by the first match among Refusal, a Failure's own kind() and the run-time type.
 */
#include "common/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kavrel {

std::string error_type_name(const std::exception& error) {
  if (is_refusal(error)) return "Refusal";
  if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->kind();
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free; if it fails, the mangled name is
  // returned.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace kavrel
