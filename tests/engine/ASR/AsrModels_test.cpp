/*
 * Tests the file side of the ASR model store. The vocabulary reader is tested on array and
 * id-keyed object forms, on the limits it keeps and on what it refuses. A model folder is checked
 * for every part it needs, the store folder is found from XDG_DATA_HOME, HOME or the user
 * database, and each version's constants and error texts are checked. Most tests loop over a table
 * of cases, each in a fresh TempDir. They call a static AsrModels function and compare the thrown
 * AsrModelsError's description and the captured log lines with the case's.
 */
#include "engine/ASR/AsrModels.hpp"

#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LogLine;

// The v3 version's folder name. loadVocabulary reads parakeet_vocab.json from a folder of this
// name, so every vocabulary file is written inside it.
const std::string kV3Folder = "parakeet-tdt-0.6b-v3-coreml";

// Runs the reader and gives back its error's description, or "" when it succeeds.
std::string vocabularyFailure(const fs::path& folder, Vocabulary* out = nullptr) {
  // Writes `out` only on success. A failing case therefore leaves the caller's default empty
  // Vocabulary, which is what those cases give as `expected`.
  try {
    auto vocabulary = AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
    if (out) *out = vocabulary;
    return "";
  } catch (const AsrModelsError& e) {
    return e.localizedDescription();
  }
}

TEST(AsrModelsTest, VocabularyForms) {
  using namespace std::string_literals;
  const char* parsingFailed = "Failed to load ASR models: Vocabulary parsing failed";
  // Object keys are read as signed integer ids: "+3" and "-2" count, while " 4", "5x" and "+-1"
  // are skipped, not refused. The whole file is parsed before shapes are checked, so a wrong value
  // followed by broken JSON is a parse failure. A bare number at the top is also a parse failure,
  // not a format error. A piece is refused if it holds U+0000 to U+001F, U+007F or U+0080 to
  // U+009F, and the error names the token id, not its position.
  struct Case {
    const char* name;
    std::string json;
    Vocabulary expected;
    const char* failure;  // "" when the read succeeds
  } cases[] = {
      {"array", R"(["<unk>", "\u2581the", "s"])", {{0, "<unk>"}, {1, "\u2581the"}, {2, "s"}}, ""},
      {"object skips keys that are not ids",
       R"({"0": "a", "7": "b", "x": "c"})",
       {{0, "a"}, {7, "b"}},
       ""},
      {"object keys with signs",
       R"({"+3": "p", "-2": "m", " 4": "s", "5x": "t", "+-1": "u"})",
       {{-2, "m"}, {3, "p"}},
       ""},
      {"colliding ids: the later wins", R"({"7": "first", "07": "second"})", {{7, "second"}}, ""},
      {"a repeated key: the later wins",
       R"({"7": "first", "8": "x", "7": "second"})",
       {{7, "second"}, {8, "x"}},
       ""},
      // A set without tokens could only ever give empty text.
      {"empty array", "[]", {}, "Failed to load ASR models: Vocabulary file holds no tokens"},
      {"empty object", "{}", {}, "Failed to load ASR models: Vocabulary file holds no tokens"},
      {"object without an id",
       R"({"x": "a"})",
       {},
       "Failed to load ASR models: Vocabulary file holds no tokens"},
      {"array holding an array",
       R"(["a", ["b"]])",
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"object holding an object",
       R"({"0": {"1": "a"}})",
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"a value of the wrong kind, then not JSON",
       R"(["a", 3)",
       {},
       "Failed to load ASR models: Vocabulary parsing failed"},
      {"array holding a number",
       R"(["a", 3])",
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"object holding a number",
       R"({"0": "a", "x": 1})",
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"number at the top", "42", {}, "Failed to load ASR models: Vocabulary parsing failed"},
      {"not JSON", "[\"a\",", {}, "Failed to load ASR models: Vocabulary parsing failed"},
      {"empty file", "", {}, "Failed to load ASR models: Vocabulary parsing failed"},
      // The file is one value; only white space may follow it.
      {"white space after the value", "[\"a\", \"b\"] \r\n\t", {{0, "a"}, {1, "b"}}, ""},
      {"junk after the value", "[\"a\", \"b\"] junk", {}, parsingFailed},
      {"a second value", "[\"a\"][\"b\"]", {}, parsingFailed},
      {"a NUL byte and junk after the value", "[\"a\", \"b\"]\0junk"s, {}, parsingFailed},
      {"a NUL byte after the value", "[\"a\", \"b\"]\n\0"s, {}, parsingFailed},
      {"a NUL byte inside a text", "[\"a\0b\"]"s, {}, parsingFailed},
      // A piece is typed into the user's application as it stands: no control may be one.
      {"an escape character in a piece",
       R"(["a", "b\u001b[2J"])",
       {},
       "Failed to load ASR models: Vocabulary token 1 holds the control character U+001B"},
      {"a line break in a piece",
       R"({"5": "x\ny", "2": "z"})",
       {},
       "Failed to load ASR models: Vocabulary token 5 holds the control character U+000A"},
      {"a NUL written as an escape",
       R"(["a\u0000b"])",
       {},
       "Failed to load ASR models: Vocabulary token 0 holds the control character U+0000"},
      {"DEL",
       R"(["ab", "\u007f"])",
       {},
       "Failed to load ASR models: Vocabulary token 1 holds the control character U+007F"},
      {"a C1 control (CSI)",
       R"(["\u009b2J"])",
       {},
       "Failed to load ASR models: Vocabulary token 0 holds the control character U+009B"},
      {"the characters around the controls",
       R"([" ", "~", "\u00a0", "\u2581the"])",
       {{0, " "}, {1, "~"}, {2, "\u00a0"}, {3, "\u2581the"}},
       ""},
  };
  // Each case gets its own TempDir, so no file from an earlier case is left for the reader to
  // find.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    testsupport::writeFile(temp / kV3Folder / "parakeet_vocab.json", c.json);
    Vocabulary vocabulary;
    // Both checks run for every case: a failing read must also leave `vocabulary` empty.
    EXPECT_EQ(vocabularyFailure(temp / kV3Folder, &vocabulary), c.failure);
    EXPECT_EQ(vocabulary, c.expected);
  }
}

