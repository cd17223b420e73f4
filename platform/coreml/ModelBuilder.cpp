/*
 * Builds a model graph call by call and writes it as a compiled-model file. Each method adds an
 * input, constant, op or output to a private ModelGraph and returns a Value wrapping the id the
 * graph assigned, so later calls refer to earlier results by id. Blob constants copy their bytes
 * into a separate aligned area kept beside the graph. serialize turns the graph into a file
 * record, attaches that area and encodes it; write saves the bytes. Most op helpers only name a
 * graph op, order its inputs and pack options into attributes.
 */
#include "platform/coreml/ModelBuilder.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/ModelGraph.hpp"

#include <algorithm>
#include <fstream>

namespace platform {
namespace {

// Every builder error uses code 0 in this domain, with the message as the only detail.
[[noreturn]] void fail(const std::string& why) {
  throw Error("com.apple.CoreML", 0, why);
}

}  // namespace

// blobArea holds the raw bytes of blob constants at the offsets their graph records name.
struct ModelBuilder::State {
  ModelGraph graph;
  std::vector<std::uint8_t> blobArea;
};

ModelBuilder::ModelBuilder() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr's destructor requires; a moved-from builder
// holds no State, so only destruction or assignment may follow.
ModelBuilder::~ModelBuilder() = default;
ModelBuilder::ModelBuilder(ModelBuilder&&) noexcept = default;
ModelBuilder& ModelBuilder::operator=(ModelBuilder&&) noexcept = default;

// The graph records the name and tensor type; the Value wraps the new input's id.
ModelBuilder::Value ModelBuilder::input(const std::string& name, MLMultiArrayDataType type,
                                        std::vector<std::int64_t> shape) {
  return wrap(state_->graph.addInput(name, TensorType{type, std::move(shape)}));
}

// Names an existing value as a model output.
void ModelBuilder::output(const std::string& name, Value value) {
  state_->graph.addOutput(name, value.id);
}

// The floats go in as raw float32 bytes, so their count must match the shape's element count
// exactly.
ModelBuilder::Value ModelBuilder::constant(std::vector<std::int64_t> shape,
                                           const std::vector<float>& values) {
  return constantBytes(MLMultiArrayDataType::float32, std::move(shape), values.data(),
                       values.size() * sizeof(float));
}

// Same as the float overload, with int32 bytes.
ModelBuilder::Value ModelBuilder::constant(std::vector<std::int64_t> shape,
                                           const std::vector<std::int32_t>& values) {
  return constantBytes(MLMultiArrayDataType::int32, std::move(shape), values.data(),
                       values.size() * sizeof(std::int32_t));
}

ModelBuilder::Value ModelBuilder::constantBytes(MLMultiArrayDataType type,
                                                std::vector<std::int64_t> shape, const void* bytes,
                                                std::size_t byteCount) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  // The shape is checked first because the expected byte count derives from it.
  if (auto problem = shapeProblem(c.type.shape); !problem.empty()) fail("a constant's " + problem);
  if (byteCount != c.type.byteCount()) {
    fail("a constant " + typeText(c.type) + " needs " + std::to_string(c.type.byteCount()) +
         " bytes, not " + std::to_string(byteCount));
  }
  auto& area = state_->blobArea;
  // Rounds the area's end up to a multiple of kBlobAlignment; were it 16, 20 stored bytes would
  // put the next constant at 32, and an end already on a multiple adds no padding.
  const std::size_t offset = (area.size() + ModelFile::kBlobAlignment - 1) /
                             ModelFile::kBlobAlignment * ModelFile::kBlobAlignment;
  c.kind = ModelFile::ConstantKind::blob;
  c.blobOffset = offset;
  c.blobLength = byteCount;
  // The record is added before the area grows, so a constant the graph rejects leaves the area
  // unchanged.
  const auto id = state_->graph.addConstant(c);
  // The padding bytes before the constant are zero.
  area.resize(offset, 0);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  area.insert(area.end(), p, p + byteCount);
  return wrap(id);
}

// Only the value goes into the record; no blob bytes are written.
ModelBuilder::Value ModelBuilder::fill(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                                       double value) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::fill;
  c.value = value;
  return wrap(state_->graph.addConstant(c));
}

