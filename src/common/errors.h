// The two kinds of error every operation ends in: a refusal meant for the trader, and a failure
// that the trader sees only as the generic failure text while its details go to the error log.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrel {

// The text the trader sees for any failure.
inline constexpr std::string_view kGenericFailureText =
    "Операция не выполнена. Подробности сохранены локально.";

// An operation rejects the input or the situation. what() is the exact Russian text for the trader.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base of the program's own failures; what() carries technical detail for the error log.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind's name as written to `error_type` of the error log.
  virtual const char* kind() const noexcept { return "Failure"; }
};

class DatabaseError : public Failure {
 public:
  using Failure::Failure;
  const char* kind() const noexcept override { return "DatabaseError"; }
};

class HttpError : public Failure {
 public:
  using Failure::Failure;
  const char* kind() const noexcept override { return "HttpError"; }
};

class ProcessError : public Failure {
 public:
  using Failure::Failure;
  const char* kind() const noexcept override { return "ProcessError"; }
};

class FormatError : public Failure {
 public:
  using Failure::Failure;
  const char* kind() const noexcept override { return "FormatError"; }
};

class FileError : public Failure {
 public:
  using Failure::Failure;
  const char* kind() const noexcept override { return "FileError"; }
};

// The name of an error's kind: "Refusal", the kind() of a Failure, or the demangled type name of
// any other exception (for example "std::filesystem::__cxx11::filesystem_error").
std::string error_type_name(const std::exception& error);

// True when the error is a refusal, whose message the trader may see.
inline bool is_refusal(const std::exception& error) {
  return dynamic_cast<const Refusal*>(&error) != nullptr;
}

// The text the trader sees for an error: a refusal's own message, else the generic failure text.
inline std::string trader_message(const std::exception& error) {
  return is_refusal(error) ? std::string(error.what()) : std::string(kGenericFailureText);
}

}  // namespace kavrel
