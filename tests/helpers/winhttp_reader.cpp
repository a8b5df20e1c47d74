// The reference for the download benchmark (tools/bench.py): plain WinHTTP reading one file over
// parallel Range requests, with nothing of the launcher's engine around it.
//
//   winhttp_reader URL OUT_FILE [CONNECTIONS]
// Probes URL with "Range: bytes=0-0" for the total length, splits it as the launcher does (equal
// parts, the last one takes the rest), reads each part on its own thread and connection in 64 KiB
// reads and writes it at its offset into OUT_FILE through a handle of its own. Prints
// "bytes=N elapsed_ms=N connections=N" (elapsed from before the probe to the last byte written).
// Exit status 0, 1 with "error: ..." on stdout, 2 on bad usage. Plain http:// URLs only.
#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kReadSize = 64 * 1024;  // the launcher's body chunk size
constexpr int kTimeoutMs = 30000;

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h) WinHttpCloseHandle(h);
  }
};

struct File {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit File(HANDLE handle) : h(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

struct Target {
  std::wstring host;
  INTERNET_PORT port = 80;
  std::wstring path;
};

bool crack(const wchar_t* url, Target& out) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256];
  wchar_t path[4096];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 4096;
  if (!WinHttpCrackUrl(url, 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP) return false;
  out.host.assign(host, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(path, parts.dwUrlPathLength);
  return true;
}

// One GET with a Range header, its response received. Returns the request handle (owned by the
// caller) and the status, or null with `error` set.
HINTERNET open_range(HINTERNET connection, const Target& target, std::uint64_t first, std::uint64_t last,
                     DWORD& status, std::string& error) {
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (!request) {
    error = "WinHttpOpenRequest " + std::to_string(GetLastError());
    return nullptr;
  }
  // Wine applies only the request's timeouts.
  WinHttpSetTimeouts(request, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
  wchar_t headers[128];
  std::swprintf(headers, 128, L"Range: bytes=%llu-%llu\r\nAccept-Encoding: identity",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
  if (!WinHttpSendRequest(request, headers, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    error = "request " + std::to_string(GetLastError());
    WinHttpCloseHandle(request);
    return nullptr;
  }
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    error = "status " + std::to_string(GetLastError());
    WinHttpCloseHandle(request);
    return nullptr;
  }
  return request;
}

bool probe_total(HINTERNET connection, const Target& target, std::uint64_t& total, std::string& error) {
  DWORD status = 0;
  Internet request(open_range(connection, target, 0, 0, status, error));
  if (!request.h) return false;
  wchar_t range[256];
  DWORD size = sizeof range;
  if (status != 206 || !WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_RANGE, WINHTTP_HEADER_NAME_BY_INDEX, range,
                                            &size, WINHTTP_NO_HEADER_INDEX)) {
    error = "probe: HTTP " + std::to_string(status) + " without Content-Range";
    return false;
  }
  const wchar_t* slash = std::wcschr(range, L'/');
  if (!slash) {
    error = "probe: Content-Range without a length";
    return false;
  }
  total = std::wcstoull(slash + 1, nullptr, 10);
  char byte[16];
  DWORD n = 0;
  while (WinHttpReadData(request.h, byte, sizeof byte, &n) && n > 0) {
  }
  return total > 0;
}

// Reads [start, end) into `out` at its offset. Sets `error` on failure.
void read_part(HINTERNET connection, const Target& target, HANDLE out, std::uint64_t start, std::uint64_t end,
               std::string& error) {
  DWORD status = 0;
  Internet request(open_range(connection, target, start, end - 1, status, error));
  if (!request.h) return;
  if (status != 206) {
    error = "part: HTTP " + std::to_string(status);
    return;
  }
  File file(ReOpenFile(out, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (file.h == INVALID_HANDLE_VALUE) {
    error = "ReOpenFile " + std::to_string(GetLastError());
    return;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(start);
  if (!SetFilePointerEx(file.h, position, nullptr, FILE_BEGIN)) {
    error = "SetFilePointerEx " + std::to_string(GetLastError());
    return;
  }
  std::vector<char> buffer(kReadSize);
  std::uint64_t remaining = end - start;
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(request.h, buffer.data(), kReadSize, &n)) {
      error = "WinHttpReadData " + std::to_string(GetLastError());
      return;
    }
    if (n == 0) break;
    if (n > remaining) {
      error = "part: longer than asked for";
      return;
    }
    DWORD written = 0;
    if (!WriteFile(file.h, buffer.data(), n, &written, nullptr) || written != n) {
      error = "WriteFile " + std::to_string(GetLastError());
      return;
    }
    remaining -= n;
  }
  if (remaining != 0) error = "part: " + std::to_string(remaining) + " bytes short";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || argc > 4) {
    std::printf("usage: winhttp_reader URL OUT_FILE [CONNECTIONS]\n");
    return 2;
  }
  const int connections = argc == 4 ? _wtoi(argv[3]) : 4;
  Target target;
  if (connections < 1 || connections > 16 || !crack(argv[1], target)) {
    std::printf("usage: winhttp_reader URL OUT_FILE [CONNECTIONS] (http:// only, 1 to 16 connections)\n");
    return 2;
  }

  LARGE_INTEGER frequency{}, begin{}, finish{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);

  Internet session(WinHttpOpen(L"winhttp_reader", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    std::printf("error: WinHttpOpen %lu\n", GetLastError());
    return 1;
  }
  Internet connection(WinHttpConnect(session.h, target.host.c_str(), target.port, 0));
  if (!connection.h) {
    std::printf("error: WinHttpConnect %lu\n", GetLastError());
    return 1;
  }
  std::uint64_t total = 0;
  std::string error;
  if (!probe_total(connection.h, target, total, error)) {
    std::printf("error: %s\n", error.c_str());
    return 1;
  }
  File out(CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (out.h == INVALID_HANDLE_VALUE) {
    std::printf("error: CreateFileW %lu\n", GetLastError());
    return 1;
  }

  const std::uint64_t parts = total < static_cast<std::uint64_t>(connections) ? 1 : connections;
  const std::uint64_t chunk = total / parts;
  std::vector<std::string> errors(parts);
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t start = i * chunk;
    const std::uint64_t end = i + 1 == parts ? total : start + chunk;
    threads.emplace_back(read_part, connection.h, std::cref(target), out.h, start, end, std::ref(errors[i]));
  }
  for (auto& t : threads) t.join();
  QueryPerformanceCounter(&finish);

  for (const auto& e : errors) {
    if (!e.empty()) {
      std::printf("error: %s\n", e.c_str());
      return 1;
    }
  }
  const double ms = static_cast<double>(finish.QuadPart - begin.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  std::printf("bytes=%llu elapsed_ms=%.0f connections=%llu\n", static_cast<unsigned long long>(total), ms,
              static_cast<unsigned long long>(parts));
  return 0;
}
