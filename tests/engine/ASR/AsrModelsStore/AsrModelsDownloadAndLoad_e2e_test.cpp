// AsrModels::downloadAndLoad against the hub double serving forged model sets.

#include "tests/engine/ASR/AsrModelsStore/StoreFixture.hpp"

#include "platform/coreml/compute/AvailableMemory.hpp"
#include "platform/coreml/compute/MatrixProduct.hpp"
#include "platform/coreml/file/ModelBuilder.hpp"
#include "platform/coreml/file/ModelFile.hpp"
#include "engine/Conformer/ModelContract.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace storetest {
namespace {

using korvane::AsrModels;
using korvane::AsrModelsError;
using platform::MLComputeUnits;
using testsupport::LogLine;

const std::string kPre = "Preprocessor.mlmodelc";
const std::string kEnc = "Encoder.mlmodelc";
const std::string kDec = "Decoder.mlmodelc";
const std::string kJoint = "JointDecision.mlmodelc";
const std::string kVocabulary = "parakeet_vocab.json";

// A vocabulary of one token more than a vocabulary may hold.
std::string vocabularyPastTheTokenLimit() {
  std::string text = "[";
  for (std::size_t i = 0; i <= AsrModels::vocabularyTokenLimit; ++i) text += "\"\",";
  text.back() = ']';
  return text;
}

constexpr auto f32 = platform::MLMultiArrayDataType::float32;
constexpr auto i32 = platform::MLMultiArrayDataType::int32;

// Replaces a model of the set with a small one that loads and runs.
void replaceModel(const fs::path& folder,
                  const std::function<void(platform::ModelBuilder&)>& make) {
  platform::ModelBuilder b;
  make(b);
  fs::remove_all(folder);
  b.write(folder);
}

// An encoder that answers what an encoder answers, taking one input of this kind.
void writeEncoderTaking(const fs::path& repo, const std::string& input,
                        platform::MLMultiArrayDataType type, std::vector<std::int64_t> shape,
                        std::vector<std::int64_t> frames = {1, 1024, 188}) {
  replaceModel(repo / kEnc, [&](platform::ModelBuilder& b) {
    b.input(input, type, std::move(shape));
    b.output("encoder", b.fill(f32, std::move(frames), 0));
    b.output("encoder_length", b.fill(i32, {1}, 24));
  });
}

// A joint for frames of 1024 and a decoder this wide, giving its token of this type.
void writeJoint(const fs::path& repo, std::int64_t decoderWidth,
                platform::MLMultiArrayDataType tokenType) {
  replaceModel(repo / kJoint, [&](platform::ModelBuilder& b) {
    b.input("encoder_step", f32, {1, 1024, 1});
    b.input("decoder_step", f32, {1, decoderWidth, 1});
    b.output("token_id", b.fill(tokenType, {1, 1, 1}, 0));
    b.output("token_prob", b.fill(f32, {1, 1, 1}, 1));
    b.output("duration", b.fill(i32, {1, 1, 1}, 1));
  });
}

// An encoder taking "x" [1, 4], which the recognizer does not give it.
void writeEncoderTakingX(const fs::path& repo) {
  writeEncoderTaking(repo, "x", f32, {1, 4});
}

class DownloadAndLoadTest : public StoreFixture,
                            public testing::WithParamInterface<AsrModelVersion::Value> {};

TEST_P(DownloadAndLoadTest, FromAnEmptyStore) {
  const AsrModelVersion version = GetParam();
  publish(version);

  const AsrModels set =
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version, progress_.handler());

  EXPECT_EQ(set.version, version);
  ASSERT_TRUE(set.preprocessor && set.encoder && set.decoder && set.joint);
  EXPECT_FALSE(set.vocabulary.empty());
  EXPECT_EQ(set.configuration, AsrModels::defaultConfiguration());
  EXPECT_EQ(set.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
  for (const auto& model : {set.encoder, set.decoder, set.joint}) {
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_TRUE(AsrModels::modelsExist(repoFolder(version), version));

  // One bar: the download by bytes up to 0.5, then the four download-step loads (the first
  // call fetches) and the three load-step calls' four loads, counted evenly up to 1.0.
  const auto reports = progress_.reports();
  const auto loads =
      barLoads(0.5, {{kPre}, {kEnc}, {kDec}, {kJoint}, {kPre}, {kEnc}, {kDec, kJoint}});
  ASSERT_GE(reports.size(), loads.size() + 2);
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  const std::size_t fetched = reports.size() - loads.size();
  double previous = 0.0;
  for (std::size_t i = 1; i < fetched; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].phase.kind(), DownloadPhase::Kind::downloading);
    EXPECT_GE(reports[i].fractionCompleted, previous);
    EXPECT_LE(reports[i].fractionCompleted, 0.5);
    previous = reports[i].fractionCompleted;
  }
  EXPECT_EQ(reports[fetched - 1].fractionCompleted, 0.5);
  EXPECT_EQ(std::vector(reports.begin() + static_cast<std::ptrdiff_t>(fetched), reports.end()),
            loads);

