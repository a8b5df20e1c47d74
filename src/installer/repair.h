// The extraction beside the download, with a repair when the download offers one: once the central
// directory has arrived, the installed game's files are compared with its entries, the download is
// told which records to fetch (only those of the entries no old file stands for), and the staging
// tree is built from the fetched entries and the old files. Whenever the repair cannot serve, the
// download is told to fetch the whole package, and everything is extracted as it arrives.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "installer/random_access_file.h"
#include "package/fetch_plan.h"
#include "platform/temp_dir.h"
#include "support/cancel_flag.h"
#include "support/error.h"

namespace kavrel {

struct RepairSource {
  FetchPlan& plan;
  std::u16string_view old_game;  // the installed game's folder, which may not exist
  CancelFlag cancel;
};

// extract_package of an arriving archive (installer/extract_package.h), answering `repair.plan`
// before any entry is read. Errors are the extraction's and the comparison's.
Result<TempDir> extract_repairing(std::shared_ptr<const RandomAccessFile> archive, std::function<bool()> still_arriving,
                                  std::u16string_view work_dir, std::string_view start_path, const RepairSource& repair);

}  // namespace kavrel
