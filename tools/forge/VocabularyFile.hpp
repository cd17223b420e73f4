#pragma once
// Writes a model set's vocabulary file ("parakeet_vocab.json") in either of the forms the
// engine reads: a JSON array whose element i is token i's text, or a JSON object whose keys
// are decimal token ids. Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace forge {

enum class VocabularyForm { array, object };

class VocabularyFile {
 public:
  static constexpr const char* kFileName = "parakeet_vocab.json";

  // The file's text. The array form needs ids 0 ... n - 1 without gaps; throws
  // platform::Error otherwise.
  static std::string encode(const std::map<std::int32_t, std::string>& vocabulary,
                            VocabularyForm form);
  // Ids 0 ... count − 1 with stand-in texts: "<unk>" for 0, "<unused_N>" for the rest.
  static std::map<std::int32_t, std::string> placeholders(std::int32_t count);
  // Writes encode() to `path`; throws platform::Error when it cannot.
  static void write(const std::filesystem::path& path,
                    const std::map<std::int32_t, std::string>& vocabulary, VocabularyForm form);
};

}  // namespace forge
