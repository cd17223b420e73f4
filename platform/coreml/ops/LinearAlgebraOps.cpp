// Matrix products (MatrixProduct.hpp): matmul (a batch on the runtime's threads), linear
// layers, 1-D and 2-D convolution (one matrix product per batch and group over an unfolded
// input; depthwise ones as direct loops) and the stacked LSTM.

#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/ops/ModelOp.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/compute/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

using Bias = ProductBias;

// Forwards to matrixProduct with the run's plans. beta scales what c already holds, so 0
// overwrites c and 1 accumulates into it.
void gemm(ProductPlans& plans, bool transposeA, bool transposeB, std::int64_t m, std::int64_t n,
          std::int64_t k, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
          float beta, float* c, std::int64_t ldc, Bias bias = {}) {
  matrixProduct(transposeA, transposeB, m, n, k, a, lda, b, ldb, beta, c, ldc, bias, plans);
}

// C [M, N] = A [M, K] . B[N, K]^T + beta C, row-major with leading dimensions.
void gemmABt(ProductPlans& plans, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
             std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
             std::int64_t ldc, Bias bias = {}) {
  gemm(plans, false, true, m, n, k, a, lda, b, ldb, beta, c, ldc, bias);
}

// Every input must be float32, including weights and bias.
void expectFloat(const OpSignature& s) {
  for (const auto& input : s.inputs) expectType(input, {DT::float32}, "an input");
}

// ---- matmul ----

class MatmulKernel final : public ModelOp {
 public:
  // m, n and k are the extents of each product. batchStridesA and batchStridesB are counted in
  // whole matrices, which is why run scales them by m * k and k * n.
  std::int64_t m, n, k;
  bool transposeA, transposeB;
  std::vector<std::int64_t> batch, batchStridesA, batchStridesB;

  void run(const OpRun& r) const override {
    const auto* a = static_cast<const float*>(r.inputs[0]);
    const auto* b = static_cast<const float*>(r.inputs[1]);
    auto* y = static_cast<float*>(r.outputs[0]);
    auto product = [&](std::int64_t o, std::int64_t ia, std::int64_t ib) {
      // A transposed A is stored as [k, m], so its rows are m long, and likewise B. beta 0 makes
      // each product overwrite its slice of y.
      gemm(r.products, transposeA, transposeB, m, n, k, a + ia * m * k, transposeA ? m : k,
           b + ib * k * n, transposeB ? k : n, 0.0f, y + o * m * n, n);
    };
    const std::int64_t count = elementCount(batch);
    const int threads = runtimeThreads();
    // A batch of products runs on the runtime's threads, each product single-threaded,
    // when there are enough of them or they are too small to split well on their own.
    if (count > 1 && threads > 1 && (count >= threads || m * n * k < (std::int64_t{1} << 22))) {
      SerialBlasScope serial;
      // The grain is 1, so each product is its own unit of work.
      parallelForCatching(count, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t o = begin; o < end; ++o) {
          // Decodes the product index into batch indices, last axis first, and accumulates each
          // input's matrix offset.
          std::int64_t ia = 0, ib = 0, rest = o;
          for (std::size_t d = batch.size(); d-- > 0;) {
            const std::int64_t index = rest % batch[d];
            rest /= batch[d];
            ia += index * batchStridesA[d];
            ib += index * batchStridesB[d];
          }
          product(o, ia, ib);
        }
      });
      return;
    }
    walk2(batch, batchStridesA, batchStridesB, product);
  }
};

