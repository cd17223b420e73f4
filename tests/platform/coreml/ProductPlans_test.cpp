// What a model's matrix products take beside its memory plan: the primitives planned for
// their shapes and the working memory of their blocks. Both stay within a bound and leave
// with the model, and one model's plans never change how another packs its weights.
// Memory is read from the process's anonymous resident set, with margins far wider than
// its noise and far narrower than what the faults these tests guard against take.

#include "platform/coreml/compute/BlasThreads.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/compute/ParallelFor.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace coremltest;
using DT = platform::MLMultiArrayDataType;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The sanitizers' allocators keep what is freed (quarantine, caches of their own), so the
// resident figures hold only in a plain build; the products run in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentFiguresHold = false;
#else
constexpr bool kResidentFiguresHold = true;
#endif

// Anonymous resident bytes of this process, once freed heap memory went back.
std::int64_t residentAnonymous() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

class RuntimeThreads {
 public:
  explicit RuntimeThreads(int threads) : previous_(platform::runtimeThreads()) {
    platform::setRuntimeThreadCount(threads);
  }
  ~RuntimeThreads() { platform::setRuntimeThreadCount(previous_); }
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;

 private:
  int previous_;
};

// The depth of the products of productsOfManyShapes: not a multiple of 16, so that no kernel
// on packed weights takes them and every one is planned.
constexpr std::int64_t kManyShapesDepth = 24;

// x [1024 + shapes, 24] through `shapes` linear layers over one weight [64, 24] (6 KiB) from
// the file, layer i reading the first 1024 + i rows of x: products of as many shapes, each
// large enough to be planned.
ModelBuilder productsOfManyShapes(std::int64_t shapes) {
  constexpr std::int64_t k = kManyShapesDepth;
  ModelBuilder b;
  const auto x = b.input("x", DT::float32, {1024 + shapes, k});
  const auto w = b.constant({64, k}, toFloats(randomValues(64 * k, 5)));
  auto y = x;
  for (std::int64_t i = 0; i < shapes; ++i) y = b.linear(b.slice(x, {0, 0}, {1024 + i, k}), w);
  b.output("y", y);
  return b;
}

// A tall product, [131072, 16] . W^T with W [256, 16] from the file (16 KiB), on blocks of
// columns each narrower than its rows: of an input, into a backing of the caller's (136 MiB
// of arena), or of a constant made at load, run there (136 MiB kept). Either is within the
// limit; what two predictions take beyond what the model counts is little, and what they
// took leaves with the model. Each case runs in a process of its own, which a thread's
// buffers would outlive.
class TallProduct : public testing::TestWithParam<bool> {};

TEST_P(TallProduct, WorkingMemoryIsBoundedAndLeavesWithTheModel) {
  constexpr std::int64_t m = 131072;
  const RuntimeThreads threads(4);
  const bool madeAtLoad = GetParam();
  ModelBuilder b;
  const auto w = b.constant({256, 16}, toFloats(randomValues(256 * 16, 9)));
  std::shared_ptr<MLMultiArray> input;
  platform::MLPredictionOptions options;
  if (madeAtLoad) {
    const auto x = b.input("x", DT::float32, {1, 256});
    const auto tall = b.linear(b.uniform(DT::float32, {m, 16}, 1, -1, 1), w);
    b.output("y", b.add(x, b.reduceSum(tall, {0})));
    input = makeArray({1, 256}, std::vector<double>(256, 1.0));
  } else {
    const auto x = b.input("x", DT::float32, {m, 16});
    b.output("y", b.linear(x, w));
    input = MLMultiArray::make({m, 16}, DT::float32);
    std::fill_n(input->data<float>(), m * 16, 0.5f);
    options.outputBackings["y"] = MLMultiArray::make({m, 256}, DT::float32);
    std::fill_n(options.outputBackings["y"]->data<float>(), m * 256, 0.0f);
  }
  const auto inputs = features({{"x", input}});

  const std::int64_t before = residentAnonymous();
  auto model = loadModel(b);
  const auto counted = static_cast<std::int64_t>(model->memoryBytes());
  ASSERT_LT(counted, 140 * kMiB);
  for (int call = 0; call < 2; ++call) model->prediction(inputs, options);
  const std::int64_t predicted = residentAnonymous() - before;
  if (kResidentFiguresHold) {
    EXPECT_LT(predicted, counted + 48 * kMiB) << "beside " << counted / kMiB << " MiB counted";
  }
  model.reset();
  const std::int64_t released = residentAnonymous() - before;
  if (kResidentFiguresHold) {
    EXPECT_LT(released, 24 * kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(ProductPlans, TallProduct, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "OfAConstantMadeAtLoad" : "OfAnInput";
                         });

// Products of 4,096 shapes from a file of a few hundred kilobytes: the plans they make are
// the model's, no more than its bound, none in the process's table, and they go with it.
TEST(ProductPlans, PlansOfManyShapesLeaveWithTheirModel) {
  const auto builder = productsOfManyShapes(4096);
  const auto input = MLMultiArray::make({1024 + 4096, kManyShapesDepth}, DT::float32);
  std::fill_n(input->data<float>(), input->count(), 0.25f);
  const auto inputs = features({{"x", input}});
  const std::int64_t before = residentAnonymous();
  {
    const auto model = makeInterpreter(builder);
    const std::int64_t loaded = residentAnonymous() - before;
    if (kResidentFiguresHold) {
      EXPECT_LT(loaded, 48 * kMiB);
    }
    model->predict(inputs, {});
    EXPECT_EQ(model->productPlanCount(), platform::ProductPlans::kMostPlans);
    EXPECT_EQ(platform::ProductPlans::unowned().planCount(), 0u);
  }
  const std::int64_t released = residentAnonymous() - before;
  if (kResidentFiguresHold) {
    EXPECT_LT(released, 24 * kMiB);
  }
}

// Whether a model packs its weights, and what its notes say, is the same whatever another
// model in the process planned before it or beside it; and a product too small for packed
// weights is not said to be the processor's doing.
TEST(ProductPlans, PackingIsJudgedByTheModelAlone) {
  if (!fileWeightPacks(64, 128, 128))
    GTEST_SKIP() << "no weight from a file packs on this processor";
  const auto memory = plentyOfMemory();
  const auto packing = linearOverWeights(128, 128, 3, true);
  auto many = loadModel(productsOfManyShapes(4096));
  const auto input = MLMultiArray::make({1024 + 4096, kManyShapesDepth}, DT::float32);
  std::fill_n(input->data<float>(), input->count(), 0.25f);
  many->prediction(features({{"x", input}}));

  const auto beside = makeInterpreter(packing);
  EXPECT_EQ(beside->weightsPacked(), 1u);
  EXPECT_TRUE(beside->loadNotes().empty()) << beside->loadNotes()[0];
  many.reset();
  const auto alone = makeInterpreter(packing);
  EXPECT_EQ(alone->weightsPacked(), 1u);
  EXPECT_EQ(beside->loadNotes(), alone->loadNotes());

  const auto small = makeInterpreter(linearOverWeights(64, 16, 3, true));
  EXPECT_EQ(small->weightsPacked(), 0u);
  ASSERT_EQ(small->loadNotes().size(), 1u);
  EXPECT_EQ(small->loadNotes()[0].find("processor"), std::string::npos) << small->loadNotes()[0];
}

}  // namespace
