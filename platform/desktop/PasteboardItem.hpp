#pragma once
// One item of the pasteboard: its types (MIME types on Linux) in the item's own order,
// and the bytes of each type that gave bytes when asked. A regular value type.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct PasteboardItem {
  std::vector<std::string> types;
  // Holds only the types that gave bytes; a type listed in `types` may be missing here.
  std::map<std::string, std::vector<std::uint8_t>> data;

  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

}  // namespace platform
