#include "app/Views/Kit/KeyNames.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace dictello {
namespace {

using Entry = std::pair<int, std::string_view>;

// The first eleven rows are the try-it panel's whole table. The keys are named as a PC
// keyboard labels them; fn has no row, as no key of this desktop reports it.
constexpr std::size_t kWarmupRows = 11;
constexpr std::array<Entry, 40> kNames{{
    {54, "Right Super"},
    {55, "Left Super"},
    {56, "Left Shift"},
    {60, "Right Shift"},
    {58, "Left Alt"},
    {61, "Right Alt"},
    {59, "Left Ctrl"},
    {62, "Right Ctrl"},
    {57, "Caps Lock"},
    {49, "Space"},
    {36, "Return"},
    // The Hotkey pane's further rows.
    {48, "Tab"},
    {51, "Delete"},
    {53, "Escape"},
    {0, "A"},
    {1, "S"},
    {2, "D"},
    {3, "F"},
    {4, "H"},
    {5, "G"},
    {6, "Z"},
    {7, "X"},
    {8, "C"},
    {9, "V"},
    {11, "B"},
    {12, "Q"},
    {13, "W"},
    {14, "E"},
    {15, "R"},
    {16, "Y"},
    {17, "T"},
    {31, "O"},
    {32, "U"},
    {34, "I"},
    {35, "P"},
    {37, "L"},
    {38, "J"},
    {40, "K"},
    {45, "N"},
    {46, "M"},
}};

}  // namespace

std::string keyName(std::int64_t keyCode, KeyNameTable table) {
  std::size_t rows = table == KeyNameTable::warmup ? kWarmupRows : kNames.size();
  for (std::size_t i = 0; i < rows; ++i) {
    if (kNames[i].first == keyCode) return std::string(kNames[i].second);
  }
  return "Key " + std::to_string(keyCode);
}

}  // namespace dictello
