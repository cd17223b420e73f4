// The transcribe command as a user runs it, on the fixture's set imported into a store of
// the test's own: the text on standard output, the JSON and the windows where it was told.

#include "engine/Transcribe/FileTranscription.hpp"

#include "tests/support/ParakeetTiny.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

TEST(TranscribeCommand, PrintsTheTextOfARecordingWithTheSetOfAStore) {
  const fs::path fixture(PARAKEET_TINY_DIR);
  testsupport::TempDir dir;
  testsupport::parakeet_tiny::importInto(
      fixture, korvane::FileTranscription::setFolder(dir / "Models", korvane::AsrModelVersion::v2));
  // Standard error apart, so that the output is the text alone.
  const auto run = testsupport::runCommand(
      "(" + std::string(KORVANE_TRANSCRIBE_COMMAND) + " " + quoted(fixture / "s01.wav") +
      " --store " + quoted(dir / "Models") + " --json " + quoted(dir / "s01.json") + " --dump " +
      quoted(dir / "windows") + " 2> " + quoted(dir / "errors") + ")");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << testsupport::readFile(dir / "errors");

  std::ifstream index(fixture / "index.json");
  const json expected = json::parse(index)["recordings"]["s01"]["windows"][0];
  const std::string text = expected["engine_rule"]["text"];
  EXPECT_EQ(run.output, text + "\n");
  EXPECT_EQ(testsupport::readFile(dir / "errors"), "");
  std::ifstream written(dir / "s01.json");
  const json document = json::parse(written);
  EXPECT_EQ(document["text"], text);
  EXPECT_EQ(document["tokens"].size(), expected["engine_rule"]["tokens"].size());
  EXPECT_EQ(fs::file_size(dir / "windows" / "w0.features.f32"), 128u * 1501 * 4);
  EXPECT_EQ(fs::file_size(dir / "windows" / "w0.encoder.f32"), 64u * 188 * 4);
}

}  // namespace
