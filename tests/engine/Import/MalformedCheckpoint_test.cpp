// Checkpoints the importer must refuse, each with the one line it says, leaving an older set
// in the destination byte for byte as it was and nothing beside it; and the forms a
// checkpoint may be stored in, each of which must import as the plain float32 form does.

#include "engine/DownloadUtils.hpp"
#include "engine/Import/NemoImporter.hpp"
#include "engine/ModelNames.hpp"
#include "tools/forge/NemoWriter.hpp"
#include "tools/forge/SyntheticCheckpoint.hpp"

#include "platform/base/Error.hpp"
#include "platform/checkpoint/NemoArchive.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/NemoWriter.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace korvane::import {
namespace {

namespace fs = std::filesystem;
using forge::ElementType;
using forge::NemoCheckpoint;
using forge::NemoWriteOptions;

// The tiny reference checkpoint, which the fixture-based makers copy or re-pack instead of
// building one.
const fs::path kFixture = fs::path(PARAKEET_TINY_DIR) / "parakeet-tiny-ref.nemo";

// ---- Checkpoints ----

// A change to the synthetic checkpoint's description, or to how it is written.
using Edit = std::function<void(NemoCheckpoint&, NemoWriteOptions&)>;
// Writes a checkpoint file.
using Maker = std::function<void(const fs::path&)>;

// Looks a tensor up by key. A key absent from the description throws logic_error, so a misspelt
// edit stops the test instead of writing a checkpoint that tests something else.
forge::NemoTensor& tensorOf(NemoCheckpoint& checkpoint, const std::string& key) {
  auto found = std::find_if(checkpoint.tensors.begin(), checkpoint.tensors.end(),
                            [&](const forge::NemoTensor& t) { return t.key == key; });
  if (found == checkpoint.tensors.end()) throw std::logic_error("no tensor " + key);
  return *found;
}

// Like string::find, but a fragment the config lacks throws, for the same reason.
std::string::size_type findIn(const std::string& text, const std::string& part) {
  const auto at = text.find(part);
  if (at == std::string::npos) throw std::logic_error("the config has no " + part);
  return at;
}

// Replaces only the first occurrence of `from`.
Edit configEdited(std::string from, std::string to) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    c.configYaml.replace(findIn(c.configYaml, from), from.size(), to);
  };
}
// Removes the config's line that starts with `start`.
Edit withoutConfigLine(std::string start) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    // The match needs a preceding newline, so `start` cannot be on the file's first line. The +1
    // steps past that newline, and the erase runs through the line's own newline.
    const auto at = findIn(c.configYaml, "\n" + start) + 1;
    c.configYaml.erase(at, c.configYaml.find('\n', at) + 1 - at);
  };
}
// Drops every artifact whose name ends with `suffix`, so the start of the file's name need not be
// spelt.
Edit withoutArtifact(std::string suffix) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    std::erase_if(c.artifacts, [&](const auto& a) { return a.first.ends_with(suffix); });
  };
}
Edit withoutTensor(std::string key) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    std::erase_if(c.tensors, [&](const forge::NemoTensor& t) { return t.key == key; });
  };
}
// Only the tensors a checkpoint of `shape` holds.
Edit keysOf(conformer::SetShape shape) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    std::set<std::string> keys;
    // The key set comes from checkpointTensors, so it is exactly what a checkpoint of that shape
    // lists.
    for (const auto& spec : conformer::checkpointTensors(shape)) keys.insert(spec.key);
    std::erase_if(c.tensors, [&](const forge::NemoTensor& t) { return !keys.count(t.key); });
  };
}
// Appends an extra tensor with only its key and shape given.
Edit withTensor(std::string key, std::vector<std::int64_t> shape) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    c.tensors.push_back({.key = key, .shape = shape});
  };
}
// Changes the declared shape and leaves the tensor's data producer as it was.
Edit reshaped(std::string key, std::vector<std::int64_t> shape) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) { tensorOf(c, key).shape = shape; };
}
// Another element type, zero-filled.
Edit retyped(std::string key, ElementType type) {
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    tensorOf(c, key).type = type;
    tensorOf(c, key).data = nullptr;
  };
}
// Replaces the pickle the writer stores, so a case can feed the importer's pickle reader any
// opcodes.
Edit pickled(std::string pickle) {
  return [=](NemoCheckpoint&, NemoWriteOptions& o) { o.pickle = pickle; };
}
const Edit gzipped = [](NemoCheckpoint&, NemoWriteOptions& o) { o.gzip = true; };
// Drops both the tokenizer artifact and the config's model_path line, so the config no longer
// names a tokenizer model file.
const Edit withoutTokenizerModel = [](NemoCheckpoint& c, NemoWriteOptions& o) {
  withoutArtifact("_tokenizer.model")(c, o);
  withoutConfigLine("  model_path: nemo:")(c, o);
};

