/*
 * Splits a command line in one pass from left to right. The program name is read first, under
 * simpler rules, and is pushed even when empty, so the result has at least one entry. The later
 * arguments share one index, a quote flag and a buffer that is handed over at each unquoted blank.
 */
#include "app/command_line.h"

namespace kavrel {

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  const auto is_blank = [](char16_t c) { return c == u' ' || c == u'\t'; };

  // The program name: quotes toggle, nothing is escaped, a blank outside quotes ends it.
  std::u16string current;
  bool in_quotes = false;
  for (; i < n; ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      in_quotes = !in_quotes;
    } else if (is_blank(c) && !in_quotes) {
      break;
    } else {
      current += c;
    }
  }
  args.push_back(std::move(current));
  while (i < n && is_blank(line[i])) ++i;

  current.clear();
  in_quotes = false;
  while (i < n) {
    const char16_t c = line[i];
    if (is_blank(c) && !in_quotes) {
      args.push_back(std::move(current));
      current.clear();
      while (i < n && is_blank(line[i])) ++i;
      continue;
    }
    if (c == u'\\') {
      std::size_t count = 0;
      while (i < n && line[i] == u'\\') {
        ++count;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        // Three backslashes before a quote give one backslash and a literal quote; two give one
        // backslash and leave the quote to the next pass, which treats it as a delimiter.
        current.append(count / 2, u'\\');
        if (count % 2 == 1) {
          current += u'"';
          ++i;
        }
      } else {
        current.append(count, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      if (in_quotes) {
        if (i + 1 < n && line[i + 1] == u'"') {
          current += u'"';  // "" inside quotes is one literal quote
          i += 2;
          continue;
        }
        if (i + 1 == n) {
          ++i;  // the line ends inside quotes: the argument is kept even when empty
          break;
        }
        in_quotes = false;
      } else {
        in_quotes = true;
      }
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  // The flag keeps an empty last argument whose quote was opened, while trailing blanks add
  // nothing.
  if (!current.empty() || in_quotes) args.push_back(std::move(current));
  return args;
}

}  // namespace kavrel
