// A small strict JSON reader: a cursor over UTF-8 text that is pulled one token at a time by the
// code decoding a record. Every fault is an Error whose message is the description followed by
// " at line L column C" (line from 1, column in bytes since the last line feed).
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kavrel {

class JsonReader {
 public:
  // Arrays and objects may nest this deep in all; one level more is refused.
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space (space, tab, CR, LF) and returns the next byte without consuming it.
  std::optional<char> peek();
  // Like peek(), but a value must follow ("EOF while parsing a value").
  Result<char> peek_value();
  // Consumes the byte peek() returned.
  void consume() { ++pos_; }

  // Arrays: begin_array() consumes the '[' peeked, counting the depth. next_element() is true when
  // an element follows (the cursor is then before it), false when ']' is next (not consumed).
  Status begin_array();
  Result<bool> next_element();
  Status end_array();

  // Objects: next_member() reads the next member name (unescaped, a lone surrogate as U+FFFD: a name
  // is only matched) up to its closing quote, or gives nullopt when '}' is next (not consumed);
  // member_colon() then consumes the ':'.
  Status begin_object();
  Result<std::optional<std::string>> next_member();
  Status member_colon();
  Status end_object();

  // A string value; anything else is an "invalid type" fault expecting `expected`.
  Result<std::string> read_string(std::string_view expected);
  // A string value or null (nullopt).
  Result<std::optional<std::string>> read_optional_string(std::string_view expected);

  // The fault for a value of the wrong kind at the cursor: "invalid type: <found>, expected
  // <expected>". A scalar is read first (its own faults win); a '[' or '{' is left in place.
  Error invalid_type(std::string_view expected);

  // Skips one value of any kind, checking its syntax and nesting depth. Its strings are not
  // decoded strictly: a lone surrogate escape passes.
  Status skip_value();
  // After the document's value only white space may follow.
  Status end_document();

  // Faults positioned at the cursor, or at the byte after it (the byte peek() returned).
  Error error_here(std::string_view description) const;
  Error error_at_peek(std::string_view description) const;

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The byte at the cursor, or 0 at the end (not a byte any rule accepts there).
  char current() const { return at_end() ? '\0' : text_[pos_]; }
  Error error_at(std::size_t index, std::string_view description) const;

  Status enter();  // depth check for a '[' or '{' at the cursor
  Status read_ident(std::string_view rest);
  Result<std::string> read_string_body();  // after the opening quote
  Status read_escape(std::string& out);
  Status read_unicode_escape(std::string& out);
  Result<char16_t> read_hex4();
  Result<std::string_view> scan_number();
  Result<std::string> describe_number(std::string_view number);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int skipping_ = 0;     // inside skip_value: strings are checked, lone surrogates let through
  bool reading_name_ = false;  // a member name: lone surrogates read as U+FFFD
  std::bitset<kMaxDepth + 1> first_;  // per open level: no element or member read yet
};

}  // namespace kavrel
