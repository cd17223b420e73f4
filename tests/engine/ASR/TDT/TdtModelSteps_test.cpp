/*
 * Tests step helpers of TdtDecoderV3. populatePreparedDecoderProjection copies a 640-wide decoder
 * output, in either axis order and with or without padding, into the aligned decoder step, and
 * refuses malformed outputs or destinations with prefixed messages. runJointPrepared reports by
 * name which of the joint's three outputs is missing.
 */
#include "engine/ASR/ANEOptimizer.hpp"
#include "engine/ASR/TDT/TdtDecoderV3.hpp"
#include "tests/engine/ASR/ScriptedModels.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

using scripted::failureOf;

// The aligned [1, 640, 1] array strides 16 floats per element, which is the layout the copies
// below write into.
std::shared_ptr<MLMultiArray> alignedDecoderStep() {
  return ANEOptimizer::createANEAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32);
}

// Logical element i holds i + 0.5 in every case, so float 16 × i of the destination must receive
// exactly that value.
TEST(DecoderProjection, AcceptsBothLayoutsAndThePaddedOneAndCopiesStrided) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> output;
  };
  const Case cases[] = {
      {"[1, 640, 1]", MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32)},
      {"[1, 1, 640]", MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32)},
      {"[1, 640, 1] padded to stride 16", alignedDecoderStep()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setValue indexes logical elements, so the padded source is filled correctly despite its
    // gaps.
    for (std::int64_t i = 0; i < 640; ++i) c.output->setValue(i, i + 0.5);
    auto destination = alignedDecoderStep();
    float* block = destination->data<float>();
    // Presetting to -1 shows that the padding floats are never written.
    std::fill(block, block + 640 * 16, -1.0f);
    TdtDecoderV3::populatePreparedDecoderProjection(*c.output, *destination);
    for (std::int64_t i = 0; i < 640 * 16; ++i) {
      ASSERT_EQ(block[i], i % 16 == 0 ? i / 16 + 0.5f : -1.0f) << "element " << i;
    }
  }
}

// Each case breaks one requirement: source rank, batch, data type, destination shape, hidden size,
// and a time axis other than 1.
TEST(DecoderProjection, RefusesMalformedOutputsWithTheirMessages) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::vector<std::int64_t> destinationShape;
    std::string message;
  };
  // A valid destination shape, used for every case except the one that tests the destination.
  const std::vector<std::int64_t> good{1, 640, 1};
  const auto f32 = MLMultiArrayDataType::float32;
  const Case cases[] = {
      {{1, 640}, f32, good, "Invalid decoder projection rank: [1, 640]"},
      {{2, 640, 1}, f32, good, "Unsupported decoder batch dimension: 2"},
      {{1, 640, 1},
       MLMultiArrayDataType::float16,
       good,
       "Unsupported decoder projection type: Float16"},
      {{1, 640, 1}, f32, {1, 640}, "Prepared decoder step shape mismatch: 1x640"},
      {{1, 320, 1}, f32, good, "Decoder projection hidden size mismatch: [1, 320, 1]"},
      {{1, 640, 2}, f32, good, "Decoder projection time axis must be 1: [1, 640, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto output = MLMultiArray::make(c.shape, c.type);
    auto destination = MLMultiArray::make(c.destinationShape, f32);
    EXPECT_EQ(
        failureOf([&] { TdtDecoderV3::populatePreparedDecoderProjection(*output, *destination); }),
        "ASR processing failed: " + c.message);
  }
}

// For each output name, the scripted joint returns the other two, and the message must name the
// missing one.
TEST(JointStep, NamesTheMissingOutput) {
  const char* outputs[] = {"token_id", "token_prob", "duration"};
  for (const char* missing : outputs) {
    SCOPED_TRACE(missing);
    // The model takes encoder_step and decoder_step and answers with the arrays left after one is
    // erased.
    auto joint = scripted::makeModel({"encoder_step", "decoder_step"}, {}, [missing](const auto&) {
      scripted::Arrays arrays{
          {"token_id", scripted::filled({1, 1, 1}, MLMultiArrayDataType::int32, 1)},
          {"token_prob", scripted::filled({1, 1, 1}, MLMultiArrayDataType::float32, 0.5)},
          {"duration", scripted::filled({1, 1, 1}, MLMultiArrayDataType::int32, 1)}};
      arrays.erase(missing);
      return arrays;
    });
    ASRConfig config;
    config.encoderHiddenSize = 4;
    TdtDecoderV3 decoder(config);
    auto encoderStep =
        ANEOptimizer::createANEAlignedArray({1, 4, 1}, MLMultiArrayDataType::float32);
    auto decoderStep = alignedDecoderStep();
    TdtDecoderV3::ReusableJointInput inputs(encoderStep, decoderStep);
    // Three frames of width 4, matching the configured encoder hidden size.
    EncoderFrameView frames(scripted::frameIndexEncoding(4, 3), 3, 4);
    // A [1, 1, 1] array for each joint output, in that output's data type.
    auto backing = [](MLMultiArrayDataType type) { return MLMultiArray::make({1, 1, 1}, type); };
    EXPECT_EQ(failureOf([&] {
                // Frame 1 is decoded; 16 matches the aligned encoder step's stride per element.
                decoder.runJointPrepared(
                    frames, 1, *decoderStep, *joint.model, *encoderStep, encoderStep->data<float>(),
                    16, inputs, backing(MLMultiArrayDataType::int32),
                    backing(MLMultiArrayDataType::float32), backing(MLMultiArrayDataType::int32));
              }),
              std::string("ASR processing failed: Joint decision output missing ") + missing);
  }
}

}  // namespace
}  // namespace korvane
