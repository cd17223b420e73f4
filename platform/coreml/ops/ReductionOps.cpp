// Reductions over axes, argmax, softmax and layer normalisation. Reductions over
// adjacent axes and rows of the last axis run as plain loops split across the runtime's
// threads.

#include "platform/coreml/ops/ModelOp.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/compute/VectorMath.hpp"

#include <algorithm>

#include <cmath>
#include <limits>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

// Sum and max take float32 or int32. Mean is float32 only, as the factory checks, and is computed
// as a sum scaled afterwards in compute.
enum class Reduce { sum, max, mean };

// Elements per part of the runtime's threads.
constexpr std::int64_t kGrain = 1 << 14;

// The identity for max: minus infinity for float, so any value replaces it, and the lowest int32
// for int32.
template <typename T>
T lowestOf() {
  return std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                              : std::numeric_limits<T>::lowest();
}

// acc = max(acc, v), a NaN winning for floats.
template <typename T>
void combineMax(T& acc, T v) {
  if constexpr (std::is_same_v<T, float>) {
    // Once acc is NaN it stays NaN, so the first NaN seen decides the result.
    if (std::isnan(acc)) return;
    if (std::isnan(v) || v > acc) acc = v;
  } else {
    if (v > acc) acc = v;
  }
}

template <typename T>
void combineSum(T& acc, T v) {
  if constexpr (std::is_same_v<T, float>) {
    acc += v;
  } else {
    // The int32 sum is done in uint32, so overflow wraps modulo 2^32. For example, INT32_MAX + 1
    // gives INT32_MIN.
    acc =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) + static_cast<std::uint32_t>(v));
  }
}

