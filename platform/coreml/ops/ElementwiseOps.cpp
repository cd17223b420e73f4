// Element-wise operations: binary arithmetic with broadcasting, integer division,
// activations (SiLU and GLU fused), and clamp. Contiguous runs are plain loops split
// across the runtime's threads. Int32 arithmetic wraps around instead of overflowing.

#include "platform/coreml/ops/ModelOp.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/compute/VectorMath.hpp"

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <string>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

// addElementwiseOps registers div for float32 only and floor_div and ceil_div for int32 only, so
// each of these three reaches just one of the two branches of BinaryFn.
enum class Binary { add, sub, mul, div, minimum, maximum, floorDiv, ceilDiv };
// sigmoid and silu have no UnaryFloat case because mapSpan sends them to vectormath rows; int32
// inputs are admitted only for relu, neg, abs and square.
enum class Unary { relu, neg, abs, square, sigmoid, tanh, exp, log, sqrt, silu };

// Keeps the low 32 bits, so results wrap modulo 2^32: 2147483647 + 1 = 2147483648 becomes
// -2147483648.
std::int32_t wrap(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Marked noreturn, so integerDivide needs no value after its zero check.
[[noreturn]] void zeroDivisor(const char* name) {
  opFail(std::string(name) + ": division by zero");
}

// Works in 64 bits so that -2147483648 / -1 = 2147483648 cannot overflow before it wraps back to
// -2147483648. C++ division truncates toward zero, so the quotient is moved one step only when the
// division is inexact: -7 / 2 truncates to -3, and its floor is -4; 7 / 2 truncates to 3, and its
// ceiling is 4; -7 / 2 truncated is already its ceiling.
std::int32_t integerDivide(std::int32_t a, std::int32_t b, bool up) {
  if (b == 0) zeroDivisor(up ? "ceil_div" : "floor_div");
  const std::int64_t x = a;
  const std::int64_t y = b;
  std::int64_t q = x / y;
  const bool inexact = x % y != 0;
  const bool negative = (x < 0) != (y < 0);
  if (inexact && !up && negative) --q;
  if (inexact && up && !negative) ++q;
  return wrap(q);
}

// One functor per operation, so each loop below is compiled for one operation and
// vectorises where it can.
template <typename T, Binary op>
struct BinaryFn {
  // Each branch is `if constexpr`, so one return is compiled per instantiation. The trailing
  // `return 0` is reached only for the float floorDiv and ceilDiv pairings and the int div
  // pairing, none of which is registered.
  T operator()(T a, T b) const {
    if constexpr (std::is_same_v<T, float>) {
      if constexpr (op == Binary::add) return a + b;
      if constexpr (op == Binary::sub) return a - b;
      if constexpr (op == Binary::mul) return a * b;
      if constexpr (op == Binary::div) return a / b;
      // A NaN in either operand gives NaN. When the operands compare equal, as -0 and +0 do, the
      // first operand is returned.
      if constexpr (op == Binary::minimum)
        return std::isnan(a) || std::isnan(b) ? NAN : (b < a ? b : a);
      if constexpr (op == Binary::maximum)
        return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? b : a);
      return 0;
    } else {
      // The 64-bit sum, difference or product of two int32 values is exact (a product is at most
      // 2^62 in size), so wrap gives the modular result.
      if constexpr (op == Binary::add) return wrap(std::int64_t{a} + b);
      if constexpr (op == Binary::sub) return wrap(std::int64_t{a} - b);
      if constexpr (op == Binary::mul) return wrap(std::int64_t{a} * b);
      // Min and max cannot leave the int32 range, so they need no wrapping.
      if constexpr (op == Binary::minimum) return b < a ? b : a;
      if constexpr (op == Binary::maximum) return a < b ? b : a;
      if constexpr (op == Binary::floorDiv) return integerDivide(a, b, false);
      if constexpr (op == Binary::ceilDiv) return integerDivide(a, b, true);
      return 0;
    }
  }
};

