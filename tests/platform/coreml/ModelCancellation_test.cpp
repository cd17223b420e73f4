// A stop requested on a prediction's or a load's token ends it before its next op or
// weight, with an error whose code says it was stopped, and leaves nothing half done: no
// backing is written, the model stays usable, and a stopped load gives no model.
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include "platform/base/Error.hpp"
#include "platform/coreml/testing/TestOps.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

namespace {

using namespace coremltest;

constexpr std::int64_t kWidth = 16;

const bool kTestOps = (platform::registerTestOps(), true);

// y = x · I · I ... (`products` times), the identity a weight made at load, and z = y · W
// for a second weight W, so that the load makes and packs several. With `stopHalfWay`, an
// op half way asks for the stop (setTestStopSource) and the op after it fails the first
// prediction if it runs.
ModelBuilder chainOfProducts(int products, bool stopHalfWay = false) {
  ModelBuilder b;
  auto x = b.input("x", MLMultiArrayDataType::float32, {kWidth, kWidth});
  std::vector<std::pair<std::int64_t, double>> diagonal;
  for (std::int64_t i = 0; i < kWidth; ++i) diagonal.push_back({i * kWidth + i, 1.0});
  auto identity = b.sparse(MLMultiArrayDataType::float32, {kWidth, kWidth}, 0, diagonal);
  auto y = x;
  for (int i = 0; i < products; ++i) {
    y = b.matmul(y, identity);
    if (stopHalfWay && i == products / 2) {
      y = b.failOnCall(b.op("request_stop", {y})[0], 1, false, "the op after the stop ran");
    }
  }
  b.output("y", y);
  b.output("z", b.matmul(y, b.uniform(MLMultiArrayDataType::float32, {kWidth, kWidth}, 7, -1, 1)));
  return b;
}

std::vector<double> ramp() {
  std::vector<double> values;
  for (std::int64_t i = 0; i < kWidth * kWidth; ++i) values.push_back(static_cast<double>(i));
  return values;
}

// The stop asked for before the call, or by the caller while an op runs: the next op does
// not run.
TEST(ModelCancellation, AStoppedPredictionEndsWithAnErrorAndTheModelStaysUsable) {
  ASSERT_TRUE(kTestOps);
  const struct {
    const char* name;
    bool asAnOpRuns;
  } cases[] = {{"asked before the call", false}, {"asked as an op runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = loadModel(chainOfProducts(200, c.asAnOpRuns));
    auto x = makeArray({kWidth, kWidth}, ramp());
    auto backing = makeArray({kWidth, kWidth}, std::vector<double>(kWidth * kWidth, -1.0));
    std::stop_source stop;
    if (c.asAnOpRuns) {
      platform::setTestStopSource(stop);
    } else {
      stop.request_stop();
    }
    platform::MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    options.stopToken = stop.get_token();
    try {
      model->prediction(features({{"x", x}}), options);
      ADD_FAILURE() << "the stopped prediction ran to its end";
    } catch (const platform::Error& e) {
      EXPECT_NE(e.localizedDescription().find("the prediction was stopped"), std::string::npos)
          << e.localizedDescription();
      EXPECT_TRUE(e.isStop()) << "a stop that only its text tells from a failure";
    }
    platform::setTestStopSource(std::stop_source(std::nostopstate));
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_EQ(valuesOf(*backing), std::vector<double>(kWidth * kWidth, -1.0))
        << "a stopped prediction wrote its backing";

    options.stopToken = {};
    auto result = model->prediction(features({{"x", x}}), options);
    EXPECT_EQ(valuesOf(*output(*result, "y")), ramp());
  }
}

TEST(ModelCancellation, AStoppedLoadEndsWithAnErrorAndGivesNoModel) {
  testsupport::TempDir dir;
  chainOfProducts(3).write(dir / "Chain.mlmodelc");
  std::stop_source stop;
  stop.request_stop();
  try {
    MLModel::load(dir / "Chain.mlmodelc", {}, MLModel::kDefaultMemoryLimit, stop.get_token());
    ADD_FAILURE() << "the stopped load gave a model";
  } catch (const platform::Error& e) {
    EXPECT_NE(e.localizedDescription().find("the load was stopped"), std::string::npos)
        << e.localizedDescription();
    EXPECT_TRUE(e.isStop()) << "a stop that only its text tells from a failure";
  }
  // The same file loads without a stop.
  EXPECT_NE(MLModel::load(dir / "Chain.mlmodelc", {}), nullptr);
}

}  // namespace
