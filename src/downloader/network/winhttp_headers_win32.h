// The response headers of a WinHTTP request, with their bytes as the server sent them.
//
// WinHTTP's WinHttpQueryHeaders hands out text it converted from the bytes with the ANSI code page:
// a raw UTF-8 Location (what nginx sends for `return 302 "/游戏 包/x"`) arrives as Windows-1252
// characters on a Western system, as GBK on a Chinese one. WinHttpQueryHeadersEx gives the bytes
// where the system has it; otherwise the conversion is undone, and a line it cannot give back is
// left out and named (HttpHeaders::is_unreadable) rather than guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "downloader/network/http_headers.h"
#include "downloader/network/winhttp_api_win32.h"

namespace kavrel {

HttpHeaders read_response_headers(const WinHttpApi& api, HINTERNET request);

// The system's conversions between text and a code page's bytes. Tests stand in for a code page
// whose conversion of some text does not come back to it, which Wine's tables never give.
struct CodePageCalls {
  decltype(&::WideCharToMultiByte) to_bytes = ::WideCharToMultiByte;
  decltype(&::MultiByteToWideChar) to_text = ::MultiByteToWideChar;
};

// The bytes that `code_page` turned into `text`, or nothing when they cannot be told for sure:
// a character the code page cannot encode, a conversion that does not come back to `text`, or,
// in a multi-byte code page such as GBK (936), bytes that are not UTF-8 (such a code page turns
// byte pairs it cannot read into "?", so other bytes would only be a guess).
std::optional<std::string> bytes_before_conversion(std::wstring_view text, unsigned code_page,
                                                   const CodePageCalls& calls = {});

// The header block as WinHTTP converted it (WINHTTP_QUERY_RAW_HEADERS_CRLF), read back with
// bytes_before_conversion line by line.
HttpHeaders headers_from_converted(std::wstring_view raw, unsigned code_page);

}  // namespace kavrel