// The sum of n contiguous floats, in eight interleaved partial sums.
float rowSum(const float* x, std::int64_t n) {
  // Eight independent accumulators. The result can differ in rounding from a left-to-right sum.
  float acc[8] = {};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += x[i + j];
  }
  // Tail elements go to acc[i & 7]. For n = 11, the loop above takes 0..7, then elements 8, 9 and
  // 10 land in acc[0], acc[1] and acc[2].
  for (; i < n; ++i) acc[i & 7] += x[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Filled by reduceFactory, which sets either the blocked [outer, n, inner] view or the strides for
// the general walk.
class ReduceKernel final : public ModelOp {
 public:
  Reduce kind;
  DT type;
  // outStrides gives the output stride for each input axis and is 0 on reduced axes. zeroStrides
  // has the same length, all 0, and is the walk's third stride list.
  std::vector<std::int64_t> shape, outStrides, zeroStrides;
  // outCount is the product of the kept extents; reducedCount is the product of the reduced
  // extents and is the divisor for mean.
  std::int64_t outCount, reducedCount;
  // When the reduced axes are adjacent, the input viewed as [outer, n, inner] reduced
  // over n; else `blocked` is false and the general walk runs.
  bool blocked = false;
  std::int64_t outer = 1, n = 1, inner = 1;

  // Any type other than float32 is treated as int32, the only other type the factory admits.
  void run(const OpRun& r) const override {
    if (type == DT::float32) {
      compute(static_cast<const float*>(r.inputs[0]), static_cast<float*>(r.outputs[0]));
    } else {
      compute(static_cast<const std::int32_t*>(r.inputs[0]),
              static_cast<std::int32_t*>(r.outputs[0]));
    }
  }

 private:
  template <typename T>
  void compute(const T* x, T* y) const {
    // Both paths leave a raw sum or max in y; mean is scaled only after that.
    if (blocked) {
      computeBlocked(x, y);
    } else {
      computeWalk(x, y);
    }
    if constexpr (std::is_same_v<T, float>) {
      if (kind == Reduce::mean) {
        // For example, reducing an axis of 4 multiplies each sum by 0.25.
        const float scale = 1.0f / static_cast<float>(reducedCount);
        for (std::int64_t i = 0; i < outCount; ++i) y[i] *= scale;
      }
    }
  }

  template <typename T>
  void computeBlocked(const T* x, T* y) const {
    const bool max = kind == Reduce::max;
    // With inner 1, each output is one contiguous row of n. A float sum uses rowSum; max and int32
    // sum fold one element at a time.
    if (inner == 1) {
      parallelFor(outer, std::max<std::int64_t>(1, kGrain / n),
                  [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t o = begin; o < end; ++o) {
                      const T* row = x + o * n;
                      if constexpr (std::is_same_v<T, float>) {
                        if (!max) {
                          y[o] = rowSum(row, n);
                          continue;
                        }
                      }
                      T acc = max ? lowestOf<T>() : T{0};
                      for (std::int64_t k = 0; k < n; ++k) {
                        if (max) {
                          combineMax(acc, row[k]);
                        } else {
                          combineSum(acc, row[k]);
                        }
                      }
                      y[o] = acc;
                    }
                  });
      return;
    }
    // Output elements [begin, end) of [outer, inner], each a column over n.
    parallelFor(outer * inner, std::max<std::int64_t>(1, kGrain / n),
                [&](std::int64_t begin, std::int64_t end) {
                  // Splits [begin, end) into runs that stay inside one outer index. For example,
                  // with inner 10, begin 7 and end 25, the runs are 7..9 of o=0, 10..19 of o=1 and
                  // 20..24 of o=2.
                  while (begin < end) {
                    const std::int64_t o = begin / inner;
                    const std::int64_t at = begin - o * inner;
                    const std::int64_t len = std::min(inner - at, end - begin);
                    T* out = y + begin;
                    const T* in = x + o * n * inner + at;
                    // The output is seeded with the k = 0 slice, so no identity value is needed
                    // and k starts at 1.
                    for (std::int64_t i = 0; i < len; ++i) out[i] = in[i];
                    // Loops over k on the outside so each pass reads one contiguous slice of len
                    // elements.
                    for (std::int64_t k = 1; k < n; ++k) {
                      const T* row = in + k * inner;
                      if (max) {
                        for (std::int64_t i = 0; i < len; ++i) combineMax(out[i], row[i]);
                      } else {
                        for (std::int64_t i = 0; i < len; ++i) combineSum(out[i], row[i]);
                      }
                    }
                    begin += len;
                  }
                });
  }

  // The lambdas treat walk2's first argument as the input offset and its second as the output
  // offset; the third, from the zero strides, is ignored.
  template <typename T>
  void computeWalk(const T* x, T* y) const {
    // Every input element is combined into the output element its strides lead to.
    const auto& unit = zeroStrides;
    if (kind == Reduce::max) {
      // Each output is pre-filled with max's identity, because the walk combines input elements
      // into y in whatever order it visits them.
      for (std::int64_t i = 0; i < outCount; ++i) y[i] = lowestOf<T>();
      walk2(shape, outStrides, unit,
            [&](std::int64_t in, std::int64_t out, std::int64_t) { combineMax(y[out], x[in]); });
      return;
    }
    for (std::int64_t i = 0; i < outCount; ++i) y[i] = 0;
    walk2(shape, outStrides, unit,
          [&](std::int64_t in, std::int64_t out, std::int64_t) { combineSum(y[out], x[in]); });
  }
};

