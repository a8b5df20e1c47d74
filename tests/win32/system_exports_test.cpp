// A table of exports looked up in a library from the system folder, as CNG, WinHTTP and the trust
// warm-up load theirs.
#include "platform/system_library.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace kavrel {
namespace {

using TickFn = DWORD(WINAPI*)();
using AnyFn = void(WINAPI*)();

// A stand-in address, so that a slot left as it was is told from one the look-up emptied.
void WINAPI not_looked_up() {}

TEST(SystemExportsTest, EveryExportIsLookedUpAndTheFirstRequiredOneAbsentIsNamed) {
  TickFn tick = nullptr;
  AnyFn optional = &not_looked_up, first = &not_looked_up, second = &not_looked_up;
  Result<SystemExports> kernel32 = load_system_exports(L"kernel32.dll", {
      {"KavrelNoSuchOptional", optional, ExportNeed::Optional},
      {"GetTickCount", tick},
      {"KavrelNoSuchFirst", first},
      {"KavrelNoSuchSecond", second},
  });
  ASSERT_TRUE(kernel32.ok()) << kernel32.error().text();
  EXPECT_TRUE(kernel32->module);
  ASSERT_NE(tick, nullptr);
  EXPECT_NE(tick(), 0u);
  ASSERT_NE(kernel32->missing, nullptr);
  EXPECT_EQ(std::string(kernel32->missing), "KavrelNoSuchFirst");
  EXPECT_EQ(optional, nullptr);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
}

TEST(SystemExportsTest, ALibraryTheSystemFolderDoesNotHoldIsNamedInTheError) {
  AnyFn any = nullptr;
  Result<SystemExports> loaded = load_system_exports(L"kavrel-no-such-library.dll", {{"Anything", any}});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text().rfind("加载 kavrel-no-such-library.dll 失败: ", 0), 0u) << loaded.error().text();
  EXPECT_EQ(loaded.error().find_os_code(), std::optional<std::uint32_t>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace kavrel
