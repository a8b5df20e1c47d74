// The servers of the network tests, as tests/servers/serve.py started them for this CTest run:
// their URLs from the endpoints file named by KAVREL_TEST_SERVERS (a unix path; Wine passes the
// variable through), files in their directories, the fault server's scripts and request logs, the
// nginx access log and the body pattern of "body_pattern" steps.
//
//   TEST(Transport, Something) {
//     KAVREL_REQUIRE_TEST_SERVERS();
//     const auto& servers = kavrel::test::test_servers();
//     ASSERT_TRUE(kavrel::test::write_fault_script("my-case", R"({"requests": [{"status": 503}]})"));
//     ... request servers.fault_url("my-case") ...
//     auto log = kavrel::test::fault_requests("my-case");
//   }
//
// Tests run side by side against the same servers: every test uses script and file names of its
// own.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_reader.h"
#include "support/utf16.h"

namespace kavrel::test {

struct TestServers {
  bool available = false;   // the endpoints file was named and read
  bool configured = false;  // KAVREL_TEST_SERVERS is set
  std::string problem;      // why not available

  std::string nginx_http;          // "http://127.0.0.1:PORT"
  std::string nginx_https;         // "https://localhost:PORT", TLS 1.2+, test CA certificate
  std::string nginx_https_legacy;  // TLS 1.0/1.1 only; empty when they cannot be offered
  std::string nginx_https_untrusted;  // a self-signed certificate, trusted by no one
  std::string nginx_https_client_cert;  // as nginx_https, and asks for a client certificate (optional)
  std::string nginx_throttled;     // "http://127.0.0.1:PORT", limit_rate per connection
  std::string nginx_root;          // unix directory served at "/" by every nginx listener
  std::string nginx_log;           // unix path of the access log (one JSON object a line)
  std::string fault;               // "http://127.0.0.1:PORT"
  std::string fault_scripts;       // unix directory of scripts and request logs
  std::string refused;             // "http://127.0.0.1:PORT", nothing listens there
  bool tls_trusted = false;        // the test CA is in the bundle Wine trusts
  bool dns_isolated = false;       // resolv.conf names only 127.0.0.1: unknown names fail at once