// The seed and bounds are stored instead of values, so the file's size does not grow with the
// shape.
ModelBuilder::Value ModelBuilder::uniform(MLMultiArrayDataType type,
                                          std::vector<std::int64_t> shape, std::uint64_t seed,
                                          double low, double high) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::uniform;
  c.seed = seed;
  c.low = low;
  c.high = high;
  return wrap(state_->graph.addConstant(c));
}

// Entries are (linear index, value) pairs over a background value, stored as unsigned indices.
ModelBuilder::Value ModelBuilder::sparse(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                                         double background,
                                         std::vector<std::pair<std::int64_t, double>> entries) {
  ModelFile::Constant c;
  c.type = TensorType{type, std::move(shape)};
  c.kind = ModelFile::ConstantKind::sparse;
  c.value = background;
  // Sorting puts negative indices first and duplicates side by side, so comparing with the last
  // stored entry finds every duplicate.
  std::sort(entries.begin(), entries.end());
  for (const auto& [index, value] : entries) {
    if (index < 0) fail("a sparse constant's index " + std::to_string(index) + " is negative");
    if (!c.entries.empty() && c.entries.back().first == static_cast<std::uint64_t>(index)) {
      fail("a sparse constant lists index " + std::to_string(index) + " twice");
    }
    c.entries.emplace_back(static_cast<std::uint64_t>(index), value);
  }
  return wrap(state_->graph.addConstant(c));
}

// A one-element float32 fill.
ModelBuilder::Value ModelBuilder::scalar(float value) {
  return fill(MLMultiArrayDataType::float32, {1}, value);
}
// The int32 travels as a double, which holds every int32 exactly.
ModelBuilder::Value ModelBuilder::scalarInt(std::int32_t value) {
  return fill(MLMultiArrayDataType::int32, {1}, value);
}

// Translates each Value to its id and returns one Value per output the graph creates, in the
// graph's order.
std::vector<ModelBuilder::Value> ModelBuilder::op(const std::string& name,
                                                  const std::vector<Value>& inputs,
                                                  const ModelAttributes& attributes) {
  std::vector<std::uint32_t> ids;
  ids.reserve(inputs.size());
  for (auto v : inputs) ids.push_back(v.id);
  std::vector<Value> out;
  for (auto id : state_->graph.addOp(name, ids, attributes)) out.push_back(wrap(id));
  return out;
}

ModelBuilder::Value ModelBuilder::single(const std::string& name, const std::vector<Value>& inputs,
                                         const ModelAttributes& attributes) {
  // at(0) throws std::out_of_range when the op produced no output.
  return op(name, inputs, attributes).at(0);
}

ModelBuilder::Value ModelBuilder::add(Value a, Value b) {
  return single("add", {a, b});
}
ModelBuilder::Value ModelBuilder::sub(Value a, Value b) {
  return single("sub", {a, b});
}
ModelBuilder::Value ModelBuilder::mul(Value a, Value b) {
  return single("mul", {a, b});
}
ModelBuilder::Value ModelBuilder::div(Value a, Value b) {
  return single("div", {a, b});
}
ModelBuilder::Value ModelBuilder::minimum(Value a, Value b) {
  return single("minimum", {a, b});
}
ModelBuilder::Value ModelBuilder::maximum(Value a, Value b) {
  return single("maximum", {a, b});
}
ModelBuilder::Value ModelBuilder::floorDiv(Value a, Value b) {
  return single("floor_div", {a, b});
}
ModelBuilder::Value ModelBuilder::ceilDiv(Value a, Value b) {
  return single("ceil_div", {a, b});
}

