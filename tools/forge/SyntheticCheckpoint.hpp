#pragma once
// A Parakeet TDT `.nemo` checkpoint of the real form at a given set shape, with seeded
// values in sensible ranges: weights within ±1/√fan-in, positive running variances, a
// symmetric Hann window, the Slaney mel filter bank, a zero blank row in the embedding. The
// config is the one NeMo writes for such a model, the tokenizer has placeholder pieces.
// Values are made piece by piece as the file is written: a full-size checkpoint (2.5 GB at
// v2) takes a few MiB of memory. Stateless functions; safe from any thread.

#include "tools/forge/NemoWriter.hpp"
#include "tools/forge/SentencePieceModel.hpp"

#include "engine/Conformer/SetShape.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace forge {

struct SyntheticCheckpointOptions {
  std::uint64_t seed = 1;
  ElementType floatType = ElementType::float32;  // float32, float16 or bfloat16
  bool gzip = false;
  std::int64_t layers = 0;  // conformer layers; 0: the shape's
  // The tokenizer's pieces in id order; empty: SentencePieceModel::placeholders.
  std::vector<TokenizerPiece> pieces;
};

class SyntheticCheckpoint {
 public:
  // The small model of the test fixture: 128 mel bins, width 64, 2 layers of 2 heads,
  // 32 subsampling channels, kernel 9, 32 pieces, 2 LSTM layers of 32, joint 32.
  static korvane::conformer::SetShape tiny();
  // "v2", "v3" or "tiny". Throws platform::Error (domain "Forge") for another name.
  static korvane::conformer::SetShape named(const std::string& name);

  // The checkpoint's description: config, tokenizer artifacts, tensors (each on a storage
  // of its own, in NeMo's order) and module versions. The tensors' producers hold copies of
  // what they need. Throws platform::Error (domain "Forge") for a piece count other than
  // the shape's vocabulary or a float type that is int64.
  static NemoCheckpoint describe(korvane::conformer::SetShape shape,
                                 const SyntheticCheckpointOptions& options = {});
  // Writes it; throws as describe and NemoWriter::write do.
  static NemoWriteResult write(const std::filesystem::path& path,
                               const korvane::conformer::SetShape& shape,
                               const SyntheticCheckpointOptions& options = {});

  // The config's text for this shape, naming the tokenizer's three artifact members.
  struct TokenizerMembers {
    std::string model, vocabulary, listing;  // …_tokenizer.model, …_vocab.txt, …_tokenizer.vocab
  };
  static std::string configYaml(const korvane::conformer::SetShape& shape,
                                const TokenizerMembers& tokenizer,
                                const std::vector<TokenizerPiece>& pieces);
};

}  // namespace forge
