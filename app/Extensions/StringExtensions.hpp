#pragma once
// Small text utilities of the application, on UTF-8 text.
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace dictello {

// The text without the white space and line breaks at its two ends, white space and line
// breaks in Unicode's sense: the space separators (U+0020, U+00A0, U+1680, U+2000 to
// U+200A, U+202F, U+205F, U+3000), U+0009 to U+000D, U+0085, U+2028 and U+2029.
// Bytes that are not valid UTF-8 count as text and are kept.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// The text without control characters, which must never reach the focused application
// (a terminal would act on them): U+0000 to U+001F, U+007F and U+0080 to U+009F go,
// except tab, line feed and carriage return, which become one U+0020 space each.
// Bytes that are not valid UTF-8 are no characters and are kept.
std::string removingControlCharacters(std::string_view text);

// The number of non-empty pieces between U+0020 spaces: two spaces in a row are one gap,
// and tabs or line feeds do not separate words.
std::int64_t countWords(std::string_view text);

// The text with ASCII letters in upper case; other characters stay as they are.
std::string uppercased(std::string_view text);

}  // namespace dictello
