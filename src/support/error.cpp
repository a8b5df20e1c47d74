/*
 * Builds errors as a chain of links, outermost message first, and searches or prints that chain.
 * Wrapping puts a new link in front and keeps the codes and kinds of the causes, so find_io and
 * find_os_code still reach them.
 */
#include "support/error.h"

namespace kavrel {

std::string ErrorLink::text() const {
  if (!os_code) return message;
  return message + " (os error " + std::to_string(*os_code) + ")";
}

Error::Error(std::string message) { chain_.push_back({std::move(message), std::nullopt, std::nullopt}); }

Error::Error(std::string message, Error cause) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back({std::move(message), std::nullopt, std::nullopt});
  // The cause was taken by value, so its links can be moved out.
  for (auto& link : cause.chain_) chain_.push_back(std::move(link));
}

Error Error::os(std::uint32_t code, std::string system_message) {
  Error e;
  e.chain_.push_back({std::move(system_message), code, std::nullopt});
  return e;
}

Error Error::io(IoErrorKind kind, std::string message, std::optional<std::uint32_t> code) {
  Error e;
  e.chain_.push_back({std::move(message), code, kind});
  return e;
}

const ErrorLink* Error::find_io() const {
  for (const auto& link : chain_)
    if (link.io_kind) return &link;
  return nullptr;
}

std::optional<std::uint32_t> Error::find_os_code() const {
  // The outermost link with a code wins.
  for (const auto& link : chain_)
    if (link.os_code) return link.os_code;
  return std::nullopt;
}

// Wrapping code 5, "denied", in "open failed" reads "open failed: denied (os error 5)".
std::string Error::text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i].text();
  }
  return out;
}

Error Error::context(std::string outer_message) && {
  return Error(std::move(outer_message), std::move(*this));
}

}  // namespace kavrel
