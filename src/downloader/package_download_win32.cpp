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
  KAVREL_TRY_ASSIGN_WRAP(auto directory, create_temp_dir(cache_dir, download_dir_prefix),
                         "创建游戏下载临时目录失败");
  std::u16string final_path = path_join(directory.path(), package_file_name);

  KAVREL_TRY_ASSIGN(auto agent, create_download_agent());

  KAVREL_TRY_ASSIGN(auto created, create_cache_file(final_path));
  // Declared after the directory, so on every path the file is closed (and, unpublished, deleted)
  // before the directory goes.
  const std::unique_ptr<CacheFile> cache = std::move(created);

  DownloadSetup setup;
  setup.agent = std::move(agent);
  setup.url = std::string(game_url);
  setup.cancel = cancel;
  setup.sink = sink;
  setup.answer_limit = client_answer_limit(running_under_wine());
  KAVREL_TRY_ASSIGN(auto size, download_to_cache(setup, *cache));
  return PublishedPackage{std::move(final_path), size, std::move(directory)};
}

}  // namespace kavrel
