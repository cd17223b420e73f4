/*
 * Produces the vocabulary pieces in id order and vets each one. read prefers the SentencePiece
 * model the configuration names and cross-checks it against the configuration's list when both
 * exist. Without a model it uses the list alone, and it then requires the count to equal the
 * shape's vocabulary. checkPiece decodes every piece as strict UTF-8 and refuses control,
 * direction and separator characters.
 */
#include "engine/Import/NemoVocabulary.hpp"

#include "engine/Import/ImportError.hpp"

#include <sentencepiece_processor.h>

namespace korvane::import {
namespace {

// The next code point of `text` from `at`, advancing it; -1 for a malformed sequence.
long nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, and
  // anything else 0 (refused); e.g. 0xC3 >> 5 is 6, so 2 bytes.
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 0;
  if (length == 0 || at + length > text.size()) return -1;
  // Keeps the lead's payload bits: for length 2, 0x7F >> 2 is 0x1F, five bits.
  long value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return -1;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms (e.g. 0xC0 0x80 decodes to 0, below 0x80 for length 2), values past
  // U+10FFFF and UTF-16 surrogates.
  static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  at += length;
  return value;
}

bool refusedCodePoint(long c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

void NemoVocabulary::checkPiece(std::string_view piece, std::size_t id) {
  std::size_t at = 0;
  while (at < piece.size()) {
    const long c = nextCodePoint(piece, at);
    if (c < 0)
      throw ImportError("The checkpoint's vocabulary piece " + std::to_string(id) +
                        " is not UTF-8 text");
    if (refusedCodePoint(c)) {
      char code[16];
      // %04lX gives at least four uppercase hex digits, e.g. a tab (9) is reported as U+0009.
      std::snprintf(code, sizeof code, "U+%04lX", c);
      throw ImportError("The checkpoint's vocabulary piece " + std::to_string(id) +
                        " holds the control character " + code);
    }
  }
}

std::vector<std::string> NemoVocabulary::piecesOfModel(std::string_view serializedModel) {
  sentencepiece::SentencePieceProcessor processor;
  const auto status = processor.LoadFromSerializedProto(
      absl::string_view(serializedModel.data(), serializedModel.size()));
  if (!status.ok())
    throw ImportError("The checkpoint's tokenizer model is not readable: " + status.ToString());
  std::vector<std::string> pieces;
  const int count = processor.GetPieceSize();
  pieces.reserve(static_cast<std::size_t>(count));
  for (int id = 0; id < count; ++id) pieces.push_back(processor.IdToPiece(id));
  return pieces;
}

std::vector<std::string> NemoVocabulary::read(const NemoConfig& config,
                                              const platform::checkpoint::NemoArchive& archive) {
  std::vector<std::string> pieces;
  if (config.tokenizerModel) {
    if (!archive.has(*config.tokenizerModel))
      throw ImportError("The checkpoint has no member " + *config.tokenizerModel +
                        ", which its configuration names as the tokenizer model");
    pieces = piecesOfModel(archive.read(*config.tokenizerModel, kMaxModelBytes));
    // The list is optional; when present it must equal the model's pieces exactly, and the error
    // names the first differing index, which is the shorter length when one list is a prefix of
    // the other.
    if (!config.pieces.empty() && config.pieces != pieces) {
      std::size_t first = 0;
      while (first < pieces.size() && first < config.pieces.size() &&
             pieces[first] == config.pieces[first])
        ++first;
      throw ImportError(
          "The checkpoint's tokenizer model and its configuration's vocabulary differ from "
          "piece " +
          std::to_string(first) + " on");
    }
  } else if (!config.pieces.empty()) {
    pieces = config.pieces;
  } else {
    throw ImportError(
        "The checkpoint has neither a tokenizer model nor a vocabulary list in its "
        "configuration");
  }
  // Counts against decoder.vocab_size as the shape holds it, whichever source gave the pieces.
  const auto expected = static_cast<std::size_t>(config.shape.vocabulary);
  if (pieces.size() != expected)
    throw ImportError("The checkpoint's vocabulary holds " + std::to_string(pieces.size()) +
                      " pieces; decoder.vocab_size is " + std::to_string(expected));
  for (std::size_t id = 0; id < pieces.size(); ++id) checkPiece(pieces[id], id);
  return pieces;
}

}  // namespace korvane::import