  // fault + "/" + name + rest, e.g. fault_url("probe", "/GameSetup.zip").
  std::string fault_url(std::string_view name, std::string_view rest = {}) const {
    return fault + "/" + std::string(name) + std::string(rest);
  }
};

// ---- paths and files --------------------------------------------------------------------------

// The Windows path Wine maps a unix path to: "Z:" and the path with '\' ("/a/b" -> "Z:\a\b").
inline std::wstring wine_path(std::string_view unix_path) {
  std::u16string path = u"Z:" + to_utf16(unix_path);
  for (auto& c : path) {
    if (c == u'/') c = u'\\';
  }
  return std::wstring(path.begin(), path.end());
}

namespace detail {

inline std::wstring join(std::string_view unix_dir, std::string_view name) {
  std::string path(unix_dir);
  if (!name.empty()) path += "/" + std::string(name);
  return wine_path(path);
}

inline void make_parents(const std::wstring& path) {
  for (std::size_t i = 3; i < path.size(); ++i) {
    if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
}

}  // namespace detail

// Writes `bytes` to unix_dir/name (name may hold '/'; missing folders are made). The file is
// written beside and renamed into place, so a server never serves half of it.
inline bool write_file(std::string_view unix_dir, std::string_view name, std::string_view bytes) {
  const std::wstring path = detail::join(unix_dir, name);
  const std::wstring temp = path + L".writing";
  detail::make_parents(path);
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
    DWORD wrote = 0;
    ok = WriteFile(file, bytes.data() + done, want, &wrote, nullptr) && wrote == want;
    done += wrote;
  }
  ok = CloseHandle(file) && ok;
  ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

// The whole file, or nullopt when it cannot be read (for instance when it does not exist yet).
inline std::optional<std::string> read_file(std::string_view unix_dir, std::string_view name) {
  const std::wstring path = detail::join(unix_dir, name);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) out.append(buffer, got);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return out;
}

inline bool remove_file(std::string_view unix_dir, std::string_view name) {
  return DeleteFileW(detail::join(unix_dir, name).c_str()) != 0;
}

// ---- the endpoints ----------------------------------------------------------------------------

namespace detail {

inline std::string environment(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  if (n == 0 || n >= 4096) return {};
  return to_utf8_lossy(std::u16string(buffer, buffer + n));
}

// begin_object() takes the '{' that peek() found.
inline Status open_object(JsonReader& json) {
  KAVREL_TRY_ASSIGN(auto next, json.peek_value());
  if (next != '{') return json.invalid_type("an object");
  return json.begin_object();
}

inline Status read_endpoints(std::string_view text, TestServers& out) {
  JsonReader json(text);
  KAVREL_TRY(open_object(json));
  for (;;) {
    KAVREL_TRY_ASSIGN(auto name, json.next_member());
    if (!name) break;
    KAVREL_TRY(json.member_colon());
    KAVREL_TRY_ASSIGN(auto next, json.peek_value());
    if (next == 't' || next == 'f') {
      KAVREL_TRY(json.skip_value());
      if (*name == "tls_trusted") out.tls_trusted = next == 't';
      if (*name == "dns_isolated") out.dns_isolated = next == 't';
      continue;
    }
    std::string* field = nullptr;
    const std::string& key = *name;
    if (key == "nginx_http") field = &out.nginx_http;
    else if (key == "nginx_https") field = &out.nginx_https;
    else if (key == "nginx_https_legacy") field = &out.nginx_https_legacy;
    else if (key == "nginx_https_untrusted") field = &out.nginx_https_untrusted;
    else if (key == "nginx_https_client_cert") field = &out.nginx_https_client_cert;
    else if (key == "nginx_throttled") field = &out.nginx_throttled;
    else if (key == "nginx_root") field = &out.nginx_root;
    else if (key == "nginx_log") field = &out.nginx_log;
    else if (key == "fault") field = &out.fault;
    else if (key == "fault_scripts") field = &out.fault_scripts;
    else if (key == "refused") field = &out.refused;
    if (field == nullptr) {
      KAVREL_TRY(json.skip_value());
      continue;
    }
    KAVREL_TRY_ASSIGN(auto value, json.read_optional_string("a string or null"));
    *field = value.value_or("");
  }
  KAVREL_TRY(json.end_object());
  return json.end_document();
}

inline TestServers load_test_servers() {
  TestServers servers;
  const std::string file = environment(L"KAVREL_TEST_SERVERS");
  if (file.empty()) {
    servers.problem = "KAVREL_TEST_SERVERS is not set (run the tests through CTest, whose fixture "
                      "test_servers starts the servers)";
    return servers;
  }
  servers.configured = true;
  const auto text = read_file(file, "");
  if (!text) {
    servers.problem = "cannot read the endpoints file " + file + " (did test_servers_start run?)";
    return servers;
  }
  if (auto s = read_endpoints(*text, servers); !s) {
    servers.problem = "bad endpoints file " + file + ": " + s.error().text();
    return servers;
  }
  servers.available = true;
  return servers;
}

}  // namespace detail

inline const TestServers& test_servers() {
  static const TestServers servers = detail::load_test_servers();
  return servers;
}

// In a test body: skip when no servers were configured (a plain run of the test program); fail
// when they were configured but cannot be used.
#define KAVREL_REQUIRE_TEST_SERVERS()                                                  \
  do {                                                                                 \
    const auto& kavrel_servers_ = ::kavrel::test::test_servers();                      \
    if (!kavrel_servers_.configured) GTEST_SKIP() << kavrel_servers_.problem;          \
    if (!kavrel_servers_.available) FAIL() << kavrel_servers_.problem;                 \
  } while (0)

// The test CA is trusted only inside tools/with-test-network (as root, in a private namespace).
#define KAVREL_REQUIRE_TRUSTED_TLS()                                                           \
  do {                                                                                         \
    KAVREL_REQUIRE_TEST_SERVERS();                                                             \
    if (!::kavrel::test::test_servers().tls_trusted)                                           \
      GTEST_SKIP() << "the test CA is not trusted here: run under tools/with-test-network as root"; \
  } while (0)

// Unknown host names fail locally only inside tools/with-test-network; elsewhere the lookup would
// leave the machine.
#define KAVREL_REQUIRE_ISOLATED_DNS()                                                                \
  do {                                                                                               \
    KAVREL_REQUIRE_TEST_SERVERS();                                                                   \
    if (!::kavrel::test::test_servers().dns_isolated)                                                \
      GTEST_SKIP() << "name lookups are not isolated here: run under tools/with-test-network as root"; \
  } while (0)

#define KAVREL_REQUIRE_LEGACY_TLS()                                                        \
  do {                                                                                     \
    KAVREL_REQUIRE_TEST_SERVERS();                                                         \
    if (::kavrel::test::test_servers().nginx_https_legacy.empty())                         \
      GTEST_SKIP() << "nginx cannot offer TLS 1.0/1.1 with this OpenSSL";                  \
  } while (0)

// ---- the fault server -------------------------------------------------------------------------

// Writes <fault_scripts>/<name>.json and removes <name>.log, so the request count starts at 0.
inline bool write_fault_script(std::string_view name, std::string_view script_json) {
  const auto& dir = test_servers().fault_scripts;
  remove_file(dir, std::string(name) + ".log");
  return write_file(dir, std::string(name) + ".json", script_json);
}

// A body file for "body_file" steps, in the scripts directory.
inline bool write_fault_file(std::string_view name, std::string_view bytes) {
  return write_file(test_servers().fault_scripts, name, bytes);
}

struct FaultRequest {
  std::size_t n = 0;  // index among the requests of the script name, from 0
  std::string method;
  std::string path;   // the request target as sent, query included
  std::map<std::string, std::string> headers;  // lower-case names

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

namespace detail {

inline Result<FaultRequest> read_fault_request(std::string_view line) {
  FaultRequest request;
  JsonReader json(line);
  KAVREL_TRY(open_object(json));
  for (;;) {
    KAVREL_TRY_ASSIGN(auto name, json.next_member());
    if (!name) break;
    KAVREL_TRY(json.member_colon());
    if (*name == "method" || *name == "path") {
      KAVREL_TRY_ASSIGN(auto value, json.read_string("a string"));
      (*name == "method" ? request.method : request.path) = std::move(value);
    } else if (*name == "headers") {
      KAVREL_TRY(open_object(json));
      for (;;) {
        KAVREL_TRY_ASSIGN(auto header, json.next_member());
        if (!header) break;
        KAVREL_TRY(json.member_colon());
        KAVREL_TRY_ASSIGN(auto value, json.read_string("a string"));
        request.headers[*header] = std::move(value);
      }
      KAVREL_TRY(json.end_object());
    } else {  // "n": the line's own index
      KAVREL_TRY(json.skip_value());
    }
  }
  KAVREL_TRY(json.end_object());
  return request;
}

// The complete lines of a log (a line still being written has no line feed yet).
inline std::vector<std::string_view> complete_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace detail

// The requests the fault server logged for a script name, in order; empty when there were none.
inline std::vector<FaultRequest> fault_requests(std::string_view name) {
  std::vector<FaultRequest> requests;
  const auto text = read_file(test_servers().fault_scripts, std::string(name) + ".log");
  if (!text) return requests;
  for (auto line : detail::complete_lines(*text)) {
    auto request = detail::read_fault_request(line);
    if (!request) {
      ADD_FAILURE() << "bad line in " << name << ".log: " << request.error().text();
      continue;
    }
    request->n = requests.size();
    requests.push_back(std::move(*request));
  }
  return requests;
}

// ---- nginx ------------------------------------------------------------------------------------

// A file under nginx_root, served as <listener>/<name>.
inline bool write_nginx_file(std::string_view name, std::string_view bytes) {
  return write_file(test_servers().nginx_root, name, bytes);
}

struct NginxLogEntry {
  std::string request;          // "GET /x HTTP/1.1"
  std::string range;            // the Range header, "" when absent
  std::string if_range;         // the If-Range header, "" when absent
  std::string accept_encoding;  // "" when absent
  std::string ssl_protocol;     // "TLSv1.3", ... ; "" over plain HTTP
  int status = 0;
  std::uint64_t bytes_sent = 0;       // head and body
  std::uint64_t body_bytes_sent = 0;
  unsigned port = 0;                  // the listener's port
  std::uint64_t connection = 0;       // nginx's connection serial number
  std::uint64_t connection_requests = 0;  // requests so far on that connection (1 = a new one)
};

namespace detail {

inline std::uint64_t to_number(const std::string& text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

inline Result<NginxLogEntry> read_nginx_entry(std::string_view line) {
  NginxLogEntry entry;
  JsonReader json(line);
  KAVREL_TRY(open_object(json));
  for (;;) {
    KAVREL_TRY_ASSIGN(auto name, json.next_member());
    if (!name) break;
    KAVREL_TRY(json.member_colon());
    KAVREL_TRY_ASSIGN(auto value, json.read_string("a string"));
    const std::string& key = *name;
    if (key == "request") entry.request = value;
    else if (key == "range") entry.range = value;
    else if (key == "if_range") entry.if_range = value;
    else if (key == "accept_encoding") entry.accept_encoding = value;
    else if (key == "ssl_protocol") entry.ssl_protocol = value;
    else if (key == "status") entry.status = static_cast<int>(to_number(value));
    else if (key == "bytes_sent") entry.bytes_sent = to_number(value);
    else if (key == "body_bytes_sent") entry.body_bytes_sent = to_number(value);
    else if (key == "port") entry.port = static_cast<unsigned>(to_number(value));
    else if (key == "connection") entry.connection = to_number(value);
    else if (key == "connection_requests") entry.connection_requests = to_number(value);
  }
  KAVREL_TRY(json.end_object());
  return entry;
}

}  // namespace detail

// The size of the access log now: pass it to nginx_log_since to see only later requests.
inline std::uint64_t nginx_log_size() {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wine_path(test_servers().nginx_log).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The entries written after `offset`. nginx logs a request once it has finished it, which may be
// a moment after the client saw the last byte: with `at_least`, waits up to 5 s for that many.
// Other tests' requests are in the same log: filter by request path.
inline std::vector<NginxLogEntry> nginx_log_since(std::uint64_t offset, std::size_t at_least = 0) {
  std::vector<NginxLogEntry> entries;
  for (int tries = 0; tries < 100; ++tries) {
    entries.clear();
    const auto text = read_file(test_servers().nginx_log, "");
    if (text && text->size() > offset) {
      for (auto line : detail::complete_lines(std::string_view(*text).substr(static_cast<std::size_t>(offset)))) {
        if (auto entry = detail::read_nginx_entry(line)) entries.push_back(std::move(*entry));
        else ADD_FAILURE() << "bad nginx log line: " << entry.error().text();
      }
    }
    if (entries.size() >= at_least) break;
    Sleep(50);
  }
  return entries;
}

// ---- the body pattern -------------------------------------------------------------------------

// Byte i of a "body_pattern" body (tests/servers/pattern.py): distinct per 256-byte block and
// repeating only after 4 GiB, so data at a wrong offset is seen.
inline std::uint8_t pattern_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 251 + (i >> 8) + (i >> 16) + (i >> 24)) & 0xFF);
}

inline std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<char>(pattern_byte(offset + k));
  return out;
}

}  // namespace kavrel::test
