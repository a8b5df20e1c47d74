#include "downloader/package_download_win32.h"

#include <memory>
#include <utility>

#include "downloader/answer_limit.h"
#include "downloader/cache_file.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/package_download.h"
#include "downloader/package_message.h"
#include "downloader/prefix_hasher.h"
#include "downloader/segmented_transfer.h"
#include "downloader/signed_cache.h"
#include "platform/package_crypto.h"
#include "platform/wine.h"
#include "support/on_disk_names.h"
#include "support/windows_path.h"

namespace kavrel {

namespace {

// The hash of a package that must carry the publisher's signature, following the cache file.
struct SignatureWatch {
  std::unique_ptr<PrefixHasher> hasher;
  std::unique_ptr<SignedCache> cache;
};

Result<SignatureWatch> watch_signature(CacheFile& cache, const CancelFlag& cancel) {
  KAVREL_TRY_ASSIGN(auto reader, cache.open_reader());
  auto hasher = std::make_unique<PrefixHasher>(std::move(reader), create_sha256, cancel);
  KAVREL_TRY(hasher->start());
  auto signed_cache = std::make_unique<SignedCache>(cache, *hasher);
  return SignatureWatch{std::move(hasher), std::move(signed_cache)};
}

Status check_signature(SignatureWatch& watch, std::uint64_t size, const PackageKey& key) {
  KAVREL_TRY_ASSIGN(auto prefix, watch.hasher->finish(size));
  return check_package_signature(
      complete_package_message(watch.hasher->reader(), size, std::move(prefix.digest), prefix.hashed),
      [&key](const Sha256Value& digest, const RawSignature& signature) {
        return verify_package_signature(key, digest, signature);
      });
}

}  // namespace

Result<PublishedPackage> PackageDownload::run(std::u16string_view cache_dir, std::string_view game_url,
                                              const std::optional<PackageKey>& package_key, const CancelFlag& cancel,
                                              const DownloadEventSink& sink) {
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
  setup.lengthless_limit = client_lengthless_limit(running_under_wine());
  // Without a key nothing is hashed. Declared after the cache: the hasher's thread ends first.
  std::optional<SignatureWatch> watch;
  if (package_key) {
    KAVREL_TRY_ASSIGN_WRAP(watch, watch_signature(*cache, cancel), std::string(kSignatureCheckFailed));
    setup.min_piece_size = kMinOrderedPiece;  // in file order, for the hash to keep up
  }
  KAVREL_TRY_ASSIGN(auto size, download_to_cache(setup, watch ? static_cast<CacheFile&>(*watch->cache) : *cache));
  if (watch) KAVREL_TRY(check_signature(*watch, size, *package_key));
  return PublishedPackage{std::move(final_path), size, std::move(directory)};
}

}  // namespace kavrel
