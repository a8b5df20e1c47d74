#include "downloader/package_download_win32.h"

#include <memory>
#include <utility>

#include "downloader/answer_limit.h"
#include "downloader/cache_file.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/package_download.h"
#include "platform/wine.h"
#include "support/on_disk_names.h"
#include "support/windows_path.h"

namespace kavrel {

Result<PublishedPackage> PackageDownload::run(std::u16string_view cache_dir, std::string_view game_url,
                                              const CancelFlag& cancel, const DownloadEventSink& sink) {
  Result<TempDir> directory = create_temp_dir(cache_dir, download_dir_prefix);
  if (!directory) return std::move(directory).error().context("创建游戏下载临时目录失败");
  std::u16string final_path = path_join(directory->path(), package_file_name);

  Result<SharedDownloadAgent> agent = create_download_agent();
  if (!agent) return std::move(agent).error();

  Result<std::unique_ptr<CacheFile>> created = create_cache_file(final_path);
  if (!created) return std::move(created).error();
  // Declared after the directory, so on every path the file is closed (and, unpublished, deleted)
  // before the directory goes.
  const std::unique_ptr<CacheFile> cache = std::move(*created);

  DownloadEnv env;
  env.agent = std::move(*agent);
  env.url = std::string(game_url);
  env.cancel = cancel;
  env.sink = sink;
  env.answer_limit = client_answer_limit(running_under_wine());
  env.lengthless_limit = client_lengthless_limit(running_under_wine());
  Result<std::uint64_t> size = download_to_cache(env, *cache);
  if (!size) return std::move(size).error();
  return PublishedPackage{std::move(final_path), *size, std::move(*directory)};
}

}  // namespace kavrel
