// scripts/ci-notes, which .ci/run prints around the tests: the processor's vector extensions
// from a cpuinfo file, and every test CTest's JUnit file counts as skipped, by name, with the
// reason GoogleTest gave.
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

testsupport::CommandResult notes(const std::string& arguments) {
  return testsupport::runCommand("'" DICTELLO_SOURCE "/scripts/ci-notes' " + arguments + " 2>&1");
}

// One test of CTest's JUnit file, as CTest writes it for a test that GoogleTest ran (the
// output XML-escaped).
std::string testcase(const std::string& name, bool skipped, const std::string& output) {
  return "\t<testcase name=\"" + name + "\" classname=\"" + name + "\" time=\"0.01\" status=\"" +
         (skipped ? "notrun\">\n\t\t<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>"
                  : "run\">") +
         "\n\t\t<system-out>Note: Google Test filter = " + name + "\n[ RUN      ] " + name + "\n" +
         output + "</system-out>\n\t</testcase>\n";
}

std::string results(const std::string& testcases) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"Linux-c++\"\n\t>\n" +
         testcases + "</testsuite>\n";
}

TEST(CiNotes, EverySkippedTestIsNamedWithItsReason) {
  testsupport::TempDir temp;
  const auto file = temp / "results.xml";
  testsupport::writeFile(
      file,
      results(testcase("platform/coreml/A.Packed", true,
                       "../tests/a_test.cpp:240: Skipped\nnothing packs on this processor\n"
                       "[  SKIPPED ] A.Packed (0 ms)\n[  SKIPPED ] 1 test, listed below:\n"
                       "[  SKIPPED ] A.Packed\n") +
              testcase("app/B.Runs", false, "[       OK ] B.Runs (3 ms)\n[  PASSED  ] 1 test.\n") +
              testcase("app/C.TwoLines&amp;More", true,
                       "c_test.cpp:9: Skipped\nno &lt;clipboard&gt; manager:\n"
                       "&quot;parcellite&quot; &amp; co. are missing\n"
                       "[  SKIPPED ] C.TwoLines (0 ms)\n") +
              testcase("app/D.Silent", true,
                       "d_test.cpp:3: Skipped\n\n[  SKIPPED ] D.Silent (0 ms)\n")));
  const auto run = notes("skipped '" + file.string() + "'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Skipped tests: 3\n"
            "  platform/coreml/A.Packed: nothing packs on this processor\n"
            "  app/C.TwoLines&More: no <clipboard> manager: / \"parcellite\" & co. are missing\n"
            "  app/D.Silent: (no reason given)\n");

  testsupport::writeFile(file, results(testcase("app/B.Runs", false, "[       OK ] B.Runs\n")));
  EXPECT_EQ(notes("skipped '" + file.string() + "'").output, "Skipped tests: 0\n");
  const auto missing = notes("skipped '" + (temp / "none.xml").string() + "'");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("no test results at"), std::string::npos) << missing.output;
}

TEST(CiNotes, TheProcessorsVectorExtensionsAreNamed) {
  testsupport::TempDir temp;
  const struct {
    const char* name;
    std::string cpuinfo;
    std::string printed;
  } cases[] = {
      {"x86 without AVX-512",
       "processor\t: 0\nmodel name\t: AMD EPYC\nflags\t\t: fpu sse sse2 ssse3 fma sse4_1 sse4_2 "
       "avx f16c sse4a avx2 smep sme\n\nprocessor\t: 1\nmodel name\t: AMD EPYC\nflags\t\t: fpu\n",
       "Processor: AMD EPYC\nVector extensions: sse sse2 ssse3 fma sse4_1 sse4_2 avx f16c sse4a "
       "avx2\n"},
      {"x86 with AVX-512",
       "model name\t: Intel Xeon\nflags\t\t: sse2 avx2 avx512f avx512bw avx512_vnni amx_tile\n",
       "Processor: Intel Xeon\nVector extensions: sse2 avx2 avx512f avx512bw avx512_vnni "
       "amx_tile\n"},
      {"Arm", "processor\t: 0\nFeatures\t: fp asimd evtstrm aes asimddp sve sve2 sme i8mm\n",
       "Processor: unknown\nVector extensions: asimd asimddp sve sve2 sme i8mm\n"},
      {"none", "model name\t: Old\nflags\t\t: fpu vme\n",
       "Processor: Old\nVector extensions: none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = temp / "cpuinfo";
    testsupport::writeFile(info, c.cpuinfo);
    const auto run = notes("processor '" + info.string() + "'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, c.printed);
  }
}

}  // namespace
