/*
 * Table-driven checks of three string helpers: trimming Unicode white space and line breaks at
 * both ends, removing control characters while turning tabs and line breaks into spaces, and
 * counting words split on spaces only. Each row runs under a SCOPED_TRACE of its name, so a
 * failure names its row.
 */
#include "app/Extensions/StringExtensions.hpp"

#include <gtest/gtest.h>

namespace dictello {
namespace {

TEST(StringExtensions, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ascii", "  hello world \n", "hello world"},
      {"only white space", " \t\r\n ", ""},
      {"empty", "", ""},
      {"no-break space and ideographic space", "\u00a0hello\u3000", "hello"},
      {"line and paragraph separators", "\u2028hello\u2029", "hello"},
      {"next line, thin and narrow spaces", "\u0085\u2009hi\u202f\u205f", "hi"},
      {"inner white space is kept", " a \u00a0 b ", "a \u00a0 b"},
      {"other letters are kept", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"zero-width space is not white space", "\u200bhi", "\u200bhi"},
      {"invalid bytes are text", " \xff hi \xc3", "\xff hi \xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only leading and trailing runs go. A zero-width space, accented letters and bytes that are
    // not valid UTF-8 all count as text, so trimming stops at them.
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected);
  }
}

TEST(StringExtensions, ControlCharactersGoAndTabsAndLineBreaksBecomeSpaces) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // text is a std::string so that the NUL row, built with the s suffix, keeps its embedded zero
    // byte. A plain literal would end at it.
    std::string text;
    std::string expected;
  } cases[] = {
      {"escape sequences", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"C0 controls, NUL and DEL",
       "a\x01\x07\x08"
       "b\0c\x7f"s,
       "abc"},
      {"C1 controls as UTF-8", "a\u0085b\u009b2Jc\u0080", "ab2Jc"},
      {"tab, line feed and carriage return", "one\ttwo\r\nthree\n", "one two  three "},
      {"other text is kept", "caf\u00e9 \u00a0\u2028\u00a9 \U0001F600",
       "caf\u00e9 \u00a0\u2028\u00a9 \U0001F600"},
      {"invalid bytes are kept", "\x9b\xc2 \xff", "\x9b\xc2 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lengths show that each tab, CR and LF becomes one space: "one\ttwo\r\nthree\n"
    // gives "one two  three ", with two spaces for the CR LF pair.
    EXPECT_EQ(removingControlCharacters(c.text), c.expected);
  }
}

TEST(StringExtensions, WordsAreSeparatedBySpacesOnly) {
  struct Case {
    const char* text;
    std::int64_t words;
  } cases[] = {
      {"", 0}, {"one", 1}, {"a b c", 3}, {"a  b", 2}, {" a b ", 2}, {"a\tb", 1}, {"a\nb", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the space character separates words. A run of spaces counts once, spaces at the edges
    // add no empty words, and a tab or newline joins its neighbours into one word.
    EXPECT_EQ(countWords(c.text), c.words);
  }
}

}  // namespace
}  // namespace dictello
