#pragma once
// The names the application shows for a hold-to-talk key code (MacKeyCode.hpp). The
// warm-up's try-it panel and the Hotkey pane each name keys by a table of their own: the
// panel knows only the modifiers, Caps Lock, Space and Return; the pane adds Tab,
// Delete, Escape and the letters. Either names any other code "Key " and the code.
// Pure functions; thread-safe.

#include <cstdint>
#include <string>

namespace dictello {

enum class KeyNameTable {
  warmup,      // the try-it panel's eleven keys
  hotkeyPane,  // the Hotkey pane's forty keys
};

// The name of keyCode by table; "Key <code>" for a code the table lacks.
std::string keyName(std::int64_t keyCode, KeyNameTable table);

}  // namespace dictello
