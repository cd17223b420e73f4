#pragma once
// A SentencePiece BPE tokenizer as a `.nemo` carries it: the serialized model (the protocol
// buffer `ModelProto`: the pieces in id order, a trainer spec, an identity normalizer), the
// `tokenizer.vocab` listing (`piece<TAB>score` per id) and NeMo's WordPiece-style
// `vocab.txt`. Stateless functions; safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace forge {

// SentencePiece's piece types, numbered as its protocol buffer numbers them.
enum class PieceType { normal = 1, unknown = 2, control = 3, userDefined = 4, byte = 6 };

struct TokenizerPiece {
  std::string piece;  // UTF-8; "▁" (U+2581) marks a word's start
  float score = 0;
  PieceType type = PieceType::normal;

  friend bool operator==(const TokenizerPiece&, const TokenizerPiece&) = default;
};

class SentencePieceModel {
 public:
  // The serialized `ModelProto` of a BPE model with these pieces, no bos/eos, the unk id
  // that of the first unknown piece (0 when there is none: pieces that SentencePiece
  // refuses are written as they are), byte fallback on when there are byte pieces
  // (SentencePiece then wants all 256).
  static std::string serialize(const std::vector<TokenizerPiece>& pieces);
  // `tokenizer.vocab`: one "piece\tscore\n" line per id, the score as SentencePiece's
  // trainer prints it ("-0", "-1", "0.5").
  static std::string vocabListing(const std::vector<TokenizerPiece>& pieces);
  // `vocab.txt` as NeMo writes it: "▁x" as "x", any other piece as "##x", a lone "▁" kept;
  // the unknown and control pieces left out, so line k is not id k.
  static std::string wordPieceVocabulary(const std::vector<TokenizerPiece>& pieces);

  // `count` pieces: "<unk>" (score 0), then distinct placeholders "▁a", "a", "▁b", "b", …,
  // "▁aa", … scored 0, −1, −2, … as a BPE model scores its merges.
  static std::vector<TokenizerPiece> placeholders(std::int64_t count);
};

}  // namespace forge
