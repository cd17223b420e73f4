// Running loaded models: strided inputs, output backings (in place, aliased with an
// input, refused when unfit), fresh outputs, concurrent predictions, injected failures,
// compact constants and the arena plan (views and element-wise ops sharing memory, chains
// of convolutions run in bands, ops over constants run once at load).

#include "platform/base/Error.hpp"
#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "platform/coreml/testing/TestOps.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace {

// The models here inject failures with the test op.
const bool kTestOps = (platform::registerTestOps(), true);

using namespace coremltest;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLPredictionOptions;
using DT = platform::MLMultiArrayDataType;

// A [1, n, 1] float array whose axis-1 stride is 16, as the engine's aligned arrays are;
// the padding holds -99 so a read or write of it shows.
std::shared_ptr<MLMultiArray> paddedColumn(const std::vector<double>& values) {
  const auto n = static_cast<std::int64_t>(values.size());
  auto* block = static_cast<float*>(std::malloc(static_cast<std::size_t>(16 * n) * sizeof(float)));
  std::fill(block, block + 16 * n, -99.0f);
  auto array = MLMultiArray::make(
      block, {1, n, 1}, DT::float32, {16 * n, 16, 1}, [](void* p) { std::free(p); }, 16 * n);
  for (std::int64_t i = 0; i < n; ++i) array->setValue(i, values[static_cast<std::size_t>(i)]);
  return array;
}

// One LSTM layer step like the decoder's: x [1, 1, 4] and h_in, c_in [1, 1, 4] give
// y, h_out and c_out.
ModelBuilder decoderLike() {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 1, 4});
  const auto h = b.input("h_in", DT::float32, {1, 1, 4});
  const auto c = b.input("c_in", DT::float32, {1, 1, 4});
  const auto step =
      b.lstm(x, h, c,
             {{b.uniform(DT::float32, {16, 4}, 1, -1, 1), b.uniform(DT::float32, {16, 4}, 2, -1, 1),
               b.uniform(DT::float32, {16}, 3, -1, 1)}});
  b.output("y", step.y);
  b.output("h_out", step.h);
  b.output("c_out", step.c);
  return b;
}

TEST(ModelPrediction, StridedInputsReadLikeContiguousOnes) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 5, 1});
  const auto w = b.uniform(DT::float32, {3, 5}, 7, -1, 1);
  b.output("y", b.linear(b.reshape(x, {1, 5}), w));
  const auto t = b.input("t", DT::float32, {3, 2});
  b.output("u", b.identity(t));
  auto model = loadModel(b);

  const std::vector<double> values = {0.5, -1, 2, 0.25, 3};
  // [3, 2] seen through strides [1, 3]: the transpose of a contiguous [2, 3] block.
  auto block = static_cast<float*>(std::malloc(6 * sizeof(float)));
  for (int i = 0; i < 6; ++i) block[i] = static_cast<float>(i);
  auto transposed =
      MLMultiArray::make(block, {3, 2}, DT::float32, {1, 3}, [](void* p) { std::free(p); });

  auto strided = model->prediction(features({{"x", paddedColumn(values)}, {"t", transposed}}));
  auto plain = model->prediction(features(
      {{"x", makeArray({1, 5, 1}, values)}, {"t", makeArray({3, 2}, {0, 3, 1, 4, 2, 5})}}));
  EXPECT_EQ(valuesOf(*output(*strided, "y")), valuesOf(*output(*plain, "y")));
  EXPECT_EQ(valuesOf(*output(*strided, "u")), (std::vector<double>{0, 3, 1, 4, 2, 5}));
}

TEST(ModelPrediction, BackingsAreWrittenInPlaceAndReturned) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {4});
  b.output("doubled", b.add(x, x));
  b.output("first", b.cast(b.slice(x, {0}, {1}), DT::int32));
  auto model = loadModel(b);

  auto doubled = paddedColumn({0, 0, 0, 0});
  auto first = makeArray({1, 1, 1}, {0}, DT::int32);
  MLPredictionOptions options;
  options.outputBackings = {{"doubled", doubled}, {"first", first}};
  auto result = model->prediction(features({{"x", makeArray({4}, {1.5, 2, -3, 4})}}), options);

  EXPECT_EQ(output(*result, "doubled"), doubled);
  EXPECT_EQ(output(*result, "first"), first);
  EXPECT_EQ(valuesOf(*doubled), (std::vector<double>{3, 4, -6, 8}));
  EXPECT_EQ(first->value(0), 1);
  // The padding between the strided elements is left alone.
  const float* raw = doubled->data<float>();
  for (int i = 0; i < 64; ++i) {
    if (i % 16 != 0) {
      EXPECT_EQ(raw[i], -99.0f) << "padding element " << i;
    }
  }
}

