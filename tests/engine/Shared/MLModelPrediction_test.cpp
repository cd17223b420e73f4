/*
 * Tests compatPrediction against a scripted backend inside an MLModel. DoublingBackend describes
 * one input "x" and one output "y", both two-element float32 arrays. Its predict either doubles x
 * into a new array of its own or throws a fixed Error. The first test supplies a backing array for
 * "y" and expects the returned feature to be that backing, filled with the doubled values. The
 * second test expects the backend's error to reach the caller with the same domain, code and
 * message. input() builds the shared input {1.5, -3}.
 */
#include "engine/Shared/MLModelPrediction.hpp"

#include "platform/base/Error.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using platform::MLFeatureValue;

// Doubles its "x" input into "y", or fails with a fixed error.
class DoublingBackend final : public platform::MLModelBackend {
 public:
  explicit DoublingBackend(bool fail) : fail_(fail) {
    // The declared shape {2} matches the two elements predict reads and writes, and the backing in
    // the first test has the same shape.
    description_.inputDescriptionsByName["x"] = {"x", platform::MLMultiArrayDataType::float32, {2}};
    description_.outputDescriptionsByName["y"] = {
        "y", platform::MLMultiArrayDataType::float32, {2}};
  }
  const platform::MLModelDescription& description() const override { return description_; }
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& inputs, const platform::MLPredictionOptions&) override {
    // Thrown before any input is read; the second test compares this exact Error, so its domain,
    // code and message must all pass through unchanged.
    if (fail_) throw platform::Error("com.apple.CoreML", 7, "scripted failure");
    const auto x = inputs.featureValue("x")->multiArrayValue();
    auto y = platform::MLMultiArray::make({2}, platform::MLMultiArrayDataType::float32);
    // The backend never looks at outputBackings and writes into its own y, so the caller's backing
    // is filled outside it: 1.5 and -3 become 3 and -6.
    for (int i = 0; i < 2; ++i) y->setValue(i, 2 * x->value(i));
    return std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"y", MLFeatureValue::withMultiArray(y)}});
  }

 private:
  bool fail_;
  platform::MLModelDescription description_;
};

platform::MLDictionaryFeatureProvider input() {
  auto x = platform::MLMultiArray::make({2}, platform::MLMultiArrayDataType::float32);
  x->setValue(0, 1.5);
  x->setValue(1, -3);
  return platform::MLDictionaryFeatureProvider({{"x", MLFeatureValue::withMultiArray(x)}});
}

TEST(CompatPredictionTest, ReturnsTheModelsOutputsIntoTheGivenBackings) {
  platform::MLModel model(std::make_unique<DoublingBackend>(false), {});
  platform::MLPredictionOptions options;
  auto backing = platform::MLMultiArray::make({2}, platform::MLMultiArrayDataType::float32);
  options.outputBackings["y"] = backing;

  auto inputs = input();
  auto outputs = compatPrediction(model, inputs, options);
  const auto y = outputs->featureValue("y")->multiArrayValue();
  // Checks that the array handed back for "y" is the caller's backing itself, not the backend's
  // own array.
  EXPECT_EQ(y, backing);
  EXPECT_EQ(backing->value(0), 3.0);
  EXPECT_EQ(backing->value(1), -6.0);
}

TEST(CompatPredictionTest, PassesTheRuntimesErrorUnchanged) {
  platform::MLModel model(std::make_unique<DoublingBackend>(true), {});
  auto inputs = input();
  try {
    // Default options carry no backings; predict throws before any output exists.
    compatPrediction(model, inputs, {});
    // Reached only when compatPrediction returns instead of throwing.
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e, platform::Error("com.apple.CoreML", 7, "scripted failure"));
  }
}

}  // namespace
}  // namespace korvane
