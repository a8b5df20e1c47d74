#include "downloader/package_download_win32.h"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "downloader/answer_limit.h"
#include "downloader/cache_file.h"
#include "downloader/cache_file_win32.h"
#include "downloader/network/download_agent_win32.h"
#include "downloader/observed_cache.h"
#include "downloader/package_download.h"
#include "downloader/package_message.h"
#include "downloader/segmented_transfer.h"
#include "package/package_crypto.h"
#include "package/piece_check.h"
#include "package/prefix_hasher.h"
#include "platform/temp_dir.h"
#include "platform/wine.h"
#include "support/format.h"
#include "support/on_disk_names.h"
#include "support/scope_exit.h"
#include "support/windows_path.h"

namespace kavrel {

namespace {

// Lets what follows the download read the cache file, through a handle of its own that stays
// usable after publication; the same handle reads the package's tail for its signature.
Result<std::shared_ptr<CacheReader>> attach_reader(CacheFile& cache, ArrivingFile& follower) {
  KAVREL_TRY_ASSIGN(auto opened, cache.open_reader());
  std::shared_ptr<CacheReader> reader = std::move(opened);
  follower.attach([reader](std::uint64_t offset, std::span<std::byte> buffer) { return reader->read_at(offset, buffer); });
  return reader;
}

// The hash of a package that must carry the publisher's signature, reading the arriving file.
Result<std::unique_ptr<PrefixHasher>> watch_signature(ArrivingFile& follower) {
  auto hasher = std::make_unique<PrefixHasher>(follower, create_sha256);
  KAVREL_TRY(hasher->start());
  return hasher;
}

// The publisher's key, `key` outliving it.
SignatureChecker publisher_checker(const PackageKey& key) {
  return SignatureChecker{create_sha256, [&key](const Sha256Value& digest, const RawSignature& signature) {
                            return verify_package_signature(key, digest, signature);
                          }};
}

// Signed pieces vouched for by the package's end, checked by the connections that complete them.
struct SignedPieces {
  std::optional<PieceCheck> check;  // set on the tail's connection before any other piece is asked for
  std::uint64_t unit = 0;           // their size
  bool tail_checked = false;        // on the tail's connection
  std::mutex mutex;
  std::optional<Error> refused;     // under mutex: the first refusal, the error the download ends with
};

// The generation of the arriving file whose bytes were checked. Pieces checked as they came are not
// read again.
Result<std::uint64_t> check_signature(PrefixHasher& hasher, CacheReader& reader, std::uint64_t size,
                                      const SignatureChecker& checker, const SignedPieces& pieces) {
  KAVREL_TRY_ASSIGN(auto prefix, hasher.finish(size));
  const std::uint64_t generation = prefix.generation;
  if (prefix.handed_over) {
    if (!pieces.check) return signature_check_failed(Error("游戏包的分块未校验"));
    std::optional<std::vector<Sha256Value>> digests = pieces.check->matched();
    if (!digests) {
      Result<std::vector<Sha256Value>> read = read_message_pieces(reader, pieces.check->layout(), create_sha256);
      if (!read) return signature_check_failed(read.take_error());
      digests = std::move(*read);
    }
    prefix.pieces = HashedPieces{pieces.check->layout(), std::move(*digests)};
  }
  KAVREL_TRY(check_arrived_package(reader, size, std::move(prefix), checker));
  return generation;
}

// The package's end once it is in, [start, end) of the file: whether it carries a signature at all,
// and signed pieces a record of the publisher's over this package, before its body is fetched; the
// refusal, the end check's error, goes to `pieces.refused`. A record that passes makes the pieces
// checked as they come (`pieces.check`) in place of the hash, and its piece size the unit the
// download's pieces are cut to. A last piece shorter than the end (a small package) or a read that
// fails leaves the question to the check at the end.
std::optional<DownloadFailure> check_carried_signature(ArrivingFile& follower, PrefixHasher& hasher, CacheReader& reader,
                                                       std::uint64_t start, std::uint64_t end,
                                                       const SignatureChecker& checker, SignedPieces& pieces) {
  const std::uint64_t generation = follower.generation();  // of the bytes read below, or an older one
  const std::uint64_t tail_size = package_tail_size(end);
  if (end - start < tail_size) return std::nullopt;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  Result<std::size_t> got = reader.read_at(end - tail_size, std::as_writable_bytes(std::span(tail)));
  if (!got || *got != tail.size()) return std::nullopt;
  std::optional<PieceRecord> vouched;
  std::optional<DownloadFailure> failure = refuse_carried_signature(tail, end, checker, vouched);
  if (failure) {
    failure->error = signature_check_failed(std::move(failure->error));
    std::lock_guard lock(pieces.mutex);
    pieces.refused = failure->error;
  }
  if (vouched) {
    pieces.unit = vouched->layout().piece_size;
    pieces.check.emplace(std::move(*vouched), end, follower, generation, create_sha256);
    hasher.hand_over(generation);
  }
  return failure;
}

// Bytes [start, end) of the file written: the signed pieces they complete checked (check_written).
// The first call is the tail's, and says how many of its pieces passed at once.
WrittenCheck check_written_pieces(SignedPieces& pieces, std::uint64_t start, std::uint64_t end,
                                  const DownloadSetup& setup) {
  WrittenCheck out;
  if (!pieces.check) return out;
  Result<PieceCheck::Found> found = pieces.check->completed(start, end);
  if (!found) {
    out.failure = DownloadFailure::make(FailureCode::CacheFailed, signature_check_failed(found.take_error()), false);
    return out;
  }
  if (!pieces.tail_checked) {
    pieces.tail_checked = true;
    setup.diagnostic(format("tail_pieces_passed={} of_pieces={}", found->passed, pieces.check->layout().piece_count()));
  }
  const auto refusal = [](Error mismatch) {
    return DownloadFailure::make(FailureCode::SignatureMismatch, signature_check_failed(std::move(mismatch)), false);
  };
  if (found->refused) {
    out.failure = refusal(std::move(*found->refused));
    std::lock_guard lock(pieces.mutex);
    if (!pieces.refused) pieces.refused = out.failure->error;
    return out;
  }
  for (PieceCheck::Found::Again& again : found->fetch_again)
    out.fetch_again.push_back({again.bytes.start, again.bytes.end, refusal(std::move(again.mismatch))});
  return out;
}

}  // namespace

Result<DownloadedPackage> PackageDownload::run(const PackageRequest& request) {
  return run(request, CacheFileCalls{});
}

Result<DownloadedPackage> PackageDownload::run(const PackageRequest& request, const CacheFileCalls& calls) {
  const std::optional<PackageKey>& package_key = request.package_key;
  const std::shared_ptr<ArrivingFile>& arriving = request.arriving;
  KAVREL_TRY_ASSIGN_WRAP(auto directory, create_temp_dir(request.cache_dir, download_dir_prefix),
                         "创建游戏下载临时目录失败");
  std::u16string final_path = path_join(directory.path(), package_file_name);

  KAVREL_TRY_ASSIGN(auto agent, create_download_agent());

  KAVREL_TRY_ASSIGN(auto created, create_cache_file(final_path, calls));
  // Declared after the directory, so on every path the file is closed (and, unpublished, deleted)
  // before the directory goes.
  const std::unique_ptr<CacheFile> cache = std::move(created);
  // The one follower of the cache file: the caller's reader, which the hash reads too, or with a
  // key and no reader, one for the hash alone. Without either nothing follows the download.
  const std::shared_ptr<ArrivingFile> follower =
      arriving || !package_key ? arriving : std::make_shared<ArrivingFile>(request.cancel);
  // The follower learns how the download ended (complete only on the success below), and on a
  // failure lets go of the file before the file and its directory are deleted.
  bool complete = false;
  const ScopeExit ended([&] {
    if (follower) follower->end(complete);
  });

  DownloadSetup setup;
  setup.agent = std::move(agent);
  setup.url = request.game_url;
  setup.cancel = request.cancel;
  setup.sink = request.sink;
  setup.answer_limit = client_answer_limit(running_under_wine());
  setup.lengthless_limit = client_lengthless_limit(running_under_wine());
  // Declared after the cache and the follower's end: the hasher's thread ends first, and this
  // handle on the file closes before the follower lets go of its own.
  std::shared_ptr<CacheReader> reader;
  std::unique_ptr<PrefixHasher> hasher;
  std::optional<ObservedCache> observed;
  ArrivingFile* followed = follower.get();
  if (followed) {
    Result<std::shared_ptr<CacheReader>> attached = attach_reader(*cache, *followed);
    if (!attached && package_key) return Error(std::string(kSignatureCheckFailed), attached.take_error());
    if (!attached) {
      // Without a handle of its own the package is not followed: its extraction waits for the
      // published file, as it would without the reader.
      followed->abandon();
      followed = nullptr;
    } else {
      reader = std::move(*attached);
    }
  }
  if (followed) {
    if (package_key) {
      // What follows the download reads only what the signature has vouched for.
      followed->gate();
      KAVREL_TRY_ASSIGN_WRAP(hasher, watch_signature(*followed), std::string(kSignatureCheckFailed));
    }
    // In file order (the directory first) when something follows the download.
    setup.min_piece_size = kMinOrderedPiece;
  }
  // A package refused by its end before the body came, or by a piece: the error is the check's, as
  // at the end.
  SignedPieces signed_pieces;
  std::optional<SignatureChecker> checker;
  if (package_key) checker = publisher_checker(*package_key);
  if (hasher) {
    // The download's pieces then complete signed pieces, each checked once it is whole.
    setup.check_tail = [followed, &hasher, &reader, &checker, &signed_pieces](std::uint64_t start, std::uint64_t end) {
      return check_carried_signature(*followed, *hasher, *reader, start, end, *checker, signed_pieces);
    };
    setup.piece_unit = [&signed_pieces] { return signed_pieces.unit; };
    setup.check_written = [&signed_pieces, &setup](std::uint64_t start, std::uint64_t end) {
      return check_written_pieces(signed_pieces, start, end, setup);
    };
  }
  CacheFile& written = followed ? observed.emplace(*cache, *followed) : *cache;
  Result<std::uint64_t> downloaded = download_to_cache(setup, written);
  if (!downloaded) {
    std::lock_guard lock(signed_pieces.mutex);
    if (signed_pieces.refused) return *signed_pieces.refused;
  }
  KAVREL_TRY_ASSIGN(auto size, std::move(downloaded));
  if (hasher) {
    KAVREL_TRY_ASSIGN(auto checked, check_signature(*hasher, *reader, size, *checker, signed_pieces));
    // Whatever has not passed piece by piece (a signature over the whole package vouches for no
    // byte before the last) passes now, before the follower hears that the download is complete.
    followed->pass(checked, 0, size);
  }
  complete = true;
  std::u16string directory_path = directory.path();
  return DownloadedPackage{std::move(final_path), size,
                           OwnedDirectory::holding(std::move(directory_path), std::move(directory))};
}

}  // namespace kavrel
