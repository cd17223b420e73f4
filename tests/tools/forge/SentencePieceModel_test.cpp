// The tokenizer files the forge puts in a .nemo: SentencePiece's own library loads the
// model, and the two listings are what SentencePiece and NeMo write.
#include "tools/forge/SentencePieceModel.hpp"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using forge::PieceType;
using forge::SentencePieceModel;
using forge::TokenizerPiece;

TEST(SentencePieceModel, SentencePieceLoadsTheModelWithItsPiecesScoresAndTypes) {
  struct Case {
    const char* name;
    std::vector<TokenizerPiece> pieces;
    std::string text;  // encoded with the model: the BPE merges work
    std::vector<std::string> encoded;
  };
  // With byte fallback SentencePiece wants a piece for each of the 256 bytes.
  std::vector<TokenizerPiece> everyType = {{"<unk>", 0, PieceType::unknown},
                                           {"<ctl>", 0, PieceType::control},
                                           {"[x]", 0, PieceType::userDefined}};
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    everyType.push_back({name, 0, PieceType::byte});
  }
  const std::vector<TokenizerPiece> words = {{"▁", -1.5f}, {"h", -2},   {"i", -3},
                                             {"hi", -4},   {"▁hi", -5}, {"\xC3\xA9", -6}};  // é
  everyType.insert(everyType.end(), words.begin(), words.end());
  const Case cases[] = {
      {"placeholders", SentencePieceModel::placeholders(40), "a ab", {"▁a", "▁a", "b"}},
      // "A" is no piece: it falls back to its byte.
      {"every type", everyType, "hi [x]A", {"▁hi", "▁", "[x]", "<0x41>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentencepiece::SentencePieceProcessor processor;
    const auto status = processor.LoadFromSerializedProto(SentencePieceModel::serialize(c.pieces));
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_EQ(processor.GetPieceSize(), static_cast<int>(c.pieces.size()));
    EXPECT_EQ(processor.unk_id(), 0);
    EXPECT_EQ(processor.bos_id(), -1);
    EXPECT_EQ(processor.eos_id(), -1);
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
      const TokenizerPiece& p = c.pieces[static_cast<std::size_t>(id)];
      SCOPED_TRACE(p.piece);
      EXPECT_EQ(processor.IdToPiece(id), p.piece);
      EXPECT_EQ(processor.PieceToId(p.piece), id);
      EXPECT_EQ(processor.GetScore(id), p.score);
      EXPECT_EQ(processor.IsUnknown(id), p.type == PieceType::unknown);
      EXPECT_EQ(processor.IsControl(id), p.type == PieceType::control);
      EXPECT_EQ(processor.IsByte(id), p.type == PieceType::byte);
    }
    EXPECT_EQ(processor.EncodeAsPieces(c.text), c.encoded);
  }
}

TEST(SentencePieceModel, ListingsAreWhatSentencePieceAndNemoWrite) {
  const std::vector<TokenizerPiece> pieces = {
      {"<unk>", 0, PieceType::unknown}, {"▁the", -0.0f}, {"s", -1}, {"▁", -2.5f},
      {"<s>", -3, PieceType::control},  {"'", -1e6f}};
  EXPECT_EQ(SentencePieceModel::vocabListing(pieces),
            "<unk>\t0\n▁the\t-0\ns\t-1\n▁\t-2.5\n<s>\t-3\n'\t-1e+06\n");
  // The unknown and control pieces are left out; a lone word mark stays as it is.
  EXPECT_EQ(SentencePieceModel::wordPieceVocabulary(pieces), "the\n##s\n▁\n##'\n");
}

}  // namespace
