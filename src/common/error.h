#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace quillo {

// An error value beside a result, for paths that are expected to fail
// (files, network, bad input). An empty Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code cause = {})
      : message_(std::move(message)), cause_(cause) {}
  explicit Error(std::error_code cause) : message_(cause.message()), cause_(cause) {}

  explicit operator bool() const { return !message_.empty() || cause_; }
  const std::string& message() const { return message_; }
  // The underlying system error, when there is one, so callers can inspect it.
  std::error_code cause() const { return cause_; }

  // "prefix: <cause text>" keeping the cause.
  Error wrap(const std::string& prefix) const { return Error(prefix + ": " + message_, cause_); }

  bool operator==(const Error& o) const { return message_ == o.message_ && cause_ == o.cause_; }

 private:
  std::string message_;
  std::error_code cause_;
};

inline Error errnoError(int err) { return Error(std::error_code(err, std::generic_category())); }

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace quillo
