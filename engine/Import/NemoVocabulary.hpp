#pragma once
// The vocabulary of a checkpoint: V pieces in id order, from its SentencePiece model, or
// from the configuration's list when the archive holds no model; never from "vocab.txt",
// whose lines are not the ids. Stateless.

#include "engine/Import/NemoConfig.hpp"

#include "platform/checkpoint/NemoArchive.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::import {

class NemoVocabulary {
 public:
  // The largest tokenizer model read; a real one is a few hundred kilobytes.
  static constexpr std::uint64_t kMaxModelBytes = 16u << 20;

  // The pieces, config.shape.vocabulary of them. Throws ImportError when the named model is
  // missing or unreadable, when neither a model nor a list is there, when the model and the
  // list disagree, when the count is not the vocabulary's, or when a piece is refused.
  static std::vector<std::string> read(const NemoConfig& config,
                                       const platform::checkpoint::NemoArchive& archive);
  // The pieces of a serialized SentencePiece model, in id order. Throws ImportError.
  static std::vector<std::string> piecesOfModel(std::string_view serializedModel);
  // Throws ImportError for a piece that is not UTF-8, or that holds a C0 or C1 control, a
  // bidirectional control, or a line or paragraph separator (U+2028, U+2029): text that
  // would be pasted into the user's documents.
  static void checkPiece(std::string_view piece, std::size_t id);
};

}  // namespace korvane::import
