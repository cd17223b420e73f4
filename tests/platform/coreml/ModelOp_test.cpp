// The table of operations the runtime knows (ModelOp.hpp).

#include "platform/base/Error.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "platform/coreml/testing/TestOps.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace coremltest;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using DT = platform::MLMultiArrayDataType;

// The failure injection op is the test builds' own: the runtime refuses a file that names
// it, until a test build registers it. (This program registers it only here.)
TEST(ModelOp, TheTestOpIsKnownOnlyWhereItIsRegistered) {
  ModelBuilder b;
  b.output("y", b.identity(b.input("x", DT::float32, {2})));
  const auto built = b.serialize();
  auto file = platform::ModelFile::decode(built.data(), built.size());
  file.blobArea.assign(built.begin() + static_cast<std::ptrdiff_t>(file.blobAreaOffset),
                       built.end());
  file.ops[0].name = "fail_on_call";
  file.ops[0].attributes["call"] = std::int64_t{1};
  const auto bytes = file.encode();
  std::shared_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes.size() + 63) / 64 * 64)),
      [](std::uint8_t* p) { std::free(p); });
  std::memcpy(block.get(), bytes.data(), bytes.size());
  auto load = [&] {
    return platform::ModelInterpreter::fromBytes(block.get(), bytes.size(), block);
  };
  try {
    load();
    ADD_FAILURE() << "the runtime loaded a model naming the test op";
  } catch (const platform::Error& e) {
    EXPECT_NE(e.localizedDescription().find("not an operation this runtime knows"),
              std::string::npos)
        << e.localizedDescription();
  }
  platform::registerTestOps();
  MLModel model(load(), platform::MLModelConfiguration{});
  MLDictionaryFeatureProvider inputs(
      {{"x", MLFeatureValue::withMultiArray(makeArray({2}, {1, 2}))}});
  EXPECT_THROW(model.prediction(inputs), platform::Error);
}

}  // namespace