// Validates the signature, builds the output shape and strides, and chooses the blocked view when
// the reduced axes allow it.
OpFactory reduceFactory(Reduce kind) {
  return [kind](const OpSignature& s) {
    expectInputs(s, 1, 1);
    OpAttributes attributes(s.attributes);
    auto axes = attributes.list("axes", std::vector<std::int64_t>{});
    const bool keep = attributes.flag("keep_dims", true);
    attributes.finish();
    const auto& x = s.inputs[0];
    if (kind == Reduce::mean) {
      expectType(x, {DT::float32}, "the input");
    } else {
      expectType(x, {DT::float32, DT::int32}, "the input");
    }
    // Starts as axes.empty(): with no axes listed every axis is reduced; otherwise only the listed
    // axes are.
    std::vector<bool> reduced(x.shape.size(), axes.empty());
    for (auto axis : axes) {
      const auto a = normalizeAxis(axis, x.shape.size());
      // The duplicate test runs after normalizeAxis, so two spellings of one axis also fail.
      if (reduced[a]) opFail("axis " + std::to_string(axis) + " is listed twice");
      reduced[a] = true;
    }
    auto k = std::make_unique<ReduceKernel>();
    k->kind = kind;
    k->type = x.dataType;
    k->shape = x.shape;
    std::vector<std::int64_t> kept, out;
    k->reducedCount = 1;
    // For example, shape [2,3,4] reduced over axis 1 gives reducedCount 3 and output [2,1,4] with
    // keep_dims, or [2,4] without.
    for (std::size_t i = 0; i < x.shape.size(); ++i) {
      if (reduced[i]) {
        k->reducedCount *= x.shape[i];
        if (keep) out.push_back(1);
      } else {
        kept.push_back(x.shape[i]);
        out.push_back(x.shape[i]);
      }
    }
    // Output strides seen from the input's axes: 0 on reduced axes.
    k->outStrides.assign(x.shape.size(), 0);
    k->zeroStrides.assign(x.shape.size(), 0);
    std::int64_t running = 1;
    // Kept axes get strides from right to left. For [2,3,4] with axis 1 reduced: outStrides
    // [4,0,1], outCount 8.
    for (std::size_t i = x.shape.size(); i-- > 0;) {
      if (!reduced[i]) {
        k->outStrides[i] = running;
        running *= x.shape[i];
      }
    }
    // Reducing every axis leaves running at 1, a single output.
    k->outCount = running;
    // Adjacent reduced axes (axes of extent 1 aside) give the blocked view.
    std::size_t first = x.shape.size(), last = 0;
    // [first, last) spans the reduced axes whose extent is not 1.
    for (std::size_t i = 0; i < x.shape.size(); ++i) {
      if (reduced[i] && x.shape[i] != 1) {
        first = std::min(first, i);
        last = i + 1;
      }
    }
    // No such axis means each output reads exactly one input. For example, [2,1,3] reduced over
    // axis 1 becomes outer 6 with n and inner 1.
    if (first >= last) {
      k->blocked = true;
      k->outer = k->outCount;
    } else {
      // Inside the span every axis must be reduced or have extent 1. For example, [2,3,4,5] over
      // axes {1,2} gives outer 2, n 12, inner 5; over axes {1,3}, axis 2 (extent 4) breaks the run
      // and the walk is used.
      bool adjacent = true;
      for (std::size_t i = first; i < last; ++i)
        adjacent = adjacent && (reduced[i] || x.shape[i] == 1);
      if (adjacent) {
        k->blocked = true;
        k->outer = extentProduct(x.shape, 0, first);
        k->n = extentProduct(x.shape, first, last);
        k->inner = extentProduct(x.shape, last, x.shape.size());
      }
    }
    return defineOp(std::move(k), {TensorType{x.dataType, out}});
  };
}

// Normalises each row of the last axis to zero mean and unit variance, then scales by
// gamma and shifts by beta: y = (x − mean) / √(var + ε) · γ + β.
class LayerNormKernel final : public ModelOp {
 public:
  // n is the last extent and rows is the number of rows of length n.
  std::int64_t rows, n;
  float epsilon;
  bool hasGamma, hasBeta;

  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    // gamma is input 1 and beta input 2; hasBeta implies hasGamma, because beta needs three
    // inputs.
    const auto* gamma = hasGamma ? static_cast<const float*>(r.inputs[1]) : nullptr;
    const auto* beta = hasBeta ? static_cast<const float*>(r.inputs[2]) : nullptr;
    auto* y = static_cast<float*>(r.outputs[0]);
    parallelFor(rows, std::max<std::int64_t>(1, kGrain / n),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t row = begin; row < end; ++row) {
                    const float* in = x + row * n;
                    float* out = y + row * n;
                    // The centred values are kept in out and reused for the variance and the final
                    // scaling, so x is read twice. For example, row [1,2,3] gives mean 2, centred
                    // values [-1,0,1], variance 2/3 (divided by n) and scale 1/sqrt(2/3 + ε).
                    const float mean = rowSum(in, n) / static_cast<float>(n);
                    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] - mean;
                    float acc[8] = {};
                    std::int64_t i = 0;
                    for (; i + 8 <= n; i += 8) {
                      for (int j = 0; j < 8; ++j) acc[j] += out[i + j] * out[i + j];
                    }
                    for (; i < n; ++i) acc[i & 7] += out[i] * out[i];
                    const float variance = (((acc[0] + acc[1]) + (acc[2] + acc[3])) +
                                            ((acc[4] + acc[5]) + (acc[6] + acc[7]))) /
                                           static_cast<float>(n);
                    const float scale = 1.0f / std::sqrt(variance + epsilon);
                    // Beta never comes without gamma, so no beta-only branch is needed.
                    if (gamma && beta) {
                      for (std::int64_t j = 0; j < n; ++j)
                        out[j] = out[j] * scale * gamma[j] + beta[j];
                    } else if (gamma) {
                      for (std::int64_t j = 0; j < n; ++j) out[j] = out[j] * scale * gamma[j];
                    } else {
                      for (std::int64_t j = 0; j < n; ++j) out[j] *= scale;
                    }
                  }
                });
  }
};