  const std::string repo = repoFolder(version).string();
  for (const LogLine& line : std::vector<LogLine>{
           {"INFO", "AsrModels", "Downloading ASR models to: " + repo},
           {"INFO", "DownloadUtils", "Models not found in cache at " + repo},
           {"INFO", "AsrModels", "Successfully downloaded ASR models"},
           {"INFO", "AsrModels", "Loading ASR models from: " + repo},
           {"INFO", "AsrModels", "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"},
           {"INFO", "AsrModels", "Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"},
           {"INFO", "AsrModels", "Successfully loaded all ASR models with optimized compute units"},
       }) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_THAT(capture_.messages("DownloadUtils"),
              testing::Contains(
                  testing::MatchesRegex("Compiled model Encoder\\.mlmodelc in [0-9]+\\.[0-9][0-9] "
                                        "ms :: Linux .*, rosetta=false")));
  EXPECT_THAT(capture_.messages("DownloadUtils"),
              testing::Not(testing::Contains(testing::StartsWith("First load failed"))));
}

INSTANTIATE_TEST_SUITE_P(Versions, DownloadAndLoadTest,
                         testing::Values(AsrModelVersion::v2, AsrModelVersion::v3),
                         [](const auto& info) {
                           return info.param == AsrModelVersion::v2 ? "v2" : "v3";
                         });