TEST(ModelPrediction, BackingOverItsOwnInputGivesTheUnaliasedAnswer) {
  auto model = loadModel(decoderLike());
  const auto x = makeArray({1, 1, 4}, randomValues(4, 1));
  const auto h0 = randomValues(4, 2);
  const auto c0 = randomValues(4, 3);

  // Reference: fresh outputs, state carried by hand.
  auto hRef = makeArray({1, 1, 4}, h0);
  auto cRef = makeArray({1, 1, 4}, c0);
  std::vector<std::vector<double>> expectedH;
  for (int step = 0; step < 3; ++step) {
    auto r = model->prediction(features({{"x", x}, {"h_in", hRef}, {"c_in", cRef}}));
    hRef = output(*r, "h_out");
    cRef = output(*r, "c_out");
    expectedH.push_back(valuesOf(*hRef));
  }

  // The state arrays are both input and backing of every call, as the decoder runs.
  auto h = makeArray({1, 1, 4}, h0);
  auto c = makeArray({1, 1, 4}, c0);
  MLPredictionOptions options;
  options.outputBackings = {{"h_out", h}, {"c_out", c}};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto r = model->prediction(features({{"x", x}, {"h_in", h}, {"c_in", c}}), options);
    EXPECT_EQ(output(*r, "h_out"), h);
    EXPECT_EQ(valuesOf(*h), expectedH[static_cast<std::size_t>(step)]);
  }
  EXPECT_EQ(valuesOf(*c), valuesOf(*cRef));
}

TEST(ModelPrediction, UnfitBackingsAreRefusedBeforeAnythingIsWritten) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {4});
  b.output("y", b.neg(x));
  b.output("z", b.identity(x));
  auto model = loadModel(b);
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> backing;
  } cases[] = {
      {"other type", makeArray({4}, {}, DT::int32)},
      {"fewer elements", makeArray({3}, {})},
      {"same count, other shape", makeArray({2, 2}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto untouched = makeArray({4}, {7, 7, 7, 7});
    MLPredictionOptions options;
    options.outputBackings = {{"y", untouched}, {"z", c.backing}};
    EXPECT_THROW(model->prediction(features({{"x", makeArray({4}, {1, 2, 3, 4})}}), options),
                 platform::Error);
    EXPECT_EQ(valuesOf(*untouched), (std::vector<double>{7, 7, 7, 7}));
  }
}

TEST(ModelPrediction, FreshOutputsAreContiguousAndOutliveTheNextCall) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2, 3});
  b.output("y", b.transpose(b.mul(x, b.scalar(2)), {1, 0}));
  auto model = loadModel(b);
  auto first =
      output(*model->prediction(features({{"x", makeArray({2, 3}, {1, 2, 3, 4, 5, 6})}})), "y");
  auto second =
      output(*model->prediction(features({{"x", makeArray({2, 3}, {0, 0, 0, 0, 0, 0})}})), "y");
  EXPECT_TRUE(first->isContiguous());
  EXPECT_EQ(first->shape(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(valuesOf(*first), (std::vector<double>{2, 8, 4, 10, 6, 12}));
  EXPECT_EQ(valuesOf(*second), (std::vector<double>(6, 0)));
}

TEST(ModelPrediction, ConcurrentPredictionsOnOneModelGiveEachCallersAnswer) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1, 64});
  auto v = x;
  for (std::uint64_t layer = 0; layer < 4; ++layer) {
    v = b.tanh(b.linear(v, b.uniform(DT::float32, {64, 64}, layer, -0.3, 0.3),
                        b.uniform(DT::float32, {64}, 9, -1, 1)));
  }
  b.output("y", v);
  auto model = loadModel(b);

  constexpr int kCalls = 200;
  std::vector<std::shared_ptr<MLMultiArray>> inputs;
  std::vector<std::vector<double>> expected;
  for (int i = 0; i < kCalls; ++i) {
    inputs.push_back(makeArray({1, 64}, randomValues(64, 100 + static_cast<std::uint64_t>(i))));
    expected.push_back(
        valuesOf(*output(*model->prediction(features({{"x", inputs.back()}})), "y")));
  }
  std::vector<int> mismatches(2, 0);
  std::vector<std::string> errors(2);
  auto worker = [&](int thread) {
    try {
      for (int i = thread; i < kCalls; i += 2) {
        auto got = valuesOf(*output(
            *model->prediction(features({{"x", inputs[static_cast<std::size_t>(i)]}})), "y"));
        if (got != expected[static_cast<std::size_t>(i)])
          ++mismatches[static_cast<std::size_t>(thread)];
      }
    } catch (const std::exception& e) {
      errors[static_cast<std::size_t>(thread)] = e.what();
    }
  };
  std::thread a(worker, 0), c(worker, 1);
  a.join();
  c.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
}