// y[i] = f(a[i * sa], b[i * sb]) for i < n, each stride 0 or 1.
template <typename T, typename F>
void binaryRun(F f, const T* a, bool sa, const T* b, bool sb, T* y, std::int64_t n) {
  // The stride flags pick the loop. A stride-0 input is read once and hoisted as a scalar. When
  // both are 0, the result is computed once and filled.
  if (sa && sb) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = f(a[i], b[i]);
  } else if (sa) {
    const T s = b[0];
    for (std::int64_t i = 0; i < n; ++i) y[i] = f(a[i], s);
  } else if (sb) {
    const T s = a[0];
    for (std::int64_t i = 0; i < n; ++i) y[i] = f(s, b[i]);
  } else {
    const T v = f(a[0], b[0]);
    for (std::int64_t i = 0; i < n; ++i) y[i] = v;
  }
}

// Elements per part of the runtime's threads: a part takes at least some microseconds.
constexpr std::int64_t kCheapGrain = 1 << 15;
// A smaller grain is used for transcendental unary ops and for GLU, where each element costs more.
constexpr std::int64_t kCostlyGrain = 1 << 12;

// Splits the output axes into outer axes, visited one row at a time through rowOffsets, and
// trailing axes on which each input is either contiguous or constant, so that a row becomes one
// binaryRun loop.
class BinaryKernel final : public ModelOp {
 public:
  BinaryKernel(Binary op, DT type, const std::vector<std::int64_t>& a,
               const std::vector<std::int64_t>& b, std::vector<std::int64_t> out)
      : op_(op), type_(type), out_(std::move(out)) {
    stridesA_ = broadcastStrides(a, out_);
    stridesB_ = broadcastStrides(b, out_);
    count_ = elementCount(out_);
    // The trailing axes [split, rank) over which each input is either contiguous with the
    // output or one repeated element: there every run is a plain loop.
    const std::size_t rank = out_.size();
    // For example, with an output of [2, 3, 4], a of [2, 3, 4] (strides 12, 4, 1) and b of [4]
    // (strides 0, 0, 1): axis 2 is contiguous for both inputs, and at axis 1 b is neither
    // contiguous nor zero, so split = 2, inner_ = 4 and there are 6 rows.
    std::size_t split = rank;
    std::int64_t running = 1;
    bool fullA = true, zeroA = true, fullB = true, zeroB = true;
    while (split > 0) {
      const std::size_t d = split - 1;
      // An axis of extent 1 never moves an offset, whatever its stride, so it does not constrain
      // the flags.
      if (out_[d] != 1) {
        const bool fa = fullA && stridesA_[d] == running, za = zeroA && stridesA_[d] == 0;
        const bool fb = fullB && stridesB_[d] == running, zb = zeroB && stridesB_[d] == 0;
        // An input must stay all-contiguous or all-zero over every absorbed axis. An input that is
        // contiguous inside and repeated outside cannot be read by one loop of stride 0 or 1.
        if (!(fa || za) || !(fb || zb)) break;
        fullA = fa, zeroA = za, fullB = fb, zeroB = zb;
      }
      running *= out_[d];
      --split;
    }
    split_ = split;
    // inner_ is the product of the extents of the absorbed axes. When every axis is absorbed it
    // equals count_ and split_ is 0, so there is a single row.
    inner_ = running;
    // If zeroA survived, a is one repeated element within each row, and binaryRun reads a[oa] with
    // stride 0.
    innerA_ = !zeroA;
    innerB_ = !zeroB;
  }

  // Any type other than float32 is treated as int32; the factories admit only these two.
  void run(const OpRun& r) const override {
    if (type_ == DT::float32) {
      dispatch(static_cast<const float*>(r.inputs[0]), static_cast<const float*>(r.inputs[1]),
               static_cast<float*>(r.outputs[0]));
    } else {
      dispatch(static_cast<const std::int32_t*>(r.inputs[0]),
               static_cast<const std::int32_t*>(r.inputs[1]),
               static_cast<std::int32_t*>(r.outputs[0]));
    }
  }

