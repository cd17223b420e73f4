/*
 * Compares keyName's two tables. warmup names the modifier keys, Space and Return and falls back
 * to "Key N" for every other code. hotkeyPane also names keys such as Escape, Tab, Delete and some
 * letters.
 */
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
      {61, "Right Alt", "Right Alt"},
      {58, "Left Alt", "Left Alt"},
      {54, "Right Super", "Right Super"},
      {55, "Left Super", "Left Super"},
      {56, "Left Shift", "Left Shift"},
      {60, "Right Shift", "Right Shift"},
      {59, "Left Ctrl", "Left Ctrl"},
      {62, "Right Ctrl", "Right Ctrl"},
      {57, "Caps Lock", "Caps Lock"},
      {63, "Key 63", "Key 63"},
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
    // Code 63 and negative codes fall back to their number in both tables.
    EXPECT_EQ(keyName(c.code, KeyNameTable::warmup), c.warmup);
    EXPECT_EQ(keyName(c.code, KeyNameTable::hotkeyPane), c.pane);
  }
}

TEST(KeyNames, TheHotkeyPaneNamesFortyKeys) {
  int named = 0;
  for (int code = 0; code < 128; ++code) {
    // A code counts as named when its text differs from the "Key N" fallback; exactly 40 codes
    // from 0 to 127 qualify.
    if (keyName(code, KeyNameTable::hotkeyPane) != "Key " + std::to_string(code)) ++named;
  }
  EXPECT_EQ(named, 40);
}

}  // namespace
}  // namespace dictello
