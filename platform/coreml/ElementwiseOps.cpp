// Element-wise operations: binary arithmetic with broadcasting, integer division,
// activations and clamp. Int32 arithmetic wraps around instead of overflowing.

#include "platform/coreml/ModelOp.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace platform {
namespace {

using DT = MLMultiArrayDataType;

// div is registered only for Float32, and floorDiv and ceilDiv only for Int32; apply() returns 0
// for an op that is not handled for its type.
enum class Binary { add, sub, mul, div, minimum, maximum, floorDiv, ceilDiv };
enum class Unary { relu, neg, abs, square, sigmoid, tanh, exp, log, sqrt };

// Keeps the low 32 bits, so a result computed in 64 bits wraps modulo 2^32: 2147483647 + 1 becomes
// -2147483648.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

[[noreturn]] void zeroDivisor(const char* name) { opFail(std::string(name) + ": division by zero"); }

// C++ division truncates toward zero, so an inexact quotient is moved down for floor when the
// signs differ and up for ceil when they agree. Example: -7 floor_div 2 gives -3, then -4; 7
// ceil_div 2 gives 3, then 4; -7 ceil_div 2 stays -3. Widening to 64 bits makes INT32_MIN / -1
// well defined; it wraps back to INT32_MIN.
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

template <typename T>
T apply(Binary op, T a, T b) {
  if constexpr (std::is_same_v<T, float>) {
    switch (op) {
      case Binary::add:
        return a + b;
      case Binary::sub:
        return a - b;
      case Binary::mul:
        return a * b;
      case Binary::div:
        return a / b;
      case Binary::minimum:
        // Any NaN operand gives NaN; between equal values (such as -0 and +0), a is returned.
        return std::isnan(a) || std::isnan(b) ? NAN : (b < a ? b : a);
      case Binary::maximum:
        return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? b : a);
      default:
        return 0;
    }
  } else {
    switch (op) {
      case Binary::add:
        return wrap(std::int64_t{a} + b);
      case Binary::sub:
        return wrap(std::int64_t{a} - b);
      case Binary::mul:
        return wrap(std::int64_t{a} * b);
      case Binary::minimum:
        return b < a ? b : a;
      case Binary::maximum:
        return a < b ? b : a;
      case Binary::floorDiv:
        return integerDivide(a, b, false);
      case Binary::ceilDiv:
        return integerDivide(a, b, true);
      default:
        return 0;
    }
  }
}

// The shapes are fixed when the op is defined; the broadcast strides and the output count are
// computed once here and reused on every run.
class BinaryKernel final : public ModelOp {
 public:
  BinaryKernel(Binary op, DT type, std::vector<std::int64_t> a, std::vector<std::int64_t> b,
               std::vector<std::int64_t> out)
      : op_(op), type_(type), countA_(elementCount(a)), countB_(elementCount(b)), out_(std::move(out)) {
    stridesA_ = broadcastStrides(a, out_);
    stridesB_ = broadcastStrides(b, out_);
    count_ = elementCount(out_);
  }

  void run(const OpRun& r) const override {
    if (type_ == DT::float32) {
      compute(static_cast<const float*>(r.inputs[0]), static_cast<const float*>(r.inputs[1]),
              static_cast<float*>(r.outputs[0]));
    } else {
      compute(static_cast<const std::int32_t*>(r.inputs[0]), static_cast<const std::int32_t*>(r.inputs[1]),
              static_cast<std::int32_t*>(r.outputs[0]));
    }
  }

 private:
  template <typename T>
  void compute(const T* a, const T* b, T* y) const {
    // When both inputs hold as many elements as the output, broadcasting repeats none of them, so
    // flat indices line up; a one-element input is read once as a scalar. Other shapes go through
    // walk2 with the strides.
    if (countA_ == count_ && countB_ == count_) {
      for (std::int64_t i = 0; i < count_; ++i) y[i] = apply(op_, a[i], b[i]);
    } else if (countB_ == 1 && countA_ == count_) {
      const T s = b[0];
      for (std::int64_t i = 0; i < count_; ++i) y[i] = apply(op_, a[i], s);
    } else if (countA_ == 1 && countB_ == count_) {
      const T s = a[0];
      for (std::int64_t i = 0; i < count_; ++i) y[i] = apply(op_, s, b[i]);
    } else {
      walk2(out_, stridesA_, stridesB_,
            [&](std::int64_t o, std::int64_t ia, std::int64_t ib) { y[o] = apply(op_, a[ia], b[ib]); });
    }
  }

