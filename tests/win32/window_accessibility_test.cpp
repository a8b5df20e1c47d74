/*
 * Reads the window through MSAA the way a screen reader would and compares what it finds with the
 * drawn content. A window is created and rendered first, then its client object is fetched and its
 * children are listed by number. The list is taken again through the same object after a text
 * change, so a stale name would show.
 */
#include <gtest/gtest.h>

#include <oleacc.h>

#include <string>
#include <vector>

#include "ui/main_window_win32.h"
#include "window_test_support.h"

namespace kavrel {
namespace {

struct Child {
  long role = 0;
  std::wstring name;
};

std::vector<Child> children_of(IAccessible* acc) {
  std::vector<Child> out;
  long count = 0;
  if (FAILED(acc->get_accChildCount(&count))) return out;
  // Child ids start at 1 because 0 means the object itself. A failed role or name call leaves 0 or
  // an empty name instead of dropping the child.
  for (long i = 1; i <= count; ++i) {
    VARIANT id;
    id.vt = VT_I4;
    id.lVal = i;
    Child c;
    VARIANT role;
    VariantInit(&role);
    if (SUCCEEDED(acc->get_accRole(id, &role)) && role.vt == VT_I4) c.role = role.lVal;
    BSTR name = nullptr;
    // S_FALSE also counts as success but means there is no name, hence the exact comparison. The
    // returned BSTR belongs to the caller.
    if (acc->get_accName(id, &name) == S_OK && name) {
      c.name = name;
      SysFreeString(name);
    }
    out.push_back(c);
  }
  return out;
}

TEST(WindowAccessibilityTest, TextsAndImagesAreExposed) {
  auto created = MainWindow::create();
  ASSERT_TRUE(created) << created.error().text();
  std::shared_ptr<MainWindow> window = std::move(created).value();
  window->set_total_text("获取中…");
  ASSERT_TRUE(window->render(true));

  IAccessible* acc = nullptr;
  ASSERT_EQ(AccessibleObjectFromWindow(window->hwnd(), OBJID_CLIENT, IID_IAccessible,
                                       reinterpret_cast<void**>(&acc)),
            S_OK);
  ASSERT_TRUE(acc);
  const std::vector<Child> children = children_of(acc);
  std::vector<std::wstring> texts;
  int images = 0;
  for (const Child& c : children) {
    if (c.role == ROLE_SYSTEM_STATICTEXT) texts.push_back(c.name);
    if (c.role == ROLE_SYSTEM_GRAPHIC) {
      ++images;
      EXPECT_TRUE(c.name.empty());
    }
  }
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"专属下载器", L"0 B/ 获取中…", L"0 B/s", L"当前进度: 0%"}));
  EXPECT_EQ(images, 5);  // built-in background, brand, wordmark, two icons
  // 4 texts and 5 images make 9 children, so one with another role, or whose role could not be
  // read, breaks the sum.
  EXPECT_EQ(children.size(), texts.size() + images);

  // The names follow the texts.
  window->set_speed_text("2.5 MB/s");
  ASSERT_TRUE(window->render());
  bool found = false;
  for (const Child& c : children_of(acc)) found = found || c.name == L"2.5 MB/s";
  EXPECT_TRUE(found);
  acc->Release();
}

}  // namespace
}  // namespace kavrel
