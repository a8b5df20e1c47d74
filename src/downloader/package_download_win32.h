// The package download as the worker runs it: a fresh download directory in the request's
// `cache_dir`, the WinHTTP agent, the cache file, the attempts, and "GameSetup.zip" published in
// that directory.
#pragma once

#include "downloader/package_request.h"
#include "support/error.h"

namespace kavrel {

struct CacheFileCalls;

class PackageDownload {
 public:
  // Errors: "创建游戏下载临时目录失败" over the cause, the agent's error unchanged, the cache file's
  // ("缓存文件没有父目录", "创建下载缓存失败"), "下载失败（已尝试 {} 次）" over the last attempt,
  // "下载已取消", "发布下载缓存失败" over the cause; with a `package_key`, "游戏包签名校验失败" over
  // the cause (the package is hashed as it arrives and checked once it is complete; in pieces, its
  // end is checked first, so that a package without a signature, or with a malformed one, is refused
  // before its body is fetched). The download directory is released on every failure; on success it
  // comes as the package's `download_dir`, carrying its TempDir. With `arriving`, the package can be
  // read while it arrives: it is told the bytes as they are written and, at the end, whether the
  // download is complete; the package then comes in file order, its last piece first. With a key it
  // is gated, and the whole package passes once the signature check has succeeded, before it is
  // told the download is complete. When
  // the file cannot be opened a second time for it, the download goes on without it (its reads are
  // refused from then on), unless the signature check needs that handle.
  static Result<DownloadedPackage> run(const PackageRequest& request);
  // The same with `calls` in place of the system's for the cache file.
  static Result<DownloadedPackage> run(const PackageRequest& request, const CacheFileCalls& calls);
};

}  // namespace kavrel