 private:
  template <typename T>
  void dispatch(const T* a, const T* b, T* y) const {
    // The switch turns the runtime op into a compile-time functor, so that compute is instantiated
    // once per operation.
    switch (op_) {
      case Binary::add:
        return compute(BinaryFn<T, Binary::add>{}, a, b, y);
      case Binary::sub:
        return compute(BinaryFn<T, Binary::sub>{}, a, b, y);
      case Binary::mul:
        return compute(BinaryFn<T, Binary::mul>{}, a, b, y);
      case Binary::div:
        return compute(BinaryFn<T, Binary::div>{}, a, b, y);
      case Binary::minimum:
        return compute(BinaryFn<T, Binary::minimum>{}, a, b, y);
      case Binary::maximum:
        return compute(BinaryFn<T, Binary::maximum>{}, a, b, y);
      case Binary::floorDiv:
        return compute(BinaryFn<T, Binary::floorDiv>{}, a, b, y);
      case Binary::ceilDiv:
        return compute(BinaryFn<T, Binary::ceilDiv>{}, a, b, y);
    }
  }

  // The offsets of the inputs at the start of row `row` (a row is inner_ elements).
  void rowOffsets(std::int64_t row, std::int64_t& oa, std::int64_t& ob) const {
    // Treats row as a mixed-radix number over the outer axes, from the last axis to the first. For
    // an output of [2, 3, 4] with split_ 2, row 4 gives index 1 on axis 1 and index 1 on axis 0,
    // so a with strides 12, 4, 1 starts at 16.
    oa = ob = 0;
    for (std::size_t d = split_; d-- > 0;) {
      const std::int64_t index = row % out_[d];
      row /= out_[d];
      oa += index * stridesA_[d];
      ob += index * stridesB_[d];
    }
  }

  template <typename T, typename F>
  void compute(F f, const T* a, const T* b, T* y) const {
    // Only floorDiv and ceilDiv can fail, on a zero divisor.
    const bool throws = op_ == Binary::floorDiv || op_ == Binary::ceilDiv;
    // With rows shorter than 16 elements, the cost per row would dominate, so walk2 visits each
    // element with its own input offsets on the calling thread. A single row, where count_ equals
    // inner_, still takes the loop below.
    if (inner_ < 16 && count_ > inner_) {
      walk2(out_, stridesA_, stridesB_,
            [&](std::int64_t o, std::int64_t ia, std::int64_t ib) { y[o] = f(a[ia], b[ib]); });
      return;
    }
    // A chunk can start and end inside a row. For example, with inner_ 4 and begin 6, the first
    // run is row 1 from offset 2.
    auto part = [&](std::int64_t begin, std::int64_t end) {
      std::int64_t row = begin / inner_;
      std::int64_t at = begin - row * inner_;
      while (begin < end) {
        std::int64_t oa, ob;
        rowOffsets(row, oa, ob);
        const std::int64_t n = std::min(inner_ - at, end - begin);
        // Only an input that is contiguous within the row advances by `at`; a constant input stays
        // on the single element of its row.
        binaryRun(f, a + oa + (innerA_ ? at : 0), innerA_, b + ob + (innerB_ ? at : 0), innerB_,
                  y + begin, n);
        begin += n;
        ++row;
        at = 0;
      }
    };
    if (throws) {
      part(0, count_);  // a zero divisor throws, which only the caller's thread may do
    } else {
      parallelFor(count_, kCheapGrain, part);
    }
  }

  Binary op_;
  DT type_;
  // count_ is the number of output elements, inner_ is the length of a row, and split_ is the
  // number of outer axes walked by rowOffsets.
  std::int64_t count_ = 0, inner_ = 1;
  std::size_t split_ = 0;
  bool innerA_ = true, innerB_ = true;
  std::vector<std::int64_t> out_, stridesA_, stridesB_;
};

