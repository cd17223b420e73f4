#pragma once
// What the importer takes from a checkpoint's "model_config.yaml": the set's shape, the
// tokenizer's artifact, the vocabulary list, and a note for every field that was absent and
// took the default NeMo's own classes give it. Every field the graph depends on is read, and
// a value the graph does not build is refused, naming the field and the value; sections the
// graph does not use are ignored. A plain value.

#include "engine/Conformer/SetShape.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::import {

struct NemoConfig {
  conformer::SetShape shape;
  // Whether the file said use_bias, or it took the default (then the keys decide whether
  // the two agree).
  bool useBiasGiven = false;
  // encoder.untie_biases: false puts one pair of position biases at the encoder's level,
  // shared by every layer.
  bool untieBiases = true;
  // The SentencePiece model's member name ("nemo:" removed), when the config names one.
  std::optional<std::string> tokenizerModel;
  // The pieces in id order from joint.vocabulary, else the top-level labels; may be empty.
  std::vector<std::string> pieces;
  // "encoder.xscaling is absent: NeMo's default true is used", one per defaulted field.
  std::vector<std::string> notes;

  // The largest config text read: a real one is some 200 KB with v3's two piece lists.
  static constexpr std::uint64_t kMaxBytes = 4u << 20;

  // Throws ImportError: a text past kMaxBytes or nested too deep, not YAML, another model
  // class (a hybrid TDT-CTC model is named as such), a field missing that has no default,
  // or a value that is not built.
  static NemoConfig parse(std::string_view text);
};

}  // namespace korvane::import
