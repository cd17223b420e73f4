/*
 * Builds a checked model graph one record at a time, where every input, constant and op output
 * gets a value id from addValue in the order it is added. Each add method runs all its checks
 * before it touches the graph. addOp asks the op's factory for the output types and a kernel.
 * FileRecords sends the records from ModelFile::read through these same adds, and it also checks
 * each op's declared output count and each output's declared type. fromFile drives that path over
 * a decoded file, and toFile turns a graph back into file records.
 */
#include "platform/coreml/file/ModelGraph.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/PrintableText.hpp"

#include <cmath>

namespace platform {
namespace {

// Every check ends here: an Error in the "com.apple.CoreML" domain with code 0, where the message
// is the whole report.
[[noreturn]] void fail(const std::string& why) {
  throw Error("com.apple.CoreML", 0, why);
}

// The limit text says 1024 to match kMaxStringBytes, so both must change together.
void checkName(const std::string& name, const char* what) {
  if (name.empty()) fail(std::string("an ") + what + " has no name");
  if (name.size() > kMaxStringBytes)
    fail(std::string("the ") + what + " name is longer than 1024 bytes");
}

// Inputs and outputs need rank 1 or more, although shapeProblem by itself accepts the empty
// (scalar) shape that constants and op values may have.
void checkFeatureType(const TensorType& type, const std::string& what) {
  if (type.shape.empty()) fail(what + " needs rank 1 or more");
  if (auto problem = shapeProblem(type.shape); !problem.empty()) fail(what + ": " + problem);
}

}  // namespace

// Ids are dense positions in values_, so the nth value added gets id n. Nothing is checked here,
// so each caller checks before calling.
std::uint32_t ModelGraph::addValue(const TensorType& type, Origin origin, std::uint32_t index) {
  values_.push_back({type, origin, index});
  return static_cast<std::uint32_t>(values_.size() - 1);
}

std::uint32_t ModelGraph::addInput(const std::string& name, const TensorType& type) {
  checkName(name, "input");
  if (inputs_.size() >= kMaxModelInputs) fail("the model has more than 1024 inputs");
  checkFeatureType(type, "input " + printable(name));
  for (const auto& input : inputs_) {
    if (input.name == name) fail("the input name " + printable(name) + " is used twice");
  }
  // The origin index is read before push_back, so it is the new input's position in inputs_.
  const auto id = addValue(type, Origin::input, static_cast<std::uint32_t>(inputs_.size()));
  inputs_.push_back({name, id});
  return id;
}

std::uint32_t ModelGraph::addConstant(const ModelFile::Constant& c) {
  // The label uses the index the constant is about to take, e.g. "constant 3" for the fourth.
  const std::string what = "constant " + std::to_string(constants_.size());
  if (constants_.size() >= kMaxModelConstants) fail("the model has more than 65536 constants");
  if (auto problem = shapeProblem(c.type.shape); !problem.empty()) fail(what + ": " + problem);
  // shapeProblem has already capped count at 2^31 - 1, so the 64-bit product below cannot
  // overflow: float64 [2, 3] needs exactly 6 * 8 = 48 blob bytes. Only the length is checked here,
  // not blobOffset.
  const auto count = static_cast<std::uint64_t>(c.type.count());
  auto checkValue = [&](double v) {
    if (auto problem = constantValueProblem(c.type.dataType, v); !problem.empty())
      fail(what + ": " + problem);
  };
  switch (c.kind) {
    case ModelFile::ConstantKind::blob:
      if (c.blobLength != count * byteSize(c.type.dataType))
        fail(what + ": the blob does not hold " + typeText(c.type));
      break;
    case ModelFile::ConstantKind::fill:
      checkValue(c.value);
      break;
    case ModelFile::ConstantKind::uniform:
      // low == high is allowed. For int32, generated values are floored when they are made, so the
      // floors of both bounds must fit: low -0.5 is checked as -1.
      if (!std::isfinite(c.low) || !std::isfinite(c.high) || c.low > c.high)
        fail(what + ": the range is not finite and ordered");
      if (c.type.dataType == MLMultiArrayDataType::int32) {
        checkValue(std::floor(c.low));
        checkValue(std::floor(c.high));
      }
      break;
    case ModelFile::ConstantKind::sparse:
      checkValue(c.value);
      // Indices must be strictly increasing and below count, which also rules out duplicates:
      // count 6 allows 0 to 5.
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        if (c.entries[i].first >= count) fail(what + ": a sparse index is out of range");
        if (i > 0 && c.entries[i].first <= c.entries[i - 1].first)
          fail(what + ": sparse indices are not increasing");
        checkValue(c.entries[i].second);
      }
      break;
    // Reached for a kind byte that no enumerator names.
    default:
      fail(what + ": unknown kind");
  }
  // Only fill, uniform and sparse constants add bytes here, because blob constants stay in the
  // file's blob area.
  if (c.kind != ModelFile::ConstantKind::blob) compactBytes_ += c.type.byteCount();
  const auto id = addValue(c.type, Origin::constant, static_cast<std::uint32_t>(constants_.size()));
  constants_.push_back({c, id});
  return id;
}