// Files no real vocabulary looks like: each is read in bounded time and memory, and refused
// (or read) for what it is.
TEST(AsrModelsTest, LargeAndHostileVocabularyFiles) {
  // Writes ids in falling order, from count - 1 down to 0, so the reader cannot depend on keys
  // arriving in id order.
  const auto objectForm = [](int count) {
    std::string text = "{";
    for (int id = count - 1; id >= 0; --id) {
      text += "\"" + std::to_string(id) + "\": \"\u2581token" + std::to_string(id) + "\"";
      text += id > 0 ? ",\n" : "}";
    }
    return text;
  };
  // Ids run from t0 to t(count-1); the array position is the id.
  const auto arrayForm = [](int count) {
    std::string text = "[";
    for (int id = 0; id < count; ++id) {
      text += "\"t" + std::to_string(id) + "\"";
      text += id + 1 < count ? "," : "]";
    }
    return text;
  };
  const std::string parsingFailed = "Failed to load ASR models: Vocabulary parsing failed";
  const std::string tooManyTokens =
      "Failed to load ASR models: Vocabulary file holds more than 65536 tokens";
  // vocabularyTokenLimit is the count that tooManyTokens spells out as 65536.
  const int limit = static_cast<int>(AsrModels::vocabularyTokenLimit);
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::string failure;       // "" when the read succeeds
    std::size_t tokens;        // when it succeeds
    std::string loggedReason;  // what the error line says, when it fails so
  };
  const std::vector<Case> cases = {
      {"a large object form (about 5 MB, ids in falling order)",
       [&](const fs::path& f) { testsupport::writeFile(f, objectForm(200000)); }, tooManyTokens, 0,
       ""},
      {"a large array form",
       [&](const fs::path& f) { testsupport::writeFile(f, arrayForm(300000)); }, tooManyTokens, 0,
       ""},
      // Tokens are counted, not entries: an id given twice is one token.
      {"an object form at the token limit, an id given twice",
       [&](const fs::path& f) {
         // Puts a second entry for id 0 right after the opening brace. The file then holds limit +
         // 1 entries but only limit distinct ids, and the read must succeed.
         std::string text = objectForm(limit);
         testsupport::writeFile(f, text.insert(1, "\"0\": \"again\", "));
       },
       "", AsrModels::vocabularyTokenLimit, ""},
      {"an object form of one token more",
       [&](const fs::path& f) { testsupport::writeFile(f, objectForm(limit + 1)); }, tooManyTokens,
       0, ""},
      {"an array form at the token limit",
       [&](const fs::path& f) { testsupport::writeFile(f, arrayForm(limit)); }, "",
       AsrModels::vocabularyTokenLimit, ""},
      {"16 MiB of empty texts",
       [](const fs::path& f) {
         // Fills the file with three-byte `"",` entries without passing vocabularyByteLimit, then
         // turns the last comma into the closing bracket. The file stays within the size limit, so
         // it is refused for its token count alone.
         std::string text = "[";
         while (text.size() + 3 <= AsrModels::vocabularyByteLimit) text += "\"\",";
         text.back() = ']';
         testsupport::writeFile(f, text);
       },
       tooManyTokens, 0, ""},
      {"a file over the size limit",
       [](const fs::path& f) {
         // Two bytes of opening, limit - 3 letters and two bytes of closing make limit + 1 bytes,
         // one over the size limit.
         testsupport::writeFile(
             f, "[\"" + std::string(AsrModels::vocabularyByteLimit - 3, 'a') + "\"]");
       },
       parsingFailed, 0, "more than a vocabulary may"},
      {"a file at the size limit",
       [](const fs::path& f) {
         // Four framing bytes plus limit - 4 letters are exactly vocabularyByteLimit bytes, which
         // is accepted as one token.
         testsupport::writeFile(
             f, "[\"" + std::string(AsrModels::vocabularyByteLimit - 4, 'a') + "\"]");
       },
       "", 1, ""},
      {"brackets nested past the depth limit",
       [](const fs::path& f) {
         // 65 levels of nesting, one past the depth limit of 64 that the logged reason names.
         testsupport::writeFile(f, std::string(65, '[') + std::string(65, ']'));
       },
       parsingFailed, 0, "nests deeper than 64"},
      {"a megabyte of opening brackets",
       [](const fs::path& f) { testsupport::writeFile(f, std::string(1 << 20, '[')); },
       parsingFailed, 0, "nests deeper than 64"},
      {"brackets nested within the depth limit",
       [](const fs::path& f) {
         // 64 levels pass the parser's depth check; the file is then refused because an array
         // holds an array.
         testsupport::writeFile(f, std::string(64, '[') + std::string(64, ']'));
       },
       "Failed to load ASR models: Vocabulary file has unexpected format", 0, ""},
      {"a link to /dev/zero",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         // The link points at a device that never ends. Refusing it as not a regular file keeps
         // the read bounded.
         fs::create_symlink("/dev/zero", f);
       },
       parsingFailed, 0, "is not a regular file"},
      {"a named pipe nobody writes to",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         // Opening a FIFO for reading blocks while no writer exists, so it must be refused from
         // its type alone.
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       parsingFailed, 0, "is not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, parsingFailed, 0,
       "is not a regular file"},
      {"a link to a regular file",
       [](const fs::path& f) {
         testsupport::writeFile(f.parent_path() / "elsewhere.json", R"(["a", "b"])");
         // A relative link to a regular file is followed and read, giving its two tokens.
         fs::create_symlink("elsewhere.json", f);
       },
       "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const fs::path file = temp / kV3Folder / "parakeet_vocab.json";
    c.make(file);
    // Started after `make`, so only the reader's own log lines are captured.
    testsupport::LogCapture capture;
    Vocabulary vocabulary;
    EXPECT_EQ(vocabularyFailure(temp / kV3Folder, &vocabulary), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(vocabulary.size(), c.tokens);
    }
    if (!c.loggedReason.empty()) {
      // The error line must start with the full file path and hold the case's reason somewhere
      // after it.
      EXPECT_THAT(capture.messages("AsrModels"),
                  testing::Contains(testing::AllOf(
                      testing::StartsWith("Failed to load or parse vocabulary file at " +
                                          file.string() + ": "),
                      testing::HasSubstr(c.loggedReason))));
    }
  }
}

