#pragma once
// A checked model graph: inputs, constants, ops with their kernels, and named outputs,
// every value with its inferred element type and shape. The builder grows one call by
// call; the loader makes one record by record as it reads a file, checking everything the
// decoder cannot: op names, value ids (an op may read only values defined before it, so
// the graph has no cycles), attributes, shapes, and the declared types of the outputs.
// Values are numbered in the order they are added; toFile() renumbers them into the
// file's order (inputs, constants, op outputs), which keeps every reference valid.
// Thread safety: built on one thread; once built, const access may be shared.

#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/ops/ModelOp.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class ModelGraph {
 public:
  enum class Origin { input, constant, op };

  struct Input {
    std::string name;
    std::uint32_t value;
  };
  struct Constant {
    ModelFile::Constant data;
    std::uint32_t value;
  };
  struct Node {
    std::string name;
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;
    ModelAttributes attributes;
    std::unique_ptr<ModelOp> kernel;
    std::size_t scratchBytes = 0;
    bool elementwise = false;  // see OpDefinition
  };
  struct Output {
    std::string name;
    std::uint32_t value;
  };

  ModelGraph() = default;
  ModelGraph(ModelGraph&&) noexcept = default;
  ModelGraph& operator=(ModelGraph&&) noexcept = default;

  // Each of these throws platform::Error naming what is wrong; the graph is unchanged then.
  std::uint32_t addInput(const std::string& name, const TensorType& type);
  std::uint32_t addConstant(const ModelFile::Constant& constant);
  std::vector<std::uint32_t> addOp(const std::string& name,
                                   const std::vector<std::uint32_t>& inputs,
                                   const ModelAttributes& attributes);
  void addOutput(const std::string& name, std::uint32_t value);

  // The graph of a decoded file. Throws platform::Error.
  static ModelGraph fromFile(const ModelFile& file);
  // Adds a file's records to a graph as ModelFile::read hands them over, each checked as
  // fromFile checks it, so a file is refused at the first record that breaks a rule (an op's
  // unknown attribute, say) while the graph holds only the records before it.
  class FileRecords final : public ModelFile::Records {
   public:
    explicit FileRecords(ModelGraph& graph) : graph_(graph) {}  // not owned; must outlive this
    void section(Section, std::uint32_t) override {}
    void input(ModelFile::Input&& input) override;
    void constant(ModelFile::Constant&& constant) override;
    void op(ModelFile::Op&& op) override;
    void output(ModelFile::Output&& output) override;

   private:
    ModelGraph& graph_;
  };
  // The file form of the graph; the caller adds the blob area.
  ModelFile toFile() const;

  std::size_t valueCount() const noexcept { return values_.size(); }
  const TensorType& type(std::uint32_t value) const { return values_.at(value).type; }
  Origin origin(std::uint32_t value) const { return values_.at(value).origin; }
  // Index of the value's input, constant or node.
  std::uint32_t originIndex(std::uint32_t value) const { return values_.at(value).index; }

  const std::vector<Input>& inputs() const noexcept { return inputs_; }
  const std::vector<Constant>& constants() const noexcept { return constants_; }
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  const std::vector<Output>& outputs() const noexcept { return outputs_; }
  // Puts another kernel of the same op in place (one that reads a weight packed).
  void replaceKernel(std::size_t node, std::unique_ptr<ModelOp> kernel) {
    nodes_.at(node).kernel = std::move(kernel);
  }
  // Bytes the fill, uniform and sparse constants take once made.
  std::uint64_t compactConstantBytes() const noexcept { return compactBytes_; }

 private:
  struct ValueInfo {
    TensorType type;
    Origin origin;
    std::uint32_t index;
  };
  std::uint32_t addValue(const TensorType& type, Origin origin, std::uint32_t index);

  std::vector<ValueInfo> values_;
  std::vector<Input> inputs_;
  std::vector<Constant> constants_;
  std::vector<Node> nodes_;
  std::vector<Output> outputs_;
  std::uint64_t compactBytes_ = 0;
};

}  // namespace platform
