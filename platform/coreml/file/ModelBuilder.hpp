#pragma once
// Builds a model graph in C++ and writes it as a compiled model folder
// ("<Name>.mlmodelc/coremldata.bin", format in FORMAT.md) that MLModel::load runs.
// Declare inputs, add constants and operations (each returns the value it defines), name
// outputs, then write. Every call checks its arguments and infers the new value's type
// and shape with the same rules as the loader, so a mistake fails where it is made: with
// platform::Error (domain "com.apple.CoreML") and a message naming the op.
// The builder owns the graph and the dense constant bytes given to it; the bytes of a
// deferred constant (from a file, a descriptor or a producer) are only read when the model
// is written, straight into the file, so a model far larger than memory can be built.
// Thread safety: a builder is used from one thread at a time.

#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/file/ModelAttributes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class ModelBuilder {
 public:
  // A value of the graph: an input, a constant or an op output. Only meaningful with the
  // builder that made it.
  struct Value {
    std::uint32_t id = 0;
  };

  struct Conv1dOptions {
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t padLeft = 0;
    std::int64_t padRight = 0;
    std::int64_t groups = 1;
  };

  struct Conv2dOptions {
    std::int64_t strideH = 1;
    std::int64_t strideW = 1;
    std::int64_t padTop = 0;
    std::int64_t padBottom = 0;
    std::int64_t padLeft = 0;
    std::int64_t padRight = 0;
    std::int64_t groups = 1;
  };

  // Weights of one LSTM layer: wIh [4H, I] (I = H above the first layer), wHh [4H, H],
  // bias [4H], gates in the order i, f, g, o.
  struct LstmLayer {
    Value wIh;
    Value wHh;
    Value bias;
  };
  struct LstmResult {
    Value y;  // [T, B, H], the top layer's h at every step
    Value h;  // [L, B, H], the last step's h of every layer
    Value c;  // [L, B, H], the last step's c of every layer
  };

  // Fills a deferred constant's bytes: exactly its byte count, little-endian elements in
  // row-major order. May throw; the write then fails with that exception.
  using ConstantProducer = std::function<void(std::span<std::uint8_t> bytes)>;

  struct WriteOptions {
    // A stop request ends the write within a few megabytes' copying, with an Error of code
    // Error::kStopped.
    std::stop_token stop;
    // Called from the writing thread after each piece written, `written` rising to `total`
    // (the file's size, serializedSize()).
    std::function<void(std::uint64_t written, std::uint64_t total)> progress;
    // Whether the file and the folder's entry for it reach the disk before write() returns.
    bool sync = true;
  };

  ModelBuilder();
  ~ModelBuilder();
  ModelBuilder(ModelBuilder&&) noexcept;
  ModelBuilder& operator=(ModelBuilder&&) noexcept;

  // ---- Inputs and outputs ----
  // A model input. An input that no op reads is allowed (callers must still pass it).
  Value input(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape);
  // Names a value as a model output; its type and shape are the value's.
  void output(const std::string& name, Value value);

  // ---- Constants ----
  // Dense constants, stored as 64-byte-aligned blobs. `values` holds the elements in
  // row-major order, exactly as many as the shape has.
  Value constant(std::vector<std::int64_t> shape, const std::vector<float>& values);
  Value constant(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values);
  // A dense constant of any type from raw little-endian element bytes.
  Value constantBytes(MLMultiArrayDataType type, std::vector<std::int64_t> shape, const void* bytes,
                      std::size_t byteCount);
  // Deferred dense constants, whose bytes (the shape's elements times the type's size, in
  // row-major order) are read only when the model is written or serialized, in the order
  // the constants were declared.
  // From `file` at `offset`: the file must hold them when declared (else platform::Error)
  // and stay unchanged until the write returns.
  Value constantFromFile(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                         std::filesystem::path file, std::uint64_t offset);
  // From an open descriptor of a regular file at `offset`; not owned: it must stay open,
  // and the file unchanged, until the write returns. Its position is neither used nor moved.
  Value constantFromDescriptor(MLMultiArrayDataType type, std::vector<std::int64_t> shape, int fd,
                               std::uint64_t offset);
  // Made by `produce`, called once in each write or serialize with a buffer of the
  // constant's byte count (zeroed), which the builder holds only while that constant is
  // copied out: a write holds at most the largest produced constant at once.
  Value constantLater(MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                      ConstantProducer produce);
  // Compact constants, made when the model loads.
  Value fill(MLMultiArrayDataType type, std::vector<std::int64_t> shape, double value);
  // Element i is the i-th SplitMix64 uniform draw from `seed` in [low, high) (SplitMix64.hpp).
  Value uniform(MLMultiArrayDataType type, std::vector<std::int64_t> shape, std::uint64_t seed,
                double low, double high);
  // `background` everywhere except the listed (linear row-major index, value) entries;
  // entries may come in any order, an index listed twice is an error.
  Value sparse(MLMultiArrayDataType type, std::vector<std::int64_t> shape, double background,
               std::vector<std::pair<std::int64_t, double>> entries);
  // Scalars of shape [1].
  Value scalar(float value);
  Value scalarInt(std::int32_t value);

  // ---- Operations ----
  // Any op by name (see FORMAT.md for names, inputs and attributes). Returns its outputs.
  std::vector<Value> op(const std::string& name, const std::vector<Value>& inputs,
                        const ModelAttributes& attributes = {});

  // Element-wise with broadcasting; float32 or int32, both inputs of one type.
  Value add(Value a, Value b);
  Value sub(Value a, Value b);
  Value mul(Value a, Value b);
  Value div(Value a, Value b);  // float32 only
  Value minimum(Value a, Value b);
  Value maximum(Value a, Value b);
  // Integer division rounded down / up (int32); a zero divisor fails the prediction.
  Value floorDiv(Value a, Value b);
  Value ceilDiv(Value a, Value b);

  // Element-wise unary. relu, neg, abs, square: float32 or int32; the rest float32.
  Value relu(Value x);
  Value neg(Value x);
  Value abs(Value x);
  Value square(Value x);
  Value sigmoid(Value x);
  Value tanh(Value x);
  Value exp(Value x);
  Value log(Value x);
  Value sqrt(Value x);
  Value clamp(Value x, double min, double max);
  // x · σ(x).
  Value silu(Value x);
  // a · σ(b), a and b the first and second halves of x along `axis` (an even extent).
  Value glu(Value x, std::int64_t axis = -1);

  // a [..., M, K] x b [..., K, N] -> [..., M, N]; with transposeA / transposeB the last two
  // axes of a / b are swapped first.
  Value matmul(Value a, Value b, bool transposeA = false, bool transposeB = false);
  // x [..., K] . weight[N, K]^T + bias [N] -> [..., N].
  Value linear(Value x, Value weight, std::optional<Value> bias = std::nullopt);
  // x [B, Cin, L], weight [Cout, Cin / groups, K], bias [Cout] -> [B, Cout, Lout].
  Value conv1d(Value x, Value weight, std::optional<Value> bias, const Conv1dOptions& options);

  // x [B, Cin, H, W], weight [Cout, Cin / groups, KH, KW], bias [Cout] -> [B, Cout, Hout, Wout].
  Value conv2d(Value x, Value weight, std::optional<Value> bias, const Conv2dOptions& options);

  // data[:axis] + indices.shape + data[axis+1:]; indices int32, checked per call.
  Value gather(Value data, Value indices, std::int64_t axis = 0);
  // The elements of data at linear row-major indices; the shape of indices.
  Value take(Value data, Value indices);

  // Stacked LSTM over x [T, B, I] from h0, c0 [L, B, H]; one LstmLayer per layer.
  LstmResult lstm(Value x, Value h0, Value c0, const std::vector<LstmLayer>& layers);

  // Reductions over `axes` (empty: every axis). sum, max: float32 or int32; mean: float32.
  Value reduceSum(Value x, std::vector<std::int64_t> axes, bool keepDims = true);
  Value reduceMax(Value x, std::vector<std::int64_t> axes, bool keepDims = true);
  Value reduceMean(Value x, std::vector<std::int64_t> axes, bool keepDims = true);
  // int32 index of the largest element along `axis`; the first wins on ties.
  Value argmax(Value x, std::int64_t axis, bool keepDims = true);
  Value softmax(Value x, std::int64_t axis = -1);
  // Each row of the last axis to zero mean and unit variance (+ epsilon), times gamma
  // plus beta (both [last extent]; beta only with gamma).
  Value layerNorm(Value x, std::optional<Value> gamma = std::nullopt,
                  std::optional<Value> beta = std::nullopt, double epsilon = 1e-5);

  // Data movement; any element type.
  Value reshape(Value x, std::vector<std::int64_t> shape);  // one extent may be -1
  Value transpose(Value x, std::vector<std::int64_t> perm);
  // Per axis: begin, end (negative counts from the end, clamped), step >= 1 (empty: all 1).
  Value slice(Value x, std::vector<std::int64_t> begin, std::vector<std::int64_t> end,
              std::vector<std::int64_t> step = {});
  Value concat(const std::vector<Value>& values, std::int64_t axis);
  // pads = [before0, after0, before1, after1, ...], each >= 0.
  Value pad(Value x, std::vector<std::int64_t> pads, double value = 0);
  // The same pads filled by reflection about the edge (each pad below the extent).
  Value reflectPad(Value x, std::vector<std::int64_t> pads);
  Value cast(Value x, MLMultiArrayDataType type);
  Value identity(Value x);
  // x unchanged, except that the model's prediction number `call` (counted from 1 over
  // the model's life) fails with `message` (a default text when empty); with `repeat`
  // every later prediction fails too. The op is known only to builds that registered it
  // (testing/TestOps.hpp): the shipping runtime refuses it.
  Value failOnCall(Value x, std::int64_t call, bool repeat = false,
                   const std::string& message = "");

  // ---- Inspection ----
  MLMultiArrayDataType dataType(Value value) const;
  const std::vector<std::int64_t>& shape(Value value) const;

  // ---- Writing ----
  // The "coremldata.bin" bytes of the model built so far, in memory (for small models and
  // tests): the bytes write() puts in the file. Throws as write() does.
  std::vector<std::uint8_t> serialize() const;
  // The size of those bytes, without reading any constant.
  std::uint64_t serializedSize() const;
  // Creates `compiledModelFolder` (with parents) and writes "coremldata.bin" into it in one
  // pass: the header and metadata, then each blob at its place, copied from its file with
  // copy_file_range where the kernel can or through a buffer of a few megabytes, so a write
  // holds no more of the model than that (and the largest produced constant). The file is
  // written under a temporary name in the folder and renamed into place, replacing any file
  // there. Throws platform::Error when the folder or file cannot be written or a deferred
  // constant's file cannot be read or ends too soon, the producer's exception when one
  // throws, and an Error of code Error::kStopped on a stop request; whatever it throws, the
  // folder is left as it was (a folder it made is removed again).
  void write(const std::filesystem::path& compiledModelFolder) const;
  void write(const std::filesystem::path& compiledModelFolder, const WriteOptions& options) const;

 private:
  struct State;
  Value wrap(std::uint32_t id) const { return Value{id}; }
  Value single(const std::string& name, const std::vector<Value>& inputs,
               const ModelAttributes& attributes = {});
  std::unique_ptr<State> state_;
};

}  // namespace platform
