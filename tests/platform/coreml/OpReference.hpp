#pragma once
// What the tests of the operations share: tensors of doubles with their shape and element
// type, a model of one op run on them (run), and the comparison with a naive reference
// written with explicit multi-indices and double precision.
// Thread safety: the test's thread only.

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace coremltest {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::ModelAttributes;
using DT = platform::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

struct Tensor {
  Shape shape;
  std::vector<double> data;
  DT type = DT::float32;

  std::int64_t count() const {
    std::int64_t n = 1;
    for (auto e : shape) n *= e;
    return n;
  }
  double at(const Shape& index) const { return data[static_cast<std::size_t>(ravel(index))]; }
  std::int64_t ravel(const Shape& index) const {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) offset = offset * shape[d] + index[d];
    return offset;
  }
  Shape unravel(std::int64_t i) const {
    Shape index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
      index[d] = i % shape[d];
      i /= shape[d];
    }
    return index;
  }
};

inline Tensor random(Shape shape, std::uint64_t seed) {
  Tensor t{std::move(shape), {}};
  t.data = randomValues(static_cast<std::size_t>(t.count()), seed);
  return t;
}

inline Tensor ints(Shape shape, std::vector<double> values) {
  return Tensor{std::move(shape), std::move(values), DT::int32};
}

// Builds a model of one op over the given inputs and returns all of its outputs.
inline std::vector<Tensor> run(const std::string& op, const std::vector<Tensor>& inputs,
                               const ModelAttributes& attributes = {}) {
  ModelBuilder b;
  std::vector<ModelBuilder::Value> values;
  std::map<std::string, MLFeatureValue> features;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto name = "in" + std::to_string(i);
    values.push_back(b.input(name, inputs[i].type, inputs[i].shape));
    features[name] =
        MLFeatureValue::withMultiArray(makeArray(inputs[i].shape, inputs[i].data, inputs[i].type));
  }
  const auto outs = b.op(op, values, attributes);
  for (std::size_t i = 0; i < outs.size(); ++i) b.output("out" + std::to_string(i), outs[i]);
  auto model = loadModel(b);
  auto result = model->prediction(MLDictionaryFeatureProvider(features));
  std::vector<Tensor> tensors;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const auto& array = result->featureValue("out" + std::to_string(i))->multiArrayValue();
    EXPECT_TRUE(array->isContiguous());
    tensors.push_back(Tensor{array->shape(), valuesOf(*array), array->dataType()});
  }
  return tensors;
}

inline void expectClose(const Tensor& got, const Tensor& want, double tolerance = 1e-4) {
  ASSERT_EQ(got.shape, want.shape);
  ASSERT_EQ(got.data.size(), want.data.size());
  for (std::size_t i = 0; i < want.data.size(); ++i) {
    if (std::isnan(want.data[i])) {
      EXPECT_TRUE(std::isnan(got.data[i])) << "element " << i;
    } else {
      EXPECT_NEAR(got.data[i], want.data[i], tolerance * std::max(1.0, std::fabs(want.data[i])))
          << "element " << i;
    }
  }
}

// Runs `body` with the runtime on one thread and on three (an uneven split), then
// restores the count.
inline void atThreadCounts(const std::function<void()>& body) {
  const int previous = platform::runtimeThreads();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    platform::setRuntimeThreadCount(threads);
    body();
  }
  platform::setRuntimeThreadCount(previous);
}

// out[i] = f(a[i'], b[i'']) with numpy broadcasting spelled out per index.
inline Tensor broadcastReference(const Tensor& a, const Tensor& b,
                                 const std::function<double(double, double)>& f) {
  const std::size_t rank = std::max(a.shape.size(), b.shape.size());
  Shape shape(rank);
  auto extent = [rank](const Tensor& t, std::size_t d) {
    const std::size_t offset = rank - t.shape.size();
    return d < offset ? 1 : t.shape[d - offset];
  };
  for (std::size_t d = 0; d < rank; ++d) shape[d] = std::max(extent(a, d), extent(b, d));
  Tensor out{shape, {}};
  for (std::int64_t i = 0; i < out.count(); ++i) {
    const auto index = out.unravel(i);
    auto pick = [&](const Tensor& t) {
      Shape in;
      for (std::size_t d = rank - t.shape.size(); d < rank; ++d)
        in.push_back(extent(t, d) == 1 ? 0 : index[d]);
      return t.at(in);
    };
    out.data.push_back(f(pick(a), pick(b)));
  }
  return out;
}

// Runs `op` over `inputs` and expects the prediction to fail with `message`.
inline void expectRunFails(const std::string& op, const std::vector<Tensor>& inputs,
                           const std::string& message) {
  SCOPED_TRACE(message);
  try {
    run(op, inputs);
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.localizedDescription(), message);
  }
}

}  // namespace coremltest
