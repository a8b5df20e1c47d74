// The launcher tells Wine from Windows by ntdll's wine_get_version export; the test compares it
// with another trace Wine leaves and Windows does not have: its own key in the user's registry.
#include "platform/wine.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace kavrel {
namespace {

bool wine_registry_key_present() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(WineDetectionTest, AgreesWithWinesRegistryKey) {
  EXPECT_EQ(running_under_wine(), wine_registry_key_present());
}

}  // namespace
}  // namespace kavrel
