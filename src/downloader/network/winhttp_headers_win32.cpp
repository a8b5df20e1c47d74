/*
 * Reads a response's headers by one of two routes. The wire query comes first where the system has
 * it; when it gives no usable answer, the converted text is split into lines and each line is
 * encoded back with the ANSI code page. Both routes hand complete "name: value" lines to
 * add_header_line, and a line whose bytes cannot be recovered leaves only its name, marked
 * unreadable.
 */
#include "downloader/network/winhttp_headers_win32.h"

#include <cstdint>
#include <vector>

#include "downloader/network/header_line.h"
#include "platform/wide.h"
#include "support/utf16.h"

namespace kavrel {

namespace {

constexpr DWORD kAllHeadersEx = WINHTTP_QUERY_RAW_HEADERS;  // WINHTTP_QUERY_EX_ALL_HEADERS
constexpr DWORD kWireEncoding = 0x01000000;                 // WINHTTP_QUERY_FLAG_WIRE_ENCODING

// Asks once without a buffer for the size and again with one. An empty set is a valid answer
// without headers, while nothing sends the caller to the converted text.
std::optional<HttpHeaders> headers_from_wire(const WinHttpApi& api, HINTERNET request) {
  DWORD size = 0, count = 0;
  WinHttpWireHeader* entries = nullptr;
  DWORD rc = api.query_headers_ex(request, kAllHeadersEx | kWireEncoding, 0, CP_ACP, nullptr, nullptr, nullptr, &size,
                                  &entries, &count);
  if (rc == ERROR_SUCCESS && count == 0) return HttpHeaders();
  if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // The entries point into the buffer, so it is aligned for them.
  std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);
  // The division above rounds down and the extra word covers the remainder: with 8-byte words, 20
  // bytes give 20 / 8 + 1 = 3 words, so the call is offered 24.
  size = static_cast<DWORD>(buffer.size() * sizeof(std::uintptr_t));
  rc = api.query_headers_ex(request, kAllHeadersEx | kWireEncoding, 0, CP_ACP, nullptr, nullptr, buffer.data(), &size,
                            &entries, &count);
  if (rc != ERROR_SUCCESS || (count > 0 && !entries)) return std::nullopt;
  HttpHeaders headers;
  for (DWORD i = 0; i < count; ++i) {
    if (!entries[i].name || !entries[i].value) continue;
    add_header_line(headers, std::string(entries[i].name) + ": " + entries[i].value);
  }
  return headers;
}

std::wstring converted_headers(const WinHttpApi& api, HINTERNET request) {
  DWORD bytes = 0;
  // This call has no buffer and is expected to fail; only the byte count it leaves matters, so its
  // result is ignored.
  api.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                    &bytes, WINHTTP_NO_HEADER_INDEX);
  if (bytes == 0) return {};
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (!api.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                         WINHTTP_NO_HEADER_INDEX))
    return {};
  // On success the size is in bytes and leaves out the terminating null, so this trims the spare
  // characters.
  raw.resize(size / sizeof(wchar_t));
  return raw;
}

}  // namespace

std::optional<std::string> bytes_before_conversion(std::wstring_view text, unsigned code_page,
                                                   const CodePageCalls& calls) {
  bool ascii = true;
  for (wchar_t c : text) ascii = ascii && c < 0x80;
  // Empty text leaves here too, so the conversions below never get a length of 0, which they treat
  // as an error.
  if (ascii) return std::string(text.begin(), text.end());
  const int length = static_cast<int>(text.size());
  if (code_page == CP_UTF8) return wide_to_utf8(std::wstring(text));  // a U+FFFD stays what it was read as
  BOOL used_default = FALSE;
  // Without WC_NO_BEST_FIT_CHARS a look-alike character could be substituted without setting
  // used_default.
  const int n =
      calls.to_bytes(code_page, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  calls.to_bytes(code_page, WC_NO_BEST_FIT_CHARS, text.data(), length, bytes.data(), n, nullptr, &used_default);
  if (used_default) return std::nullopt;
  const int back = calls.to_text(code_page, 0, bytes.data(), n, nullptr, 0);
  std::wstring again(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
  if (back > 0) calls.to_text(code_page, 0, bytes.data(), n, again.data(), back);
  // A failed conversion back leaves `again` empty, which differs from the non-empty text and is
  // refused here as well.
  if (again != text) return std::nullopt;
  CPINFO info{};
  // In single-byte Windows-1252, U+00E9 gives the byte E9 and passes on the round trip alone; in a
  // multi-byte page a lone E9 is refused because it is not UTF-8.
  if (!GetCPInfo(code_page, &info) || (info.MaxCharSize > 1 && !is_valid_utf8(bytes))) return std::nullopt;
  return bytes;
}

HttpHeaders headers_from_converted(std::wstring_view raw, unsigned code_page) {
  HttpHeaders headers;
  std::size_t pos = raw.find(L"\r\n");  // the status line is not a header
  // `pos` stands on the CRLF before the next line. A last line without its own CRLF is still read,
  // and text with no CRLF at all yields no headers.
  while (pos != std::wstring_view::npos && pos + 2 < raw.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = raw.find(L"\r\n", start);
    const std::wstring_view line = raw.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    pos = end;
    if (const std::optional<std::string> bytes = bytes_before_conversion(line, code_page)) {
      add_header_line(headers, *bytes);
      continue;
    }
    const std::size_t colon = line.find(L':');
    if (colon != std::wstring_view::npos && colon > 0) {
      HttpHeaders named;
      // Goes through add_header_line with an empty value so that the name is accepted or dropped
      // by the same parsing as a readable line.
      add_header_line(named, wide_to_utf8(std::wstring(line.substr(0, colon))) + ":");
      if (!named.items().empty()) headers.add_unreadable(named.items().front().first);
    }
  }
  return headers;
}

HttpHeaders read_response_headers(const WinHttpApi& api, HINTERNET request) {
  if (api.query_headers_ex)
    if (std::optional<HttpHeaders> wire = headers_from_wire(api, request)) return std::move(*wire);
  return headers_from_converted(converted_headers(api, request), GetACP());
}

}  // namespace kavrel