// The tiny synthetic checkpoint, its floats of `type`, edited.
Maker synthetic(std::vector<Edit> edits, ElementType type = ElementType::float32) {
  // Edits run in list order on one description and one set of write options, and each edit sees
  // the changes of those before it. The writer then writes the result.
  return [=](const fs::path& path) {
    forge::SyntheticCheckpointOptions options;
    options.floatType = type;
    NemoCheckpoint checkpoint =
        forge::SyntheticCheckpoint::describe(forge::SyntheticCheckpoint::tiny(), options);
    NemoWriteOptions writeOptions;
    for (const auto& edit : edits) edit(checkpoint, writeOptions);
    forge::NemoWriter::write(path, checkpoint, writeOptions);
  };
}

// The fixture's members written again as NeMo's tar, without `member`.
Maker fixtureWithout(std::string member) {
  // Opens the fixture in a scratch folder and re-packs every member except `member`. Each is named
  // under ./ after a leading directory entry (tar type '5'), and each carries the same pax record.
  return [=](const fs::path& path) {
    testsupport::TempDir scratch;
    const auto archive = platform::checkpoint::NemoArchive::open(kFixture, scratch.path());
    const std::string pax = testsupport::nemo::paxRecord("mtime", "1767225600.25");
    std::vector<testsupport::nemo::TarMember> members{{.name = "./", .type = '5', .pax = pax}};
    for (const auto& name : archive.memberNames()) {
      if (name != member)
        members.push_back({.name = "./" + name, .data = archive.read(name, 1u << 30), .pax = pax});
    }
    testsupport::writeFile(path, testsupport::nemo::tar(members));
  };
}

// copy_file refuses an existing target by default, which is why each run removes the checkpoint
// path first.
const Maker fixture = [](const fs::path& path) { fs::copy_file(kFixture, path); };

// The first `bytes` of what `make` writes.
Maker cut(Maker make, std::uintmax_t bytes) {
  // resize_file truncates to `bytes`. A size above what `make` wrote would grow the file with
  // zeros instead of cutting it.
  return [=](const fs::path& path) {
    make(path);
    fs::resize_file(path, bytes);
  };
}

// ---- The forms' values ----

// Every float32 tensor's values as the forge rounds them to `type`.
Edit roundedTo(ElementType type) {
  // Wraps each float32 tensor's producer: the exact values are produced first, then rewritten in
  // place four bytes at a time. A trailing chunk under four bytes is left as it is.
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    for (auto& t : c.tensors) {
      if (t.type != ElementType::float32) continue;
      t.data = [type, exact = t.data](std::uint64_t at, std::span<std::byte> bytes) {
        exact(at, bytes);
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
          float value = 0;
          std::memcpy(&value, bytes.data() + i, 4);
          if (type == ElementType::float16) {
            // A round trip through the platform's half-precision conversions.
            value = platform::halfToFloat(platform::floatToHalf(value));
          } else {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, 4);
            // Rounds to the nearest bfloat16, with ties going to even, by adding 0x7FFF plus the
            // kept part's low bit and masking the low half. For example, 0x3F808000 has low bit 0
            // and becomes 0x3F800000. 0x3F818000 has low bit 1 and becomes 0x3F820000.
            bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
            std::memcpy(&value, &bits, 4);
          }
          std::memcpy(bytes.data() + i, &value, 4);
        }
      };
    }
  };
}

// The matrix `key` stored as its transpose, the tensor a column-major view of it.
Edit transposed(std::string key) {
  // Reads the values in row-major order, stores them column by column and declares strides {1,
  // rows}, so element (r, k) sits at r + k·rows. For 2×3 rows abc/def, the storage is a d b e c f,
  // and element (1, 2) is at 1 + 2·2 = 5, which is f.
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    forge::NemoTensor& t = tensorOf(c, key);
    const std::int64_t rows = t.shape[0], columns = t.shape[1];
    std::vector<float> values(static_cast<std::size_t>(rows * columns)), stored(values.size());
    t.data(0, std::as_writable_bytes(std::span(values)));
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t k = 0; k < columns; ++k) stored[k * rows + r] = values[r * columns + k];
    t.strides = {1, rows};
    // The new producer copies from byte offset `at` of the transposed copy, which the lambda
    // captures.
    t.data = [stored](std::uint64_t at, std::span<std::byte> bytes) {
      std::memcpy(bytes.data(), reinterpret_cast<const std::byte*>(stored.data()) + at,
                  bytes.size());
    };
  };
}

