#pragma once
// Text helpers of the token-to-text conversion: the vocabulary's word-boundary mark "▁"
// (U+2581) as a space, and trimming of UTF-8 text at both ends. Stateless.

#include <string>

namespace korvane {

// Every "▁" replaced by one space; nothing else changes.
std::string replaceWordBoundaries(const std::string& text);
// Trims tabs and the Unicode space separators; line breaks stay.
std::string trimBlankSpace(const std::string& text);
// Trims white space and line breaks.
std::string trimWhiteSpaceAndLineBreaks(const std::string& text);

}  // namespace korvane
