/*
 * Converts token text. replaceWordBoundaries swaps each word-boundary mark for a space by
 * comparing bytes. The two trim functions share one routine that walks UTF-8 code points inward
 * from both ends; they differ only in the predicate that decides which code points are stripped.
 */
#include "engine/ASR/TokenText.hpp"

namespace korvane {
namespace {

const std::string kWordBoundary = "\xE2\x96\x81";

// The code point that starts at byte `i`, and its length in bytes. A truncated sequence
// counts as one byte.
char32_t codePointAt(const std::string& text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte sets the number of continuation bytes: 3 at 0xF0 and above, 2 at 0xE0, 1 at
  // 0xC0, 0 below; a lead of 0xE2 starts a three-byte sequence.
  std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  // A sequence that would run past the end of the text is read as a single byte.
  if (i + extra >= text.size()) extra = 0;
  char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  length = extra + 1;
  return value;
}

bool isBlankSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlankSpaceOrLineBreak(char32_t c) {
  return isBlankSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trim(const std::string& text, bool (*trimmed)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!trimmed(codePointAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs over continuation bytes (10xxxxxx) to find where the last code point starts.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    if (!trimmed(codePointAt(text, start, length))) break;
    end = start;
  }
  // Text made only of trimmed code points gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace

std::string replaceWordBoundaries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
      out += ' ';
      i += kWordBoundary.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string trimBlankSpace(const std::string& text) {
  return trim(text, isBlankSpace);
}

std::string trimWhiteSpaceAndLineBreaks(const std::string& text) {
  return trim(text, isBlankSpaceOrLineBreak);
}

}  // namespace korvane