template <Unary op>
struct UnaryFloat {
  float operator()(float x) const {
    if constexpr (op == Unary::relu) return x <= 0.0f ? 0.0f : x;  // NaN stays NaN
    if constexpr (op == Unary::neg) return -x;
    if constexpr (op == Unary::abs) return std::fabs(x);
    if constexpr (op == Unary::square) return x * x;
    if constexpr (op == Unary::tanh) return std::tanh(x);
    if constexpr (op == Unary::exp) return std::exp(x);
    if constexpr (op == Unary::log) return std::log(x);
    if constexpr (op == Unary::sqrt) return std::sqrt(x);
    return 0;
  }
};

// neg and abs of -2147483648 wrap back to -2147483648, and square wraps (65536 squared becomes 0).
// The default case serves only the float-only ops, which the factories reject for int32.
std::int32_t applyInt(Unary op, std::int32_t x) {
  switch (op) {
    case Unary::relu:
      return x > 0 ? x : 0;
    case Unary::neg:
      return wrap(-std::int64_t{x});
    case Unary::abs:
      return wrap(x < 0 ? -std::int64_t{x} : x);
    case Unary::square:
      return wrap(std::int64_t{x} * x);
    default:
      return 0;
  }
}

// These ops call transcendental functions, so they get kCostlyGrain rather than kCheapGrain.
bool costly(Unary op) {
  return op == Unary::sigmoid || op == Unary::tanh || op == Unary::exp || op == Unary::log ||
         op == Unary::silu;
}

class UnaryKernel final : public ModelOp, public SpanKernel {
 public:
  UnaryKernel(Unary op, DT type, std::int64_t count) : op_(op), type_(type), count_(count) {}
  void run(const OpRun& r) const override {
    if (type_ == DT::float32) {
      const auto* x = static_cast<const float*>(r.inputs[0]);
      auto* y = static_cast<float*>(r.outputs[0]);
      // Each chunk maps its own slice through mapSpan. The int32 path below runs serially on the
      // calling thread.
      parallelFor(count_, costly(op_) ? kCostlyGrain : kCheapGrain,
                  [&](std::int64_t begin, std::int64_t end) {
                    mapSpan(x + begin, y + begin, end - begin);
                  });
    } else {
      const auto* x = static_cast<const std::int32_t*>(r.inputs[0]);
      auto* y = static_cast<std::int32_t*>(r.outputs[0]);
      for (std::int64_t i = 0; i < count_; ++i) y[i] = applyInt(op_, x[i]);
    }
  }

  // The span interface is exposed only for float32 because mapSpan takes floats; for int32,
  // callers get nullptr.
  const SpanKernel* spans() const override { return type_ == DT::float32 ? this : nullptr; }

  // Maps n elements with no state of its own, so any slice can be mapped independently.
  void mapSpan(const float* x, float* y, std::int64_t n) const override {
    switch (op_) {
      case Unary::relu:
        return map(UnaryFloat<Unary::relu>{}, x, y, n);
      case Unary::neg:
        return map(UnaryFloat<Unary::neg>{}, x, y, n);
      case Unary::abs:
        return map(UnaryFloat<Unary::abs>{}, x, y, n);
      case Unary::square:
        return map(UnaryFloat<Unary::square>{}, x, y, n);
      case Unary::sigmoid:
        return vectormath::sigmoidRow(x, y, n);
      case Unary::tanh:
        return map(UnaryFloat<Unary::tanh>{}, x, y, n);
      case Unary::exp:
        return map(UnaryFloat<Unary::exp>{}, x, y, n);
      case Unary::log:
        return map(UnaryFloat<Unary::log>{}, x, y, n);
      case Unary::sqrt:
        return map(UnaryFloat<Unary::sqrt>{}, x, y, n);
      case Unary::silu:
        return vectormath::siluRow(x, y, n);
    }
  }

 private:
  template <typename F>
  static void map(F f, const float* x, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = f(x[i]);
  }