OpDefinition makeMatmul(const OpSignature& s) {
  expectInputs(s, 2, 2);
  OpAttributes attributes(s.attributes);
  auto kernel = std::make_unique<MatmulKernel>();
  kernel->transposeA = attributes.flag("transpose_a", false);
  kernel->transposeB = attributes.flag("transpose_b", false);
  attributes.finish();
  expectFloat(s);
  const auto& a = s.inputs[0].shape;
  const auto& b = s.inputs[1].shape;
  if (a.size() < 2 || b.size() < 2) opFail("the inputs need rank 2 or more");
  // For example, a of [5, 3, 4] and b of [4, 7] without transposes give m = 3, k = 4 and n = 7,
  // with the batch shapes [5] and [] broadcast together.
  const std::int64_t m = kernel->transposeA ? a[a.size() - 1] : a[a.size() - 2];
  const std::int64_t ka = kernel->transposeA ? a[a.size() - 2] : a[a.size() - 1];
  const std::int64_t kb = kernel->transposeB ? b[b.size() - 1] : b[b.size() - 2];
  const std::int64_t n = kernel->transposeB ? b[b.size() - 2] : b[b.size() - 1];
  if (ka != kb) opFail("inner extents differ: " + shapeText(a) + " and " + shapeText(b));
  std::vector<std::int64_t> batchA(a.begin(), a.end() - 2), batchB(b.begin(), b.end() - 2);
  kernel->batch = broadcastShapes(batchA, batchB);
  kernel->batchStridesA = broadcastStrides(batchA, kernel->batch);
  kernel->batchStridesB = broadcastStrides(batchB, kernel->batch);
  kernel->m = m;
  kernel->n = n;
  kernel->k = ka;
  auto out = kernel->batch;
  out.push_back(m);
  out.push_back(n);
  expectValidShape(out);
  return defineOp(std::move(kernel), {TensorType{DT::float32, out}});
}

// ---- linear ----

class LinearKernel final : public ModelOp {
 public:
  // All leading axes of x are flattened into m rows. The weight is [n, k], so y = x times the
  // weight transposed, plus one bias per output column.
  std::int64_t m, n, k;
  bool hasBias;
  bool packedWeight = false;  // the weight comes packed into column panels

  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    const auto* w = static_cast<const float*>(r.inputs[1]);
    auto* y = static_cast<float*>(r.outputs[0]);
    const Bias bias =
        hasBias ? Bias{Bias::Along::columns, static_cast<const float*>(r.inputs[2])} : Bias{};
    // A weight that has been packed into panels takes panelProduct. Otherwise stripsPayAsStored
    // chooses between a strip product on the stored weight and the general gemm.
    if (packedWeight) {
      panelProduct(m, n, k, x, k, w, y, n, bias, r.products);
    } else if (stripsPayAsStored(m, n, k)) {
      stripProductAsStored(m, n, k, x, k, w, k, y, n, bias);
    } else {
      gemmABt(r.products, m, n, k, x, k, w, k, 0.0f, y, n, bias);
    }
  }
  std::optional<PackableWeight> packableWeight() const override {
    // A weight is offered for packing only once, and only when panelsPay finds it worthwhile for
    // these extents.
    if (packedWeight || !panelsPay(m, n, k)) return std::nullopt;
    return PackableWeight{1, n, k};
  }
  std::unique_ptr<ModelOp> withPackedWeight() const override {
    // The copy keeps every extent and only switches run to the panel path; the original kernel is
    // unchanged.
    auto packed = std::make_unique<LinearKernel>(*this);
    packed->packedWeight = true;
    return packed;
  }
};

OpDefinition makeLinear(const OpSignature& s) {
  expectInputs(s, 2, 3);
  OpAttributes(s.attributes).finish();
  expectFloat(s);
  const auto& x = s.inputs[0].shape;
  const auto& w = s.inputs[1].shape;
  if (x.empty()) opFail("the input needs rank 1 or more");
  if (w.size() != 2) opFail("the weight must be [N, K], not " + shapeText(w));
  // The last extent of x must equal the weight's K.
  if (w[1] != x.back())
    opFail("the weight " + shapeText(w) + " does not fit the input " + shapeText(x));
  if (s.inputs.size() == 3 && s.inputs[2].shape != std::vector<std::int64_t>{w[0]}) {
    opFail("the bias must be [" + std::to_string(w[0]) + "], not " + shapeText(s.inputs[2].shape));
  }
  auto kernel = std::make_unique<LinearKernel>();
  kernel->k = w[1];
  kernel->n = w[0];
  // For example, x of [2, 5, 8] and a weight of [16, 8] give m = 80 / 8 = 10 rows and an output of
  // [2, 5, 16].
  kernel->m = elementCount(x) / w[1];
  kernel->hasBias = s.inputs.size() == 3;
  auto out = x;
  out.back() = w[0];
  expectValidShape(out);
  return defineOp(std::move(kernel), {TensorType{DT::float32, out}});
}

// ---- conv1d, conv2d ----

