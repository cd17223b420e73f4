#pragma once
// A deterministic speech model set for tests: recordings made of pure tones decode, through
// the real preprocessor -> encoder -> decoder -> joint road, into known tokens with known
// frames, durations and probabilities.
//
// How the models work (all widths from the layout):
// - Preprocessor: per 1,280-sample frame, the magnitude of each tone's DFT bin
//   ("mel" [1, J, 188]; a full-scale sine gives 1.0) and "mel_length" = audio_length / 160 + 1.
// - Encoder: presence P = clamp(8·mag − 1, 0, 1); onset On = relu(P[t] − P[t−1]) per tone;
//   sustain S = relu(min(1, ΣP) − min(1, ΣOn)); the onset signal 1, 2 and 3 frames ahead.
//   "encoder" carries [On_0 ... On_J−1, S, O1, O2, O3, 0 ...] per frame, [1, H, 188]
//   (or [1, 188, H]); "encoder_length" = ceil(mel_length / 8), one more than the frames of
//   a frame-aligned recording.
// - Decoder: a one-hot code of the fed token on the first channels of "decoder" (one
//   channel per token of the set, plus blank and 0), and a genuine LSTM of the layout's
//   depth over that code, whose top layer fills the remaining channels and whose state is
//   "h_out"/"c_out". The joint reads only the code, so the text is exact while the LSTM
//   state shows whether h/c flowed as they should (decoderStateAfter gives the reference).
// - Joint: hidden units relu(W_e·e + W_d·d + b), one per tone token, each firing at its
//   tone's onset unless the decoder says its token was just emitted; token logits
//   score·g for the unit's token and 5·(1 − Σg) for blank over the whole vocabulary;
//   duration logits [16·(S + first tokens of pairs), 8·O1, 4·O2, 2·O3, 1]. So a token
//   is emitted once at its segment's first frame, with the distance to the next onset
//   (at most 4) as its duration; sustain answers blank with duration 0, silence blank
//   with the jump to the next onset.
//
// Each piece has two variants (own tone, own ids, same texts); a piece that follows itself
// takes the other variant. Recordings on the frame grid decode exactly as expect() says;
// recordings off the grid (offset, stretched, noisy, resampled) still decode into the same
// tokens when tones last at least three frames with silence between them.
// Immutable after construction; safe to share between threads.

#include "tools/forge/Fault.hpp"
#include "tools/forge/Layout.hpp"
#include "tools/forge/ModelSet.hpp"
#include "tools/forge/Piece.hpp"
#include "tools/forge/Schedule.hpp"
#include "tools/forge/ToneSynthesizer.hpp"
#include "tools/forge/Transcript.hpp"
#include "tools/forge/VocabularyFile.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace forge {

struct ToneSetOptions {
  Layout layout = Layout::v2();
  std::vector<Piece> pieces;      // empty: ToneSet::standardPieces(layout)
  bool encoderTimeMajor = false;  // "encoder" [1, T, H] instead of [1, H, T]
  bool decoderTimeMajor = false;  // "decoder" [1, 1, 640] instead of [1, 640, 1]
  VocabularyForm vocabularyForm = VocabularyForm::array;
  Fault fault;
  std::uint64_t seed = 0x70E5E7;  // the decoder's LSTM weights
};

// A decoder state as two [L, 1, 640] arrays in row-major order.
struct DecoderStateValues {
  std::vector<float> h;
  std::vector<float> c;
};

class ToneSet {
 public:
  static constexpr double kBlankLogit = 5;  // the blank's logit where no tone starts

  // Throws platform::Error for a bad alphabet: duplicate or reserved names, texts that do
  // not fit the kind, a score that is not positive, ids that clash or leave 1 ... blank − 1,
  // more than 32 pieces.
  explicit ToneSet(ToneSetOptions options = {});

  // hel, lo, wor, ld, ".", ",", "?", the, quick, brown, fox, lazy, dog (single tokens),
  // jumps ("▁jump" + "s", a pair), over ("▁o" + "ver", a zero pair) and hmm (score 3: a
  // low-probability token). Under v3, "." has the ids 7883 and 7948 and "?" 7952 and 7950.
  static std::vector<Piece> standardPieces(const Layout& layout);

  const ToneSetOptions& options() const noexcept { return options_; }
  const Layout& layout() const noexcept { return options_.layout; }

  // The four (three when fused) graphs and the vocabulary.
  ModelSet build() const;
  // build().write(storeRoot): <storeRoot>/<folder name>; returns that folder.
  std::filesystem::path write(const std::filesystem::path& storeRoot) const;

  // Every id 0 ... blank − 1: the pieces' texts, "<unk>" for 0, placeholders elsewhere.
  std::map<std::int32_t, std::string> vocabulary() const;
  // The token ids of a piece's variant (0 or 1), in emission order. Throws for an unknown piece.
  const std::vector<std::int32_t>& tokenIds(const std::string& piece, int variant = 0) const;
  double toneFrequencyHz(const std::string& piece, int variant = 0) const;
  // The joint's probability for a token of this score at a clean onset.
  float probability(double score) const;

  // The recording of a schedule. Throws platform::Error for a piece the set does not know.
  std::vector<float> synthesize(const Schedule& schedule,
                                const SynthesisOptions& options = {}) const;
  // The transcript a greedy TDT decoding of the frame-aligned recording gives, every token
  // kept up to `tokenLimit` (one window stores at most 150), the last one too when its
  // duration reaches past the end. Frames are global, so the same transcript holds for a
  // recording longer than one window that is decoded window by window and merged; only
  // a duration there may come out longer (up to 4) when the next onset lies beyond the end
  // of the window that decided the token.
  Transcript expect(const Schedule& schedule,
                    std::size_t tokenLimit = std::numeric_limits<std::size_t>::max()) const;

  // The decoder state after feeding these tokens one by one from a zero state.
  DecoderStateValues decoderStateAfter(const std::vector<std::int32_t>& fedTokens) const;
  // The decoder's one-hot channel of a token, or −1 when the token has none.
  int decoderChannel(std::int32_t tokenId) const;

 private:
  struct Variant {
    int tone = 0;
    std::vector<std::int32_t> ids;
  };
  struct Resolved {
    Piece piece;
    Variant variants[2];
  };
  struct Placed {                     // one tone segment of a schedule, variant chosen
    const Resolved* piece = nullptr;  // null for silence
    int variant = 0;
    std::int64_t startFrame = 0;
    std::int64_t frames = 0;
  };
  struct Unit {  // a token unit of the joint's hidden layer
    int tone = 0;
    std::vector<std::pair<std::int32_t, double>>
        decoderWeights;  // token id -> weight on its channel
    double bias = 0;
    std::int32_t token = 0;
    double score = 0;
    bool zeroDuration = false;
  };

  const Resolved& piece(const std::string& name) const;
  std::vector<Placed> place(const Schedule& schedule) const;
  int toneCount() const noexcept { return static_cast<int>(pieces_.size()) * 2; }
  std::vector<Unit> units() const;

  platform::ModelBuilder buildPreprocessor() const;
  platform::ModelBuilder buildEncoder() const;
  platform::ModelBuilder buildDecoder() const;
  platform::ModelBuilder buildJoint() const;

  ToneSetOptions options_;
  std::vector<Resolved> pieces_;
  std::vector<std::int32_t> channels_;  // the decoder's one-hot channels, by token id
};

}  // namespace forge
