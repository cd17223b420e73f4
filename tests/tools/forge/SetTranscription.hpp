#pragma once
// What the tests of sets made from checkpoints run: a seeded recording, one dictation of it
// through the engine's own recognizer on a v2 set folder of a store, and two sets' files
// compared byte for byte. Header only; include it only from tests that link the engine.

#include "engine/ASR/AsrManager.hpp"
#include "engine/ASR/AsrModels.hpp"

#include "platform/coreml/file/SplitMix64.hpp"
#include "tests/support/TempDir.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace forgetest {

// `seconds` of 16 kHz noise, uniform in ±amplitude, from `seed`: a recording that a set of
// seeded weights decodes into tokens.
inline std::vector<float> seededNoise(double seconds, std::uint64_t seed, double amplitude = 0.3) {
  platform::SplitMix64 random(seed);
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (auto& s : samples) s = static_cast<float>(random.nextUniform(-amplitude, amplitude));
  return samples;
}

// One dictation of `samples` through the recognizer on the v2 set in `setFolder` (named as
// v2's store folder), loaded as the application loads it.
inline korvane::ASRResult transcribeWith(const korvane::AsrModels& models,
                                         const std::vector<float>& samples) {
  korvane::AsrManager manager;
  manager.initialize(models);
  return manager.transcribe(samples);
}
inline korvane::ASRResult transcribeWith(const std::filesystem::path& setFolder,
                                         const std::vector<float>& samples) {
  const auto models =
      korvane::AsrModels::load(setFolder, std::nullopt, korvane::AsrModelVersion::v2);
  return transcribeWith(models, samples);
}

// The token ids of a result, in order.
inline std::vector<std::int64_t> tokenIds(const korvane::ASRResult& result) {
  std::vector<std::int64_t> ids;
  for (const auto& t : result.tokenTimings.value_or(std::vector<korvane::TokenTiming>{}))
    ids.push_back(t.tokenId);
  return ids;
}

// The regular files under `folder`, as sorted relative paths.
inline std::vector<std::string> filesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files.push_back(std::filesystem::relative(entry.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

// Whether two files hold the same bytes, read a piece at a time.
inline bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second) return false;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (first && second) {
    first.read(x.data(), static_cast<std::streamsize>(x.size()));
    second.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (first.gcount() != second.gcount() ||
        !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
      return false;
  }
  return first.eof() && second.eof();
}

// The files of folder `reference` that folder `other` lacks or holds with other bytes.
inline std::vector<std::string> differingFiles(const std::filesystem::path& reference,
                                               const std::filesystem::path& other) {
  std::vector<std::string> differing;
  for (const auto& file : filesUnder(reference))
    if (!sameBytes(reference / file, other / file)) differing.push_back(file);
  return differing;
}

}  // namespace forgetest