TEST(ModelPrediction, InjectedFailureHitsExactlyTheChosenCalls) {
  struct Case {
    const char* name;
    bool repeat;
    std::vector<bool> fails;  // calls 1 to 5
  } cases[] = {
      {"once", false, {false, false, true, false, false}},
      {"from then on", true, {false, false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    const auto x = b.input("x", DT::float32, {2});
    b.output("y", b.failOnCall(x, 3, c.repeat, "joint exploded"));
    auto model = loadModel(b);
    for (std::size_t call = 0; call < c.fails.size(); ++call) {
      SCOPED_TRACE(call + 1);
      try {
        auto r = model->prediction(features({{"x", makeArray({2}, {1, 2})}}));
        EXPECT_FALSE(c.fails[call]);
        EXPECT_EQ(valuesOf(*output(*r, "y")), (std::vector<double>{1, 2}));
      } catch (const platform::Error& e) {
        EXPECT_TRUE(c.fails[call]);
        EXPECT_EQ(e.localizedDescription(), "joint exploded");
      }
    }
  }
}

TEST(ModelPrediction, MissingOrMistypedInputsAreErrorsEvenWhenUnused) {
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2});
  b.input("unused", DT::int32, {1});
  b.output("y", b.identity(x));
  auto model = loadModel(b);
  EXPECT_EQ(model->modelDescription().inputDescriptionsByName.count("unused"), 1u);
  const auto good = makeArray({2}, {1, 2});
  struct Case {
    const char* name;
    MLDictionaryFeatureProvider inputs;
  } cases[] = {
      {"unused input missing", features({{"x", good}})},
      {"wrong type", features({{"x", makeArray({2}, {1, 2}, DT::float16)},
                               {"unused", makeArray({1}, {0}, DT::int32)}})},
      {"wrong shape",
       features({{"x", makeArray({1, 2}, {1, 2})}, {"unused", makeArray({1}, {0}, DT::int32)}})},
      {"not an array", MLDictionaryFeatureProvider({{"x", MLFeatureValue::withMultiArray(good)},
                                                    {"unused", MLFeatureValue::withInt64(0)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(model->prediction(c.inputs), platform::Error);
  }
  EXPECT_NO_THROW(
      model->prediction(features({{"x", good}, {"unused", makeArray({1}, {0}, DT::int32)}})));
}

TEST(ModelPrediction, CompactConstantsHoldWhatTheyDescribe) {
  ModelBuilder b;
  b.output("uniform", b.uniform(DT::float32, {5}, 42, -2, 3));
  b.output("ints", b.uniform(DT::int32, {5}, 42, -2, 3));
  b.output("fill", b.fill(DT::float16, {3}, 0.5));
  b.output("sparse", b.sparse(DT::int32, {2, 3}, -1, {{4, 9}, {0, 7}}));
  auto model = loadModel(b);
  auto r = model->prediction(MLDictionaryFeatureProvider());

  platform::SplitMix64 generator(42);
  std::vector<double> uniform, ints;
  for (int i = 0; i < 5; ++i) {
    const double v = generator.nextUniform(-2, 3);
    uniform.push_back(static_cast<float>(v));
    ints.push_back(std::floor(v));
  }
  EXPECT_EQ(valuesOf(*output(*r, "uniform")), uniform);
  EXPECT_EQ(valuesOf(*output(*r, "ints")), ints);
  EXPECT_EQ(output(*r, "fill")->dataType(), DT::float16);
  EXPECT_EQ(valuesOf(*output(*r, "fill")), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(valuesOf(*output(*r, "sparse")), (std::vector<double>{7, -1, -1, -1, 9, -1}));
}

TEST(ModelPrediction, ArenaReusesMemoryWithoutClobberingLiveValues) {
  // A long chain with a skip connection: x is read again at the very end.
  ModelBuilder b;
  const auto x = b.input("x", DT::int32, {1024});
  auto v = x;
  for (int i = 0; i < 12; ++i) v = b.add(v, b.scalarInt(1));
  b.output("y", b.sub(v, x));
  auto model = loadModel(b);
  std::vector<double> values;
  for (double v : randomValues(1024, 5)) values.push_back(std::floor(v * 1000));
  auto r = model->prediction(features({{"x", makeArray({1024}, values, DT::int32)}}));
  EXPECT_EQ(valuesOf(*output(*r, "y")), std::vector<double>(1024, 12));

  // 14 values of 4 KiB each live at some point, but never more than three at once.
  EXPECT_LE(makeInterpreter(b)->arenaBytes(), 3u * 4096u);
}

TEST(ModelPrediction, OpsOverConstantsRunOnceAtLoadAsFarAsTheirValuesFitTheLimit) {
  // Eight layers, each a product by the transpose of a fixed weight projected by another
  // (linear, transpose: ops over constants), with a sum of the input between them.
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {4, 64});
  auto v = x;
  for (std::uint64_t layer = 0; layer < 8; ++layer) {
    const auto weight = b.uniform(DT::float32, {64, 64}, 10 + layer, -0.2, 0.2);
    const auto projection = b.uniform(DT::float32, {64, 64}, 20 + layer, -0.2, 0.2);
    const auto table = b.transpose(b.linear(weight, projection), {1, 0});
    v = b.add(b.matmul(v, table), x);
  }
  b.output("y", v);
  const auto values = randomValues(4 * 64, 7);
  auto run = [&](std::uint64_t limit) {
    auto model = makeInterpreter(b, limit);
    const auto r = model->predict(features({{"x", makeArray({4, 64}, values)}}), {});
    return std::make_pair(model->opsRunAtLoad(), valuesOf(*output(*r, "y")));
  };
  const auto [folded, foldedOutput] = run(platform::ModelInterpreter::kDefaultMemoryLimit);
  EXPECT_EQ(folded, 16u);
  {
    auto model = makeInterpreter(b);
    // The kept tables (8 x 16 KiB) count with the constants; the arena holds no table.
    EXPECT_EQ(model->memoryBytes(), 16u * 16384u + 8u * 16384u + model->arenaBytes());
    EXPECT_LT(model->arenaBytes(), 16384u);
  }
  // Keeping every table does not fit beside the weights, making one table at a time in
  // the arena does: the first layers' tables are kept, as many as fit, and the model runs
  // the other layers' ops in each prediction.
  const auto [some, someOutput] = run(16u * 16384u + 4u * 16384u);
  EXPECT_GT(some, 0u);
  EXPECT_LT(some, 16u);
  ASSERT_EQ(foldedOutput.size(), someOutput.size());
  for (std::size_t i = 0; i < foldedOutput.size(); ++i)
    ASSERT_NEAR(foldedOutput[i], someOutput[i], 1e-5 * (1 + std::abs(someOutput[i])));
}

TEST(ModelPrediction, WeightsOnlyProductsReadArePackedOnceAtLoad) {
  const auto memory = plentyOfMemory();
  // A made weight read by two linear layers and a sparse one are packed in place (the
  // uniform one made in its panels, the sparse one rearranged), and one from the file is
  // copied packed into memory of the model's own, which is not counted as what the model
  // makes, where such a copy pays (else its products pack it as they go); one also read by
  // another op, one of a shape the panels do not take, and one that is an output stay as
  // they are. The same graph with every weight an output (so none is packed, and the
  // file's stays in the mapping) gives the same results.
  const bool packs = platform::panelsPay(32, 256, 256);
  const bool filePacks = fileWeightPacks(32, 128, 256);
  const auto fileWeight = randomValues(128 * 256, 11);
  auto build = [&](bool weightsAsOutputs) {
    ModelBuilder b;
    const auto x = b.input("x", DT::float32, {32, 256});
    const auto shared = b.uniform(DT::float32, {256, 256}, 1, -0.1, 0.1);
    const auto fromFile =
        b.constant({128, 256}, std::vector<float>(fileWeight.begin(), fileWeight.end()));
    const auto alsoAdded = b.uniform(DT::float32, {256, 256}, 2, -0.1, 0.1);
    const auto narrow = b.uniform(DT::float32, {100, 256}, 3, -0.1, 0.1);
    const auto bias = b.uniform(DT::float32, {256}, 4, -0.1, 0.1);
    const auto sparse =
        b.sparse(DT::float32, {128, 256}, 0.01, {{0, 1.0}, {300, -2.0}, {128 * 256 - 1, 3.0}});
    const auto h = b.linear(b.linear(x, shared, bias), shared);
    b.output("y", b.linear(h, fromFile));
    b.output("z", b.linear(x, alsoAdded));
    b.output("square", b.mul(alsoAdded, alsoAdded));
    b.output("n", b.linear(x, narrow));
    b.output("s", b.linear(x, sparse));
    if (weightsAsOutputs) {
      b.output("shared", shared);
      b.output("fromFile", fromFile);
      b.output("sparse", sparse);
    }
    return b;
  };
  const auto values = randomValues(32 * 256, 12);
  auto outputs = [&](platform::ModelInterpreter& model) {
    const auto r = model.predict(features({{"x", makeArray({32, 256}, values)}}), {});
    return std::vector<std::vector<double>>{valuesOf(*output(*r, "y")), valuesOf(*output(*r, "z")),
                                            valuesOf(*output(*r, "n")), valuesOf(*output(*r, "s"))};
  };
  auto packed = makeInterpreter(build(false));
  auto plain = makeInterpreter(build(true));
  EXPECT_EQ(packed->weightsPacked(), filePacks ? 3u : packs ? 2u : 0u);
  EXPECT_EQ(plain->weightsPacked(), 0u);
  EXPECT_EQ(packed->memoryBytes(), plain->memoryBytes());
  EXPECT_EQ(packed->packedBlobBytes(), filePacks ? 128u * 256u * 4u : 0u);
  EXPECT_EQ(plain->packedBlobBytes(), 0u);
  ASSERT_EQ(plain->loadNotes().size(), 1u);
  EXPECT_NE(plain->loadNotes()[0].find("1 weights from the file are not packed: ops other"),
            std::string::npos)
      << plain->loadNotes()[0];
  const auto got = outputs(*packed), want = outputs(*plain);
  for (std::size_t o = 0; o < want.size(); ++o) {
    ASSERT_EQ(got[o].size(), want[o].size());
    for (std::size_t i = 0; i < want[o].size(); ++i)
      ASSERT_NEAR(got[o][i], want[o][i], 1e-5 * (1 + std::abs(want[o][i]))) << o << ", " << i;
  }
}

// The same weights made at load and read from the file give the very same products: both
// are packed alike, or the file's, where a copy does not pay, in the same strips as its
// products go. The file's packed copy has a bound of its own, the bytes it replaces: a
// model whose limit is far below them still loads, and packs them.
TEST(ModelPrediction, WeightsFromTheFileArePackedLikeMadeOnes) {
  const auto memory = plentyOfMemory();
  constexpr std::int64_t n = 256, k = 512;
  const bool packs = fileWeightPacks(64, n, k);
  const auto made = makeInterpreter(linearOverWeights(n, k, 21, false));
  const auto blobs = makeInterpreter(linearOverWeights(n, k, 21, true), made->memoryBytes());
  EXPECT_LT(blobs->memoryBytes(), static_cast<std::uint64_t>(n * k * 4));
  EXPECT_EQ(blobs->packedBlobBytes(), packs ? static_cast<std::size_t>(n * k * 4) : 0u);
  EXPECT_EQ(blobs->weightsPacked(), packs ? made->weightsPacked() : 0u);
  EXPECT_EQ(blobs->loadNotes().empty(), packs);
  const auto values = randomValues(64 * k, 22);
  auto run = [&](platform::ModelInterpreter& model) {
    return valuesOf(
        *output(*model.predict(features({{"x", makeArray({64, k}, values)}}), {}), "y"));
  };
  EXPECT_EQ(run(*blobs), run(*made));
}

TEST(ModelPrediction, ReshapesAndIdentitiesShareTheMemoryOfWhatTheyView) {
  // Views of an input, of an op output read again after the view, of a view, and of a
  // constant; views as outputs beside what they view.
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {2, 3});
  const auto flat = b.reshape(x, {6});
  const auto doubled = b.add(flat, flat);
  const auto square = b.reshape(doubled, {3, 2});
  const auto same = b.identity(square);
  b.output("flat", flat);
  b.output("square", same);
  b.output("sum", b.add(b.reshape(same, {6}), doubled));
  b.output("constant", b.reshape(b.constant({2, 2}, std::vector<float>{1, 2, 3, 4}), {4}));
  auto model = loadModel(b);
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  for (int call = 0; call < 2; ++call) {
    auto r = model->prediction(features({{"x", makeArray({2, 3}, values)}}));
    EXPECT_EQ(valuesOf(*output(*r, "flat")), values);
    EXPECT_EQ(output(*r, "square")->shape(), (std::vector<std::int64_t>{3, 2}));
    EXPECT_EQ(valuesOf(*output(*r, "square")), (std::vector<double>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(valuesOf(*output(*r, "sum")), (std::vector<double>{4, 8, 12, 16, 20, 24}));
    EXPECT_EQ(valuesOf(*output(*r, "constant")), (std::vector<double>{1, 2, 3, 4}));
  }

  // The input copy, the doubled values and their sum: three blocks, none for the views.
  EXPECT_EQ(makeInterpreter(b)->arenaBytes(), 3u * 64u);
}

TEST(ModelPrediction, ArenaPlacesLargeValuesFirstWhenThatLeavesNoHoles) {
  // Placed as they come, x and a leave a hole of one block that neither b (two) nor c
  // (three) fits: seven blocks. Placed largest first: c and b side by side, x and a in
  // what is left beside b, five blocks, the most ever alive at once.
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {16});
  const auto a = b.add(x, b.scalar(1));
  const auto doubled = b.concat({a, a}, 0);
  b.output("c", b.pad(doubled, {0, 16}, 2));
  EXPECT_EQ(makeInterpreter(b)->arenaBytes(), 5u * 64u);
  const auto values = randomValues(16, 3);
  auto r = loadModel(b)->prediction(features({{"x", makeArray({16}, values)}}));
  std::vector<double> want;
  for (int copy = 0; copy < 2; ++copy) {
    for (double v : values) want.push_back(static_cast<float>(v) + 1.0f);
  }
  want.insert(want.end(), 16, 2);
  EXPECT_EQ(valuesOf(*output(*r, "c")), want);
}

using Value = ModelBuilder::Value;
using Keep = std::function<Value(Value)>;

// A graph over x [16] (one 64-byte block) with an output "y". `keep` wraps every value an
// element-wise op reads: in the copying form it makes that value an output too, so no op
// may write over it.
struct InPlaceCase {
  const char* what;
  std::size_t arenaBytes;  // of the form where ops may write over their inputs
  std::function<void(ModelBuilder&, Value, const Keep&)> build;
};

TEST(ModelPrediction, ElementwiseOpsWriteOverInputsNothingReadsAfterThem) {
  const std::vector<float> sixteen = toFloats(randomValues(16, 11));
  const std::vector<float> four = toFloats(randomValues(4, 12));
  const std::vector<InPlaceCase> cases = {
      {"activations after an op, then a sum with the input kept to the end", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.add(x, b.scalar(1)));
         Value r = keep(b.silu(keep(b.relu(keep(b.neg(a))))));
         b.output("y", b.sub(r, keep(x)));
       }},
      {"never over a model input", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) { b.output("y", b.relu(keep(x))); }},
      {"never over a view of a model input", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         b.output("y", b.neg(keep(b.reshape(x, {4, 4}))));
       }},
      {"never over a constant", 2 * 64,
       [&](ModelBuilder& b, Value x, const Keep& keep) {
         b.output("y", b.add(keep(b.neg(keep(b.constant({16}, sixteen)))), keep(x)));
       }},
      {"never over a value read after the op", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.add(x, b.scalar(1)));
         b.output("y", b.add(keep(b.neg(a)), a));
       }},
      {"never over a value read after the op through a view", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.add(x, b.scalar(1)));
         Value view = b.reshape(a, {4, 4});
         Value r = keep(b.neg(a));
         b.output("y", b.sub(keep(b.reshape(r, {4, 4})), keep(view)));
       }},
      {"over a view of an op output nothing reads after", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = b.add(x, b.scalar(1));
         Value r = keep(b.neg(keep(b.reshape(a, {4, 4}))));
         b.output("y", b.sub(r, keep(b.reshape(x, {4, 4}))));
       }},
      {"never over a value that is also an output", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.add(x, b.scalar(1)));
         b.output("a", a);
         b.output("y", b.neg(a));
       }},
      {"over the operand of the output's shape, never the broadcast one", 3 * 64,
       [&](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.add(keep(b.reshape(x, {4, 4})), b.scalar(1)));
         Value row = keep(b.neg(keep(b.constant({4}, four))));
         Value s = keep(b.add(row, a));
         b.output("y", b.sub(s, keep(b.reshape(x, {4, 4}))));
       }},
      {"never into an operand smaller than the broadcast output", 2 * 64 + 1024,
       [&](ModelBuilder& b, Value x, const Keep& keep) {
         Value column = keep(b.add(keep(b.reshape(x, {16, 1})), b.scalar(1)));
         Value row = keep(b.neg(keep(b.constant({1, 16}, sixteen))));
         b.output("y", b.mul(column, row));
       }},
      {"the same value twice", 2 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value a = keep(b.mul(x, b.scalar(3)));
         Value doubled = keep(b.add(a, a));
         b.output("y", b.sub(doubled, keep(x)));
       }},
      {"an Int32 clamp between casts", 3 * 64,
       [](ModelBuilder& b, Value x, const Keep& keep) {
         Value counts = keep(b.cast(b.mul(x, b.scalar(100)), DT::int32));
         Value clamped = b.cast(keep(b.clamp(counts, -20, 20)), DT::float32);
         b.output("y", b.add(keep(clamped), keep(x)));
       }},
  };
  const auto x = makeArray({16}, randomValues(16, 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder sharing, copying;
    int kept = 0;
    c.build(sharing, sharing.input("x", DT::float32, {16}), [](Value v) { return v; });
    c.build(copying, copying.input("x", DT::float32, {16}), [&](Value v) {
      copying.output("kept" + std::to_string(kept++), v);
      return v;
    });
    EXPECT_EQ(makeInterpreter(sharing)->arenaBytes(), c.arenaBytes);
    auto model = loadModel(sharing);
    auto reference = loadModel(copying)->prediction(features({{"x", x}}));
    for (int call = 0; call < 2; ++call) {
      auto r = model->prediction(features({{"x", x}}));
      for (const auto& name : r->featureNames()) {
        EXPECT_EQ(output(*r, name)->shape(), output(*reference, name)->shape()) << name;
        EXPECT_EQ(valuesOf(*output(*r, name)), valuesOf(*output(*reference, name))) << name;
      }
    }
  }
}

