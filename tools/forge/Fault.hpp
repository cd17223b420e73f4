#pragma once
// One attribute of a tone set changed so that the engine's checks of model outputs can be
// driven: each fault is a small, named departure from the healthy set, and everything else
// stays as it was. A value type.

#include "tools/forge/ModelSet.hpp"

#include <cstdint>
#include <string>

namespace forge {

struct Fault {
  enum class Kind {
    none,
    durationBinOutOfRange,   // the joint answers duration bin 5 at every step
    decoderOutputShape,      // "decoder" is [1, 640, 2]
    encoderOutputFloat16,    // "encoder" holds Float16 elements
    missingOutput,           // `model` does not declare `output`
    jointOutputTwoElements,  // the joint output `output` holds two elements ([1, 1, 2])
    unprovidedEncoderInput,  // the encoder declares the input `output`, which nothing provides
    failOnCall,              // `model`'s prediction number `value` fails
    encoderLength,           // "encoder_length" is always `value`
    // `value` matrix products of a billion operations each (some 10 ms), their sum added to
    // "encoder" times 0, so the outputs stay as they were: they run in every prediction of
    // the encoder (slowPrediction), or once, as its load runs them (slowLoad; up to some
    // 12,000 products fit the memory a load may take for them).
    slowPrediction,
    slowLoad,
  };

  Kind kind = Kind::none;
  ModelRole model = ModelRole::joint;
  std::string output;      // the output (or input) name the fault concerns
  std::int64_t value = 0;  // the call number, or the encoder length

  static Fault none() { return {}; }
  static Fault durationBinOutOfRange() {
    return {Kind::durationBinOutOfRange, ModelRole::joint, "duration", 5};
  }
  static Fault decoderOutputShape() {
    return {Kind::decoderOutputShape, ModelRole::decoder, "decoder", 0};
  }
  static Fault encoderOutputFloat16() {
    return {Kind::encoderOutputFloat16, ModelRole::encoder, "encoder", 0};
  }
  static Fault missingOutput(ModelRole model, std::string name) {
    return {Kind::missingOutput, model, std::move(name), 0};
  }
  static Fault jointOutputTwoElements(std::string name = "token_prob") {
    return {Kind::jointOutputTwoElements, ModelRole::joint, std::move(name), 0};
  }
  static Fault unprovidedEncoderInput(std::string name = "attention_mask") {
    return {Kind::unprovidedEncoderInput, ModelRole::encoder, std::move(name), 0};
  }
  static Fault failOnCall(ModelRole model, std::int64_t call) {
    return {Kind::failOnCall, model, "", call};
  }
  static Fault encoderLength(std::int32_t length) {
    return {Kind::encoderLength, ModelRole::encoder, "encoder_length", length};
  }
  static Fault slowPrediction(std::int64_t products) {
    return {Kind::slowPrediction, ModelRole::encoder, "encoder", products};
  }
  static Fault slowLoad(std::int64_t products) {
    return {Kind::slowLoad, ModelRole::encoder, "encoder", products};
  }

  // The text form the forge command takes: "none", "duration-bin", "decoder-shape",
  // "encoder-float16", "missing:<model>:<output>", "two-elements:<output>",
  // "encoder-input:<name>", "fail:<model>:<call>", "encoder-length:<n>",
  // "slow-prediction:<products>", "slow-load:<products>". Throws
  // platform::Error for anything else.
  static Fault parse(const std::string& text);

  friend bool operator==(const Fault&, const Fault&) = default;
};

}  // namespace forge
