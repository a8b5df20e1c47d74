// Errors as values: a message with a chain of causes, outermost first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/io_error.h"

namespace kavrel {

// One link of an error chain. A system error keeps its Windows code beside the system's text.
struct ErrorLink {
  std::string message;                 // for a system error: the system's message alone
  std::optional<std::uint32_t> os_code;
  std::optional<IoErrorKind> io_kind;  // set on I/O errors: system errors of a stream or socket

  std::string text() const;            // "message", or "message (os error N)"
};

class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // A system error: the system's message text and the Windows error code.
  static Error os(std::uint32_t code, std::string system_message);
  // An I/O error of `kind`: a system error when `code` is given, otherwise a message of our own.
  static Error io(IoErrorKind kind, std::string message, std::optional<std::uint32_t> code = std::nullopt);

  // The chain, outermost first.
  const std::vector<ErrorLink>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front().message; }
  // The code of the outermost link, when it is a system error.
  std::optional<std::uint32_t> os_code() const { return chain_.front().os_code; }
  // The code of the first system error anywhere in the chain.
  std::optional<std::uint32_t> find_os_code() const;
  // The kind of the outermost link, when it is an I/O error.
  std::optional<IoErrorKind> io_kind() const { return chain_.front().io_kind; }
  // The first I/O error anywhere in the chain, outermost first.
  const ErrorLink* find_io() const;

  // The text shown to the user: every link, outermost first, joined by ": ".
  std::string text() const;

  // This error as the cause of a new outer message.
  Error context(std::string outer_message) &&;

 private:
  Error() = default;
  std::vector<ErrorLink> chain_;
};

// A value or an error. `Result<void>` carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace kavrel