using Conv = ModelBuilder::Conv2dOptions;

Conv conv(std::int64_t strideH, std::int64_t strideW, std::vector<std::int64_t> pads,
          std::int64_t groups = 1) {
  Conv c;
  c.strideH = strideH;
  c.strideW = strideW;
  c.padTop = pads[0];
  c.padBottom = pads[1];
  c.padLeft = pads[2];
  c.padRight = pads[3];
  c.groups = groups;
  return c;
}

// A convolution of x [B, cin, H, W] to cout channels, with seeded weights and a bias.
Value convolve(ModelBuilder& b, Value x, std::int64_t cout, std::int64_t kh, std::int64_t kw,
               const Conv& options) {
  static std::uint64_t seed = 100;
  const std::int64_t cin = b.shape(x)[1];
  const Value w = b.uniform(DT::float32, {cout, cin / options.groups, kh, kw}, ++seed, -0.5, 0.5);
  return b.conv2d(x, w, b.uniform(DT::float32, {cout}, ++seed, -0.5, 0.5), options);
}

struct ChainCase {
  const char* what;
  std::vector<std::int64_t> x;
  std::size_t chains;  // run in bands of at most 16 KiB
  std::function<void(ModelBuilder&, Value)> build;
};

TEST(ModelPrediction, ChainsOfConvolutionsRunInBandsGiveWhatTheWholeOpsGive) {
  const std::vector<ChainCase> cases = {
      {"3x3 stride 2, relu, then a depthwise and a pointwise stage twice",
       {1, 1, 97, 29},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = b.relu(convolve(b, x, 6, 3, 3, conv(2, 2, {1, 1, 1, 1})));
         for (int stage = 0; stage < 2; ++stage) {
           v = convolve(b, v, 6, 3, 3, conv(2, 2, {1, 1, 1, 1}, 6));
           v = b.relu(convolve(b, v, 6, 1, 1, conv(1, 1, {0, 0, 0, 0})));
         }
         b.output("y", v);
       }},
      {"stride 1 with padding, two activations in a row, a batch of two",
       {2, 3, 41, 19},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = b.relu(b.silu(convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1}))));
         b.output("y", convolve(b, v, 2, 3, 3, conv(1, 1, {0, 2, 1, 1})));
       }},
      {"grouped, then uneven strides and pads",
       {1, 4, 91, 30},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = convolve(b, x, 6, 3, 2, conv(2, 1, {1, 0, 0, 1}, 2));
         b.output("y", b.neg(convolve(b, v, 3, 2, 3, conv(3, 1, {0, 2, 1, 0}))));
       }},
      {"a stride longer than the kernel skips rows",
       {1, 2, 181, 25},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = convolve(b, x, 5, 1, 1, conv(3, 1, {0, 0, 0, 0}));
         b.output("y", convolve(b, v, 3, 3, 3, conv(1, 1, {1, 1, 1, 1})));
       }},
      {"rows that read only padding",
       {1, 2, 40, 40},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = b.relu(convolve(b, x, 3, 2, 2, conv(1, 1, {3, 3, 0, 0})));
         b.output("y", convolve(b, v, 3, 3, 3, conv(2, 2, {1, 1, 1, 1}, 3)));
       }},
      {"the chain's output read twice and a model output",
       {1, 2, 61, 21},
       1,
       [](ModelBuilder& b, Value x) {
         Value v = b.relu(convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1})));
         Value y = convolve(b, v, 4, 3, 3, conv(2, 1, {1, 1, 1, 1}));
         b.output("y", y);
         b.output("z", b.add(y, y));
       }},
      {"two chains, the second reading the first",
       {1, 2, 101, 24},
       2,
       [](ModelBuilder& b, Value x) {
         Value v = convolve(b, convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1})), 4, 3, 3,
                            conv(1, 1, {1, 1, 1, 1}));
         Value shifted = b.add(v, b.scalar(0.5f));
         b.output("y", convolve(b, convolve(b, shifted, 8, 3, 3, conv(2, 2, {1, 1, 1, 1})), 2, 1, 1,
                                conv(1, 1, {0, 0, 0, 0})));
       }},
      {"not when an intermediate value is read elsewhere",
       {1, 2, 61, 21},
       0,
       [](ModelBuilder& b, Value x) {
         Value v = b.relu(convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1})));
         b.output("y", b.add(convolve(b, v, 4, 1, 1, conv(1, 1, {0, 0, 0, 0})), v));
       }},
      {"not when an intermediate value is a model output",
       {1, 2, 61, 21},
       0,
       [](ModelBuilder& b, Value x) {
         Value v = convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1}));
         b.output("v", v);
         b.output("y", convolve(b, b.relu(v), 4, 3, 3, conv(1, 1, {1, 1, 1, 1})));
       }},
      {"not through an op that is no activation",
       {1, 2, 61, 21},
       0,
       [](ModelBuilder& b, Value x) {
         Value v = b.add(convolve(b, x, 4, 3, 3, conv(1, 1, {1, 1, 1, 1})), b.scalar(1.0f));
         b.output("y", convolve(b, v, 4, 3, 3, conv(1, 1, {1, 1, 1, 1})));
       }},
      {"not when the values between fit in the budget",
       {1, 1, 6, 5},
       0,
       [](ModelBuilder& b, Value x) {
         b.output("y", convolve(b, convolve(b, x, 2, 3, 3, conv(1, 1, {1, 1, 1, 1})), 2, 3, 3,
                                conv(1, 1, {1, 1, 1, 1})));
       }},
  };
  constexpr std::size_t kBandBytes = 16 << 10;
  const int previous = platform::runtimeThreads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    c.build(b, b.input("x", DT::float32, c.x));
    std::int64_t count = 1;
    for (auto e : c.x) count *= e;
    const auto x = makeArray(c.x, randomValues(static_cast<std::size_t>(count), 21));
    // The plan splits a chain into one segment per thread at load.
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      platform::setRuntimeThreadCount(threads);
      auto banded = makeInterpreter(b, platform::ModelInterpreter::kDefaultMemoryLimit, kBandBytes);
      auto whole = makeInterpreter(b, platform::ModelInterpreter::kDefaultMemoryLimit, SIZE_MAX);
      EXPECT_EQ(banded->bandChainCount(), c.chains);
      EXPECT_EQ(whole->bandChainCount(), 0u);
      if (c.chains > 0) {
        EXPECT_LT(banded->arenaBytes(), whole->arenaBytes());
      } else {
        EXPECT_EQ(banded->arenaBytes(), whole->arenaBytes());
      }
      auto bandedModel = loadModel(b, platform::ModelInterpreter::kDefaultMemoryLimit, kBandBytes);
      auto reference = loadModel(b, platform::ModelInterpreter::kDefaultMemoryLimit, SIZE_MAX)
                           ->prediction(features({{"x", x}}));
      for (int call = 0; call < 2; ++call) {
        auto r = bandedModel->prediction(features({{"x", x}}));
        for (const auto& name : reference->featureNames()) {
          const auto got = valuesOf(*output(*r, name));
          const auto want = valuesOf(*output(*reference, name));
          EXPECT_EQ(output(*r, name)->shape(), output(*reference, name)->shape()) << name;
          ASSERT_EQ(got.size(), want.size()) << name;
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i])))
                << name << " element " << i;
          }
        }
      }
    }
  }
  platform::setRuntimeThreadCount(previous);
}

}  // namespace