// Requires one to three float32 inputs, a non-scalar x, ε in [0, 1], and gamma and beta of shape
// [last extent].
OpDefinition makeLayerNorm(const OpSignature& s) {
  expectInputs(s, 1, 3);
  OpAttributes attributes(s.attributes);
  const double epsilon = attributes.real("epsilon", 1e-5);
  attributes.finish();
  for (const auto& input : s.inputs) expectType(input, {DT::float32}, "an input");
  const auto& x = s.inputs[0];
  if (x.shape.empty()) opFail("the input needs rank 1 or more");
  // Written as a negation so that a NaN epsilon also fails.
  if (!(epsilon >= 0 && epsilon <= 1)) opFail("epsilon must be between 0 and 1");
  const std::vector<std::int64_t> row = {x.shape.back()};
  for (std::size_t i = 1; i < s.inputs.size(); ++i) {
    if (s.inputs[i].shape != row) {
      opFail(std::string(i == 1 ? "gamma" : "beta") + " must be " + shapeText(row) + ", not " +
             shapeText(s.inputs[i].shape));
    }
  }
  auto k = std::make_unique<LayerNormKernel>();
  k->n = x.shape.back();
  k->rows = x.count() / k->n;
  k->epsilon = static_cast<float>(epsilon);
  k->hasGamma = s.inputs.size() >= 2;
  k->hasBeta = s.inputs.size() == 3;
  return defineOp(std::move(k), {x});
}

// Views an axis of a shape as [outer, n, inner].
struct AxisView {
  std::int64_t outer, n, inner;
};

// For example, shape [2,3,4] at axis 1 gives {2, 3, 4}; the elements along the axis are inner
// apart.
AxisView viewAxis(const std::vector<std::int64_t>& shape, std::size_t axis) {
  return {extentProduct(shape, 0, axis), shape[axis], extentProduct(shape, axis + 1, shape.size())};
}

// Runs sequentially over every (outer, inner) pair and writes the index along the axis as int32.
class ArgmaxKernel final : public ModelOp {
 public:
  DT type;
  AxisView view;

  void run(const OpRun& r) const override {
    auto* y = static_cast<std::int32_t*>(r.outputs[0]);
    if (type == DT::float32) {
      compute(static_cast<const float*>(r.inputs[0]), y);
    } else {
      compute(static_cast<const std::int32_t*>(r.inputs[0]), y);
    }
  }

 private:
  template <typename T>
  void compute(const T* x, std::int32_t* y) const {
    for (std::int64_t o = 0; o < view.outer; ++o) {
      for (std::int64_t i = 0; i < view.inner; ++i) {
        const T* row = x + o * view.n * view.inner + i;
        std::int64_t best = 0;
        // Only a strictly greater value replaces the best, so ties keep the earliest index.
        T bestValue = row[0];
        for (std::int64_t k = 1; k < view.n; ++k) {
          if constexpr (std::is_same_v<T, float>) {
            // A NaN, once best, stops the scan, so the first NaN's index wins. For example, [1,
            // NaN, 5] gives 1.
            if (std::isnan(bestValue)) break;
            const T v = row[k * view.inner];
            if (std::isnan(v) || v > bestValue) {
              best = k;
              bestValue = v;
            }
          } else {
            const T v = row[k * view.inner];
            if (v > bestValue) {
              best = k;
              bestValue = v;
            }
          }
        }
        y[o * view.inner + i] = static_cast<std::int32_t>(best);
      }
    }
  }
};

