#include "app/recovery.h"

namespace kavrel {

// Nothing interrupted can exist yet: the installation stages that leave such state come with the
// download and installation work, and the recovery comes with them.
Status recover_interrupted_installations(const std::u16string&, const std::u16string&) {
  return success();
}

}  // namespace kavrel
