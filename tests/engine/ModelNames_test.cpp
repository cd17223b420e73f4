/*
 * Checks every row of the Repo catalogue against a table. For each row it checks the remote path,
 * the checkpoint file, the folder name and the raw value that settings keep. It also checks that
 * the raw value converts back to its Repo, and which compiled models the set needs.
 */
#include "engine/ModelNames.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ModelNamesTest, CatalogueRows) {
  // The 110m set needs only three models, with no separate Encoder model.
  const std::vector<std::string> four{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                      "Decoder.mlmodelc", "JointDecision.mlmodelc"};
  const std::vector<std::string> fused{"Preprocessor.mlmodelc", "Decoder.mlmodelc",
                                       "JointDecision.mlmodelc"};
  struct Case {
    Repo repo;
    const char* remotePath;
    const char* checkpoint;
    const char* folderName;
    const char* rawValue;  // what the settings store: never changes
    std::vector<std::string> required;
  } cases[] = {
      {Repo::parakeet, "nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo",
       "parakeet-tdt-0.6b-v3-coreml", "Telvora/parakeet-tdt-0.6b-v3-coreml", four},
      {Repo::parakeetV2, "nvidia/parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.nemo",
       "parakeet-tdt-0.6b-v2-coreml", "Telvora/parakeet-tdt-0.6b-v2-coreml", four},
      {Repo::parakeetTdtCtc110m, "nvidia/parakeet-tdt_ctc-110m", "parakeet-tdt_ctc-110m.nemo",
       "parakeet-tdt-ctc-110m", "Telvora/parakeet-tdt-ctc-110m-coreml", fused},
  };
  // The table must list the same number of rows as allCases, in the same order.
  ASSERT_EQ(Repo::allCases().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.remotePath);
    EXPECT_EQ(Repo::allCases()[i], c.repo);
    EXPECT_EQ(c.repo.remotePath(), c.remotePath);
    // The remote path is always the fixed prefix followed by name().
    EXPECT_EQ("nvidia/" + c.repo.name(), c.remotePath);
    EXPECT_EQ(c.repo.checkpointName(), c.checkpoint);
    EXPECT_EQ(c.repo.rawValue(), c.rawValue);
    EXPECT_EQ(c.repo.folderName(), c.folderName);
    EXPECT_FALSE(c.repo.subPath().has_value());
    EXPECT_EQ(Repo::fromRawValue(c.rawValue), c.repo);
    // A remote path is not a raw value and must not convert back to a Repo.
    EXPECT_FALSE(Repo::fromRawValue(c.remotePath).has_value());
    EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, std::nullopt), c.required);
    // Passing "int8" as the variant leaves the list of required models unchanged.
    EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, "int8"), c.required);
    EXPECT_EQ(ModelNames::ASR::vocabulary(c.repo), "parakeet_vocab.json");
  }
}

TEST(ModelNamesTest, RawValueMustMatchExactly) {
  // The match is exact: a change of case, a missing prefix, a trailing space or an empty string is
  // rejected.
  for (const char* text : {"telvora/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
                           "Telvora/parakeet-tdt-0.6b-v2-coreml ", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Repo::fromRawValue(text).has_value());
  }
}

}  // namespace
}  // namespace korvane
