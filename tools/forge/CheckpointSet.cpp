/*
 * Writes a complete model set straight from a synthetic checkpoint's description. write()
 * describes the checkpoint, takes its tokenizer artifact and checks every piece. It then wraps the
 * described tensors in DescribedTensors so the importer's CheckpointWeights can read them through
 * their producers. The conformer graph writer builds the preprocessor, encoder, decoder and joint
 * from those weights and writes each into the folder in turn; the vocabulary file comes last.
 */
#include "tools/forge/CheckpointSet.hpp"

#include "engine/ASR/VocabularyWriter.hpp"
#include "engine/Conformer/ConformerGraph.hpp"
#include "engine/Import/CheckpointWeights.hpp"
#include "engine/Import/NemoVocabulary.hpp"
#include "engine/ModelNames.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

namespace forge {
namespace {

namespace checkpoint = platform::checkpoint;
using korvane::conformer::SetShape;

platform::Error setError(const std::string& message) {
  return platform::Error("Forge", 12, message);
}

// Maps the forge element types onto the checkpoint reader's; a value outside the four enumerators
// falls through to float32.
checkpoint::ElementType checkpointType(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return checkpoint::ElementType::float32;
    case ElementType::float16:
      return checkpoint::ElementType::float16;
    case ElementType::bfloat16:
      return checkpoint::ElementType::bfloat16;
    case ElementType::int64:
      return checkpoint::ElementType::int64;
  }
  return checkpoint::ElementType::float32;
}

// Element i of a little-endian storage of `type`, as float32 (as the state dict reads it).
float elementAt(ElementType type, const std::byte* bytes, std::size_t i) {
  switch (type) {
    case ElementType::float32: {
      float f;
      std::memcpy(&f, bytes + 4 * i, 4);
      return f;
    }
    case ElementType::float16: {
      std::uint16_t h;
      std::memcpy(&h, bytes + 2 * i, 2);
      return platform::halfToFloat(h);
    }
    case ElementType::bfloat16: {
      std::uint16_t h;
      std::memcpy(&h, bytes + 2 * i, 2);
      // bfloat16 is the top half of a float32, so shifting its 16 bits up by 16 gives the exact
      // value.
      return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
    }
    case ElementType::int64: {
      std::int64_t v;
      std::memcpy(&v, bytes + 8 * i, 8);
      return static_cast<float>(v);
    }
  }
  return 0;
}

// A described checkpoint's tensors, read from their producers, which must fill any range
// of their storage on request (SyntheticCheckpoint's do). Each tensor must be row-major on
// a storage of its own, as describe() makes them.
class DescribedTensors : public korvane::import::CheckpointTensors {
 public:
  explicit DescribedTensors(const NemoCheckpoint& described) {
    for (const auto& t : described.tensors) {
      if (!t.strides.empty() || !t.storage.empty() || !t.data)
        throw setError("The tensor " + t.key +
                       " is not a row-major tensor on a storage of its own with a producer");
      checkpoint::TensorInfo info;
      info.key = t.key;
      info.type = checkpointType(t.type);
      info.shape = t.shape;
      // Row-major strides, built from the last axis back: shape [2, 3, 4] gives [12, 4, 1], and a
      // scalar's empty shape gives no strides.
      info.stride.assign(t.shape.size(), 1);
      for (std::size_t axis = t.shape.size(); axis-- > 1;)
        info.stride[axis - 1] = info.stride[axis] * t.shape[axis];
      info.storageOffset = t.storageOffset;
      // Each tensor's storage key is its own position, so no two tensors share a storage.
      info.storageKey = std::to_string(tensors_.size());
      tensors_.push_back({std::move(info), t.type, t.data});
    }
    // With a duplicate key the index keeps the first tensor. The transparent comparator lets
    // find() look up a string_view without building a string.
    for (std::size_t i = 0; i < tensors_.size(); ++i) index_.emplace(tensors_[i].info.key, i);
  }

  const checkpoint::TensorInfo* find(std::string_view key) const override {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &tensors_[found->second].info;
  }

  void readFloat32(const checkpoint::TensorInfo& info, std::span<float> out,
                   std::int64_t first) const override {
    const Tensor& t = tensors_.at(index_.at(info.key));
    if (first < 0 || first + std::ssize(out) > info.elementCount())
      throw setError("Elements past the end of the tensor " + info.key + " were asked for");
    const auto size = static_cast<std::size_t>(elementBytes(t.type));
    // Reads at most 65,536 elements per producer call, so the byte buffer stays bounded however
    // large the tensor is.
    constexpr std::size_t kPieceElements = 1u << 16;
    std::vector<std::byte> bytes;
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t n = std::min(kPieceElements, out.size() - done);
      // The buffer is zeroed before each call, then filled by the producer from the byte offset of
      // the piece's first element: a float16 tensor at storage offset 10, read from element 5,
      // asks for bytes from 30.
      bytes.assign(n * size, std::byte{0});
      const auto element = static_cast<std::uint64_t>(info.storageOffset + first) + done;
      t.data(element * size, bytes);
      for (std::size_t i = 0; i < n; ++i) out[done + i] = elementAt(t.type, bytes.data(), i);
      done += n;
    }
  }

 private:
  struct Tensor {
    checkpoint::TensorInfo info;
    ElementType type;
    StorageProducer data;
  };
  std::vector<Tensor> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

SetShape CheckpointSet::write(const std::filesystem::path& folder, SetShape shape,
                              const SyntheticCheckpointOptions& options) {
  // A positive layer count in the options replaces the shape's, and the changed shape is both
  // described and returned.
  if (options.layers > 0) shape.layers = options.layers;
  const NemoCheckpoint described = SyntheticCheckpoint::describe(shape, options);
  const std::string* tokenizer = nullptr;
  // If several artifacts end in the tokenizer suffix, the last one seen is used.
  for (const auto& [name, bytes] : described.artifacts)
    if (endsWith(name, "_tokenizer.model")) tokenizer = &bytes;
  if (!tokenizer) throw setError("The described checkpoint has no tokenizer model");
  const std::vector<std::string> pieces =
      korvane::import::NemoVocabulary::piecesOfModel(*tokenizer);
  for (std::size_t id = 0; id < pieces.size(); ++id)
    korvane::import::NemoVocabulary::checkPiece(pieces[id], id);

  DescribedTensors tensors(described);
  korvane::import::CheckpointWeights weights(tensors);
  korvane::conformer::ConformerGraph graph(shape, weights);
  namespace names = korvane::ModelNames::ASR;
  // Builders are kept as callables so each model is built only when it is written, and its builder
  // is gone before the next one is made.
  const std::vector<std::pair<std::function<platform::ModelBuilder()>, std::string>> models{
      {[&] { return graph.preprocessor(); }, names::preprocessorFile},
      {[&] { return graph.encoder(); }, names::encoderFile},
      {[&] { return graph.decoder(); }, names::decoderFile},
      {[&] { return graph.joint(); }, names::jointFile},
  };
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw platform::fileError("Could not create the folder", folder, error);
  for (const auto& [build, name] : models) {
    // Any model folder already there is removed first, so nothing of an earlier model stays beside
    // the new one.
    std::filesystem::remove_all(folder / name, error);
    build().write(folder / name);
  }
  korvane::VocabularyWriter::write(folder / names::vocabularyFile, pieces);
  return shape;
}

}  // namespace forge