// Every tensor whose key ends with `suffix` takes the first one's values; `shared`: from
// one storage.
Edit firstValuesFor(std::string suffix, bool shared) {
  // The first matching tensor keeps its own producer, and each later match takes that same
  // producer. With `shared`, every match also names one storage. The unshared reference gives the
  // same values under separate storages.
  return [=](NemoCheckpoint& c, NemoWriteOptions&) {
    const forge::NemoTensor* first = nullptr;
    for (auto& t : c.tensors) {
      if (!t.key.ends_with(suffix)) continue;
      if (!first) first = &t;
      t.data = first->data;
      if (shared) t.storage = suffix;
    }
  };
}

// ---- The store ----

// The entries of `a` and `b` that differ, or that only one has: names, not bytes, to print.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  // Collects the union of both maps' names, then keeps those missing from one side or holding
  // unequal bytes, in sorted order. An empty result means the two folders match byte for byte.
  std::set<std::string> names;
  for (const auto* side : {&a, &b})
    for (const auto& [name, bytes] : *side) names.insert(name);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (!a.count(name) || !b.count(name) || a.at(name) != b.at(name)) out.push_back(name);
  return out;
}

// Only the checkpoint and the destination are set; the request's other fields keep their defaults.
ImportRequest requestFor(const fs::path& checkpoint, const fs::path& destination) {
  ImportRequest r;
  r.checkpoint = checkpoint;
  r.destination = destination;
  return r;
}

TEST(MalformedCheckpoint, IsRefusedWithOneLineAndLeavesTheStoreAsItWas) {
  // The tiny shape with biases off. One case keeps only its keys while the config drops use_bias,
  // whose default turns biases on.
  conformer::SetShape noBiases = forge::SyntheticCheckpoint::tiny();
  noBiases.useBias = false;
  struct Case {
    const char* name;
    Maker make;
    const char* error;
  };
  // In the cut-archive case the file is 700000 bytes and the entry's header starts at byte 250880.
  // After the 512-byte tar header, 700000 − 250880 − 512 = 448608 bytes remain of the 1213761 the
  // header declares.
  const Case cases[] = {
      {"a key missing", synthetic({withoutTensor("joint.enc.bias")}),
       "The checkpoint has no tensor joint.enc.bias"},
      {"an adapter's key",
       synthetic({withTensor("encoder.layers.0.adapter.linear.weight", {64, 64})}),
       "The checkpoint holds a tensor the configuration does not imply: "
       "encoder.layers.0.adapter.linear.weight"},
      {"a shape the config does not imply", synthetic({reshaped("joint.enc.weight", {32, 63})}),
       "The checkpoint's joint.enc.weight has shape [32, 63]; its configuration implies [32, 64]"},
      {"use_bias left out, no biases",
       synthetic({withoutConfigLine("  use_bias:"), keysOf(noBiases)}),
       "The checkpoint has no encoder.layers.0.feed_forward1.linear1.bias: its configuration "
       "leaves encoder.use_bias out, whose default (true) gives the encoder biases"},
      {"use_bias: false, the biases there",
       synthetic({configEdited("use_bias: true", "use_bias: false")}),
       "The checkpoint holds encoder.layers.0.feed_forward1.linear1.bias, which its "
       "configuration's encoder.use_bias: false leaves out"},
      {"the tokenizer and the config's list disagree",
       synthetic({configEdited("  - \u2581b\n", "  - \u2581z\n")}),
       "The checkpoint's tokenizer model and its configuration's vocabulary differ from piece 3 "
       "on"},
      {"an escape sequence in the list",
       synthetic({withoutTokenizerModel, configEdited("  - \u2581a\n", "  - \"\\x1b[31m\"\n")}),
       "The checkpoint's vocabulary piece 1 holds the control character U+001B"},
      {"a right-to-left override in the list",
       synthetic({withoutTokenizerModel, configEdited("  - \u2581a\n", "  - \u202Egpj.exe\n")}),
       "The checkpoint's vocabulary piece 1 holds the control character U+202E"},
      {"31 pieces for 32", synthetic({withoutTokenizerModel, configEdited("  - \u2581a\n", "")}),
       "The checkpoint's vocabulary holds 31 pieces; decoder.vocab_size is 32"},
      {"no model_config.yaml", fixtureWithout("model_config.yaml"),
       "The checkpoint has no model_config.yaml"},
      {"no model_weights.ckpt", fixtureWithout("model_weights.ckpt"),
       "The checkpoint has no model_weights.ckpt"},
      {"the tokenizer model named but not there", synthetic({withoutArtifact("_tokenizer.model")}),
       "_tokenizer.model, which its configuration names as the tokenizer model"},
      {"an int64 weight", synthetic({retyped("joint.enc.weight", ElementType::int64)}),
       "The checkpoint's joint.enc.weight holds int64 elements; the importer reads floating point "
       "ones there"},
      {"a hybrid TDT-CTC model",
       synthetic({configEdited("rnnt_bpe_models.EncDecRNNTBPEModel",
                               "hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel")}),
       "The checkpoint is a hybrid TDT-CTC model "
       "(nemo.collections.asr.models.hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel), "
       "which the importer does not build yet"},
      {"os.system in the pickle",
       synthetic({pickled(testsupport::nemo::Pickle().global("os", "system").op(")R.").bytes)}),
       "The checkpoint's pickle, at byte 2: the global \u201cos.system\u201d is refused"},
      {"the archive cut short", cut(fixture, 700000),
       "is cut short: the entry at byte 250880 holds 1213761 bytes, and the file ends 448608 bytes "
       "after its header"},
      {"a gzip archive cut short", cut(synthetic({gzipped}), 20000),
       "is cut short: its gzip stream ends after"},
  };
  // One folder serves all cases. Each case clears the store first, so leftovers from an earlier
  // case can neither hide a failure nor cause one.
  testsupport::TempDir dir;
  const fs::path store = dir / "Models";
  const fs::path destination = store / "parakeet-tdt-0.6b-v2-coreml";
  // The destination's lock file, which the check below allows to remain in the store.
  const fs::path lock = DownloadUtils::RepositoryFolderLock::lockFilePath(destination);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    // Seeds an older set, an encoder folder with a data file plus a stray file, and records it
    // before the import.
    fs::create_directories(destination / ModelNames::ASR::encoderFile);
    testsupport::writeFile(destination / ModelNames::ASR::encoderFile / "coremldata.bin", "old");
    testsupport::writeFile(destination / "stray.txt", "an older set's");
    const auto before = testsupport::folderContents(destination);
    const fs::path checkpoint = dir / "checkpoint.nemo";
    // The fixture maker's copy_file fails on an existing file, so the previous case's checkpoint
    // is removed first.
    fs::remove(checkpoint);
    c.make(checkpoint);

    // Only platform::Error is caught. Any other exception fails the test, and a run that returns
    // records a failure.
    try {
      NemoImporter::run(requestFor(checkpoint, destination));
      ADD_FAILURE() << "imported";
    } catch (const platform::Error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    // The destination must match its snapshot entry for entry and byte for byte.
    EXPECT_EQ(differing(testsupport::folderContents(destination), before),
              std::vector<std::string>{});
    std::set<std::string> beside;
    // Anything in the store other than the destination and its lock file, such as a half-built
    // set, fails the case.
    for (const auto& entry : fs::directory_iterator(store))
      if (entry.path() != destination && entry.path() != lock)
        beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{});
  }
}