std::vector<std::uint32_t> ModelGraph::addOp(const std::string& name,
                                             const std::vector<std::uint32_t>& inputs,
                                             const ModelAttributes& attributes) {
  const std::string what = "op " + std::to_string(nodes_.size()) + " (" + printable(name) + ")";
  if (nodes_.size() >= kMaxModelOps) fail("the model has more than 65536 ops");
  const auto* factory = findOpFactory(name);
  if (!factory) fail(what + " is not an operation this runtime knows");
  if (inputs.size() > kMaxOpValues) fail(what + " has more than 1024 inputs");
  std::vector<TensorType> types;
  types.reserve(inputs.size());
  // Ids are handed out in order, so "below values_.size()" means defined earlier, and this rule is
  // what keeps the graph free of cycles.
  for (auto id : inputs) {
    if (id >= values_.size()) {
      fail(what + " reads value " + std::to_string(id) + ", which is not defined before it");
    }
    types.push_back(values_[id].type);
  }
  OpDefinition definition;
  // The factory checks the attributes and input types and returns the output types and the kernel.
  // Its Error is thrown again with this op's index and name in front.
  try {
    definition = (*factory)(OpSignature{name, types, attributes});
  } catch (const Error& e) {
    fail(what + ": " + e.localizedDescription());
  }
  Node node;
  node.name = name;
  node.inputs = inputs;
  node.attributes = attributes;
  node.kernel = std::move(definition.kernel);
  node.scratchBytes = definition.scratchBytes;
  // The elementwise flag is kept only for an op with exactly one output.
  node.elementwise = definition.elementwise && definition.outputs.size() == 1;
  // The outputs' origin index is the node's future position, because the node is pushed right
  // after them.
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  for (const auto& type : definition.outputs)
    node.outputs.push_back(addValue(type, Origin::op, index));
  nodes_.push_back(std::move(node));
  return nodes_.back().outputs;
}

void ModelGraph::addOutput(const std::string& name, std::uint32_t value) {
  checkName(name, "output");
  if (outputs_.size() >= kMaxModelOutputs) fail("the model has more than 1024 outputs");
  // Any existing value may be named, including the same value by several outputs; only the names
  // must be unique.
  if (value >= values_.size())
    fail("output " + printable(name) + " names value " + std::to_string(value) +
         ", which does not exist");
  checkFeatureType(values_[value].type, "output " + printable(name));
  for (const auto& output : outputs_) {
    if (output.name == name) fail("the output name " + printable(name) + " is used twice");
  }
  // An output may not reuse any input's name.
  for (const auto& input : inputs_) {
    if (input.name == name) fail("the output name " + printable(name) + " is also an input name");
  }
  outputs_.push_back({name, value});
}

void ModelGraph::FileRecords::input(ModelFile::Input&& input) {
  graph_.addInput(input.name, input.type);
}

void ModelGraph::FileRecords::constant(ModelFile::Constant&& constant) {
  graph_.addConstant(constant);
}

void ModelGraph::FileRecords::op(ModelFile::Op&& op) {
  const auto outputs = graph_.addOp(op.name, op.inputs, op.attributes);
  // addOp has already added the node by this point, so its index is nodes_.size() - 1.
  if (outputs.size() != op.outputCount) {
    fail("op " + std::to_string(graph_.nodes_.size() - 1) + " (" + printable(op.name) +
         ") declares " + std::to_string(op.outputCount) + " outputs but gives " +
         std::to_string(outputs.size()));
  }
}

void ModelGraph::FileRecords::output(ModelFile::Output&& output) {
  graph_.addOutput(output.name, output.value);
  const auto& inferred = graph_.type(output.value);
  // The defaulted == compares both the element type and the exact shape.
  if (inferred != output.type) {
    fail("output " + printable(output.name) + " is declared as " + typeText(output.type) +
         " but the graph gives " + typeText(inferred));
  }
}

// Records are added in file order (inputs, constants, ops, outputs), which is the order of the
// file's value ids, so op input ids in the file serve directly as graph ids.
ModelGraph ModelGraph::fromFile(const ModelFile& file) {
  ModelGraph graph;
  FileRecords records(graph);
  for (auto input : file.inputs) records.input(std::move(input));
  for (auto constant : file.constants) records.constant(std::move(constant));
  for (auto op : file.ops) records.op(std::move(op));
  for (auto output : file.outputs) records.output(std::move(output));
  return graph;
}

ModelFile ModelGraph::toFile() const {
  // File ids: inputs first, then constants, then op outputs, each in the order added.
  std::vector<std::uint32_t> fileId(values_.size());
  // The builder may add a constant after an op: input id 0, op output 1, constant 2 become file
  // ids 0, 2, 1.
  std::uint32_t next = 0;
  for (const auto& input : inputs_) fileId[input.value] = next++;
  for (const auto& constant : constants_) fileId[constant.value] = next++;
  for (const auto& node : nodes_) {
    for (auto id : node.outputs) fileId[id] = next++;
  }
  // blobArea and its offset fields stay empty here.
  ModelFile file;
  for (const auto& input : inputs_) file.inputs.push_back({input.name, values_[input.value].type});
  for (const auto& constant : constants_) file.constants.push_back(constant.data);
  for (const auto& node : nodes_) {
    ModelFile::Op op;
    op.name = node.name;
    for (auto id : node.inputs) op.inputs.push_back(fileId[id]);
    op.outputCount = static_cast<std::uint32_t>(node.outputs.size());
    op.attributes = node.attributes;
    file.ops.push_back(std::move(op));
  }
  for (const auto& output : outputs_) {
    file.outputs.push_back({output.name, fileId[output.value], values_[output.value].type});
  }
  return file;
}

}  // namespace platform
