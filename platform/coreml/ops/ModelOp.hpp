#pragma once
// One operation of a loaded model graph, and the table of operations the runtime knows.
// An op factory checks an op's input types and attributes and returns its kernel with
// the inferred output types and the scratch memory a run needs; the kernel then runs on
// buffers the interpreter planned: contiguous, row-major, 64-byte-aligned, each output
// disjoint from every input, save that an element-wise op's output may be the very memory
// of an input of its own type and shape. Adding an operation means adding one factory to
// the table.
// Thread safety: kernels are immutable after creation and run concurrently on distinct
// buffers; the op table is built once, and only added to by addOpFactory.

#include "platform/coreml/file/ModelAttributes.hpp"
#include "platform/coreml/file/TensorType.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class ProductPlans;

// The buffers of one run of one op.
struct OpRun {
  const void* const* inputs;
  void* const* outputs;
  void* scratch;                   // scratchBytes of the op's definition, or null
  std::uint64_t predictionNumber;  // 1 for the model's first prediction
  ProductPlans& products;          // the model's, for its matrix products (MatrixProduct.hpp)
};

class RowBandKernel;
class SpanKernel;

class ModelOp {
 public:
  virtual ~ModelOp() = default;
  // Throws platform::Error for a failure that depends on the data (an index out of
  // range, a zero divisor, an injected failure).
  virtual void run(const OpRun& run) const = 0;
  // The kernel's band form, or null when it has none.
  virtual const RowBandKernel* rowBands() const { return nullptr; }
  // The kernel's element-span form, or null when it has none.
  virtual const SpanKernel* spans() const { return nullptr; }

  // A weight input [N, K] the kernel can read packed into column panels (MatrixProduct.hpp)
  // and runs faster so; none when it has no such input or packing would not pay.
  struct PackableWeight {
    std::size_t input;
    std::int64_t n, k;
  };
  virtual std::optional<PackableWeight> packableWeight() const { return std::nullopt; }
  // The same op reading that input packed; only called when packableWeight() gives one.
  virtual std::unique_ptr<ModelOp> withPackedWeight() const { return nullptr; }
};

// A kernel whose one output [B, Cout, Hout, Wout] is computed a band of rows (along axis
// 2) at a time, each band from the band of rows of its input [B, Cin, H, W] that it reads:
// a 2-D convolution. The interpreter runs a chain of such ops band by band, so that the
// values between them never exist whole. Runs on the runtime's threads.
class RowBandKernel {
 public:
  struct Geometry {
    std::int64_t batch, channelsIn, rowsIn, widthIn, channelsOut, rowsOut, widthOut;
  };
  // Rows [firstRow, firstRow + n) of every channel of one batch item: row r of channel c
  // starts at data + c * channelStride + (r - firstRow) * width.
  struct Band {
    const float* data;
    std::int64_t firstRow;
    std::int64_t channelStride;
  };

  virtual ~RowBandKernel() = default;
  virtual Geometry geometry() const = 0;
  // The input rows that output rows [begin, end) read, within [0, rowsIn); an empty
  // range when they read only padding.
  virtual std::pair<std::int64_t, std::int64_t> inputRows(std::int64_t begin,
                                                          std::int64_t end) const = 0;
  // Scratch bytes of a band of `rows` output rows.
  virtual std::size_t bandScratchBytes(std::int64_t rows) const = 0;
  // Output rows [begin, end) of one batch item into `out` (row `begin` of channel c at
  // out + c * outChannelStride), from `in`, which holds at least inputRows(begin, end).
  // `inputs` are the op's inputs; the first (the data) is not read. Its matrix products
  // keep their plans in `products`.
  virtual void runBand(const void* const* inputs, const Band& in, float* out,
                       std::int64_t outChannelStride, std::int64_t begin, std::int64_t end,
                       void* scratch, ProductPlans& products) const = 0;
};

// A kernel that maps each float element on its own (an activation). mapSpan applies it
// to `count` contiguous elements on the calling thread; `out` may be `in`.
class SpanKernel {
 public:
  virtual ~SpanKernel() = default;
  virtual void mapSpan(const float* in, float* out, std::int64_t count) const = 0;
};

struct OpDefinition {
  std::unique_ptr<ModelOp> kernel;
  std::vector<TensorType> outputs;
  std::size_t scratchBytes = 0;
  // One output, each element computed only from the elements at the same index of the
  // inputs of the output's shape (the others broadcast): the kernel then runs correctly
  // with the output in the memory of such an input.
  bool elementwise = false;
};

// The definition of an op with one kernel.
OpDefinition defineOp(std::unique_ptr<ModelOp> kernel, std::vector<TensorType> outputs,
                      std::size_t scratchBytes = 0);

