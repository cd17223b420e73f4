/*
 * Tests SystemInfo::summary, which turns a HostFacts record into one line of OS, kernel, arch,
 * chip, cores, memory and rosetta. It also tests the fallbacks used when a fact is missing or
 * blank, and formatBinaryByteCount. A fixed fact set pins the full line. Each fallback case
 * changes one copy of that set and looks for a single piece of the result. The last two tests use
 * the real host: one checks only the line's shape, and the other checks that SystemInfoReporter
 * logs the line once, under the logger's category, when many threads call it at the same time.
 */
#include "engine/Shared/SystemInfo.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace korvane {
namespace {

// A fixed fact set whose full line is spelled out in HostLineFromFacts; every fallback case starts
// from a fresh copy of it.
SystemInfo::HostFacts debianHost() {
  SystemInfo::HostFacts facts;
  facts.osRelease = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  facts.kernelRelease = "6.1.0-18-amd64";
  // The double space inside the model name and the second processor's repeated name both become a
  // single "chip=AMD EPYC 7763 64-Core" in the expected line.
  facts.cpuinfo =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC  7763 64-Core\n\n"
      "processor\t: 1\nmodel name\t: AMD EPYC  7763 64-Core\n";
  facts.hardwareModel = "Standard PC";
  // 16316932 kB is 16316932 × 1024 bytes, about 15.56 GiB, which the line shows as "mem=15.56 GB";
  // MemFree is not used.
  facts.meminfo = "MemTotal:       16316932 kB\nMemFree:         1000 kB\n";
  // Shown as "cores=8/10", active count first.
  facts.activeProcessorCount = 8;
  facts.processorCount = 10;
  return facts;
}

// The expected arch follows the same target macros the build was compiled with, so the line
// matches on either architecture.
std::string architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

TEST(SystemInfoTest, HostLineFromFacts) {
  EXPECT_EQ(SystemInfo::summary(debianHost()),
            "Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), arch=" + architecture() +
                ", chip=AMD EPYC 7763 64-Core, cores=8/10, mem=15.56 GB, rosetta=false");
}

TEST(SystemInfoTest, FallbacksForMissingFacts) {
  struct Case {
    const char* name;
    void (*change)(SystemInfo::HostFacts&);
    const char* expectedPiece;
  } cases[] = {
      {"no brand: hardware model", [](auto& f) { f.cpuinfo = "processor\t: 0\n"; },
       ", chip=Standard PC,"},
      {"empty brand counts as missing", [](auto& f) { f.cpuinfo = "model name\t: \t \n"; },
       ", chip=Standard PC,"},
      {"neither",
       [](auto& f) {
         // With cpuinfo absent and a hardware model of only spaces, both sources count as missing
         // and the literal UnknownChip is used.
         f.cpuinfo.reset();
         f.hardwareModel = "  ";
       },
       ", chip=UnknownChip,"},
      {"no pretty name", [](auto& f) { f.osRelease = "NAME='Arch Linux'\nVERSION_ID=rolling\n"; },
       "Linux Arch Linux rolling (kernel 6.1.0-18-amd64), "},
      {"escaped quotes", [](auto& f) { f.osRelease = "PRETTY_NAME=\"My \\\"OS\\\"\"\n"; },
       "Linux My \"OS\" (kernel "},
      {"no distribution", [](auto& f) { f.osRelease.reset(); }, "Linux kernel 6.1.0-18-amd64, "},
      {"memory from pages",
       [](auto& f) {
         f.meminfo.reset();
         // 4 × 1024 × 1024 pages of 4096 bytes is 16 GiB, shown as "mem=16 GB" once meminfo is
         // absent.
         f.physicalMemoryPages = 4 * 1024 * 1024;
         f.pageSize = 4096;
       },
       ", mem=16 GB,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = debianHost();
    c.change(facts);
    // summary is called again in the failure message so that a miss prints the whole line.
    EXPECT_NE(SystemInfo::summary(facts).find(c.expectedPiece), std::string::npos)
        << SystemInfo::summary(facts);
  }
}

TEST(SystemInfoTest, BinaryByteCounts) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},          {512, "512 bytes"},    {3 * 1024, "3 KB"},
      {1536 * 1024, "1.5 MB"}, {16LL << 30, "16 GB"}, {(16LL << 30) + (1LL << 29), "16.5 GB"},
      {2LL << 40, "2 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemInfo::formatBinaryByteCount(c.bytes), c.text);
}

TEST(SystemInfoTest, ThisHostLineKeepsItsShape) {
  const std::regex shape(
      "Linux .+, arch=[a-z0-9_]+, chip=.+, cores=[0-9]+/[0-9]+, mem=[0-9.]+ [A-Za-z]+, "
      "rosetta=false");
  // The real host's values vary, so only the field order and formats are fixed; the pattern
  // requires rosetta=false.
  EXPECT_TRUE(std::regex_match(SystemInfo::summary(), shape)) << SystemInfo::summary();
}

TEST(SystemInfoTest, HostLineIsWrittenOnceUnderTheCallersCategory) {
  testsupport::LogCapture capture;
  SystemInfoReporter reporter;
  AppLogger logger("DownloadUtils");
  std::vector<std::thread> loads;
  // Eight threads share one reporter, and together with the later call they make nine calls that
  // must yield exactly one line.
  for (int i = 0; i < 8; ++i) loads.emplace_back([&] { reporter.logIfNeeded(logger); });
  for (auto& load : loads) load.join();
  reporter.logIfNeeded(logger);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[0].category, "DownloadUtils");
  // The message is the live host's summary prefixed with "Host environment: ".
  EXPECT_EQ(lines[0].message, "Host environment: " + SystemInfo::summary());
}

}  // namespace
}  // namespace korvane
