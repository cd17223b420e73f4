/*
 * Checks that an installed environment map replaces the host's for environmentValue, counting an
 * empty value as present, and that leaving the scope brings the process environment back.
 */
#include "platform/base/Environment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Environment, InstalledMapHidesTheHostAndCountsEmptyAsPresent) {
  testsupport::ScopedEnvironment env({{"HF_TOKEN", ""}, {"A", "1"}});
  EXPECT_EQ(platform::environmentValue("HF_TOKEN"), std::optional<std::string>(""));
  EXPECT_EQ(platform::environmentValue("A"), std::optional<std::string>("1"));
  EXPECT_EQ(platform::environmentValue("PATH"), std::nullopt);
}

TEST(Environment, ScopeRestoresTheProcessEnvironment) {
  { testsupport::ScopedEnvironment env; }
  EXPECT_TRUE(platform::environmentValue("PATH").has_value());
}

}  // namespace