// The outputs l in [first, last) of [0, count) whose input l * stride + shift lies in
// [0, length).
std::pair<std::int64_t, std::int64_t> validRange(std::int64_t shift, std::int64_t stride,
                                                 std::int64_t length, std::int64_t count) {
  // first is the ceiling of -shift / stride, and last is the floor of (length - 1 - shift) /
  // stride plus 1. With shift -2, stride 2, length 5 and count 4, this gives [1, 4): l = 1 reads
  // input 0 and l = 3 reads input 4. Clamping keeps the range inside [0, count) and never
  // reversed.
  std::int64_t first = shift >= 0 ? 0 : (-shift + stride - 1) / stride;
  std::int64_t last = length - 1 - shift < 0 ? 0 : (length - 1 - shift) / stride + 1;
  first = std::min(first, count);
  last = std::clamp(last, first, count);
  return {first, last};
}

class Conv1dKernel final : public ModelOp {
 public:
  // When unfold is false (K 1, stride 1, no pads), each group's input is already the right-hand
  // matrix of the product.
  std::int64_t batch, cin, length, cout, kernelSize, lout, stride, dilation, padLeft, groups;
  bool hasBias, unfold, depthwise;

 private:
  // One input channel per output channel: a direct loop per channel, the channels split
  // across the runtime's threads.
  void runDepthwise(const OpRun& r, const float* x, const float* w, float* y) const {
    const auto* bias = hasBias ? static_cast<const float*>(r.inputs[2]) : nullptr;
    // The grain is chosen so that a chunk does about 2^15 multiply-adds, each row costing lout *
    // kernelSize.
    const std::int64_t grain =
        std::max<std::int64_t>(1, (std::int64_t{1} << 15) / (lout * kernelSize));
    parallelFor(batch * cout, grain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t row = begin; row < end; ++row) {
        // Because cin equals cout here, one row index addresses both the input and output channel
        // of batch row / cout.
        const std::int64_t c = row % cout;
        const float* in = x + row * length;
        float* out = y + row * lout;
        // Each row starts from the bias, and each tap adds onto it.
        std::fill_n(out, lout, bias ? bias[c] : 0.0f);
        for (std::int64_t kk = 0; kk < kernelSize; ++kk) {
          const float weight = w[c * kernelSize + kk];
          const std::int64_t shift = kk * dilation - padLeft;
          const auto [first, last] = validRange(shift, stride, length, lout);
          if (stride == 1) {
            // Only l in [first, last) is read, and there l + shift stays within [0, length).
            const float* source = in + shift;
            for (std::int64_t l = first; l < last; ++l) out[l] += weight * source[l];
          } else {
            for (std::int64_t l = first; l < last; ++l) out[l] += weight * in[l * stride + shift];
          }
        }
      }
    });
  }

 public:
  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    const auto* w = static_cast<const float*>(r.inputs[1]);
    auto* y = static_cast<float*>(r.outputs[0]);
    if (depthwise) return runDepthwise(r, x, w, y);
    // The scratch is sized in makeConv1d for one block of the unfolded input.
    auto* col = static_cast<float*>(r.scratch);
    const std::int64_t cinG = cin / groups;
    const std::int64_t coutG = cout / groups;
    const std::int64_t rows = cinG * kernelSize;
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t g = 0; g < groups; ++g) {
        const float* xg = x + (b * cin + g * cinG) * length;
        float* yg = y + (b * cout + g * coutG) * lout;
        // The bias runs along rows, one value per output channel of this group.
        const Bias bias =
            hasBias ? Bias{Bias::Along::rows, static_cast<const float*>(r.inputs[2]) + g * coutG}
                    : Bias{};
        if (!unfold) {
          gemm(r.products, false, false, coutG, lout, rows, w + g * coutG * rows, rows, xg, lout,
               0.0f, yg, lout, bias);
          continue;
        }
        // The unfolded input a block of output columns at a time, so it stays small.
        for (std::int64_t first = 0; first < lout; first += unfoldColumns) {
          const std::int64_t columns = std::min(unfoldColumns, lout - first);
          for (std::int64_t ci = 0; ci < cinG; ++ci) {
            for (std::int64_t kk = 0; kk < kernelSize; ++kk) {
              // Row (ci, kk) of the block holds, for each output column, the input at that tap, or
              // 0 in the padding.
              float* row = col + (ci * kernelSize + kk) * columns;
              const std::int64_t shift = kk * dilation - padLeft;
              for (std::int64_t l = 0; l < columns; ++l) {
                const std::int64_t at = (first + l) * stride + shift;
                row[l] = at >= 0 && at < length ? xg[ci * length + at] : 0.0f;
              }
            }
          }
          gemm(r.products, false, false, coutG, columns, rows, w + g * coutG * rows, rows, col,
               columns, 0.0f, yg + first, lout, bias);
        }
      }
    }
  }

  // Output columns per block of the unfolded input.
  std::int64_t unfoldColumns = 1;
};

