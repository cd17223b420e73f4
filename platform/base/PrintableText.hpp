#pragma once
// Text from outside the program (a model file's names, a hub's listing) made safe to
// quote in a message or a log line: control characters (C0, DEL and C1) and bytes that
// are not UTF-8 become \xNN escapes, one per byte, so such text can neither start a line
// of its own nor reach a terminal as a command. The line and paragraph separators
// (U+2028, U+2029) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), which break or reorder a line where it is shown, become \u{NNNN}; a backslash
// becomes \\, so that text holding the characters of an escape cannot pass for one. Everything else
// passes unchanged.
// Thread safety: pure functions.

#include <string>
#include <string_view>

namespace platform {

std::string printable(std::string_view text);

// The same for a whole log message, whose lines are the program's own: line breaks and
// tabs pass, and so do backslashes, since the names a message quotes were escaped where
// they were quoted, and their escapes must not be doubled.
std::string printableKeepingLines(std::string_view text);

// As printableKeepingLines, with line breaks and tabs escaped too: for a message written
// as one line.
std::string printableOnOneLine(std::string_view text);

}  // namespace platform
