/*
 * Turns a tone set's pieces into tones and token ids, and predicts what the tone models will do
 * with a schedule of those tones. The constructor checks the pieces and gives each piece two
 * variants on consecutive tones. It fills any ids not given with the lowest free ids below the
 * blank, then collects the sorted decoder channels. Every other method only reads this state.
 * build and write turn the set into models and a vocabulary, synthesize renders a schedule as
 * audio tones, and expect predicts the tokens, frames, durations and probabilities the joint
 * should give for that schedule.
 */
#include "tools/forge/ToneSet.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/file/SplitMix64.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace forge {
namespace {

constexpr int kMaxPieces = 32;          // two tones each, bins 16 ... 268 (200 Hz ... 3.35 kHz)
constexpr double kBinHz = 12.5;         // 16,000 Hz / 1,280 samples
constexpr std::int64_t kLookAhead = 4;  // the longest duration the joint answers

// Every validation and lookup failure of the set is a platform::Error of domain Forge, code 7.
platform::Error setError(const std::string& message) {
  return platform::Error("Forge", 7, message);
}

int toneBin(int tone) {
  return 16 + 4 * tone;
}

}  // namespace

std::vector<Piece> ToneSet::standardPieces(const Layout& layout) {
  // A piece that starts a word carries the word boundary "\u2581", as the vocabulary spells it.
  auto word = [](const char* text) { return std::string("\u2581") + text; };
  std::vector<Piece> pieces = {
      Piece::single("hel", word("hel")),
      Piece::single("lo", "lo"),
      Piece::single("wor", word("wor")),
      Piece::single("ld", "ld"),
      Piece::single(".", "."),
      Piece::single(",", ","),
      Piece::single("?", "?"),
      Piece::single("the", word("the")),
      Piece::single("quick", word("quick")),
      Piece::single("brown", word("brown")),
      Piece::single("fox", word("fox")),
      Piece::single("lazy", word("lazy")),
      Piece::single("dog", word("dog")),
      Piece::pair("jumps", word("jump"), "s"),
      Piece::zeroPair("over", word("o"), "ver"),
      Piece::single("hmm", word("hmm"), 3),
  };
  // When the blank id is above 7952, "." and "?" take fixed ids for both their variants; every
  // other piece still takes free ids.
  if (layout.blankId > 7952) {
    for (auto& piece : pieces) {
      if (piece.name == ".") piece.withIds({7883, 7948});
      if (piece.name == "?") piece.withIds({7952, 7950});
    }
  }
  return pieces;
}