  Unary op_;
  DT type_;
  std::int64_t count_;
};

// y = a · σ(b), a and b the two halves of x along an axis, viewed as [outer, 2, half].
class GluKernel final : public ModelOp {
 public:
  GluKernel(std::int64_t outer, std::int64_t half) : outer_(outer), half_(half) {}
  void run(const OpRun& r) const override {
    const auto* x = static_cast<const float*>(r.inputs[0]);
    auto* y = static_cast<float*>(r.outputs[0]);
    // Iterates over flattened output indices. A chunk may cross from one outer block into the
    // next, so the loop splits it at block ends.
    parallelFor(outer_ * half_, kCostlyGrain, [&](std::int64_t begin, std::int64_t end) {
      while (begin < end) {
        // Output block o is read from input block o, which is 2 * half_ long: a is its first half
        // and b its second. For example, with half_ 3, output 4 is in block 1 at offset 1, so a =
        // x + 7 and b = x + 10.
        const std::int64_t o = begin / half_;
        const std::int64_t at = begin - o * half_;
        const std::int64_t n = std::min(half_ - at, end - begin);
        const float* a = x + o * 2 * half_ + at;
        vectormath::gluRow(a, a + half_, y + begin, n);
        begin += n;
      }
    });
  }

 private:
  std::int64_t outer_, half_;
};

OpDefinition makeGlu(const OpSignature& s) {
  const auto axis = expectFloatAxisOp(s);
  const auto& x = s.inputs[0];
  // The axis must split into two equal halves.
  if (x.shape[axis] % 2 != 0)
    opFail("the extent " + std::to_string(x.shape[axis]) + " of the axis is odd");
  auto out = x.shape;
  out[axis] /= 2;
  // In row-major order each half is a contiguous run of out[axis] * inner elements. For x of [2,
  // 6, 5] on axis 1, outer is 2 and half_ is 15, so each 30-element block holds a and then b.
  const std::int64_t inner = extentProduct(x.shape, axis + 1, x.shape.size());
  return defineOp(std::make_unique<GluKernel>(extentProduct(x.shape, 0, axis), out[axis] * inner),
                  {TensorType{x.dataType, out}});
}

class ClampKernel final : public ModelOp {
 public:
  ClampKernel(DT type, std::int64_t count, double low, double high)
      : type_(type), count_(count), low_(low), high_(high) {}
  void run(const OpRun& r) const override {
    if (type_ == DT::float32) {
      const auto* x = static_cast<const float*>(r.inputs[0]);
      auto* y = static_cast<float*>(r.outputs[0]);
      const auto lo = static_cast<float>(low_);
      const auto hi = static_cast<float>(high_);
      parallelFor(count_, kCheapGrain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
          y[i] = std::isnan(x[i]) ? x[i] : (x[i] < lo ? lo : (x[i] > hi ? hi : x[i]));
      });
    } else {
      const auto* x = static_cast<const std::int32_t*>(r.inputs[0]);
      auto* y = static_cast<std::int32_t*>(r.outputs[0]);
      // The casts are exact because makeClamp accepted only integral bounds within the int32
      // range.
      const auto lo = static_cast<std::int32_t>(low_);
      const auto hi = static_cast<std::int32_t>(high_);
      for (std::int64_t i = 0; i < count_; ++i) y[i] = x[i] < lo ? lo : (x[i] > hi ? hi : x[i]);
    }
  }

 private:
  DT type_;
  std::int64_t count_;
  double low_, high_;
};

// Every op of this file but GLU computes each output element from the same element of
// its inputs, so the plan may run it in place.
OpDefinition defineElementwise(std::unique_ptr<ModelOp> kernel, const TensorType& output) {
  auto definition = defineOp(std::move(kernel), {output});
  // This lets the plan run the kernel in place.
  definition.elementwise = true;
  return definition;
}

