/*
 * Checks three escapings against tables of inputs. printable escapes each control byte, each byte
 * that is not part of valid UTF-8, the C1 controls, the bidirectional marks and the line and
 * paragraph separators, and doubles each backslash. printableKeepingLines does the same but leaves
 * line feeds and tabs raw and backslashes single. printableOnOneLine escapes line breaks and tabs
 * as printable does but keeps the escapes already in the text.
 */
#include "platform/base/PrintableText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EscapesControlsAndBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string printable;
    std::string keepingLines;
  } cases[] = {
      {"plain text", "encoder_step", "encoder_step", "encoder_step"},
      {"UTF-8 letters and marks", "Gr\u00fc\u00dfe \u201cx\u201d \U0001F3A4",
       "Gr\u00fc\u00dfe \u201cx\u201d \U0001F3A4", "Gr\u00fc\u00dfe \u201cx\u201d \U0001F3A4"},
      {"a forged line and a clear-screen command",
       "evil\n[12:00:00.000] [FAULT] [Korvane.ASR] forged line\x1b[2J",
       "evil\\x0a[12:00:00.000] [FAULT] [Korvane.ASR] forged line\\x1b[2J",
       "evil\n[12:00:00.000] [FAULT] [Korvane.ASR] forged line\\x1b[2J"},
      {"a tab, a carriage return, a bell, DEL", "a\tb\rc\ad\x7f", "a\\x09b\\x0dc\\x07d\\x7f",
       "a\tb\\x0dc\\x07d\\x7f"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"C1 controls (CSI, NEL) as UTF-8", "a\u009b2Jb\u0085", "a\\xc2\\x9b2Jb\\xc2\\x85",
       "a\\xc2\\x9b2Jb\\xc2\\x85"},
      {"the first character after C1", "\u00a0", "\u00a0", "\u00a0"},
      {"a lone C1 byte and a stray continuation",
       "a\x9b"
       "b\x80",
       "a\\x9bb\\x80", "a\\x9bb\\x80"},
      {"a sequence cut short at the end", "ab\xe2\x80", "ab\\xe2\\x80", "ab\\xe2\\x80"},
      {"an overlong slash and a surrogate", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80",
       "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", "", ""},
      // Doubled in a name; a message's names were escaped where they were quoted.
      {"the characters of an escape", "\\x1b[2J \\u{202e} a\\b", "\\\\x1b[2J \\\\u{202e} a\\\\b",
       "\\x1b[2J \\u{202e} a\\b"},
      {"a right-to-left override ending a name", "weights\u202e.bin", "weights\\u{202e}.bin",
       "weights\\u{202e}.bin"},
      {"the other embeddings and overrides", "\u202a\u202b\u202c\u202d",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"the isolates", "\u2066a\u2067b\u2068c\u2069", "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}",
       "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
      {"the line and paragraph separators", "op\u2028name\u2029", "op\\u{2028}name\\u{2029}",
       "op\\u{2028}name\\u{2029}"},
      {"the Arabic letter mark and the left-to-right and right-to-left marks",
       "a\u061cb\u200ec\u200f", "a\\u{061c}b\\u{200e}c\\u{200f}", "a\\u{061c}b\\u{200e}c\\u{200f}"},
      {"the neighbours of those", "\u2027\u202f\u2065\u206a\u200d\u2010\u061b\u061d",
       "\u2027\u202f\u2065\u206a\u200d\u2010\u061b\u061d",
       "\u2027\u202f\u2065\u206a\u200d\u2010\u061b\u061d"},
  };
  // Both functions run on the same text, so each row checks the two escapings side by side; the
  // empty row shows empty text stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::printable(c.text), c.printable);
    EXPECT_EQ(platform::printableKeepingLines(c.text), c.keepingLines);
  }
}

// A message written as one line escapes its line breaks and tabs as a name does, and keeps
// the escapes of the names it quotes as they are.
TEST(PrintableText, OneLineMessagesEscapeLineBreaksAndKeepEscapes) {
  const struct {
    const char* name;
    std::string text;
    std::string oneLine;
  } cases[] = {
      {"a forged line", "a\n[FAULT] b\r\tc", "a\\x0a[FAULT] b\\x0d\\x09c"},
      {"a quoted name's escapes", "op 0 (evil\\x0a \\\\x1b)", "op 0 (evil\\x0a \\\\x1b)"},
      {"a right-to-left override and a C1 control", "a\u202eb\u0085", "a\\u{202e}b\\xc2\\x85"},
  };
  // A raw line feed becomes \x0a, while the text \x0a already in a quoted name passes through
  // unchanged, and \\x1b keeps its two backslashes instead of becoming four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::printableOnOneLine(c.text), c.oneLine);
  }
}

}  // namespace
