#pragma once
// One entry of a tone set's alphabet: a name that schedules use, and the token or tokens
// its tone stands for. Every piece has two variants, each its own tone and its own token
// ids with the same texts; the synthesizer switches variant when a piece follows itself,
// because the joint never repeats the token the decoder last saw. A value type.

#include <cstdint>
#include <string>
#include <vector>

namespace forge {

enum class PieceKind {
  single,    // one token; its duration reaches the next onset (at most 4 frames)
  pair,      // two tokens at one frame: the first with duration 0, the second as single
  zeroPair,  // two tokens at one frame, both answered with duration 0
};

struct Piece {
  std::string name;  // how schedules name it; not "_"
  PieceKind kind = PieceKind::single;
  std::vector<std::string> texts;  // vocabulary texts: one for single, two for the pairs
  double score = 12;               // the logit of the piece's tokens at a clean onset (> 0)
  // Token ids, variant 0's tokens then variant 1's (2 or 4 ids); empty: the tone set
  // assigns free ids from 1 up.
  std::vector<std::int32_t> ids;

  static Piece single(std::string name, std::string text, double score = 12);
  static Piece pair(std::string name, std::string first, std::string second, double score = 12);
  static Piece zeroPair(std::string name, std::string first, std::string second, double score = 12);
  Piece& withIds(std::vector<std::int32_t> tokenIds);

  std::size_t tokensPerVariant() const noexcept { return kind == PieceKind::single ? 1 : 2; }

  friend bool operator==(const Piece&, const Piece&) = default;
};

}  // namespace forge
