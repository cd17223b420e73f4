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
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.expected);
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
    EXPECT_EQ(countWords(c.text), c.words);
  }
}

}  // namespace
}  // namespace dictello