// Pins the exact log lines: one INFO line for a good read and one ERROR line for a bad one. Both
// name the real file even when the folder asked for has another name.
TEST(AsrModelsTest, VocabularyLogLinesAndTheSiblingFolder) {
  testsupport::TempDir temp;
  const fs::path file = temp / kV3Folder / "parakeet_vocab.json";
  testsupport::writeFile(file, R"(["a", "b"])");
  testsupport::LogCapture capture;

  // A folder of another name is read through its sibling of the version's name.
  EXPECT_EQ(AsrModels::loadVocabulary(temp / "elsewhere", AsrModelVersion::v3).size(), 2u);
  testsupport::writeFile(file, "not json");
  // Rewriting the same file with text that is not JSON gives the second, failing read.
  EXPECT_NE(vocabularyFailure(temp / kV3Folder), "");

  const auto lines = capture.lines();
  // Exactly two lines: the successful read logged nothing beyond its INFO line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LogLine{"INFO", "AsrModels",
                               "Loaded vocabulary with 2 tokens from " + file.string()}));
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_THAT(lines[1].message, testing::StartsWith("Failed to load or parse vocabulary file at " +
                                                    file.string() + ": "));
}

// A missing file is not a parse failure. It comes out as modelNotFound, carrying the file name as
// text and the full path, and it logs a WARN line, not an ERROR line.
TEST(AsrModelsTest, MissingVocabularyIsModelNotFound) {
  testsupport::TempDir temp;
  const fs::path file = temp / kV3Folder / "parakeet_vocab.json";
  testsupport::LogCapture capture;
  try {
    AsrModels::loadVocabulary(temp / kV3Folder, AsrModelVersion::v3);
    FAIL() << "no error";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(e.text(), "parakeet_vocab.json");
    EXPECT_EQ(e.path(), file);
    EXPECT_EQ(e.localizedDescription(),
              "ASR model 'parakeet_vocab.json' not found at: " + file.string());
  }
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{
                {"WARN", "AsrModels",
                 "Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models."}}));
}