TEST_F(StoreFixture, CompleteStoreMakesNoRequest) {
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);

  const AsrModels set = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3,
                                                   progress_.handler());
  EXPECT_TRUE(hub_.requests().empty());
  auto expected = barLoads(0.5, {{kPre}, {kEnc}, {kDec, kJoint}});
  expected.insert(expected.begin(), {0.5, DownloadPhase::downloading(0, 0)});
  EXPECT_EQ(progress_.reports(), expected);
  EXPECT_TRUE(
      logged({"INFO", "AsrModels",
              "ASR models already present at: " + repoFolder(AsrModelVersion::v3).string()}));

  // A caller's configuration reaches every model but the split preprocessor.
  platform::MLModelConfiguration custom;
  custom.computeUnits = MLComputeUnits::cpuAndGPU;
  const AsrModels withCustom =
      AsrModels::downloadAndLoad(std::nullopt, custom, AsrModelVersion::v3);
  EXPECT_EQ(withCustom.configuration, custom);
  EXPECT_EQ(withCustom.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(withCustom.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(withCustom.joint->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(
      logged({"INFO", "AsrModels", "Loaded Encoder.mlmodelc with compute units: cpuAndGPU"}));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(StoreFixture, DamagedModelIsDeletedAndFetchedAgain) {
  const fs::path repo = repoFolder(AsrModelVersion::v3);
  struct Case {
    const char* name;
    void (*damage)(const fs::path& repo);
    std::string firstFailure;  // what the warning line starts with
  } cases[] = {
      {"model data that does not load",
       [](const fs::path& r) { testsupport::writeFile(r / kEnc / "coremldata.bin", "garbage"); },
       "First load failed: "},
      {"no coremldata.bin", [](const fs::path& r) { fs::remove(r / kDec / "coremldata.bin"); },
       "First load failed: Missing coremldata.bin in model: Decoder.mlmodelc"},
      {"a model that is a file",
       [](const fs::path& r) {
         fs::remove_all(r / kJoint);
         testsupport::writeFile(r / kJoint, "x");
       },
       "First load failed: Model path is not a directory: JointDecision.mlmodelc"},
      {"a vocabulary that is not JSON",
       [](const fs::path& r) { testsupport::writeFile(r / "parakeet_vocab.json", "[\"a\","); },
       "First load failed: Failed to load ASR models: Vocabulary parsing failed"},
      {"a vocabulary with a NUL byte and junk after its value",
       [](const fs::path& r) {
         testsupport::writeFile(r / kVocabulary, std::string("[\"a\"]\0junk", 10));
       },
       "First load failed: Failed to load ASR models: Vocabulary parsing failed"},
      {"a vocabulary of the wrong shape",
       [](const fs::path& r) { testsupport::writeFile(r / "parakeet_vocab.json", "[1, 2]"); },
       "First load failed: Failed to load ASR models: Vocabulary file has unexpected format"},
      {"an empty vocabulary",
       [](const fs::path& r) { testsupport::writeFile(r / "parakeet_vocab.json", "{}"); },
       "First load failed: Failed to load ASR models: Vocabulary file holds no tokens"},
      {"a vocabulary that links to a device",
       [](const fs::path& r) {
         fs::remove(r / "parakeet_vocab.json");
         fs::create_symlink("/dev/zero", r / "parakeet_vocab.json");
       },
       "First load failed: Failed to load ASR models: Vocabulary parsing failed"},
      {"a vocabulary of more tokens than the limit",
       [](const fs::path& r) {
         testsupport::writeFile(r / kVocabulary, vocabularyPastTheTokenLimit());
       },
       "First load failed: Failed to load ASR models: Vocabulary file holds more than 65536 "
       "tokens"},
      // Models that load and run, but not with what the recognizer gives and reads.
      {"an encoder whose input is named x", writeEncoderTakingX,
       "First load failed: Failed to load ASR models: Encoder.mlmodelc takes an input "
       "\u201cx\u201d that the recognizer does not give it"},
      {"a preprocessor that takes the audio as Float16",
       [](const fs::path& r) {
         replaceModel(r / kPre, [](platform::ModelBuilder& b) {
           b.input("audio_signal", platform::MLMultiArrayDataType::float16, {1, 240000});
           b.output("mel_length", b.add(b.input("audio_length", i32, {1}), b.scalarInt(1)));
         });
       },
       "First load failed: Failed to load ASR models: Preprocessor.mlmodelc takes "
       "\u201caudio_signal\u201d as Float16 of rank 2, where the recognizer gives Float32 of "
       "rank 2"},
      {"an encoder that takes what the preprocessor gives with another rank",
       [](const fs::path& r) {
         writeEncoderTaking(r, "mel_length", i32, {1, 1});
       },
       "First load failed: Failed to load ASR models: Encoder.mlmodelc takes "
       "\u201cmel_length\u201d as Int32 of rank 2, where the recognizer gives Int32 of rank 1"},
      {"a decoder that gives no state",
       [](const fs::path& r) {
         replaceModel(r / kDec, [](platform::ModelBuilder& b) {
           b.input("targets", i32, {1, 1});
           b.output("decoder", b.fill(f32, {1, 640, 1}, 0));
         });
       },
       "First load failed: Failed to load ASR models: Decoder.mlmodelc gives no output "
       "\u201ch_out\u201d; gives no output \u201cc_out\u201d"},
      {"a joint that gives the token as Float32",
       [](const fs::path& r) { writeJoint(r, 640, f32); },
       "First load failed: Failed to load ASR models: JointDecision.mlmodelc gives "
       "\u201ctoken_id\u201d as Float32 of rank 3, where the recognizer reads Int32 of rank 3"},
      // Models that fit the recognizer, but not each other.
      {"a joint for a decoder 32 wide", [](const fs::path& r) { writeJoint(r, 32, i32); },
       "First load failed: Failed to load ASR models: JointDecision.mlmodelc takes "
       "\u201cdecoder_step\u201d as [1, 32, 1], where the decoder is 640 wide (Decoder.mlmodelc "
       "takes \u201ch_in\u201d as [2, 1, 640])"},
  };
  publish(AsrModelVersion::v3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    install(AsrModelVersion::v3);
    c.damage(repo);
    hub_.clearRequests();
    capture_.clear();

    const AsrModels set =
        AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
    EXPECT_TRUE(set.decoder && set.joint && set.encoder);
    EXPECT_FALSE(set.vocabulary.empty());
    EXPECT_GT(requestCount(AsrModelVersion::v3), 0u);
    EXPECT_NE(testsupport::readFile(repo / kEnc / "coremldata.bin"), "garbage");
    EXPECT_THAT(capture_.messages("DownloadUtils"),
                testing::Contains(testing::StartsWith(c.firstFailure)));
    EXPECT_TRUE(logged({"INFO", "DownloadUtils", "Deleting cache and re-downloading\u2026"}));
  }
}

// A model whose op name holds a line break and a terminal command: the load's failure
// reaches the log with both escaped, so the log shows no forged line and the terminal no
// command, and the set is fetched again and loads.
TEST_F(StoreFixture, NamesFromAFileReachTheLogEscaped) {
  const fs::path repo = repoFolder(AsrModelVersion::v3);
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);
  const fs::path data = repo / kEnc / "coremldata.bin";
  const std::string bytes = testsupport::readFile(data);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto file = platform::ModelFile::decode(begin, bytes.size());
  file.blobArea.assign(begin + file.blobAreaOffset, begin + bytes.size());
  ASSERT_FALSE(file.ops.empty());
  file.ops[0].name = "evil\n[12:00:00.000] [FAULT] [Korvane.ASR] forged line\x1b[2J";
  const auto damaged = file.encode();
  testsupport::writeFile(data, std::string(damaged.begin(), damaged.end()));

  const AsrModels set = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
  EXPECT_TRUE(set.encoder);
  const std::string text = capture_.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\n[12:00:00.000]"), std::string::npos);
  EXPECT_THAT(capture_.messages("DownloadUtils"),
              testing::Contains(testing::AllOf(
                  testing::StartsWith("First load failed: "),
                  testing::HasSubstr("op 0 (evil\\x0a[12:00:00.000] [FAULT] [Korvane.ASR] "
                                     "forged line\\x1b[2J) is not an operation"))));
}

// What the hub serves is refused too: one fetch, then the error, and no loop.
TEST_F(StoreFixture, ContentsRefusedAgainAfterTheFetchEndTheLoad) {
  struct Case {
    const char* name;
    std::string file;  // the file at fault, as the hub serves it
    std::function<void(const fs::path& repo)> damage;
    std::string description;
  };
  const Case cases[] = {
      {"a vocabulary without tokens", kVocabulary,
       [](const fs::path& r) { testsupport::writeFile(r / kVocabulary, "[]"); },
       "Failed to load ASR models: Vocabulary file holds no tokens"},
      {"a vocabulary of more tokens than the limit", kVocabulary,
       [](const fs::path& r) {
         testsupport::writeFile(r / kVocabulary, vocabularyPastTheTokenLimit());
       },
       "Failed to load ASR models: Vocabulary file holds more than 65536 tokens"},
      {"an encoder whose input is named x", kEnc + "/coremldata.bin", writeEncoderTakingX,
       "Failed to load ASR models: Encoder.mlmodelc takes an input \u201cx\u201d that the "
       "recognizer does not give it"},
      // Found as the joint loads, against the encoder loaded before it.
      {"an encoder of frames narrower than the joint's", kEnc + "/coremldata.bin",
       [](const fs::path& r) {
         writeEncoderTaking(r, "mel_length", i32, {1}, {1, 64, 188});
       },
       "Failed to load ASR models: JointDecision.mlmodelc takes \u201cencoder_step\u201d as "
       "[1, 1024, 1], where the encoder's frames are 64 wide (Encoder.mlmodelc gives "
       "\u201cencoder\u201d as [1, 64, 188])"},
  };
  const std::string remote = AsrModelVersion(AsrModelVersion::v3).repo().remotePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_ / "hub");
    fs::remove_all(store());
    publish(AsrModelVersion::v3);
    c.damage(temp_ / "hub" / remote);
    install(AsrModelVersion::v3);
    c.damage(repoFolder(AsrModelVersion::v3));
    hub_.clearRequests();
    capture_.clear();

    try {
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
      ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.errorCase(), AsrModelsError::Case::loadingFailed);
      EXPECT_EQ(e.localizedDescription(), c.description);
    }
    const auto messages = capture_.messages("DownloadUtils");
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Deleting cache and re-downloading\u2026"), 1);
    const auto fetched = filesFetched(AsrModelVersion::v3);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), c.file), 1);
  }
}

