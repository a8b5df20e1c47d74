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
  // Moves the error out of a failed result to pass it on; the result is spent afterwards.
  Error take_error() { return std::get<1>(std::move(v_)); }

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
  Error take_error() { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace kavrel

// Passing an error on, which every level would otherwise spell out as
// `if (!x) return std::move(x).error();`: only a macro can return from its caller. The _WRAP forms put `outer` in front of the error as the
// new outermost message (the chain of `Error(outer, cause)`); `outer` is evaluated only on failure.
//   KAVREL_TRY(expr)                           a failed Status (or Result) returns its error
//   KAVREL_TRY_WRAP(expr, outer)
//   KAVREL_TRY_ASSIGN(decl, expr)              `decl = value` (`auto name`, or an existing lvalue),
//   KAVREL_TRY_ASSIGN_WRAP(decl, expr, outer)  or return the error
// KAVREL_TRY_ASSIGN is several statements (its `decl` stays in scope): at most one a line, and
// braces around it under an `if`.
#define KAVREL_TRY(expr) KAVREL_TRY_IMPL_(expr, KAVREL_TRY_PASS_, )
#define KAVREL_TRY_WRAP(expr, outer) KAVREL_TRY_IMPL_(expr, KAVREL_TRY_OUTER_, outer)
#define KAVREL_TRY_ASSIGN(decl, expr) KAVREL_TRY_ASSIGN_IMPL_(KAVREL_TRY_NAME_(__LINE__), decl, expr, KAVREL_TRY_PASS_, )
#define KAVREL_TRY_ASSIGN_WRAP(decl, expr, outer) \
  KAVREL_TRY_ASSIGN_IMPL_(KAVREL_TRY_NAME_(__LINE__), decl, expr, KAVREL_TRY_OUTER_, outer)

#define KAVREL_TRY_PASS_(outer, cause) cause
#define KAVREL_TRY_OUTER_(outer, cause) ::kavrel::Error((outer), cause)
#define KAVREL_TRY_IMPL_(expr, wrap, outer)                                      \
  do {                                                                           \
    if (auto kavrel_try_result_ = (expr); !kavrel_try_result_)                   \
      return wrap(outer, kavrel_try_result_.take_error());                       \
  } while (false)
#define KAVREL_TRY_ASSIGN_IMPL_(result, decl, expr, wrap, outer) \
  auto result = (expr);                                          \
  if (!result) return wrap(outer, result.take_error());          \
  decl = std::move(result).value()
#define KAVREL_TRY_NAME_(line) KAVREL_TRY_JOIN_(kavrel_try_result_, line)
#define KAVREL_TRY_JOIN_(a, b) a##b
