#pragma once
// Writes a model set's vocabulary file in the form AsrModels::loadVocabulary reads: a JSON
// array whose element i is token i's text. Stateless; safe from any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

class VocabularyWriter {
 public:
  // The file's text; throws nlohmann::json's error for a piece that is not UTF-8.
  static std::string encode(const std::vector<std::string>& pieces);
  // Writes encode() to `path` and flushes it to the disk; throws platform::Error (a file
  // error naming the path) when it cannot.
  static void write(const std::filesystem::path& path, const std::vector<std::string>& pieces);
};

}  // namespace korvane