ToneSet::ToneSet(ToneSetOptions options) : options_(std::move(options)) {
  if (options_.pieces.empty()) options_.pieces = standardPieces(options_.layout);
  if (options_.pieces.size() > static_cast<std::size_t>(kMaxPieces)) {
    throw setError("A tone set holds at most 32 pieces");
  }
  if (options_.fault.kind == Fault::Kind::unprovidedEncoderInput && options_.layout.fusedEncoder) {
    throw setError("A fused layout has no encoder to declare an extra input");
  }
  const std::int32_t blank = options_.layout.blankId;
  std::set<std::string> names;
  std::set<std::int32_t> used;
  for (const auto& piece : options_.pieces) {
    // A variant has one id per text; given ids list variant 0's ids, then variant 1's, 2 × wanted
    // in all.
    const std::size_t wanted = piece.tokensPerVariant();
    // A name may not be empty or "_", may not contain a space, tab, newline or colon, and must be
    // unique; inserting it into names is the duplicate check.
    if (piece.name.empty() || piece.name == "_" ||
        piece.name.find_first_of(" \t\n:") != std::string::npos ||
        !names.insert(piece.name).second) {
      throw setError("Bad or repeated piece name \"" + piece.name + "\"");
    }
    if (piece.texts.size() != wanted)
      throw setError("The piece \"" + piece.name + "\" has the wrong number of texts");
    // The check is written as a negation so that NaN fails it too.
    if (!(piece.score > 0))
      throw setError("The piece \"" + piece.name + "\" needs a positive score");
    if (!piece.ids.empty() && piece.ids.size() != 2 * wanted) {
      throw setError("The piece \"" + piece.name + "\" needs " + std::to_string(2 * wanted) +
                     " ids");
    }
    for (std::int32_t id : piece.ids) {
      // Given ids must lie in 1 … blank − 1 and be unique across all pieces, which keeps 0 and the
      // blank for themselves.
      if (id < 1 || id >= blank || !used.insert(id).second) {
        throw setError("The piece \"" + piece.name + "\" has a bad or repeated id " +
                       std::to_string(id));
      }
    }
  }
  std::int32_t next = 1;
  // Hands out the lowest id not yet used, starting at 1 and never going back, so free ids fill the
  // gaps around given ids in piece order.
  auto freeId = [&] {
    while (used.count(next)) ++next;
    if (next >= blank) throw setError("The vocabulary has no room for every token");
    used.insert(next);
    return next;
  };
  int tone = 0;
  // Tones follow piece order, two per piece: piece i gets tones 2i and 2i+1. For example, "jumps",
  // the fourteenth standard piece after 13 singles, gets tones 26 and 27. With no ids fixed and a
  // blank id from 31 up to 7952, it also gets ids 27, 28 and 29, 30.
  for (const auto& piece : options_.pieces) {
    Resolved resolved{piece, {}};
    const std::size_t wanted = piece.tokensPerVariant();
    for (int variant = 0; variant < 2; ++variant) {
      resolved.variants[variant].tone = tone++;
      for (std::size_t i = 0; i < wanted; ++i) {
        resolved.variants[variant].ids.push_back(
            piece.ids.empty() ? freeId() : piece.ids[variant * wanted + i]);
      }
    }
    pieces_.push_back(std::move(resolved));
  }
  // The channels are 0, the blank and every piece id, sorted by std::set; decoderChannel's binary
  // search depends on that order.
  std::set<std::int32_t> channels = {0, blank};
  for (const auto& piece : pieces_) {
    for (const auto& variant : piece.variants)
      channels.insert(variant.ids.begin(), variant.ids.end());
  }
  channels_.assign(channels.begin(), channels.end());
}

std::filesystem::path ToneSet::write(const std::filesystem::path& storeRoot) const {
  return build().write(storeRoot);
}

ModelSet ToneSet::build() const {
  ModelSet set;
  set.layout = options_.layout;
  set.vocabulary = vocabulary();
  set.vocabularyForm = options_.vocabularyForm;
  set.models.emplace(ModelRole::preprocessor, buildPreprocessor());
  // A fused layout has no encoder model, because its preprocessor already outputs the encoder's
  // values.
  if (!options_.layout.fusedEncoder) set.models.emplace(ModelRole::encoder, buildEncoder());
  set.models.emplace(ModelRole::decoder, buildDecoder());
  set.models.emplace(ModelRole::joint, buildJoint());
  return set;
}

std::map<std::int32_t, std::string> ToneSet::vocabulary() const {
  // Starts from placeholders for ids below the blank, then writes each variant's i-th id as the
  // piece's i-th text.
  auto vocabulary = VocabularyFile::placeholders(options_.layout.blankId);
  for (const auto& piece : pieces_) {
    for (const auto& variant : piece.variants) {
      for (std::size_t i = 0; i < variant.ids.size(); ++i)
        vocabulary[variant.ids[i]] = piece.piece.texts[i];
    }
  }
  return vocabulary;
}

// Searches by name in piece order and throws for an unknown name.
const ToneSet::Resolved& ToneSet::piece(const std::string& name) const {
  for (const auto& piece : pieces_) {
    if (piece.piece.name == name) return piece;
  }
  throw setError("The tone set has no piece \"" + name + "\"");
}

const std::vector<std::int32_t>& ToneSet::tokenIds(const std::string& name, int variant) const {
  // Any variant other than 0 means variant 1.
  return piece(name).variants[variant == 0 ? 0 : 1].ids;
}

