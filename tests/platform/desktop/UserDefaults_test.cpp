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
  std::optional<std::string> asString;
};

// Values written in one process come back as text in the next (settings files hold
// text), so text must read as the value it spells.
TEST(UserDefaultsTest, ConvertsBetweenKindsTheSameWayForEveryBackend) {
  const ConversionCase cases[] = {
      {"true", DefaultsValue{true}, true, 1, 1.0, "1"},
      {"false", DefaultsValue{false}, false, 0, 0.0, "0"},
      {"integer", DefaultsValue{std::int64_t{61}}, true, 61, 61.0, "61"},
      {"zero", DefaultsValue{std::int64_t{0}}, false, 0, 0.0, "0"},
      {"double", DefaultsValue{2.75}, true, 2, 2.75, "2.75"},
      {"negative double truncates toward zero", DefaultsValue{-2.75}, true, -2, -2.75, "-2.75"},
      {"huge double saturates", DefaultsValue{1e300}, true,
       std::numeric_limits<std::int64_t>::max(), 1e300, "1e+300"},
      {"text integer", DefaultsValue{std::string("58")}, true, 58, 58.0, "58"},
      {"text decimal", DefaultsValue{std::string("0.5")}, true, 0, 0.5, "0.5"},
      {"text true", DefaultsValue{std::string("true")}, true, 1, 1.0, "true"},
      {"text YES", DefaultsValue{std::string("YES")}, true, 1, 1.0, "YES"},
      {"text false", DefaultsValue{std::string("false")}, false, 0, 0.0, "false"},
      {"plain text", DefaultsValue{std::string("parakeet-v3")}, false, 0, 0.0, "parakeet-v3"},
      {"number with junk after it", DefaultsValue{std::string("61abc")}, false, 0, 0.0, "61abc"},
      {"bytes", DefaultsValue{Bytes{1, 2}}, false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::InMemoryUserDefaults defaults;
    defaults.setValue("k", c.stored);
    EXPECT_EQ(defaults.boolean("k"), c.asBool);
    EXPECT_EQ(defaults.integer("k"), c.asInteger);
    EXPECT_EQ(defaults.doubleValue("k"), c.asDouble);
    EXPECT_EQ(defaults.string("k"), c.asString);
  }
}

TEST(UserDefaultsTest, AbsentKeysReadAsNothingAndRemoveForgets) {
  platform::InMemoryUserDefaults defaults;
  EXPECT_FALSE(defaults.contains("hotkeyKeyCode"));
  EXPECT_EQ(defaults.integer("hotkeyKeyCode"), 0);
  EXPECT_FALSE(defaults.boolean("isOnboardingComplete"));
  EXPECT_EQ(defaults.string("activeAsrModel"), std::nullopt);
  EXPECT_EQ(defaults.data("blob"), std::nullopt);

  defaults.setData("blob", Bytes{0, 255});
  defaults.setString("activeAsrModel", "parakeet-v3");
  EXPECT_EQ(defaults.data("blob"), (Bytes{0, 255}));
  EXPECT_EQ(defaults.data("activeAsrModel"), std::nullopt);
  defaults.remove("blob");
  defaults.remove("never written");
  EXPECT_FALSE(defaults.contains("blob"));
  EXPECT_EQ(defaults.string("activeAsrModel"), "parakeet-v3");
}

}  // namespace
