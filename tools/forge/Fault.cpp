/*
 * Reads a fault from its colon-separated text form. The text is split at every colon, and the
 * number of parts picks which heads can match. Model names and numbers are checked by helpers that
 * throw the same unknown-fault error as an unmatched head.
 */
#include "tools/forge/Fault.hpp"

#include "platform/base/Error.hpp"

#include <charconv>
#include <vector>

namespace forge {
namespace {

platform::Error faultError(const std::string& text) {
  return platform::Error("Forge", 6, "Unknown fault \"" + text + "\"");
}

// Keeps empty parts: "" gives one empty part, and "fail:joint:" gives three with the last one
// empty, which number() then refuses.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

ModelRole roleNamed(const std::string& name, const std::string& text) {
  for (ModelRole role :
       {ModelRole::preprocessor, ModelRole::encoder, ModelRole::decoder, ModelRole::joint}) {
    if (roleName(role) == name) return role;
  }
  throw faultError(text);
}

std::int64_t number(const std::string& digits, const std::string& text) {
  std::int64_t value = 0;
  // The whole string must be digits, with an optional leading minus; empty text, a plus sign,
  // spaces or trailing characters throw.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) throw faultError(text);
  return value;
}

}  // namespace

Fault Fault::parse(const std::string& text) {
  const auto parts = split(text);
  const std::string& head = parts[0];
  // A head that is valid only at another part count, such as "none:1", falls through to the throw.
  if (parts.size() == 1) {
    if (head == "none") return none();
    if (head == "duration-bin") return durationBinOutOfRange();
    if (head == "decoder-shape") return decoderOutputShape();
    if (head == "encoder-float16") return encoderOutputFloat16();
  } else if (parts.size() == 2) {
    if (head == "two-elements") return jointOutputTwoElements(parts[1]);
    if (head == "encoder-input") return unprovidedEncoderInput(parts[1]);
    if (head == "encoder-length")
      return encoderLength(static_cast<std::int32_t>(number(parts[1], text)));
    if (head == "slow-prediction") return slowPrediction(number(parts[1], text));
    if (head == "slow-load") return slowLoad(number(parts[1], text));
  } else if (parts.size() == 3) {
    if (head == "missing") return missingOutput(roleNamed(parts[1], text), parts[2]);
    if (head == "fail") return failOnCall(roleNamed(parts[1], text), number(parts[2], text));
  }
  throw faultError(text);
}

}  // namespace forge