double ToneSet::toneFrequencyHz(const std::string& name, int variant) const {
  return toneBin(piece(name).variants[variant == 0 ? 0 : 1].tone) * kBinHz;
}

float ToneSet::probability(double score) const {
  // The joint gives an active token the logit score and each of the other blankId entries 0, so
  // the softmax is e^s / (e^s + blankId). For example, blankId 1024 and score 10 give 1 / (1 +
  // 1024 · 4.54e−5) ≈ 0.956.
  const double others = static_cast<double>(options_.layout.blankId);  // every other logit is 0
  return static_cast<float>(1.0 / (1.0 + others * std::exp(-score)));
}

// Returns the token's index in the sorted channels, which is the position of its one-hot entry in
// the decoder output, or −1 if the token is not a channel.
int ToneSet::decoderChannel(std::int32_t tokenId) const {
  auto it = std::lower_bound(channels_.begin(), channels_.end(), tokenId);
  if (it == channels_.end() || *it != tokenId) return -1;
  return static_cast<int>(it - channels_.begin());
}

// Lays the segments end to end from frame 0. A tone piece that repeats the previous tone piece,
// even across silence, takes the other variant. Its tone then gives a new onset, and its ids
// differ from the token just fed, which a unit would not fire for.
std::vector<ToneSet::Placed> ToneSet::place(const Schedule& schedule) const {
  std::vector<Placed> placed;
  Placed previousTone;
  std::int64_t frame = 0;
  for (const auto& segment : schedule.segments()) {
    Placed entry{nullptr, 0, frame, segment.frames};
    if (!segment.isSilence()) {
      entry.piece = &piece(segment.piece);
      if (previousTone.piece == entry.piece) entry.variant = 1 - previousTone.variant;
      previousTone = entry;
    }
    placed.push_back(entry);
    frame += segment.frames;
  }
  return placed;
}

std::vector<float> ToneSet::synthesize(const Schedule& schedule,
                                       const SynthesisOptions& options) const {
  std::vector<ToneSpan> spans;
  const auto placed = place(schedule);
  for (const auto& entry : placed) {
    // Silence becomes a span of frequency 0.
    double frequency =
        entry.piece ? toneBin(entry.piece->variants[entry.variant].tone) * kBinHz : 0.0;
    spans.push_back({frequency, static_cast<double>(entry.frames) * kFrameSeconds});
  }
  return ToneSynthesizer::render(spans, options);
}

Transcript ToneSet::expect(const Schedule& schedule, std::size_t tokenLimit) const {
  std::vector<Placed> tones;
  for (const auto& entry : place(schedule)) {
    if (entry.piece) tones.push_back(entry);
  }
  Transcript transcript;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const Placed& tone = tones[i];
    // reach is the gap to the next tone's start, capped at 4, or 4 for the last tone. Tones at
    // frames 10 and 12 give the first a duration of 2, matching the joint's look-ahead bins.
    const std::int64_t reach = i + 1 < tones.size()
                                   ? std::min(kLookAhead, tones[i + 1].startFrame - tone.startFrame)
                                   : kLookAhead;
    const auto& ids = tone.piece->variants[tone.variant].ids;
    const float probability = this->probability(tone.piece->piece.score);
    std::vector<std::int64_t> durations;
    switch (tone.piece->piece.kind) {
      case PieceKind::single:
        durations = {reach};
        break;
      case PieceKind::pair:
        durations = {0, reach};
        break;
      case PieceKind::zeroPair:
        durations = {0,
                     1};  // the decoder moves a second zero-duration token at one frame on by one
        break;
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      // Stops adding tokens once tokenLimit is reached; later tones then add none.
      if (transcript.tokens.size() >= tokenLimit) break;
      ExpectedToken token;
      token.tokenId = ids[k];
      token.piece = tone.piece->piece.texts[k];
      token.frame = tone.startFrame;
      token.duration = durations[k];
      token.probability = probability;
      transcript.tokens.push_back(token);
    }
  }
  transcript.finish();
  return transcript;
}

}  // namespace forge
