#include "downloader/package_download_win32.h"

#include <memory>
#include <utility>

#include "downloader/answer_limit.h"
#include "downloader/cache_file.h"
#include "downloader/cache_file_win32.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/package_download.h"
#include "downloader/package_message.h"
#include "downloader/prefix_hasher.h"
#include "downloader/segmented_transfer.h"
#include "downloader/observed_cache.h"
#include "platform/package_crypto.h"
#include "platform/wine.h"
#include "support/on_disk_names.h"
#include "support/scope_exit.h"
#include "support/windows_path.h"

namespace kavrel {

namespace {

// The hash of a package that must carry the publisher's signature, following the cache file.
Result<std::unique_ptr<PrefixHasher>> watch_signature(CacheFile& cache, const CancelFlag& cancel) {
  KAVREL_TRY_ASSIGN(auto reader, cache.open_reader());
  auto hasher = std::make_unique<PrefixHasher>(std::move(reader), create_sha256, cancel);
  KAVREL_TRY(hasher->start());
  return hasher;
}

// Tells the reader that follows the download what the cache file holds.
class ArrivalObserver final : public CacheObserver {
 public:
  explicit ArrivalObserver(ArrivingFile& file) : file_(file) {}
  void written(std::uint64_t start, std::uint64_t length) override { file_.arrived(start, length); }
  void emptied() override { file_.emptied(); }
  void sized(std::uint64_t total) override { file_.expect(total); }

 private:
  ArrivingFile& file_;
};

// Lets the reader that follows the download read the cache file, through a handle of its own that
// stays usable after publication.
Status attach_reader(CacheFile& cache, ArrivingFile& arriving) {
  KAVREL_TRY_ASSIGN(auto opened, cache.open_reader());
  std::shared_ptr<CacheReader> reader = std::move(opened);
  arriving.attach([reader](std::uint64_t offset, std::span<std::byte> buffer) { return reader->read_at(offset, buffer); });
  return success();
}

Status check_signature(PrefixHasher& hasher, std::uint64_t size, const PackageKey& key) {
  KAVREL_TRY_ASSIGN(auto prefix, hasher.finish(size));
  return check_package_signature(
      complete_package_message(hasher.reader(), size, std::move(prefix.digest), prefix.hashed),
      [&key](const Sha256Value& digest, const RawSignature& signature) {
        return verify_package_signature(key, digest, signature);
      });
}

}  // namespace

Result<PublishedPackage> PackageDownload::run(std::u16string_view cache_dir, std::string_view game_url,
                                              const std::optional<PackageKey>& package_key, const CancelFlag& cancel,
                                              const DownloadEventSink& sink,
                                              const std::shared_ptr<ArrivingFile>& arriving) {
  return run(cache_dir, game_url, package_key, cancel, sink, arriving, CacheFileCalls{});
}

Result<PublishedPackage> PackageDownload::run(std::u16string_view cache_dir, std::string_view game_url,
                                              const std::optional<PackageKey>& package_key, const CancelFlag& cancel,
                                              const DownloadEventSink& sink,
                                              const std::shared_ptr<ArrivingFile>& arriving,
                                              const CacheFileCalls& calls) {
  KAVREL_TRY_ASSIGN_WRAP(auto directory, create_temp_dir(cache_dir, download_dir_prefix),
                         "创建游戏下载临时目录失败");
  std::u16string final_path = path_join(directory.path(), package_file_name);

  KAVREL_TRY_ASSIGN(auto agent, create_download_agent());

  KAVREL_TRY_ASSIGN(auto created, create_cache_file(final_path, calls));
  // Declared after the directory, so on every path the file is closed (and, unpublished, deleted)
  // before the directory goes.
  const std::unique_ptr<CacheFile> cache = std::move(created);
  // The reader that follows the download learns how it ended (complete only on the success below),
  // and on a failure lets go of the file before the file and its directory are deleted.
  bool complete = false;
  const ScopeExit ended([&] {
    if (arriving) arriving->end(complete);
  });

  DownloadSetup setup;
  setup.agent = std::move(agent);
  setup.url = std::string(game_url);
  setup.cancel = cancel;
  setup.sink = sink;
  setup.answer_limit = client_answer_limit(running_under_wine());
  setup.lengthless_limit = client_lengthless_limit(running_under_wine());
  // Declared after the cache: the hasher's thread ends first. Without a key nothing is hashed.
  std::unique_ptr<PrefixHasher> hasher;
  std::optional<ArrivalObserver> arrival;
  std::vector<CacheObserver*> observers;
  if (package_key) {
    KAVREL_TRY_ASSIGN_WRAP(hasher, watch_signature(*cache, cancel), std::string(kSignatureCheckFailed));
    observers.push_back(hasher.get());
  }
  if (arriving) {
    // Without a handle of its own the package is not followed: its extraction waits for the
    // published file, as it would without the reader.
    if (attach_reader(*cache, *arriving)) {
      observers.push_back(&arrival.emplace(*arriving));
    } else {
      arriving->abandon();
    }
  }
  // In file order (the directory first) when something follows the download.
  if (!observers.empty()) setup.min_piece_size = kMinOrderedPiece;
  ObservedCache observed(*cache, std::move(observers));
  KAVREL_TRY_ASSIGN(auto size, download_to_cache(setup, observed));
  if (hasher) KAVREL_TRY(check_signature(*hasher, size, *package_key));
  complete = true;
  return PublishedPackage{std::move(final_path), size, std::move(directory)};
}

}  // namespace kavrel