ModelBuilder::Value ModelBuilder::relu(Value x) {
  return single("relu", {x});
}
ModelBuilder::Value ModelBuilder::neg(Value x) {
  return single("neg", {x});
}
ModelBuilder::Value ModelBuilder::abs(Value x) {
  return single("abs", {x});
}
ModelBuilder::Value ModelBuilder::square(Value x) {
  return single("square", {x});
}
ModelBuilder::Value ModelBuilder::sigmoid(Value x) {
  return single("sigmoid", {x});
}
ModelBuilder::Value ModelBuilder::tanh(Value x) {
  return single("tanh", {x});
}
ModelBuilder::Value ModelBuilder::exp(Value x) {
  return single("exp", {x});
}
ModelBuilder::Value ModelBuilder::log(Value x) {
  return single("log", {x});
}
ModelBuilder::Value ModelBuilder::sqrt(Value x) {
  return single("sqrt", {x});
}
ModelBuilder::Value ModelBuilder::silu(Value x) {
  return single("silu", {x});
}
ModelBuilder::Value ModelBuilder::glu(Value x, std::int64_t axis) {
  return single("glu", {x}, {{"axis", axis}});
}
// Both bounds are kept as double attributes.
ModelBuilder::Value ModelBuilder::clamp(Value x, double min, double max) {
  return single("clamp", {x}, {{"min", min}, {"max", max}});
}

// Booleans become int64 attributes of 0 or 1, as in the reduce and argmax helpers below.
ModelBuilder::Value ModelBuilder::matmul(Value a, Value b, bool transposeA, bool transposeB) {
  return single(
      "matmul", {a, b},
      {{"transpose_a", std::int64_t{transposeA}}, {"transpose_b", std::int64_t{transposeB}}});
}

// When given, the bias is the third positional input.
ModelBuilder::Value ModelBuilder::linear(Value x, Value weight, std::optional<Value> bias) {
  if (bias) return single("linear", {x, weight, *bias});
  return single("linear", {x, weight});
}

// Each option becomes one scalar attribute of the same meaning.
ModelBuilder::Value ModelBuilder::conv1d(Value x, Value weight, std::optional<Value> bias,
                                         const Conv1dOptions& o) {
  std::vector<Value> inputs = {x, weight};
  if (bias) inputs.push_back(*bias);
  return single("conv1d", inputs,
                {{"stride", o.stride},
                 {"dilation", o.dilation},
                 {"pad_left", o.padLeft},
                 {"pad_right", o.padRight},
                 {"groups", o.groups}});
}

// Strides go in height, width order and pads in top, bottom, left, right order.
ModelBuilder::Value ModelBuilder::conv2d(Value x, Value weight, std::optional<Value> bias,
                                         const Conv2dOptions& o) {
  std::vector<Value> inputs = {x, weight};
  if (bias) inputs.push_back(*bias);
  return single("conv2d", inputs,
                {{"strides", std::vector<std::int64_t>{o.strideH, o.strideW}},
                 {"pads", std::vector<std::int64_t>{o.padTop, o.padBottom, o.padLeft, o.padRight}},
                 {"groups", o.groups}});
}

ModelBuilder::Value ModelBuilder::gather(Value data, Value indices, std::int64_t axis) {
  return single("gather", {data, indices}, {{"axis", axis}});
}
ModelBuilder::Value ModelBuilder::take(Value data, Value indices) {
  return single("take", {data, indices});
}

// Inputs are x, h0, c0, then each layer's input weight, hidden weight and bias in turn; the op's
// first three outputs come back in order.
ModelBuilder::LstmResult ModelBuilder::lstm(Value x, Value h0, Value c0,
                                            const std::vector<LstmLayer>& layers) {
  std::vector<Value> inputs = {x, h0, c0};
  for (const auto& layer : layers) {
    inputs.push_back(layer.wIh);
    inputs.push_back(layer.wHh);
    inputs.push_back(layer.bias);
  }
  auto out = op("lstm", inputs);
  return {out.at(0), out.at(1), out.at(2)};
}