// The download proves the files usable by loading each model, and drops them at once: those
// loads leave the weights from the file in the mapping, copying none. The load that keeps the
// set copies them packed.
TEST_F(StoreFixture, TheDownloadsLoadsCopyNoWeights) {
  constexpr std::int64_t rows = 1024 * 188 / 128;
  if (!platform::panelsPay(rows, 128, 128) || !platform::packedCopiesPay())
    GTEST_SKIP() << "no weight from a file packs on this processor";
  // Memory for the copy, whatever the host has left.
  const platform::AvailableMemory::Scoped memory(
      [] { return std::optional<std::uint64_t>{std::uint64_t{1} << 40}; });
  const AsrModelVersion version = AsrModelVersion::v3;
  publish(version);
  // An encoder whose output is a linear layer over its audio, its weight [128, 128] a blob.
  replaceModel(temp_ / "hub" / version.repo().remotePath() / kEnc, [](platform::ModelBuilder& b) {
    const auto audio = b.input("audio_signal", f32, {1, forge::kModelSamples});
    const auto frames = b.reshape(b.slice(audio, {0, 0}, {1, rows * 128}), {rows, 128});
    const auto weight = b.constant({128, 128}, std::vector<float>(128 * 128, 0.25f));
    b.output("encoder", b.reshape(b.linear(frames, weight), {1, 1024, 188}));
    b.output("encoder_length",
             korvane::conformer::ModelContract::encoderLength(b, b.input("mel_length", i32, {1})));
  });
  const std::string uncopied =
      kEnc + ": 1 weights from the file stay in the mapping: the load only checks the file";

  AsrModels::download(std::nullopt, false, version);
  EXPECT_THAT(capture_.messages("DownloadUtils"), testing::Contains(uncopied));
  capture_.clear();
  const AsrModels set = AsrModels::load(repoFolder(version), std::nullopt, version);
  EXPECT_TRUE(set.encoder);
  EXPECT_THAT(capture_.messages("DownloadUtils"),
              testing::Not(testing::Contains(testing::HasSubstr("stay in the mapping"))));
}