TEST(MalformedCheckpoint, EveryFormImportsAsThePlainFloat32One) {
  struct Case {
    const char* name;
    Maker form;
    Maker reference;  // plain float32
  };
  // Each form is imported beside a plain float32 reference. For the narrow float forms, the
  // reference's values are pre-rounded to the form's precision, so the two sets can match byte for
  // byte.
  const Case cases[] = {
      {"float16 tensors", synthetic({}, ElementType::float16),
       synthetic({roundedTo(ElementType::float16)})},
      {"bfloat16 tensors", synthetic({}, ElementType::bfloat16),
       synthetic({roundedTo(ElementType::bfloat16)})},
      {"a gzip archive", synthetic({gzipped}), synthetic({})},
      {"a transposed view of a storage", synthetic({transposed("joint.enc.weight")}),
       synthetic({})},
      {"every layer's pos_bias_u on one storage",
       synthetic({firstValuesFor("self_attn.pos_bias_u", true)}),
       synthetic({firstValuesFor("self_attn.pos_bias_u", false)})},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the form's import and index 1 the reference's. Each has its own checkpoint
    // file and destination, and both are cleared first.
    std::map<std::string, std::string> imported[2];
    for (int i = 0; i < 2; ++i) {
      const fs::path checkpoint = dir / (std::to_string(i) + ".nemo");
      const fs::path destination = dir / std::to_string(i) / "set";
      fs::remove(checkpoint);
      fs::remove_all(destination);
      (i == 0 ? c.form : c.reference)(checkpoint);
      NemoImporter::run(requestFor(checkpoint, destination));
      imported[i] = testsupport::folderContents(destination);
    }
    EXPECT_EQ(differing(imported[0], imported[1]), std::vector<std::string>{});
    // Two empty sets would also compare equal, so the form's import must also hold each required
    // model's compiled data.
    for (const auto& model : ModelNames::ASR::requiredModels())
      EXPECT_TRUE(imported[0].count(model + "/" + ModelNames::compiledModelDataFile)) << model;
  }
}

}  // namespace
}  // namespace korvane::import
