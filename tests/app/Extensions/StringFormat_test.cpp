/*
 * Checks the printf-like formatter behind the application's messages: %@ inserts a text verbatim,
 * %d and %f with an optional precision format numbers, and %% writes a percent sign, while an
 * unknown conversion or a trailing percent passes through unchanged.
 */
#include "app/Extensions/StringFormat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dictello {
namespace {

TEST(StringFormat, PlaceholdersOfTheApplicationsMessages) {
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"text", StringFormat::format("[Dictello] \u2713 \"%@\"", "hi there"),
       "[Dictello] \u2713 \"hi there\""},
      {"percent signs in a text stay", StringFormat::format("%@", "100% %d %@"), "100% %d %@"},
      {"integer", StringFormat::format("%d bytes", std::int64_t{19200}), "19200 bytes"},
      {"negative integer", StringFormat::format("%d", -3), "-3"},
      {"no decimals", StringFormat::format("%.0fHz", 44100.0), "44100Hz"},
      {"0.29 shows as 0.3", StringFormat::format("(%.1fs)", 0.29), "(0.3s)"},
      {"a tie rounds as the binary value does", StringFormat::format("%.1f", 0.25), "0.2"},
      {"two decimals", StringFormat::format("%.2f", 0.8549999), "0.85"},
      {"default precision", StringFormat::format("%f", 1.5), "1.500000"},
      {"an integer for %.1f", StringFormat::format("%.1f", 2), "2.0"},
      {"a double for %d is truncated", StringFormat::format("%d", 2.9), "2"},
      {"literal percent", StringFormat::format("100%%"), "100%"},
      {"missing argument writes nothing", StringFormat::format("a%@b"), "ab"},
      {"surplus arguments are ignored", StringFormat::format("a", 1, 2), "a"},
      {"unknown conversion stays", StringFormat::format("%q %@", "x"), "%q x"},
      {"trailing percent stays", StringFormat::format("50%"), "50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every got value is computed while the table is built. The argument types need not match: an
    // int for %.1f shows as 2.0, and a double for %d is cut to 2. A missing argument writes
    // nothing and extra ones are ignored. 0.25 is exact in binary, so %.1f meets a true tie and
    // gives 0.2.
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace dictello