OpDefinition makeArgmax(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  // No default is given, so an axis must be supplied.
  const auto axisValue = attributes.integer("axis");
  const bool keep = attributes.flag("keep_dims", true);
  attributes.finish();
  const auto& x = s.inputs[0];
  expectType(x, {DT::float32, DT::int32}, "the input");
  const auto axis = normalizeAxis(axisValue, x.shape.size());
  auto k = std::make_unique<ArgmaxKernel>();
  k->type = x.dataType;
  k->view = viewAxis(x.shape, axis);
  auto out = x.shape;
  // keep_dims sets the axis to extent 1; otherwise the axis is removed.
  if (keep) {
    out[axis] = 1;
  } else {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(axis));
  }
  return defineOp(std::move(k), {TensorType{DT::int32, out}});
}

class SoftmaxKernel final : public ModelOp {
 public:
  AxisView view;

  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    auto* y = static_cast<float*>(r.outputs[0]);
    const std::int64_t n = view.n;
    // step is the distance between consecutive elements of one row along the axis.
    const std::int64_t step = view.inner;
    // One part of the runtime's threads takes whole rows (o, i) of n elements.
    parallelFor(view.outer * view.inner, std::max<std::int64_t>(1, kGrain / (4 * n)),
                [&](std::int64_t begin, std::int64_t end) {
                  // at enumerates the rows (o, i); each row is n elements spaced step apart.
                  for (std::int64_t at = begin; at < end; ++at) {
                    const std::int64_t o = at / step;
                    const std::int64_t i = at - o * step;
                    const float* in = x + o * n * step + i;
                    float* out = y + o * n * step + i;
                    // Contiguous rows use the vectormath helpers; strided rows do the same three
                    // passes inline.
                    if (step == 1) {
                      softmaxRow(in, out, n);
                      continue;
                    }
                    // The row max is subtracted so that every exp argument is at most 0. For
                    // example, [1000, 1000] gives 1 each, then 0.5 each.
                    float top = in[0];
                    for (std::int64_t k = 1; k < n; ++k) top = std::max(top, in[k * step]);
                    // Accumulated in double, then one reciprocal multiplies every element.
                    double sum = 0;
                    for (std::int64_t k = 0; k < n; ++k) {
                      const float e = vectormath::exp(in[k * step] - top);
                      out[k * step] = e;
                      sum += e;
                    }
                    const float scale = static_cast<float>(1.0 / sum);
                    for (std::int64_t k = 0; k < n; ++k) out[k * step] *= scale;
                  }
                });
  }

 private:
  static void softmaxRow(const float* in, float* out, std::int64_t n) {
    // The value expRow returns is used as the row's sum of exponentials.
    const double sum = vectormath::expRow(in, vectormath::maxRow(in, n), out, n);
    vectormath::scaleRow(out, static_cast<float>(1.0 / sum), n);
  }
};

OpDefinition makeSoftmax(const OpSignature& s) {
  // expectFloatAxisOp supplies the axis; the output has the input's type and shape.
  const auto axis = expectFloatAxisOp(s);
  const auto& x = s.inputs[0];
  auto k = std::make_unique<SoftmaxKernel>();
  k->view = viewAxis(x.shape, axis);
  return defineOp(std::move(k), {x});
}

}  // namespace

// Binds each op name in the table to its factory.
void addReductionOps(OpTable& t) {
  t["reduce_sum"] = reduceFactory(Reduce::sum);
  t["reduce_max"] = reduceFactory(Reduce::max);
  t["reduce_mean"] = reduceFactory(Reduce::mean);
  t["argmax"] = makeArgmax;
  t["softmax"] = makeSoftmax;
  t["layer_norm"] = makeLayerNorm;
}

}  // namespace platform