OpFactory binaryFactory(Binary op, std::vector<DT> types) {
  return [op, types](const OpSignature& s) {
    expectInputs(s, 2, 2);
    OpAttributes(s.attributes).finish();
    const auto& a = s.inputs[0];
    const auto& b = s.inputs[1];
    // Only a is checked against the allowed types; b must then match a exactly.
    expectType(a, types, "an input");
    if (a.dataType != b.dataType) {
      opFail("the inputs differ in type (" + std::string(describe(a.dataType)) + " and " +
             std::string(describe(b.dataType)) + ")");
    }
    // The kernel receives both input shapes so that it can derive broadcast strides against this
    // output shape.
    auto out = broadcastShapes(a.shape, b.shape);
    return defineElementwise(std::make_unique<BinaryKernel>(op, a.dataType, a.shape, b.shape, out),
                             TensorType{a.dataType, out});
  };
}

OpFactory unaryFactory(Unary op, std::vector<DT> types) {
  return [op, types](const OpSignature& s) {
    expectInputs(s, 1, 1);
    OpAttributes(s.attributes).finish();
    expectType(s.inputs[0], types, "the input");
    // The output has the same type and shape as the input.
    return defineElementwise(
        std::make_unique<UnaryKernel>(op, s.inputs[0].dataType, s.inputs[0].count()), s.inputs[0]);
  };
}

OpDefinition makeClamp(const OpSignature& s) {
  expectInputs(s, 1, 1);
  OpAttributes attributes(s.attributes);
  const double low = attributes.real("min");
  const double high = attributes.real("max");
  attributes.finish();
  const auto& x = s.inputs[0];
  expectType(x, {DT::float32, DT::int32}, "the input");
  // Written as a negation so that a NaN bound, for which every comparison is false, is also
  // rejected. Equal bounds are allowed.
  if (!(low <= high)) opFail("min is above max");
  if (x.dataType == DT::int32) {
    for (double bound : {low, high}) {
      // Each bound must be a whole number within the int32 range, so that ClampKernel's cast is
      // exact: 2.5 and 3e9 are both rejected.
      if (bound != std::floor(bound) || bound < -2147483648.0 || bound > 2147483647.0) {
        opFail("the bounds of an Int32 clamp must be Int32 values");
      }
    }
  }
  return defineElementwise(std::make_unique<ClampKernel>(x.dataType, x.count(), low, high), x);
}

}  // namespace

// The type list given to each factory decides which branches of the functors can ever run.
void addElementwiseOps(OpTable& t) {
  const std::vector<DT> numeric = {DT::float32, DT::int32};
  t["add"] = binaryFactory(Binary::add, numeric);
  t["sub"] = binaryFactory(Binary::sub, numeric);
  t["mul"] = binaryFactory(Binary::mul, numeric);
  t["div"] = binaryFactory(Binary::div, {DT::float32});
  t["minimum"] = binaryFactory(Binary::minimum, numeric);
  t["maximum"] = binaryFactory(Binary::maximum, numeric);
  t["floor_div"] = binaryFactory(Binary::floorDiv, {DT::int32});
  t["ceil_div"] = binaryFactory(Binary::ceilDiv, {DT::int32});
  t["relu"] = unaryFactory(Unary::relu, numeric);
  t["neg"] = unaryFactory(Unary::neg, numeric);
  t["abs"] = unaryFactory(Unary::abs, numeric);
  t["square"] = unaryFactory(Unary::square, numeric);
  t["sigmoid"] = unaryFactory(Unary::sigmoid, {DT::float32});
  t["tanh"] = unaryFactory(Unary::tanh, {DT::float32});
  t["exp"] = unaryFactory(Unary::exp, {DT::float32});
  t["log"] = unaryFactory(Unary::log, {DT::float32});
  t["sqrt"] = unaryFactory(Unary::sqrt, {DT::float32});
  t["silu"] = unaryFactory(Unary::silu, {DT::float32});
  t["glu"] = makeGlu;
  t["clamp"] = makeClamp;
}

}  // namespace platform
