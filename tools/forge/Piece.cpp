/*
 * Named constructors for the three piece kinds, each leaving ids empty so that a tone set assigns
 * them; withIds returns the piece itself so it can be chained onto one of them.
 */
#include "tools/forge/Piece.hpp"

namespace forge {

Piece Piece::single(std::string name, std::string text, double score) {
  return {std::move(name), PieceKind::single, {std::move(text)}, score, {}};
}

Piece Piece::pair(std::string name, std::string first, std::string second, double score) {
  return {std::move(name), PieceKind::pair, {std::move(first), std::move(second)}, score, {}};
}

Piece Piece::zeroPair(std::string name, std::string first, std::string second, double score) {
  return {std::move(name), PieceKind::zeroPair, {std::move(first), std::move(second)}, score, {}};
}

Piece& Piece::withIds(std::vector<std::int32_t> tokenIds) {
  ids = std::move(tokenIds);
  return *this;
}

}  // namespace forge