// The attributes are read before finish and the checks; the input, weight and bias shapes are then
// checked against each other.
OpDefinition makeConv1d(const OpSignature& s) {
  expectInputs(s, 2, 3);
  OpAttributes attributes(s.attributes);
  auto k = std::make_unique<Conv1dKernel>();
  k->stride = attributes.integer("stride", 1);
  k->dilation = attributes.integer("dilation", 1);
  k->padLeft = attributes.integer("pad_left", 0);
  const std::int64_t padRight = attributes.integer("pad_right", 0);
  k->groups = attributes.integer("groups", 1);
  attributes.finish();
  expectFloat(s);
  constexpr std::int64_t kLimit = kMaxTensorElements;
  if (k->stride < 1 || k->stride > kLimit || k->dilation < 1 || k->dilation > kLimit) {
    opFail("stride and dilation must be between 1 and 2^31 - 1");
  }
  if (k->padLeft < 0 || k->padLeft > kLimit || padRight < 0 || padRight > kLimit) {
    opFail("pads must be between 0 and 2^31 - 1");
  }
  const auto& x = s.inputs[0].shape;
  const auto& w = s.inputs[1].shape;
  if (x.size() != 3) opFail("the input must be [B, Cin, L], not " + shapeText(x));
  if (w.size() != 3) opFail("the weight must be [Cout, Cin / groups, K], not " + shapeText(w));
  k->batch = x[0];
  k->cin = x[1];
  k->length = x[2];
  k->cout = w[0];
  k->kernelSize = w[2];
  if (k->groups < 1 || k->cin % k->groups != 0 || k->cout % k->groups != 0) {
    opFail("groups " + std::to_string(k->groups) + " does not divide the channels");
  }
  if (w[1] != k->cin / k->groups) {
    opFail("the weight " + shapeText(w) + " does not fit " + std::to_string(k->cin) +
           " input channels in " + std::to_string(k->groups) + " groups");
  }
  if (s.inputs.size() == 3 && s.inputs[2].shape != std::vector<std::int64_t>{k->cout}) {
    opFail("the bias must be [" + std::to_string(k->cout) + "], not " +
           shapeText(s.inputs[2].shape));
  }
  // span is the extent of the dilated kernel: K 3 with dilation 2 covers 5 inputs.
  const std::int64_t span = k->dilation * (k->kernelSize - 1) + 1;
  const std::int64_t padded = k->length + k->padLeft + padRight;
  if (padded < span) opFail("the kernel spans more than the padded input");
  // For example, length 10 with pads 1 and 1 gives padded 12; with span 5 and stride 2, lout = (12
  // - 5) / 2 + 1 = 4.
  k->lout = (padded - span) / k->stride + 1;
  k->hasBias = s.inputs.size() == 3;
  k->unfold = !(k->kernelSize == 1 && k->stride == 1 && k->padLeft == 0 && padRight == 0);
  // Depthwise means one channel per group (groups = cin = cout > 1), so each weight row is one
  // channel's kernel.
  k->depthwise = k->groups > 1 && k->groups == k->cin && k->groups == k->cout;
  std::vector<std::int64_t> out = {k->batch, k->cout, k->lout};
  expectValidShape(out);
  std::size_t scratch = 0;
  if (k->unfold && !k->depthwise) {
    const std::int64_t rows = w[1] * k->kernelSize;
    // This keeps rows * lout within kLimit.
    if (rows > kLimit / k->lout) opFail("the unfolded input is too large");
    // Blocks of whole 16-column parts of the product (gemm's), of about 1 MiB.
    k->unfoldColumns =
        std::min(k->lout, std::max<std::int64_t>(16, (std::int64_t{1} << 18) / rows / 16 * 16));
    scratch = static_cast<std::size_t>(rows * k->unfoldColumns) * sizeof(float);
  }
  return defineOp(std::move(k), {TensorType{DT::float32, out}}, scratch);
}

