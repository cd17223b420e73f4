/*
 * Serializes an id-to-text vocabulary to JSON as an array or an object, fills a vocabulary with
 * placeholder texts, and writes the encoding to a file.
 */
#include "tools/forge/VocabularyFile.hpp"

#include "platform/base/Error.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace forge {

std::string VocabularyFile::encode(const std::map<std::int32_t, std::string>& vocabulary,
                                   VocabularyForm form) {
  nlohmann::json json;
  if (form == VocabularyForm::array) {
    json = nlohmann::json::array();
    std::int32_t expected = 0;
    for (const auto& [id, text] : vocabulary) {
      // The map iterates ids in ascending order, so each id must equal a running counter from 0;
      // ids {0, 1, 3} throw at 3, and ids starting at 1 throw at once.
      if (id != expected++) {
        throw platform::Error("Forge", 5, "An array vocabulary needs ids 0 ... n - 1 without gaps");
      }
      json.push_back(text);
    }
  } else {
    json = nlohmann::json::object();
    // Keys are decimal strings; nlohmann::json's default object orders its keys as strings, so
    // "10" is written before "2".
    for (const auto& [id, text] : vocabulary) json[std::to_string(id)] = text;
  }
  return json.dump();
}

std::map<std::int32_t, std::string> VocabularyFile::placeholders(std::int32_t count) {
  std::map<std::int32_t, std::string> vocabulary;
  for (std::int32_t id = 0; id < count; ++id) {
    // Only id 0 gets "<unk>"; id 7, for example, gets "<unused_7>".
    vocabulary[id] = id == 0 ? "<unk>" : "<unused_" + std::to_string(id) + ">";
  }
  return vocabulary;
}

void VocabularyFile::write(const std::filesystem::path& path,
                           const std::map<std::int32_t, std::string>& vocabulary,
                           VocabularyForm form) {
  const std::string text = encode(vocabulary, form);
  // Truncates any existing file; the stream check that follows covers both a failed open and a
  // failed write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw platform::Error("Forge", 5, "Cannot write the vocabulary " + path.string());
}

}  // namespace forge