// The models of a set are held to one memory limit together: each model's load gets what
// the ones before it left, and a model refused for it counts as the folder's fault.
TEST_F(StoreFixture, TheSetsModelsShareOneMemoryLimit) {
  publish(AsrModelVersion::v3);
  install(AsrModelVersion::v3);
  std::uint64_t total = 0;
  for (const auto& name : {kPre, kEnc, kDec, kJoint}) {
    total += platform::MLModel::load(repoFolder(AsrModelVersion::v3) / name, {})->memoryBytes();
  }
  ASSERT_GT(total, 0u);

  const AsrModels set =
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3, {}, {}, total);
  EXPECT_TRUE(set.joint);
  EXPECT_TRUE(hub_.requests().empty());

  try {
    AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3, {}, {}, total - 1);
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), "com.apple.CoreML");
    EXPECT_THAT(
        e.localizedDescription(),
        testing::AllOf(testing::HasSubstr(kJoint), testing::HasSubstr("more than the limit")));
  }
  EXPECT_TRUE(logged({"INFO", "DownloadUtils", "Deleting cache and re-downloading\u2026"}));
  EXPECT_GT(requestCount(AsrModelVersion::v3), 0u);
}

// A store that holds the four models but no vocabulary (it was lost, or the one listing that
// filled the folder lacked it) fails clearly while the hub lacks it too, and is healed by the
// next call against a hub that has it: only the vocabulary is fetched, and the set loads.
TEST_F(StoreFixture, AMissingVocabularyIsFetchedByTheNextCall) {
  const AsrModelVersion version = AsrModelVersion::v3;
  const std::string remote = version.repo().remotePath();
  const fs::path vocabulary = repoFolder(version) / "parakeet_vocab.json";
  const fs::path published = temp_ / "hub" / remote / "parakeet_vocab.json";
  const fs::path aside = temp_ / "vocabulary-aside.json";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // leaves the store without a vocabulary
  };
  const Case cases[] = {
      {"lost from a complete store",
       [&] {
         install(version);
         fs::remove(vocabulary);
       }},
      {"left out by the listing that filled the folder",
       [&] {
         fs::rename(published, aside);
         EXPECT_ANY_THROW(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version));
         fs::rename(aside, published);
       }},
  };
  const auto missingVocabulary = [&] {
    try {
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
      ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
      EXPECT_EQ(e.localizedDescription(),
                "ASR model 'parakeet_vocab.json' not found at: " + vocabulary.string());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    publish(version);
    c.arrange();
    ASSERT_TRUE(fs::exists(repoFolder(version) / kEnc / "coremldata.bin"));
    ASSERT_FALSE(fs::exists(vocabulary));

    // The hub lacks it as well: the same clear error, and the models stay.
    fs::rename(published, aside);
    hub_.clearRequests();
    missingVocabulary();
    EXPECT_FALSE(hub_.requests().empty());
    EXPECT_TRUE(filesFetched(version).empty());
    EXPECT_TRUE(fs::exists(repoFolder(version) / kEnc / "coremldata.bin"));
    fs::rename(aside, published);

    hub_.clearRequests();
    const AsrModels set = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
    EXPECT_TRUE(set.joint && set.encoder);
    EXPECT_FALSE(set.vocabulary.empty());
    EXPECT_EQ(filesFetched(version), std::vector<std::string>{"parakeet_vocab.json"});
    EXPECT_TRUE(AsrModels::modelsExist(repoFolder(version), version));

    // Complete now: the next call asks the hub nothing.
    hub_.clearRequests();
    AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
    EXPECT_TRUE(hub_.requests().empty());
  }
}

