// The package download as the worker runs it: a fresh download directory in `cache_dir`, the
// WinHTTP agent, the cache file, the attempts, and "GameSetup.zip" published in that directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/temp_dir.h"
#include "progress/download_event.h"
#include "support/arriving_file.h"
#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/package_signature.h"

namespace kavrel {

struct CacheFileCalls;

struct PublishedPackage {
  std::u16string path;     // "<download directory>\GameSetup.zip"
  std::uint64_t size = 0;  // bytes downloaded
  TempDir directory;       // the download directory; the caller releases it when the run ends
};

class PackageDownload {
 public:
  // Errors: "创建游戏下载临时目录失败" over the cause, the agent's error unchanged, the cache file's
  // ("缓存文件没有父目录", "创建下载缓存失败"), "下载失败（已尝试 {} 次）" over the last attempt,
  // "下载已取消", "发布下载缓存失败" over the cause; with `package_key`, "游戏包签名校验失败" over
  // the cause (the package is hashed as it arrives and checked once it is complete). The download
  // directory is released on every failure. With `arriving`, the package can be read while it
  // arrives: it is told the bytes as they are written and, at the end, whether the download is
  // complete (only after the signature check, with a key); the package then comes in file order,
  // its last piece first. When the file cannot be opened a second time for it, the download goes
  // on as without `arriving`, whose reads are refused from then on.
  static Result<PublishedPackage> run(std::u16string_view cache_dir, std::string_view game_url,
                                      const std::optional<PackageKey>& package_key, const CancelFlag& cancel,
                                      const DownloadEventSink& sink,
                                      const std::shared_ptr<ArrivingFile>& arriving = nullptr);
  // The same with `calls` in place of the system's for the cache file.
  static Result<PublishedPackage> run(std::u16string_view cache_dir, std::string_view game_url,
                                      const std::optional<PackageKey>& package_key, const CancelFlag& cancel,
                                      const DownloadEventSink& sink, const std::shared_ptr<ArrivingFile>& arriving,
                                      const CacheFileCalls& calls);
};

}  // namespace kavrel
