// What the package download is asked for and what it hands back: one record each, the same for
// the pipeline's stage and for the download itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "package/arriving_file.h"
#include "package/fetch_plan.h"
#include "package/package_signature.h"
#include "progress/download_event.h"
#include "support/cancel_flag.h"
#include "support/owned_directory.h"

namespace kavrel {

struct PackageRequest {
  std::u16string cache_dir;  // where the download directory is made
  std::string game_url;
  // With a key, a package that does not carry the publisher's signature is a failure of the
  // download, before anything of it is installed.
  std::optional<PackageKey> package_key;
  // Once set, the download returns early; that result does not matter.
  CancelFlag cancel;
  DownloadEventSink sink;  // progress and diagnostics, a final report included
  // Told the package's bytes as they come and how the download ended, when set.
  std::shared_ptr<ArrivingFile> arriving;
  // With `arriving`, when set: the package's reader may choose to have only some of the package
  // fetched past its tail (a repair); the download offers it or says why not.
  std::shared_ptr<FetchPlan> fetch_plan;
};

// A complete download: the published "GameSetup.zip" inside the download directory that holds it.
struct DownloadedPackage {
  std::u16string package_path;  // "<download directory>\GameSetup.zip"
  std::uint64_t size = 0;       // the final downloaded byte count
  OwnedDirectory download_dir;  // released when the run ends
};

}  // namespace kavrel
