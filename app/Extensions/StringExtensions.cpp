/*
 * UTF-8 text helpers. Trimming and control removal decode one scalar at a time with decodeAt, and
 * they keep any byte that does not start a valid sequence as opaque text. countWords and
 * uppercased work byte by byte.
 */
#include "app/Extensions/StringExtensions.hpp"

#include <optional>

namespace dictello {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
  // Tab, line feed, vertical tab, form feed and carriage return.
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes the scalar starting at `at`; nothing when the bytes there are not valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t at) {
  auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  // The lead byte sets the length. Continuation bytes (0x80 to 0xBF) and 0xC0 and 0xC1 get 0, and
  // leads above 0xF4 are rejected, as is a sequence that would run past the end.
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || at + length > s.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
  // example, "é" = C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(s[at + k]);
    if (!isContinuation(b)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{c, length};
}

}  // namespace

std::string removingControlCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = decodeAt(text, at);
    // A byte that cannot be decoded advances by one and is copied unchanged.
    const std::size_t length = scalar ? scalar->second : 1;
    if (scalar) {
      const char32_t c = scalar->first;
      if (c == U'\t' || c == U'\n' || c == U'\r') {
        kept += ' ';
        at += length;
        continue;
      }
      // C1 controls arrive as two bytes (U+0085 is C2 85), and both bytes are dropped together.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        at += length;
        continue;
      }
    }
    kept.append(text.substr(at, length));
    at += length;
  }
  return kept;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto scalar = decodeAt(text, begin);
    // Trimming stops at the first undecodable byte, so white space behind such a byte stays.
    if (!scalar || !isWhitespaceOrNewline(scalar->first)) break;
    begin += scalar->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar (at most four bytes).
    std::size_t start = end - 1;
    // The walk backs over at most three continuation bytes. For text ending in U+3000 (E3 80 80),
    // `start` moves back two steps to the E3.
    while (start > begin && end - start < 4 &&
           isContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    auto scalar = decodeAt(text, start);
    // Stray continuation bytes decode to a scalar that does not end at `end` (or to nothing), and
    // either stops the trim.
    if (!scalar || start + scalar->second != end || !isWhitespaceOrNewline(scalar->first)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::int64_t countWords(std::string_view text) {
  std::int64_t count = 0;
  bool inWord = false;
  // Only byte 0x20 separates words, and no multi-byte UTF-8 scalar contains that byte. For
  // example, "a  b" counts 2, while "" and " " count 0.
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::string uppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are all 0x80 or above, so non-ASCII text passes through
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace dictello
