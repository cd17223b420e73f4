/*
 * Pins the conversions between kinds, using the in-memory store: how a stored bool, integer,
 * double, text or bytes reads through each reader, and how absent and removed keys read. The plain
 * readers (boolean, integer, doubleValue) fall back to false or 0. booleanValue and integerValue
 * give a value only when the stored one is of that kind, or when it converts to one as the table
 * spells out.
 */
#include "platform/desktop/fake/InMemoryUserDefaults.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using platform::Bytes;
using platform::DefaultsValue;
using platform::UserDefaults;

struct ConversionCase {
  const char* name;
  DefaultsValue stored;
  bool asBool;
  std::int64_t asInteger;
  double asDouble;
  // This is nothing only for bytes: every other kind reads as text.
  std::optional<std::string> asString;
  // Only a value of that kind, else nothing.
  std::optional<bool> booleanValue;
  // Both doubles and text count as integers only when integral or beyond range. For example,
  // "61.0" gives 61, 2.75 gives nothing, and 1e300 gives the int64 maximum.
  std::optional<std::int64_t> integerValue;
};

// Values written in one process come back as text in the next (settings files hold
// text), so text must read as the value it spells.
TEST(UserDefaultsTest, ConvertsBetweenKindsTheSameWayForEveryBackend) {
  // Worked rules: -2.75 truncates to -2, while 1e300 and the text "1e30" saturate to the int64
  // maximum. "61abc" reads as 0, and "YES" reads as true. Integer 0 is also boolean false, but 61
  // is no boolean. The text "1" is both a boolean and an integer. "inf" saturates integer() but
  // gives no integerValue.
  const ConversionCase cases[] = {
      {"true", DefaultsValue{true}, true, 1, 1.0, "1", true, std::nullopt},
      {"false", DefaultsValue{false}, false, 0, 0.0, "0", false, std::nullopt},
      {"integer", DefaultsValue{std::int64_t{61}}, true, 61, 61.0, "61", std::nullopt, 61},
      {"zero", DefaultsValue{std::int64_t{0}}, false, 0, 0.0, "0", false, 0},
      {"double", DefaultsValue{2.75}, true, 2, 2.75, "2.75", std::nullopt, std::nullopt},
      {"negative double truncates toward zero", DefaultsValue{-2.75}, true, -2, -2.75, "-2.75",
       std::nullopt, std::nullopt},
      {"huge double saturates", DefaultsValue{1e300}, true,
       std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300", std::nullopt,
       std::numeric_limits<std::int64_t>::max()},
      {"text integer", DefaultsValue{std::string("58")}, true, 58, 58.0, "58", std::nullopt, 58},
      {"text decimal", DefaultsValue{std::string("0.5")}, true, 0, 0.5, "0.5", std::nullopt,
       std::nullopt},
      {"text true", DefaultsValue{std::string("true")}, true, 1, 1.0, "true", true, std::nullopt},
      {"text YES", DefaultsValue{std::string("YES")}, true, 1, 1.0, "YES", true, std::nullopt},
      {"text false", DefaultsValue{std::string("false")}, false, 0, 0.0, "false", false,
       std::nullopt},
      {"plain text", DefaultsValue{std::string("parakeet-v3")}, false, 0, 0.0, "parakeet-v3",
       std::nullopt, std::nullopt},
      {"number with junk after it", DefaultsValue{std::string("61abc")}, false, 0, 0.0, "61abc",
       std::nullopt, std::nullopt},
      {"bytes", DefaultsValue{Bytes{1, 2}}, false, 0, 0.0, std::nullopt, std::nullopt,
       std::nullopt},
      {"text one", DefaultsValue{std::string("1")}, true, 1, 1.0, "1", true, 1},
      {"text integral decimal", DefaultsValue{std::string("61.0")}, true, 61, 61.0, "61.0",
       std::nullopt, 61},
      {"text beyond 64 bits", DefaultsValue{std::string("1e30")}, true,
       std::numeric_limits<std::int64_t>::max(), 1e30, "1e30", std::nullopt,
       std::numeric_limits<std::int64_t>::max()},
      {"text infinity", DefaultsValue{std::string("inf")}, true,
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<double>::infinity(), "inf",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::InMemoryUserDefaults defaults;
    defaults.setValue("k", c.stored);
    EXPECT_EQ(defaults.boolean("k"), c.asBool);
    EXPECT_EQ(defaults.integer("k"), c.asInteger);
    EXPECT_EQ(defaults.doubleValue("k"), c.asDouble);
    EXPECT_EQ(defaults.string("k"), c.asString);
    EXPECT_EQ(defaults.booleanValue("k"), c.booleanValue);
    EXPECT_EQ(defaults.integerValue("k"), c.integerValue);
  }
}

TEST(UserDefaultsTest, AbsentKeysReadAsNothingAndRemoveForgets) {
  platform::InMemoryUserDefaults defaults;
  EXPECT_FALSE(defaults.contains("hotkeyKeyCode"));
  // An absent key reads as 0, false or nothing, never as an error.
  EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 0);
  EXPECT_FALSE(defaults.boolean("isOnboardingComplete"));
  EXPECT_EQ(defaults.string("activeAsrModel"), std::nullopt);
  EXPECT_EQ(defaults.data("blob"), std::nullopt);

  defaults.setData("blob", Bytes{0, 255});
  defaults.setString("activeAsrModel", "parakeet-v3");
  EXPECT_EQ(defaults.data("blob"), (Bytes{0, 255}));
  // data() reads only stored bytes: a text value gives nothing.
  EXPECT_EQ(defaults.data("activeAsrModel"), std::nullopt);
  defaults.remove("blob");
  // Removing a key that was never written is harmless and leaves the other keys alone.
  defaults.remove("never written");
  EXPECT_FALSE(defaults.contains("blob"));
  EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v3");
}

}  // namespace