// ---- conv2d ----

class Conv2dKernel final : public ModelOp, public RowBandKernel {
 public:
  std::int64_t batch, cin, height, width, cout, kh, kw, hout, wout, strideH, strideW, padTop,
      padLeft, groups;
  bool hasBias, unfold, depthwise;

  // The whole output is one band of every row.
  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    auto* y = static_cast<float*>(r.outputs[0]);
    const std::int64_t plane = hout * wout;
    for (std::int64_t b = 0; b < batch; ++b) {
      // The whole input is passed as a band starting at row 0, with channels height * width apart.
      runBand(r.inputs, Band{x + b * cin * height * width, 0, height * width}, y + b * cout * plane,
              plane, 0, hout, r.scratch, r.products);
    }
  }

  const RowBandKernel* rowBands() const override { return this; }
  Geometry geometry() const override { return {batch, cin, height, width, cout, hout, wout}; }

  std::pair<std::int64_t, std::int64_t> inputRows(std::int64_t begin,
                                                  std::int64_t end) const override {
    // For example, with strideH 2, padTop 1, kh 3 and height 10, output rows [2, 4) need input
    // rows [3, 8), clamped to the input. An empty band gives [first, first).
    const std::int64_t first = std::clamp(begin * strideH - padTop, std::int64_t{0}, height);
    const std::int64_t last =
        end > begin ? std::clamp((end - 1) * strideH - padTop + kh, first, height) : first;
    return {first, last};
  }

  std::size_t bandScratchBytes(std::int64_t rows) const override {
    // Bands that are depthwise or not unfolded read the input directly and need no scratch.
    if (!unfold || depthwise) return 0;
    return static_cast<std::size_t>(cin / groups * kh * kw * rows * wout) * sizeof(float);
  }

  void runBand(const void* const* inputs, const Band& in, float* out, std::int64_t outStride,
               std::int64_t begin, std::int64_t end, void* scratch,
               ProductPlans& products) const override {
    const auto* w = static_cast<const float*>(inputs[1]);
    const auto* bias = hasBias ? static_cast<const float*>(inputs[2]) : nullptr;
    const std::int64_t plane = (end - begin) * wout;
    // An empty band writes nothing.
    if (plane == 0) return;
    if (depthwise) {
      // The grain is about 2^15 multiply-adds per chunk of channels.
      const std::int64_t grain =
          std::max<std::int64_t>(1, (std::int64_t{1} << 15) / (plane * kh * kw));
      parallelFor(cout, grain, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t c = first; c < last; ++c) {
          depthwiseRows(in.data + c * in.channelStride, in.firstRow, w + c * kh * kw,
                        bias ? bias[c] : 0.0f, out + c * outStride, begin, end);
        }
      });
      return;
    }
    auto* col = static_cast<float*>(scratch);
    const std::int64_t cinG = cin / groups;
    const std::int64_t coutG = cout / groups;
    const std::int64_t rows = cinG * kh * kw;
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* xg = in.data + g * cinG * in.channelStride;
      // Without unfolding (1x1, stride 1, no pad), output row begin reads input row begin, located
      // relative to the band's first row. ldb is channelStride, one input channel per matrix row.
      const float* source = xg + (begin - in.firstRow) * width;
      std::int64_t ldb = in.channelStride;
      if (unfold) {
        // The unfolded rows are independent, so they are filled in parallel; each fill holds about
        // 2^14 elements.
        parallelFor(rows, std::max<std::int64_t>(1, (std::int64_t{1} << 14) / plane),
                    [&](std::int64_t first, std::int64_t last) {
                      for (std::int64_t row = first; row < last; ++row)
                        unfoldRow(xg, in, row, col + row * plane, begin, end);
                    });
        source = col;
        ldb = plane;
      }
      float* yg = out + g * coutG * outStride;
      // The leading dimension outStride places each output channel of the band at its own place in
      // out.
      gemm(products, false, false, coutG, plane, rows, w + g * coutG * rows, rows, source, ldb,
           0.0f, yg, outStride, bias ? Bias{Bias::Along::rows, bias + g * coutG} : Bias{});
    }
  }

 private:
  // Row (ci, i, j) of the unfolded input for output rows [begin, end): the input at tap
  // (i, j) of channel ci for each of their positions, 0 in the padding.
  void unfoldRow(const float* xg, const Band& in, std::int64_t row, float* out, std::int64_t begin,
                 std::int64_t end) const {
    // Decodes row = (ci * kh + i) * kw + j. For example, with kh = kw = 3, row 14 gives ci 1, i 1
    // and j 2.
    const std::int64_t j = row % kw;
    const std::int64_t i = (row / kw) % kh;
    const std::int64_t ci = row / (kw * kh);
    const float* channel = xg + ci * in.channelStride;
    // The valid output columns depend only on j, so they are computed once for every output row.
    const auto [firstCol, lastCol] = validRange(j - padLeft, strideW, width, wout);
    for (std::int64_t oh = begin; oh < end; ++oh) {
      float* line = out + (oh - begin) * wout;
      const std::int64_t ih = oh * strideH + i - padTop;
      // An input row that falls in the top or bottom padding gives a row of zeros.
      if (ih < 0 || ih >= height) {
        std::fill_n(line, wout, 0.0f);
        continue;
      }
      const float* source = channel + (ih - in.firstRow) * width + j - padLeft;
      std::fill_n(line, firstCol, 0.0f);
      for (std::int64_t ow = firstCol; ow < lastCol; ++ow) line[ow] = source[ow * strideW];
      std::fill(line + lastCol, line + wout, 0.0f);
    }
  }

  // Output rows [begin, end) of one channel; `in` holds the channel's input rows from
  // `firstRow` on.
  void depthwiseRows(const float* in, std::int64_t firstRow, const float* weight, float bias,
                     float* out, std::int64_t begin, std::int64_t end) const {
    // The output starts from the bias, and each tap adds onto it.
    std::fill_n(out, (end - begin) * wout, bias);
    for (std::int64_t i = 0; i < kh; ++i) {
      // These are the output rows whose input row for tap i exists, intersected with the band.
      const auto [firstValid, lastValid] = validRange(i - padTop, strideH, height, hout);
      const std::int64_t firstOut = std::max(firstValid, begin);
      const std::int64_t lastOut = std::min(lastValid, end);
      for (std::int64_t j = 0; j < kw; ++j) {
        const float tap = weight[i * kw + j];
        const auto [firstCol, lastCol] = validRange(j - padLeft, strideW, width, wout);
        for (std::int64_t oh = firstOut; oh < lastOut; ++oh) {
          // The input row is located relative to firstRow, the first row the band holds.
          const float* source = in + (oh * strideH + i - padTop - firstRow) * width + j - padLeft;
          float* line = out + (oh - begin) * wout;
          if (strideW == 1) {
            for (std::int64_t ow = firstCol; ow < lastCol; ++ow) line[ow] += tap * source[ow];
          } else {
            for (std::int64_t ow = firstCol; ow < lastCol; ++ow)
              line[ow] += tap * source[ow * strideW];
          }
        }
      }
    }
  }
};

