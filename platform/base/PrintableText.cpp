#include "platform/base/PrintableText.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong forms, surrogates
// or code points past U+10FFFF), or 0 when the byte there does not start one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, std::uint8_t byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// The code point of the two- or three-byte sequence at text[i], which sequenceLength
// accepted; 0 for a sequence of another length.
char32_t codePoint(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t at) { return static_cast<char32_t>(text[at]) & 0xFF; };
  if (length == 2) return (byte(i) & 0x1F) << 6 | (byte(i + 1) & 0x3F);
  if (length == 3) return (byte(i) & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
  return 0;
}

// Characters that are well-formed but move text about when shown: the line and paragraph
// separators, which some viewers break lines at, and the bidirectional controls (the
// Arabic letter mark, the left-to-right and right-to-left marks, the embeddings, overrides
// and isolates), which reorder the text around them on a terminal.
bool movesText(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendCodePointEscape(std::string& out, char32_t c) {
  out += "\\u{";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0x0F];
  out += '}';
}

std::string escaped(std::string_view text, bool keepLines, bool keepBackslashes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = sequenceLength(text, i);
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0;
    const bool kept = keepLines && (lead == '\n' || lead == '\t');
    const bool control = (lead < 0x20 && !kept) || lead == 0x7F || c1;
    const std::size_t step = length == 0 ? 1 : length;
    const char32_t point = codePoint(text, i, length);
    if (lead == '\\' && !keepBackslashes) {
      // Doubled, so that no text can pass for an escape.
      out += "\\\\";
    } else if (movesText(point)) {
      appendCodePointEscape(out, point);
    } else if (length == 0 || control) {
      for (std::size_t k = 0; k < step; ++k)
        appendEscape(out, static_cast<std::uint8_t>(text[i + k]));
    } else {
      out.append(text.substr(i, step));
    }
    i += step;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) {
  return escaped(text, false, false);
}

std::string printableKeepingLines(std::string_view text) {
  return escaped(text, true, true);
}

std::string printableOnOneLine(std::string_view text) {
  return escaped(text, false, true);
}

}  // namespace platform
