/*
 * Checks how KorvaneSpeechEngine::stepOf sorts downloader phases into model-load steps. Listing
 * and a download with files pending count as downloading. A download of 0 of 0 files and compiling
 * both count as loading, and importing counts as preparing.
 */
#include "app/Services/KorvaneSpeechEngine.hpp"

#include <gtest/gtest.h>

namespace dictello {
namespace {

using korvane::DownloadUtils::DownloadPhase;

TEST(KorvaneSpeechEngine, EachLoaderPhaseBelongsToOneStep) {
  struct Case {
    const char* name;
    DownloadPhase phase;
    ModelLoadStep step;
  };
  const Case cases[] = {
      {"listing", DownloadPhase::listing(), ModelLoadStep::downloading},
      {"downloading", DownloadPhase::downloading(2, 5), ModelLoadStep::downloading},
      {"nothing to download", DownloadPhase::downloading(0, 0), ModelLoadStep::loading},
      {"importing", DownloadPhase::importing(), ModelLoadStep::preparing},
      {"compiling", DownloadPhase::compiling("Encoder"), ModelLoadStep::loading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KorvaneSpeechEngine::stepOf(c.phase), c.step);
  }
}

}  // namespace
}  // namespace dictello