OpDefinition makeConv2d(const OpSignature& s) {
  expectInputs(s, 2, 3);
  OpAttributes attributes(s.attributes);
  const auto strides = attributes.list("strides", std::vector<std::int64_t>{1, 1});
  const auto pads = attributes.list("pads", std::vector<std::int64_t>{0, 0, 0, 0});
  const auto groups = attributes.integer("groups", 1);
  attributes.finish();
  expectFloat(s);
  constexpr std::int64_t kLimit = kMaxTensorElements;
  if (strides.size() != 2) opFail("strides needs two entries (height, width)");
  if (pads.size() != 4) opFail("pads needs four entries (top, bottom, left, right)");
  for (auto v : strides) {
    if (v < 1 || v > kLimit) opFail("strides must be between 1 and 2^31 - 1");
  }
  for (auto v : pads) {
    if (v < 0 || v > kLimit) opFail("pads must be between 0 and 2^31 - 1");
  }
  const auto& x = s.inputs[0].shape;
  const auto& w = s.inputs[1].shape;
  if (x.size() != 4) opFail("the input must be [B, Cin, H, W], not " + shapeText(x));
  if (w.size() != 4) opFail("the weight must be [Cout, Cin / groups, KH, KW], not " + shapeText(w));
  auto k = std::make_unique<Conv2dKernel>();
  k->batch = x[0];
  k->cin = x[1];
  k->height = x[2];
  k->width = x[3];
  k->cout = w[0];
  k->kh = w[2];
  k->kw = w[3];
  k->groups = groups;
  if (groups < 1 || k->cin % groups != 0 || k->cout % groups != 0) {
    opFail("groups " + std::to_string(groups) + " does not divide the channels");
  }
  if (w[1] != k->cin / groups) {
    opFail("the weight " + shapeText(w) + " does not fit " + std::to_string(k->cin) +
           " input channels in " + std::to_string(groups) + " groups");
  }
  if (s.inputs.size() == 3 && s.inputs[2].shape != std::vector<std::int64_t>{k->cout}) {
    opFail("the bias must be [" + std::to_string(k->cout) + "], not " +
           shapeText(s.inputs[2].shape));
  }
  k->strideH = strides[0];
  k->strideW = strides[1];
  k->padTop = pads[0];
  k->padLeft = pads[2];
  // For example, height 7 with pads 1 and 1 gives paddedH 9; with kh 3 and stride 2, hout = (9 -
  // 3) / 2 + 1 = 4.
  const std::int64_t paddedH = k->height + pads[0] + pads[1];
  const std::int64_t paddedW = k->width + pads[2] + pads[3];
  if (paddedH < k->kh || paddedW < k->kw) opFail("the kernel spans more than the padded input");
  k->hout = (paddedH - k->kh) / k->strideH + 1;
  k->wout = (paddedW - k->kw) / k->strideW + 1;
  k->hasBias = s.inputs.size() == 3;
  k->depthwise = groups > 1 && groups == k->cin && groups == k->cout;
  k->unfold = !(k->kh == 1 && k->kw == 1 && k->strideH == 1 && k->strideW == 1 &&
                pads == std::vector<std::int64_t>{0, 0, 0, 0});
  std::vector<std::int64_t> out = {k->batch, k->cout, k->hout, k->wout};
  expectValidShape(out);
  // This keeps the unfolded matrix, rows times hout * wout, within kLimit.
  if (k->unfold && !k->depthwise && w[1] * k->kh * k->kw > kLimit / (k->hout * k->wout)) {
    opFail("the unfolded input is too large");
  }
  // run passes the whole output as one band, so the scratch must hold the unfolded input for all
  // hout rows.
  const std::size_t scratch = k->bandScratchBytes(k->hout);
  return defineOp(std::move(k), {TensorType{DT::float32, out}}, scratch);
}

