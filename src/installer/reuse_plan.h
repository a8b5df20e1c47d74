// Which files of the installed game a package's entries can reuse: a file at the place the entry
// is installed to, with the entry's size and CRC-32, is taken from the old `Game` instead of the
// archive; every other entry is fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "installer/zip_reader.h"
#include "package/fetch_ranges.h"
#include "support/cancel_flag.h"
#include "support/error.h"

namespace kavrel {

// An old file as its comparison saw it, so that placing it later can tell that it is still that
// file, unchanged.
struct OldFileStamp {
  std::uint32_t volume = 0;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;  // FILETIME, as one number
  std::uint32_t attributes = 0;
};

struct ReusedFile {
  std::size_t entry = 0;    // index in the archive
  std::u16string old_path;  // the old file in the installed game
  OldFileStamp stamp;
};

struct ReusePlan {
  std::u16string old_game;
  std::vector<ReusedFile> reused;  // in entry order
  // The local records (header, data, data descriptor) of the file entries read from the archive,
  // in entry order: what a repair fetches. A folder is made from its name alone.
  std::vector<ByteRange> fetched_records;

  // The reused file of entry `entry`, or null when it is fetched.
  const ReusedFile* find(std::size_t entry) const;
};

// The diagnostic line: "repair=entries reused=N fetched=M bytes=B".
std::string repair_summary(const ReusePlan& plan);

struct ReusePlanOptions {
  // Threads reading old files at once: the disk bounds the comparison, and a few reads in flight
  // keep it busy where one leaves it waiting between files.
  unsigned threads = 3;
  CancelFlag cancel;  // looked at between reads; when set the plan fails with kCancelledMessage
};

// Compares every file entry of `archive` with the file at its installed place below `old_game` (the
// entry name rule and the "GameSetup" lift): the size first, from the file's attributes, then the
// CRC-32 of its data. A missing file, a folder, a link (never followed), a file that cannot be
// opened for reading (held without read sharing, access denied) or fails to read, and an entry the
// extraction would refuse (name, encryption, method), are fetched; nothing of that is an error.
// Old files are opened for reading only, sharing reading, writing and deletion: a running game or
// another program that has one open is not disturbed, and nothing of the old game changes.
Result<ReusePlan> plan_reuse(const ZipArchive& archive, std::u16string_view old_game, const ReusePlanOptions& options);

}  // namespace kavrel
