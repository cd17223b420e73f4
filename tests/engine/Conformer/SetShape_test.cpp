/*
 * Checks that checkpointTensors lists, for each shape, the expected number of tensors with no key
 * listed twice. It also checks that the v3 shape reports fixed widths and ends its list with the
 * joint's output bias.
 */
#include "engine/Conformer/SetShape.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::conformer {
namespace {

TEST(SetShape, CheckpointKeysFollowTheShape) {
  struct Case {
    const char* name;
    SetShape shape;
    std::size_t keys;
  };
  // Turning useBias off on v2 alone isolates what the bias flag removes from the key list.
  SetShape noBias = SetShape::v2();
  noBias.useBias = false;
  const Case cases[] = {
      // 2 front-end + 12 subsampling + 40 per layer + embedding + 4 per LSTM layer + 6 joint.
      {"v2", SetShape::v2(), 989},
      {"v3", SetShape::v3(), 989},
      // Without biases each layer loses 11: 4 feed-forward, 3 convolution, 4 attention.
      {"no bias", noBias, 989 - 24 * 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys go into a set, so a duplicate key shows up as the set being smaller than the list.
    const auto tensors = checkpointTensors(c.shape);
    EXPECT_EQ(tensors.size(), c.keys);
    std::set<std::string> keys;
    for (const auto& t : tensors) keys.insert(t.key);
    EXPECT_EQ(keys.size(), tensors.size()) << "a key listed twice";
  }
}

TEST(SetShape, RealShapesGiveTheKnownWidths) {
  const SetShape v3 = SetShape::v3();
  EXPECT_EQ(v3.blankId(), 8192);
  EXPECT_EQ(v3.jointOutputs(), 8198);
  EXPECT_EQ(v3.headWidth(), 128);
  EXPECT_EQ(v3.subsampledFeatures(), 256 * 16);
  const auto tensors = checkpointTensors(v3);
  // The last tensor is the joint's output bias, with one element per joint output, so its length
  // matches jointOutputs().
  EXPECT_EQ(tensors.back().key, "joint.joint_net.2.bias");
  EXPECT_EQ(tensors.back().shape, (std::vector<std::int64_t>{8198}));
}

}  // namespace
}  // namespace korvane::conformer
