// Reductions over axes, argmax and softmax.

#include "platform/coreml/ModelOp.hpp"

#include <cmath>
#include <limits>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

// mean adds up like sum, then scales the results. The factory only accepts float32 for it.
enum class Reduce { sum, max, mean };

// Reduces a float32 or int32 tensor over chosen axes. The factory fills in every field and picks
// the output shape, and run only combines values.
class ReduceKernel final : public ModelOp {
 public:
  Reduce kind;
  DT type;
  // outStrides gives, for each input axis, the step it moves in the output, 0 on reduced axes.
  // zeroStrides is all zeros, fed to walk2 as a third stride set whose index the lambdas ignore.
  std::vector<std::int64_t> shape, outStrides, zeroStrides;
  // outCount is the product of the kept extents and reducedCount that of the reduced ones: for
  // shape [2,3,4] reduced on axis 1 they are 8 and 3.
  std::int64_t outCount, reducedCount;

  void run(const OpRun& r) const override {
    if (type == DT::float32) {
      compute(static_cast<const float*>(r.inputs[0]), static_cast<float*>(r.outputs[0]));
    } else {
      compute(static_cast<const std::int32_t*>(r.inputs[0]), static_cast<std::int32_t*>(r.outputs[0]));
    }
  }

 private:
  template <typename T>
  void compute(const T* x, T* y) const {
    // Every input element is combined into the output element its strides lead to.
    const auto& unit = zeroStrides;
    if (kind == Reduce::max) {
      // The start every real value beats: -infinity for float, INT32_MIN for int32.
      const T lowest = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                            : std::numeric_limits<T>::lowest();
      for (std::int64_t i = 0; i < outCount; ++i) y[i] = lowest;
      walk2(shape, outStrides, unit, [&](std::int64_t in, std::int64_t out, std::int64_t) {
        const T v = x[in];
        if constexpr (std::is_same_v<T, float>) {
          // A NaN spreads: once an output is NaN it stays so, and any NaN input makes it NaN.
          if (std::isnan(y[out])) return;
          if (std::isnan(v) || v > y[out]) y[out] = v;
        } else {
          if (v > y[out]) y[out] = v;
        }
      });
      return;
    }
    for (std::int64_t i = 0; i < outCount; ++i) y[i] = 0;
    walk2(shape, outStrides, unit, [&](std::int64_t in, std::int64_t out, std::int64_t) {
      if constexpr (std::is_same_v<T, float>) {
        y[out] += x[in];
      } else {
        // Adding as uint32 makes an overflowing int32 sum wrap around modulo 2^32 instead of
        // overflowing a signed type.
        y[out] = static_cast<std::int32_t>(static_cast<std::uint32_t>(y[out]) + static_cast<std::uint32_t>(x[in]));
      }
    });
    if constexpr (std::is_same_v<T, float>) {
      if (kind == Reduce::mean) {
        // One reciprocal multiplied into each sum, e.g. 1/3 when three values fed each output.
        const float scale = 1.0f / static_cast<float>(reducedCount);
        for (std::int64_t i = 0; i < outCount; ++i) y[i] *= scale;
      }
    }
  }
};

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
    std::vector<bool> reduced(x.shape.size(), axes.empty());
    for (auto axis : axes) {
      const auto a = normalizeAxis(axis, x.shape.size());
      // Checked on the index normalizeAxis returns, so the same axis listed twice in different
      // forms is caught as well.
      if (reduced[a]) opFail("axis " + std::to_string(axis) + " is listed twice");
      reduced[a] = true;
    }
    auto k = std::make_unique<ReduceKernel>();
    k->kind = kind;
    k->type = x.dataType;
    k->shape = x.shape;
    std::vector<std::int64_t> kept, out;
    k->reducedCount = 1;
    for (std::size_t i = 0; i < x.shape.size(); ++i) {
      if (reduced[i]) {
        k->reducedCount *= x.shape[i];
        // With keep_dims, [2,3,4] reduced on axis 1 becomes [2,1,4]; without it, [2,4].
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
    // Walks from the last axis, giving each kept axis the count of output elements after it. For
    // [2,3,4] reduced on axis 1, outStrides is [4,0,1] and running ends at 8. If every axis is
    // reduced, outCount is 1.
    for (std::size_t i = x.shape.size(); i-- > 0;) {
      if (!reduced[i]) {
        k->outStrides[i] = running;
        running *= x.shape[i];
      }
    }
    k->outCount = running;
    return defineOp(std::move(k), {TensorType{x.dataType, out}});
  };
}

// Views an axis of a shape as [outer, n, inner].
struct AxisView {
  std::int64_t outer, n, inner;
};

AxisView viewAxis(const std::vector<std::int64_t>& shape, std::size_t axis) {
  return {extentProduct(shape, 0, axis), shape[axis], extentProduct(shape, axis + 1, shape.size())};
}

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
        // Element (o, k, i) lies at o*n*inner + k*inner + i, so consecutive candidates along the
        // axis are inner apart.
        const T* row = x + o * view.n * view.inner + i;
        std::int64_t best = 0;
        T bestValue = row[0];
        for (std::int64_t k = 1; k < view.n; ++k) {
          if constexpr (std::is_same_v<T, float>) {
            // The first NaN wins and stops the scan. Ties keep the lower index, since only a
            // strictly greater value replaces the best.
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
  if (keep) {
    // The argmax axis either stays with extent 1 or is removed. Either way the output is int32
    // indices.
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
    const std::int64_t step = view.inner;
    for (std::int64_t o = 0; o < view.outer; ++o) {
      for (std::int64_t i = 0; i < view.inner; ++i) {
        const float* in = x + o * n * step + i;
        float* out = y + o * n * step + i;
        // Subtracting the row's maximum keeps every exp at most 1, so large inputs cannot
        // overflow. The sum is kept in double.
        float top = in[0];
        for (std::int64_t k = 1; k < n; ++k) top = std::max(top, in[k * step]);
        double sum = 0;
        for (std::int64_t k = 0; k < n; ++k) {
          const float e = std::exp(in[k * step] - top);
          out[k * step] = e;
          sum += e;
        }
        const float scale = static_cast<float>(1.0 / sum);
        for (std::int64_t k = 0; k < n; ++k) out[k * step] *= scale;
      }
    }
  }
};

OpDefinition makeSoftmax(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const auto axisValue = attributes.integer("axis", -1);
  attributes.finish();
  const auto& x = s.inputs[0];
  expectType(x, {DT::float32}, "the input");
  // Rank 0 is rejected because viewAxis needs an axis to split the shape at.
  if (x.shape.empty()) opFail("the input needs rank 1 or more");
  auto k = std::make_unique<SoftmaxKernel>();
  k->view = viewAxis(x.shape, normalizeAxis(axisValue, x.shape.size()));
  return defineOp(std::move(k), {x});
}

}  // namespace

// Registers each op under the name a model uses for it. The three reductions share one factory,
// which differs only in the Reduce kind it captures.
void addReductionOps(OpTable& t) {
  t["reduce_sum"] = reduceFactory(Reduce::sum);
  t["reduce_max"] = reduceFactory(Reduce::max);
  t["reduce_mean"] = reduceFactory(Reduce::mean);
  t["argmax"] = makeArgmax;
  t["softmax"] = makeSoftmax;
}

}  // namespace platform