ModelBuilder::Value ModelBuilder::reduceSum(Value x, std::vector<std::int64_t> axes,
                                            bool keepDims) {
  return single("reduce_sum", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::reduceMax(Value x, std::vector<std::int64_t> axes,
                                            bool keepDims) {
  return single("reduce_max", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::reduceMean(Value x, std::vector<std::int64_t> axes,
                                             bool keepDims) {
  return single("reduce_mean", {x},
                {{"axes", std::move(axes)}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::argmax(Value x, std::int64_t axis, bool keepDims) {
  return single("argmax", {x}, {{"axis", axis}, {"keep_dims", std::int64_t{keepDims}}});
}
ModelBuilder::Value ModelBuilder::softmax(Value x, std::int64_t axis) {
  return single("softmax", {x}, {{"axis", axis}});
}

ModelBuilder::Value ModelBuilder::layerNorm(Value x, std::optional<Value> gamma,
                                            std::optional<Value> beta, double epsilon) {
  // Inputs are positional, so beta without gamma would land in gamma's slot.
  if (beta && !gamma) fail("layer_norm: beta needs gamma");
  std::vector<Value> inputs = {x};
  if (gamma) inputs.push_back(*gamma);
  if (beta) inputs.push_back(*beta);
  return single("layer_norm", inputs, {{"epsilon", epsilon}});
}

ModelBuilder::Value ModelBuilder::reshape(Value x, std::vector<std::int64_t> shape) {
  return single("reshape", {x}, {{"shape", std::move(shape)}});
}
ModelBuilder::Value ModelBuilder::transpose(Value x, std::vector<std::int64_t> perm) {
  return single("transpose", {x}, {{"perm", std::move(perm)}});
}
ModelBuilder::Value ModelBuilder::slice(Value x, std::vector<std::int64_t> begin,
                                        std::vector<std::int64_t> end,
                                        std::vector<std::int64_t> step) {
  ModelAttributes attributes = {{"begin", std::move(begin)}, {"end", std::move(end)}};
  // An empty step leaves the attribute out rather than passing an empty list.
  if (!step.empty()) attributes["step"] = std::move(step);
  return single("slice", {x}, attributes);
}
ModelBuilder::Value ModelBuilder::concat(const std::vector<Value>& values, std::int64_t axis) {
  return single("concat", values, {{"axis", axis}});
}
ModelBuilder::Value ModelBuilder::pad(Value x, std::vector<std::int64_t> pads, double value) {
  return single("pad", {x}, {{"pads", std::move(pads)}, {"value", value}});
}
// The same pad op, told apart by its mode attribute and given no fill value.
ModelBuilder::Value ModelBuilder::reflectPad(Value x, std::vector<std::int64_t> pads) {
  return single("pad", {x}, {{"pads", std::move(pads)}, {"mode", std::string("reflect")}});
}
ModelBuilder::Value ModelBuilder::cast(Value x, MLMultiArrayDataType type) {
  // The element type is stored as its file code.
  return single("cast", {x}, {{"dtype", std::int64_t{fileTypeCode(type)}}});
}
ModelBuilder::Value ModelBuilder::identity(Value x) {
  return single("identity", {x});
}
ModelBuilder::Value ModelBuilder::failOnCall(Value x, std::int64_t call, bool repeat,
                                             const std::string& message) {
  ModelAttributes attributes = {{"call", call}, {"repeat", std::int64_t{repeat}}};
  // An empty message is left out of the attributes.
  if (!message.empty()) attributes["message"] = message;
  return single("fail_on_call", {x}, attributes);
}

// The id is checked against the graph's value count before the lookup.
MLMultiArrayDataType ModelBuilder::dataType(Value value) const {
  if (value.id >= state_->graph.valueCount())
    fail("value " + std::to_string(value.id) + " does not exist");
  return state_->graph.type(value.id).dataType;
}

// Returns a reference into the graph's own type record.
const std::vector<std::int64_t>& ModelBuilder::shape(Value value) const {
  if (value.id >= state_->graph.valueCount())
    fail("value " + std::to_string(value.id) + " does not exist");
  return state_->graph.type(value.id).shape;
}

// The blob area is copied into each file, leaving the builder unchanged, so serialize can run
// again.
std::vector<std::uint8_t> ModelBuilder::serialize() const {
  auto file = state_->graph.toFile();
  file.blobArea = state_->blobArea;
  return file.encode();
}

// Creates the folder if missing and replaces any coremldata.bin already in it.
void ModelBuilder::write(const std::filesystem::path& compiledModelFolder) const {
  const auto bytes = serialize();
  std::error_code ec;
  std::filesystem::create_directories(compiledModelFolder, ec);
  if (ec) throw fileError("create the folder", compiledModelFolder, ec);
  const auto path = compiledModelFolder / "coremldata.bin";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked once after close, so a failed open, write or close all report as an I/O
  // error.
  if (!out) throw fileError("write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace platform
