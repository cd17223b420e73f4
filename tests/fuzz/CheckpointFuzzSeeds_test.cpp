// The checkpoint fuzz target's seeds read whole, so the fuzzer starts from inputs that reach
// every tensor, and between them use every storage type and a view that is not row-major.

#include "tests/fuzz/CheckpointFuzzSeeds.hpp"

#include "platform/checkpoint/StateDict.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using platform::checkpoint::ElementType;

TEST(CheckpointFuzzSeeds, EverySeedReadsWholeAndTheyUseEveryStorageType) {
  std::set<ElementType> types;
  bool gathered = false;
  for (const auto& [name, bytes] :
       fuzzseeds::checkpoints(testsupport::readFile(CHECKPOINT_FIXTURE))) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    testsupport::writeFile(dir / name, bytes);
    const auto archive = platform::checkpoint::NemoArchive::open(dir / name, dir.path());
    ASSERT_TRUE(archive.has("model_config.yaml"));
    const auto state = platform::checkpoint::StateDict::read(archive);
    EXPECT_FALSE(state.tensors().empty());
    for (const auto& t : state.tensors()) {
      std::vector<float> values(static_cast<std::size_t>(t.elementCount()));
      state.readFloat32(t, values);
      types.insert(t.type);
      gathered = gathered || !t.rowMajor();
    }
  }
  EXPECT_EQ(types.size(), 6u);
  EXPECT_TRUE(gathered);
}

}  // namespace