TEST_F(StoreFixture, OfflineWithACompleteStoreLoads) {
  install(AsrModelVersion::v2);
  testsupport::ScopedEnvironment offline(environment("http://127.0.0.1:1"));
  const AsrModels set = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v2);
  EXPECT_EQ(set.version, AsrModelVersion::v2);
  EXPECT_TRUE(set.joint);
}

// A failure that is not the folder's fault leaves what was downloaded in place.
TEST_F(StoreFixture, NetworkAndHubFailuresKeepTheFiles) {
  const fs::path repo = repoFolder(AsrModelVersion::v3);
  struct Case {
    const char* name;
    int status;  // 0: nobody listens at the hub's address
  } cases[] = {{"offline", 0}, {"rate limited", 429}, {"hub error", 500}};
  publish(AsrModelVersion::v3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    install(AsrModelVersion::v3);
    fs::remove_all(repo / kEnc);  // incomplete: the first loader call must fetch
    hub_.reset();
    capture_.clear();
    if (c.status != 0) hub_.failListing("*", hubdouble::StatusAnswer{c.status});
    testsupport::ScopedEnvironment env(
        environment(c.status == 0 ? "http://127.0.0.1:1" : hub_.baseURL()));

    EXPECT_ANY_THROW(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3));
    for (const auto& kept : {kPre, kDec, kJoint, std::string("parakeet_vocab.json")}) {
      EXPECT_TRUE(fs::exists(repo / kept)) << kept;
    }
    EXPECT_THAT(capture_.messages("DownloadUtils"),
                testing::Contains(testing::StartsWith("First load failed: ")));
    EXPECT_FALSE(logged({"INFO", "DownloadUtils", "Deleting cache and re-downloading\u2026"}));
  }
}

// One passing fault of the hub in the middle of a download: the retry within the call, or
// the next call against a healthy hub, completes the store without anybody deleting it, and
// fetches only what is missing.
TEST_F(StoreFixture, ADownloadThatFailedMidwayIsCompletedLater) {
  const AsrModelVersion version = AsrModelVersion::v3;
  const std::string remote = version.repo().remotePath();
  const fs::path repo = repoFolder(version);
  const std::string weights = kPre + "/weights/weight.bin";
  const std::string vocabulary = "parakeet_vocab.json";
  struct Case {
    const char* name;
    std::string failing;  // the file the hub fails, the last but one in listing order or the last
    std::vector<std::string> missing;  // what the first attempt left out
  } cases[] = {
      {"the vocabulary", vocabulary, {vocabulary}},
      {"the weights of the last model folder", weights, {weights, vocabulary}},
  };
  publish(version);
  testsupport::writeFile(temp_ / "hub" / remote / weights, "weights");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Within one call: the first attempt meets the fault, the retry fetches what is missing.
    fs::remove_all(store());
    hub_.reset();
    hub_.failFile(remote + "/" + c.failing, {.status = 500, .times = 1});
    const AsrModels set = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
    EXPECT_TRUE(set.joint && set.encoder);
    EXPECT_FALSE(set.vocabulary.empty());
    EXPECT_EQ(testsupport::readFile(repo / weights), "weights");
    EXPECT_FALSE(fs::exists(korvane::DownloadUtils::unfinishedDownloadMarker(repo)));
    EXPECT_TRUE(AsrModels::modelsExist(repo, version));

    // Across two calls: the fault lasts the whole first call; the next call completes.
    fs::remove_all(store());
    hub_.reset();
    hub_.failFile(remote + "/" + c.failing, {.status = 500});
    EXPECT_ANY_THROW(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version));
    EXPECT_FALSE(AsrModels::modelsExist(repo, version));
    hub_.reset();
    hub_.clearRequests();
    const AsrModels later = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, version);
    EXPECT_TRUE(later.joint && later.encoder);
    EXPECT_FALSE(later.vocabulary.empty());
    EXPECT_EQ(filesFetched(version), c.missing);
    EXPECT_TRUE(AsrModels::modelsExist(repo, version));
  }
}

}  // namespace
}  // namespace storetest
