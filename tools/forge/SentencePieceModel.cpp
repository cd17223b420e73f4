/*
 * Writes the protocol-buffer bytes of a SentencePiece ModelProto by hand, using small varint, key
 * and field helpers, plus the two text listings NeMo keeps beside it. serialize emits each piece
 * as a nested message in id order, then a trainer spec, then a normalizer spec. vocabListing and
 * wordPieceVocabulary walk the same pieces as text. placeholders makes a vocabulary of any size
 * with distinct pieces.
 */
#include "tools/forge/SentencePieceModel.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace forge {
namespace {

// Protocol-buffer wire format: varints, fixed32 and length-delimited fields.
void varint(std::string& out, std::uint64_t value) {
  // Base-128 little-endian: the low 7 bits go first, and every byte except the last has its high
  // bit set. For example, 300 is written as 0xAC 0x02.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}
void key(std::string& out, int field, int wireType) {
  // A key is the field number shifted left by 3, ORed with the wire type: field 1,
  // length-delimited (2), gives 0x0A.
  varint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wireType));
}
// int32 fields carry negative values sign-extended to 64 bits: -1 takes ten bytes.
void intField(std::string& out, int field, std::int64_t value) {
  key(out, field, 0);
  varint(out, static_cast<std::uint64_t>(value));
}
void bytesField(std::string& out, int field, const std::string& bytes) {
  key(out, field, 2);
  varint(out, bytes.size());
  out += bytes;
}
void floatField(std::string& out, int field, float value) {
  key(out, field, 5);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // fixed32 is little-endian on the wire, so the bytes are taken by shifting and do not depend on
  // the host's byte order.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// ModelProto.TrainerSpec field numbers.
constexpr int kModelType = 3, kVocabSize = 4, kByteFallback = 35, kUnkId = 40, kBosId = 41,
              kEosId = 42;
constexpr int kModelTypeBpe = 2;

// 0 → "a", 25 → "z", 26 → "aa": bijective base 26.
std::string letters(std::int64_t n) {
  std::string word;
  for (++n; n > 0; n = (n - 1) / 26)
    word.insert(word.begin(), static_cast<char>('a' + (n - 1) % 26));
  return word;
}

const std::string kWordMark = "\xE2\x96\x81";  // ▁

}  // namespace

std::string SentencePieceModel::serialize(const std::vector<TokenizerPiece>& pieces) {
  std::string model;
  std::int64_t unknown = -1;
  bool bytes = false;
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    const TokenizerPiece& p = pieces[id];
    // Only the first unknown piece is recorded as the unk id; later unknown pieces are written as
    // ordinary entries.
    if (p.type == PieceType::unknown && unknown < 0) unknown = static_cast<std::int64_t>(id);
    bytes = bytes || p.type == PieceType::byte;
    std::string entry;
    bytesField(entry, 1, p.piece);
    floatField(entry, 2, p.score);
    // Normal pieces leave the type field out; every other type is written as its enum number.
    if (p.type != PieceType::normal) intField(entry, 3, static_cast<std::int64_t>(p.type));
    bytesField(model, 1, entry);
  }
  std::string trainer;
  intField(trainer, kModelType, kModelTypeBpe);
  intField(trainer, kVocabSize, static_cast<std::int64_t>(pieces.size()));
  if (bytes) intField(trainer, kByteFallback, 1);
  intField(trainer, kUnkId, std::max<std::int64_t>(unknown, 0));
  intField(trainer, kBosId, -1);
  intField(trainer, kEosId, -1);
  bytesField(model, 2, trainer);
  std::string normalizer;
  bytesField(normalizer, 1, "identity");
  bytesField(model, 3, normalizer);
  return model;
}

std::string SentencePieceModel::vocabListing(const std::vector<TokenizerPiece>& pieces) {
  std::string text;
  for (const auto& p : pieces) {
    char score[32];
    std::snprintf(score, sizeof score, "%g", static_cast<double>(p.score));
    text += p.piece + "\t" + score + "\n";
  }
  return text;
}

std::string SentencePieceModel::wordPieceVocabulary(const std::vector<TokenizerPiece>& pieces) {
  std::string text;
  for (const auto& p : pieces) {
    if (p.type == PieceType::unknown || p.type == PieceType::control) continue;
    std::string token;
    // rfind with position 0 tests only for a prefix, so "▁" inside a piece does not count.
    if (p.piece.rfind(kWordMark, 0) == 0) {
      token = p.piece.substr(kWordMark.size());
      // A bare "▁" would strip to an empty line, so it is kept as itself.
      if (token.empty()) token = kWordMark;
    } else {
      token = "##" + p.piece;
    }
    text += token + "\n";
  }
  return text;
}

std::vector<TokenizerPiece> SentencePieceModel::placeholders(std::int64_t count) {
  std::vector<TokenizerPiece> pieces;
  // A count of zero or less gives no pieces, not even "<unk>".
  if (count <= 0) return pieces;
  pieces.push_back({"<unk>", 0.0f, PieceType::unknown});
  // After "<unk>", each pair of indices yields a word-start form and then the plain form of
  // letters(i / 2): i 0 and 1 give "▁a" and "a", i 2 and 3 give "▁b" and "b". Scores are -i, so
  // count 5 gives 0, -0, -1, -2, -3.
  for (std::int64_t i = 0; i + 1 < count; ++i) {
    const std::string word = letters(i / 2);
    pieces.push_back({i % 2 == 0 ? kWordMark + word : word, -static_cast<float>(i)});
  }
  return pieces;
}

}  // namespace forge