// ---- lstm ----

class LstmKernel final : public ModelOp {
 public:
  std::int64_t steps, batch, inputSize, hidden, layers;

  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    auto* y = static_cast<float*>(r.outputs[0]);
    auto* h = static_cast<float*>(r.outputs[1]);
    auto* c = static_cast<float*>(r.outputs[2]);
    auto* gates = static_cast<float*>(r.scratch);
    const std::int64_t state = batch * hidden;
    // The h and c outputs start as copies of h0 and c0 and are updated in place at each step, so
    // after the run they hold the final state of every layer.
    std::memcpy(h, r.inputs[1], layers * state * sizeof(float));
    std::memcpy(c, r.inputs[2], layers * state * sizeof(float));
    const std::int64_t g4 = 4 * hidden;
    for (std::int64_t t = 0; t < steps; ++t) {
      for (std::int64_t l = 0; l < layers; ++l) {
        // For layers above 0, the input is the hidden state that the layer below has just updated
        // for this step, so layers must run in order.
        const float* in = l == 0 ? x + t * batch * inputSize : h + (l - 1) * state;
        const std::int64_t inSize = l == 0 ? inputSize : hidden;
        const auto* wIh = static_cast<const float*>(r.inputs[3 + 3 * l]);
        const auto* wHh = static_cast<const float*>(r.inputs[4 + 3 * l]);
        const auto* bias = static_cast<const float*>(r.inputs[5 + 3 * l]);
        float* hl = h + l * state;
        float* cl = c + l * state;
        // Each batch row of the gates starts as the bias. Both products then accumulate with beta
        // 1, giving bias + input times w_ih transposed + hl times w_hh transposed.
        for (std::int64_t b = 0; b < batch; ++b)
          std::memcpy(gates + b * g4, bias, g4 * sizeof(float));
        gemmABt(r.products, batch, g4, inSize, in, inSize, wIh, inSize, 1.0f, gates, g4);
        // This product reads hl before lstmCellRow updates it, so the two steps cannot be swapped.
        gemmABt(r.products, batch, g4, hidden, hl, hidden, wHh, hidden, 1.0f, gates, g4);
        for (std::int64_t b = 0; b < batch; ++b)
          vectormath::lstmCellRow(gates + b * g4, cl + b * hidden, hl + b * hidden, hidden);
      }
      // Output step t is the top layer's hidden state after that step.
      std::memcpy(y + t * state, h + (layers - 1) * state, state * sizeof(float));
    }
  }
};