// A version's models are present only if each model folder exists as a directory holding
// coremldata.bin and the vocabulary file exists. An empty Encoder folder or a plain file named
// Preprocessor.mlmodelc makes the check fail. A version with a fused encoder does not need an
// Encoder folder.
TEST(AsrModelsTest, PresenceNeedsEveryModelWithItsDataFileAndTheVocabulary) {
  const std::vector<std::string> all = {
      "Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/coremldata.bin",
      "Decoder.mlmodelc/coremldata.bin", "JointDecision.mlmodelc/coremldata.bin",
      "parakeet_vocab.json"};
  struct Case {
    const char* name;
    AsrModelVersion version;
    std::vector<std::string> present;  // a trailing "/" makes a folder, else a file
    bool expected;
  } cases[] = {
      {"complete", AsrModelVersion::v3, all, true},
      {"no vocabulary", AsrModelVersion::v3, {all.begin(), all.end() - 1}, false},
      {"no encoder", AsrModelVersion::v3, {all[0], all[2], all[3], all[4]}, false},
      {"an encoder folder without its data file",
       AsrModelVersion::v3,
       {all[0], "Encoder.mlmodelc/", all[2], all[3], all[4]},
       false},
      {"a model as a plain file",
       AsrModelVersion::v3,
       {"Preprocessor.mlmodelc", all[1], all[2], all[3], all[4]},
       false},
      {"fused needs no encoder",
       AsrModelVersion::tdtCtc110m,
       {all[0], all[2], all[3], all[4]},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const fs::path repo = temp / c.version.repo().folderName();
    for (const auto& name : c.present) {
      // A trailing slash makes an empty folder with no data file in it.
      if (name.back() == '/')
        fs::create_directories(repo / name);
      else
        testsupport::writeFile(repo / name, "x");
    }
    EXPECT_EQ(AsrModels::modelsExist(repo, c.version), c.expected);
    // The folder's last component is replaced by the version's folder name.
    EXPECT_EQ(AsrModels::modelsExist(temp / "other", c.version), c.expected);
  }
}

// XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise the store falls
// back to HOME/.local/share, and the model store is Korvane/Models under that base.
TEST(AsrModelsTest, ModelStoreFollowsXdgDataHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    fs::path expected;
  } cases[] = {
      {"data home", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Korvane/Models"},
      {"no data home", {{"HOME", "/home/u"}}, "/home/u/.local/share/Korvane/Models"},
      {"empty data home",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Korvane/Models"},
      {"relative data home is ignored",
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Korvane/Models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnvironment env(c.environment);
    EXPECT_EQ(AsrModels::modelStoreDirectory(), c.expected);
  }
  testsupport::ScopedEnvironment env(std::map<std::string, std::string>{{"HOME", "/home/u"}});
  // A version's cache folder is the store plus the version's folder name. With no argument it
  // gives v3's folder.
  EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2),
            "/home/u/.local/share/Korvane/Models/parakeet-tdt-0.6b-v2-coreml");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(), "/home/u/.local/share/Korvane/Models/" + kV3Folder);

  // Without HOME the user database names the home folder.
  testsupport::ScopedEnvironment noHome;
  // With HOME unset, the expected home folder comes from the user database entry for the current
  // user.
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(AsrModels::modelStoreDirectory(),
            fs::path(user->pw_dir) / ".local/share/Korvane/Models");
}

