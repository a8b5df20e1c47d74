// The stages the worker's pipeline runs, behind one interface: the launcher's own (app/) and the
// tests' doubles.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/package_request.h"
#include "package/arriving_file.h"
#include "package/fetch_plan.h"
#include "support/cancel_flag.h"
#include "support/error.h"
#include "support/owned_directory.h"

namespace kavrel {

// What the extraction beside the download reads, and what a repair builds on.
struct ArrivingPackage {
  std::shared_ptr<ArrivingFile> file;  // each read waits for its bytes
  // Where the download offers to fetch only what the installed game lacks; the extraction answers
  // (or, when it cannot, the download fetches the whole package). Null without an installed game.
  std::shared_ptr<FetchPlan> plan;
  std::u16string game_dir;  // the installed game, whose files a repair keeps
  CancelFlag cancel;        // the run's
};

class PipelineStages {
 public:
  virtual ~PipelineStages() = default;

  // Whether the start file is there: a regular file (a directory does not count; a path that
  // cannot be examined counts as absent).
  virtual bool is_regular_file(std::u16string_view path) = 0;

  // Whether anything answers to the path: an installed game, whose files a repair may keep.
  virtual bool path_exists(std::u16string_view path) = 0;

  // Success only for an image of the launcher's own processor type; errors name `start_path`.
  virtual Status check_start_file(std::u16string_view path, std::string_view start_path) = 0;

  // Success once the shell has accepted the start request.
  virtual Status launch_game(std::u16string_view path, const std::vector<std::u16string>& launch_args) = 0;

  // The package download as `request` asks (downloader/package_request.h): its directory in the
  // request's `cache_dir`, its events to the request's sink.
  virtual Result<DownloadedPackage> download_package(const PackageRequest& request) = 0;

  // Extracts into a staging directory under `work_dir`; on failure the staging directory is
  // already released.
  virtual Result<OwnedDirectory> extract_package(std::u16string_view package_path, std::u16string_view work_dir,
                                                 std::string_view start_path) = 0;

  // The same from the package as it arrives, on a thread beside the download: each read waits for
  // its bytes. Whether the result counts, the arriving file tells at the end (followed_to_the_end).
  // It answers the package's fetch plan before it reads any entry.
  virtual Result<OwnedDirectory> extract_arriving(const ArrivingPackage& package, std::u16string_view work_dir,
                                                  std::string_view start_path) = 0;

  // Swaps the staged tree into `game_dir`; `staging` is a directory this stage handed out.
  virtual Status publish_game(OwnedDirectory& staging, std::u16string_view game_dir) = 0;

  // Blocks the calling thread until the user dismisses the box.
  virtual void show_error_dialog(std::string_view caption_suffix, const Error& error) = 0;
};

}  // namespace kavrel