OpDefinition makeLstm(const OpSignature& s) {
  // Accepts 3 + 3L inputs with at least one layer: 6, 9 and so on.
  if (s.inputs.size() < 6 || (s.inputs.size() - 3) % 3 != 0) {
    opFail("takes x, h0, c0 and three weights per layer, not " + std::to_string(s.inputs.size()) +
           " inputs");
  }
  OpAttributes(s.attributes).finish();
  expectFloat(s);
  const auto& x = s.inputs[0].shape;
  const auto& h0 = s.inputs[1].shape;
  if (x.size() != 3) opFail("x must be [T, B, I], not " + shapeText(x));
  if (h0.size() != 3) opFail("h0 must be [L, B, H], not " + shapeText(h0));
  auto k = std::make_unique<LstmKernel>();
  k->layers = static_cast<std::int64_t>((s.inputs.size() - 3) / 3);
  k->steps = x[0];
  k->batch = x[1];
  k->inputSize = x[2];
  k->hidden = h0[2];
  if (h0[0] != k->layers || h0[1] != k->batch) {
    opFail("h0 " + shapeText(h0) + " does not fit " + std::to_string(k->layers) +
           " layers of batch " + std::to_string(k->batch));
  }
  if (s.inputs[2].shape != h0)
    opFail("c0 " + shapeText(s.inputs[2].shape) + " differs from h0 " + shapeText(h0));
  const std::int64_t g4 = 4 * k->hidden;
  for (std::int64_t l = 0; l < k->layers; ++l) {
    const std::int64_t in = l == 0 ? k->inputSize : k->hidden;
    // Layer 0 takes w_ih as [4H, I]; later layers take [4H, H]. w_hh is [4H, H] and the bias is
    // [4H].
    const std::vector<std::vector<std::int64_t>> expected = {{g4, in}, {g4, k->hidden}, {g4}};
    for (std::size_t j = 0; j < 3; ++j) {
      const auto& got = s.inputs[3 + 3 * l + j].shape;
      if (got != expected[j]) {
        opFail("layer " + std::to_string(l) + " weight " + std::to_string(j) + " must be " +
               shapeText(expected[j]) + ", not " + shapeText(got));
      }
    }
  }
  std::vector<std::int64_t> yShape = {k->steps, k->batch, k->hidden};
  expectValidShape(yShape);
  if (g4 > kMaxTensorElements / k->batch) opFail("the gates are too large");
  // The scratch holds one [batch, 4H] gate matrix, reused by every layer and step.
  const auto scratch = static_cast<std::size_t>(k->batch * g4) * sizeof(float);
  // The outputs are y as [T, B, H], then the final h and c, both typed like h0.
  return defineOp(std::move(k), {TensorType{DT::float32, yShape}, s.inputs[1], s.inputs[1]},
                  scratch);
}

}  // namespace

void addLinearAlgebraOps(OpTable& t) {
  t["matmul"] = makeMatmul;
  t["linear"] = makeLinear;
  t["conv1d"] = makeConv1d;
  t["conv2d"] = makeConv2d;
  t["lstm"] = makeLstm;
}

}  // namespace platform
