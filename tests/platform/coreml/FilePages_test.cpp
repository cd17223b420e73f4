// The page ranges the load releases of a file's mapping, as integers: no graph, no mapping.

#include "platform/coreml/load/FilePages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::PageRange;
using Ranges = std::vector<PageRange>;

// The page size is passed to each function explicitly, so the results do not depend on the host's
// page size.
constexpr std::uintptr_t kPage = 4096;

// touched rounds the start down and the end up; whole rounds the start up and the end down. From
// 2p + 10 for 2p, the end is 4p + 10, so touched is [2p, 5p) and whole is [3p, 4p). Within one
// page, whole comes out inverted, as [2p, p), which counts as empty.
TEST(FilePages, TouchedAndWholePagesOfAStretch) {
  struct Case {
    const char* name;
    std::uintptr_t from;
    std::uint64_t length;
    PageRange touched, whole;
  } cases[] = {
      {"aligned, whole pages",
       2 * kPage,
       2 * kPage,
       {2 * kPage, 4 * kPage},
       {2 * kPage, 4 * kPage}},
      {"both ends inside pages",
       2 * kPage + 10,
       2 * kPage,
       {2 * kPage, 5 * kPage},
       {3 * kPage, 4 * kPage}},
      {"within one page: no whole page (an empty range)",
       kPage + 1,
       100,
       {kPage, 2 * kPage},
       {2 * kPage, kPage}},
      {"ends on a page's end",
       kPage + 1,
       2 * kPage - 1,
       {kPage, 3 * kPage},
       {2 * kPage, 3 * kPage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::touchedPages(c.from, c.length, kPage), c.touched);
    EXPECT_EQ(platform::wholePages(c.from, c.length, kPage), c.whole);
  }
}

TEST(FilePages, RangesAreCutSortedAndJoined) {
  // Unsorted, overlapping, touching, and an empty range (a weight not read in place).
  const Ranges ranges{{50, 60}, {10, 20}, {15, 30}, {30, 40}, {0, 0}, {70, 90}, {95, 200}};
  Ranges joined = ranges;
  // joinRanges works in place and sorts by start. Overlapping and touching ranges merge, so {10,
  // 20}, {15, 30} and {30, 40} become {10, 40}. The gap from 90 to 95 stays, and the empty {0, 0}
  // is kept.
  platform::joinRanges(joined);
  EXPECT_EQ(joined, (Ranges{{0, 0}, {10, 40}, {50, 60}, {70, 90}, {95, 200}}));
  // joinedWithin also clips to [12, 100) and drops whatever lies outside, the empty range
  // included.
  EXPECT_EQ(platform::joinedWithin(ranges, 12, 100),
            (Ranges{{12, 40}, {50, 60}, {70, 90}, {95, 100}}));
  // Ranges that only touch [60, 70) at its ends leave nothing inside it.
  EXPECT_EQ(platform::joinedWithin(ranges, 60, 70), Ranges{});
}

// The result covers [from, to) minus the kept ranges, each kept range clipped to the stretch
// first.
TEST(FilePages, TheStretchesNotKeptLieBetweenTheKeptRanges) {
  struct Case {
    const char* name;
    std::uintptr_t from, to;
    Ranges kept, stretches;
  } cases[] = {
      {"none kept", 0, 100, {}, {{0, 100}}},
      {"all kept", 10, 20, {{0, 30}}, {}},
      {"kept inside", 0, 100, {{10, 20}, {50, 60}}, {{0, 10}, {20, 50}, {60, 100}}},
      {"kept at both ends", 0, 100, {{0, 10}, {90, 100}}, {{10, 90}}},
      {"a kept range reaching into the stretch from before it",
       20,
       100,
       {{10, 30}, {40, 50}},
       {{30, 40}, {50, 100}}},
      {"kept ranges outside the stretch", 20, 40, {{0, 10}, {50, 60}}, {{20, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::stretchesNotKept(c.from, c.to, c.kept), c.stretches);
  }
}

TEST(FilePages, PastTheMostRangesTheLargestStayMappedAndTheOthersAreCopied) {
  // Sizes 10, 30, 20, 30, 5: the two largest are the ranges of 30, the earlier first among
  // equals, so with three the range of 20 stays too.
  const Ranges read{{0, 10}, {20, 50}, {60, 80}, {100, 130}, {140, 145}};
  // largestRanges marks, in input order, which ranges are among the n largest.
  EXPECT_EQ(platform::largestRanges(read, 2), (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(platform::largestRanges(read, 5), std::vector<bool>(5, true));
  EXPECT_EQ(platform::largestRanges({{0, 10}, {20, 30}, {40, 50}}, 2),
            (std::vector<bool>{true, true, false}));

  // With copies allowed and at most 2 ranges mapped, the rest are copied: 10 + 20 + 5 = 35 bytes.
  const auto plan = platform::planPages(read, true, 2);
  EXPECT_EQ(plan.mapped, (Ranges{{20, 50}, {100, 130}}));
  EXPECT_EQ(plan.copied, (Ranges{{0, 10}, {60, 80}, {140, 145}}));
  EXPECT_EQ(plan.copyBytes, 35u);
  // No copies may be made, or few enough ranges: every range stays mapped.
  for (const auto& kept :
       {platform::planPages(read, false, 2), platform::planPages(read, true, 5)}) {
    EXPECT_EQ(kept.mapped, read);
    EXPECT_TRUE(kept.copied.empty());
    EXPECT_EQ(kept.copyBytes, 0u);
  }
}

// Ranges are half-open: the start is in and the end is not.
TEST(FilePages, AnAddressIsInARangeFromItsStartToBeforeItsEnd) {
  const Ranges ranges{{10, 20}, {30, 40}};
  struct Case {
    std::uintptr_t at;
    bool in;
  } cases[] = {{5, false}, {10, true}, {19, true}, {20, false}, {35, true}, {40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at));
    EXPECT_EQ(platform::inRanges(ranges, c.at), c.in);
  }
  // An empty list holds no address.
  EXPECT_FALSE(platform::inRanges({}, 10));
}

}  // namespace