  Binary op_;
  DT type_;
  std::int64_t countA_, countB_, count_ = 0;
  std::vector<std::int64_t> out_, stridesA_, stridesB_;
};

float applyFloat(Unary op, float x) {
  switch (op) {
    case Unary::relu:
      // NaN fails x > 0, so it is tested on its own to pass it through rather than turn it into 0.
      return x > 0 ? x : (std::isnan(x) ? x : 0.0f);
    case Unary::neg:
      return -x;
    case Unary::abs:
      return std::fabs(x);
    case Unary::square:
      return x * x;
    case Unary::sigmoid:
      return 1.0f / (1.0f + std::exp(-x));
    case Unary::tanh:
      return std::tanh(x);
    case Unary::exp:
      return std::exp(x);
    case Unary::log:
      return std::log(x);
    case Unary::sqrt:
      return std::sqrt(x);
  }
  return 0;
}

// Only relu, neg, abs and square are registered for Int32. Negating or taking abs of INT32_MIN
// wraps back to INT32_MIN.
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

class UnaryKernel final : public ModelOp {
 public:
  UnaryKernel(Unary op, DT type, std::int64_t count) : op_(op), type_(type), count_(count) {}
  void run(const OpRun& r) const override {
    if (type_ == DT::float32) {
      const auto* x = static_cast<const float*>(r.inputs[0]);
      auto* y = static_cast<float*>(r.outputs[0]);
      for (std::int64_t i = 0; i < count_; ++i) y[i] = applyFloat(op_, x[i]);
    } else {
      const auto* x = static_cast<const std::int32_t*>(r.inputs[0]);
      auto* y = static_cast<std::int32_t*>(r.outputs[0]);
      for (std::int64_t i = 0; i < count_; ++i) y[i] = applyInt(op_, x[i]);
    }
  }

 private:
  Unary op_;
  DT type_;
  std::int64_t count_;
};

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
      // NaN passes through unchanged rather than being clamped.
      for (std::int64_t i = 0; i < count_; ++i) y[i] = std::isnan(x[i]) ? x[i] : (x[i] < lo ? lo : (x[i] > hi ? hi : x[i]));
    } else {
      const auto* x = static_cast<const std::int32_t*>(r.inputs[0]);
      auto* y = static_cast<std::int32_t*>(r.outputs[0]);
      // makeClamp has already checked that both bounds are whole Int32 values, so these casts are
      // exact.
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

// Only the first input is checked against `types`; the second must match it exactly. The output
// type is the inputs' type, and its shape is their broadcast shape.
OpFactory binaryFactory(Binary op, std::vector<DT> types) {
  return [op, types](const OpSignature& s) {
    expectInputs(s, 2, 2);
    OpAttributes(s.attributes).finish();
    const auto& a = s.inputs[0];
    const auto& b = s.inputs[1];
    expectType(a, types, "an input");
    if (a.dataType != b.dataType) {
      opFail("the inputs differ in type (" + std::string(describe(a.dataType)) + " and " +
             std::string(describe(b.dataType)) + ")");
    }
    auto out = broadcastShapes(a.shape, b.shape);
    return defineOp(std::make_unique<BinaryKernel>(op, a.dataType, a.shape, b.shape, out), {TensorType{a.dataType, out}});
  };
}

OpFactory unaryFactory(Unary op, std::vector<DT> types) {
  return [op, types](const OpSignature& s) {
    expectInputs(s, 1, 1);
    OpAttributes(s.attributes).finish();
    expectType(s.inputs[0], types, "the input");
    // The output has the input's type and shape.
    return defineOp(std::make_unique<UnaryKernel>(op, s.inputs[0].dataType, s.inputs[0].count()), {s.inputs[0]});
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
  // Written negated so that a NaN bound also fails.
  if (!(low <= high)) opFail("min is above max");
  if (x.dataType == DT::int32) {
    for (double bound : {low, high}) {
      // Whole-valued and inside the Int32 range; a value such as 1.5 or 3e9 is refused before it
      // could be cast.
      if (bound != std::floor(bound) || bound < -2147483648.0 || bound > 2147483647.0) {
        opFail("the bounds of an Int32 clamp must be Int32 values");
      }
    }
  }
  return defineOp(std::make_unique<ClampKernel>(x.dataType, x.count(), low, high), {x});
}

}  // namespace

// Each name maps to a factory that checks the signature and makes the kernel; the type lists here
// decide which element types each op accepts.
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
  t["clamp"] = makeClamp;
}

}  // namespace platform