// Per-version constants. v2 and v3 use a split encoder 1024 wide with two decoder layers, and
// differ in their blank id. tdtCtc110m is fused, 512 wide, with one layer.
TEST(AsrModelsTest, VersionsAndErrorTexts) {
  struct Version {
    AsrModelVersion version;
    Repo repo;
    bool fused;
    std::int64_t encoderWidth;
    int blank, layers;
  } versions[] = {
      {AsrModelVersion::v2, Repo::parakeetV2, false, 1024, 1024, 2},
      {AsrModelVersion::v3, Repo::parakeet, false, 1024, 8192, 2},
      {AsrModelVersion::tdtCtc110m, Repo::parakeetTdtCtc110m, true, 512, 1024, 1},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.repo.name());
    EXPECT_EQ(v.version.repo(), v.repo);
    EXPECT_EQ(v.version.hasFusedEncoder(), v.fused);
    EXPECT_EQ(v.version.encoderHiddenSize(), v.encoderWidth);
    EXPECT_EQ(v.version.blankId(), v.blank);
    EXPECT_EQ(v.version.decoderLayers(), v.layers);
    // An AsrModels value with only its version set is enough. usesSplitFrontend is the negation of
    // hasFusedEncoder.
    EXPECT_EQ(AsrModels{.version = v.version}.usesSplitFrontend(), !v.fused);
  }

  EXPECT_EQ(AsrModelsError::downloadFailed("x").localizedDescription(),
            "Failed to download ASR models: x");
  EXPECT_EQ(AsrModelsError::loadingFailed("x").localizedDescription(),
            "Failed to load ASR models: x");
  // Only the compilation error adds advice after the reason.
  EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").localizedDescription(),
            "Failed to compile ASR models: x. Try deleting the models and re-downloading.");

  const auto configuration = AsrModels::defaultConfiguration();
  // The default configuration runs on the CPU and Neural Engine and allows low-precision
  // accumulation on the GPU.
  EXPECT_EQ(configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
}  // namespace korvane