struct OpSignature {
  const std::string& name;
  const std::vector<TensorType>& inputs;
  const ModelAttributes& attributes;
};

// Checks a signature and makes the op; throws platform::Error with the reason.
using OpFactory = std::function<OpDefinition(const OpSignature&)>;
using OpTable = std::map<std::string, OpFactory>;

// The factory of an op name, or null for a name the runtime does not know.
const OpFactory* findOpFactory(const std::string& name);
// Adds an op to this process's table, unless it has one of that name: how the test builds
// add ops of their own (testing/TestOps.hpp). Models that name it must load after.
void addOpFactory(const std::string& name, OpFactory factory);

// The parts of the table, one per family of ops.
void addElementwiseOps(OpTable& table);
void addLinearAlgebraOps(OpTable& table);
void addReductionOps(OpTable& table);
void addDataMovementOps(OpTable& table);

// ---- Helpers for factories and kernels ----

[[noreturn]] void opFail(const std::string& why);

// Reads an op's attributes by kind, with defaults; finish() refuses keys nobody read.
class OpAttributes {
 public:
  explicit OpAttributes(const ModelAttributes& attributes) : attributes_(attributes) {}
  std::int64_t integer(const std::string& key, std::optional<std::int64_t> fallback = std::nullopt);
  bool flag(const std::string& key, bool fallback);  // an integer 0 or 1
  double real(const std::string& key,
              std::optional<double> fallback = std::nullopt);  // int or float
  std::vector<std::int64_t> list(const std::string& key,
                                 std::optional<std::vector<std::int64_t>> fallback = std::nullopt);
  std::string text(const std::string& key, std::optional<std::string> fallback = std::nullopt);
  void finish() const;

 private:
  // The attribute, or null when it is absent and not required.
  const ModelAttribute* find(const std::string& key, bool required);
  const ModelAttributes& attributes_;
  std::set<std::string> read_;
};

// Checks the number of inputs (between min and max).
void expectInputs(const OpSignature& s, std::size_t min, std::size_t max);
// Refuses an element type outside `allowed`.
void expectType(const TensorType& t, const std::vector<MLMultiArrayDataType>& allowed,
                const char* what);
// Checks an op of one float input of rank 1 or more whose only attribute is `axis`
// (default -1); returns the axis as a non-negative index.
std::size_t expectFloatAxisOp(const OpSignature& s);
// An axis in [-rank, rank) as a non-negative index.
std::size_t normalizeAxis(std::int64_t axis, std::size_t rank);
// The broadcast shape of two shapes (aligned at the last axis).
std::vector<std::int64_t> broadcastShapes(const std::vector<std::int64_t>& a,
                                          const std::vector<std::int64_t>& b);
// The strides of `shape` seen from `out` (a broadcast of it): 0 on broadcast axes.
std::vector<std::int64_t> broadcastStrides(const std::vector<std::int64_t>& shape,
                                           const std::vector<std::int64_t>& out);
// Refuses an invalid inferred shape.
void expectValidShape(const std::vector<std::int64_t>& shape);
std::int64_t elementCount(const std::vector<std::int64_t>& shape);
// Product of shape[from, to).
std::int64_t extentProduct(const std::vector<std::int64_t>& shape, std::size_t from,
                           std::size_t to);

// Calls f(outputIndex, offsetA, offsetB) for every element of `shape` in row-major order,
// the offsets following strides `sa` and `sb` (element strides, one per axis).
template <typename F>
void walk2(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& sa,
           const std::vector<std::int64_t>& sb, F&& f) {
  const std::size_t rank = shape.size();
  if (rank == 0) {
    f(std::int64_t{0}, std::int64_t{0}, std::int64_t{0});
    return;
  }
  std::int64_t index[kMaxRank] = {};
  const std::int64_t inner = shape[rank - 1];
  const std::int64_t innerA = sa[rank - 1];
  const std::int64_t innerB = sb[rank - 1];
  std::int64_t out = 0;
  std::int64_t baseA = 0;
  std::int64_t baseB = 0;
  for (;;) {
    for (std::int64_t j = 0; j < inner; ++j) f(out++, baseA + j * innerA, baseB + j * innerB);
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < shape[axis]) {
        baseA += sa[axis];
        baseB += sb[axis];
        break;
      }
      baseA -= sa[axis] * (shape[axis] - 1);
      baseB -= sb[axis] * (shape[axis] - 1);
      index[axis] = 0;
    }
  }
}

// Element conversions through double, for cast and constants.
double loadElement(MLMultiArrayDataType type, const void* base, std::int64_t index);
// Floats round to nearest; int32 rounds toward zero and saturates, NaN gives 0.
void storeElement(MLMultiArrayDataType type, void* base, std::int64_t index, double value);

}  // namespace platform
