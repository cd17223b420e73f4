#include "app/Views/Kit/KeyNames.hpp"

#include <gtest/gtest.h>

namespace dictello {
namespace {

TEST(KeyNames, EachTableNamesItsOwnKeysAndEveryOtherCodeByNumber) {
  struct Case {
    std::int64_t code;
    const char* warmup;
    const char* pane;
  } cases[] = {
      {61, "Right \u2325", "Right \u2325"},
      {58, "Left \u2325", "Left \u2325"},
      {54, "Right \u2318", "Right \u2318"},
      {55, "Left \u2318", "Left \u2318"},
      {56, "Left \u21E7", "Left \u21E7"},
      {60, "Right \u21E7", "Right \u21E7"},
      {59, "Left \u2303", "Left \u2303"},
      {62, "Right \u2303", "Right \u2303"},
      {57, "Caps Lock", "Caps Lock"},
      {63, "fn", "fn"},
      {49, "Space", "Space"},
      {36, "Return", "Return"},
      {53, "Key 53", "Escape"},
      {48, "Key 48", "Tab"},
      {51, "Key 51", "Delete"},
      {0, "Key 0", "A"},
      {46, "Key 46", "M"},
      {11, "Key 11", "B"},
      {18, "Key 18", "Key 18"},
      {10, "Key 10", "Key 10"},
      {-1, "Key -1", "Key -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(keyName(c.code, KeyNameTable::warmup), c.warmup);
    EXPECT_EQ(keyName(c.code, KeyNameTable::hotkeyPane), c.pane);
  }
}

TEST(KeyNames, TheHotkeyPaneNamesFortyOneKeys) {
  int named = 0;
  for (int code = 0; code < 128; ++code) {
    if (keyName(code, KeyNameTable::hotkeyPane) != "Key " + std::to_string(code)) ++named;
  }
  EXPECT_EQ(named, 41);
}

}  // namespace
}  // namespace dictello
